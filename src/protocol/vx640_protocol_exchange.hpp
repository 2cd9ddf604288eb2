// The framed exchange with a VX640 over a serial port: one request written, exactly one reply
// frame read with time-outs that fit the request, and on top of it the spectrum acquisitions,
// the pixel-segment read and one write operation per writable setting. Continues the adapter
// namespace of vx640_protocol_adapter.hpp (AddressCommand, ThrowIfDeviceError).
//
// Ports. Every operation takes the port as a std::shared_ptr: the port's owner (the controller)
// holds it that way, and the per-port session table keys its entries by the port's owner
// identity (std::owner_less over std::weak_ptr). An entry therefore never keeps its port alive,
// and a port that is destroyed can never be mistaken for a later port at the same address. A
// port that was never configured still works: the request keeps the address it was built with
// and nothing can cancel the exchange.
//
// The operations do device I/O on the calling thread and block until the reply is complete,
// a time-out falls due or the session's cancellation token is requested. None of them retries;
// retries belong to the controller. None serialises access to a port: one operation at a time
// per port is the caller's rule.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "common/timeout_or.hpp"
#include "protocol/func_item.hpp"
#include "protocol/sensor_catalogue.hpp"
#include "protocol/spectrometer.hpp"
#include "protocol/vx640_protocol_adapter.hpp"
#include "serial/serial_options.hpp"
#include "serial/serial_port.hpp"

namespace corvane::protocol::VX640ProtocolAdapter {

// What a port's session attaches to it: the address every request goes out with, and the token
// that cancels its exchanges (an empty token when nothing can cancel them).
struct SerialPortSessionContext {
    uint8_t deviceAddress = 0;
    std::stop_token cancellation;
};

// The three waits of one reply, in milliseconds: from the end of the write to the first reply
// byte, from the first byte to the complete frame, and the longest gap between two bytes.
struct CommunicationTiming {
    std::chrono::milliseconds firstByteTimeout;
    std::chrono::milliseconds frameTimeout;
    std::chrono::milliseconds interByteTimeout;
};

// The longest first-byte wait of a plain exchange (a time basis of 536870912 or more).
inline constexpr std::chrono::milliseconds kLongestBasisTimeout{2147483647};
// The bound of a computed spectrum wait (2^40 ms, about 35 years): far above any acquisition a
// request can describe (at most about 25 days), and small enough that a deadline on the steady
// clock cannot overflow for integration times that no request could carry.
inline constexpr std::chrono::milliseconds kLongestSpectrumTimeout{int64_t{1} << 40};

// The largest read response: 65535 payload bytes plus 10.
inline constexpr int32_t kMaximumReadResponseLength = 65545;

// Replaces the port's context (the old entry is removed first). Entries of ports that no longer
// exist are dropped on the way. A null port is ArgumentNullError("serialPort").
void ConfigureSerialPortSession(const std::shared_ptr<serial::ISerialPort>& serialPort, uint8_t address,
                                std::stop_token cancellation = {});

// The port's current context, if it has one (a null port has none).
std::optional<SerialPortSessionContext> GetSerialPortSessionContext(
    const std::shared_ptr<serial::ISerialPort>& serialPort);

// The number of live entries in the table, after dropping those whose port is gone.
std::size_t SerialPortSessionContextCount();

// A reply that the device still sends after its exchange was cancelled (the request was written,
// the wait for the reply ended early): when it has arrived at the latest, and the longest gap
// inside it.
struct OutstandingReply {
    std::chrono::steady_clock::time_point dueBy;
    std::chrono::milliseconds interByteTimeout;
};

// The reply that the last cancelled exchange on this port left on its way, taken off the port
// (none when the port's last exchange ended with its reply or without a request).
std::optional<OutstandingReply> TakeOutstandingReply(const std::shared_ptr<serial::ISerialPort>& serialPort);

// The timing as the frame reader takes it; a value of zero or less is
// ArgumentOutOfRangeError("firstByteTimeout").
serial::CommunicationTimeouts ToTimeouts(const CommunicationTiming& timing);

// The timing of a plain exchange with time basis `basis`: first byte max(4 × basis, 250) ms
// (a basis of 0 or less counts as 0; 536870912 or more gives 2147483647 ms), whole frame
// 1000 ms, gap 250 ms.
CommunicationTiming TimingFromBasis(int32_t basis) noexcept;

// The timing of a spectrum reply for `sensor` at `integrationTime` µs (negative counts as 0),
// `averageTimes` spectra (clamped to 1..128) and `baudRate`: a first byte that leaves room for
// exposure, averaging and readout, a whole frame that allows three times the largest reply at
// that baud rate plus 2 s, and 1000 ms between bytes. Both computed waits are capped at
// kLongestSpectrumTimeout. ArgumentNullError("sensor"); ArgumentOutOfRangeError("baudRate") for a
// baud rate of 0 or less.
CommunicationTiming CalculateSpectrumCommunicationTiming(const ISpectrometerSeries* sensor, int64_t integrationTime,
                                                        int32_t averageTimes, int32_t baudRate);

// The plain exchange: timing from `basis`, a device error frame raises VX640DeviceException.
// `command` is a complete request; it goes out with the session's address and a fresh CRC.
// Before anything is written: ArgumentNullError("serialPort"), ArgumentNullError("sendBuffer")
// for an empty command, ArgumentOutOfRangeError("responseBufferLength") below 10, the errors of
// AddressCommand, CancelledError when the session's token is already cancelled. Then the
// reader's TimeoutError / InvalidDataError / CancelledError (description "设备响应帧") and the
// port's IoError pass through.
std::vector<uint8_t> SendNReadData(const std::shared_ptr<serial::ISerialPort>& serialPort,
                                   std::span<const uint8_t> command, int32_t basis, int32_t responseBufferLength);

// The general exchange. With `throwOnDeviceError` false a device error frame is the result.
std::vector<uint8_t> SendNReadData(const std::shared_ptr<serial::ISerialPort>& serialPort,
                                   std::span<const uint8_t> command, int32_t responseBufferLength,
                                   const CommunicationTiming& timing, bool throwOnDeviceError);

// The same, with the reader's time-out returned as a value instead of thrown.
TimeoutOr<std::vector<uint8_t>> TrySendNReadData(const std::shared_ptr<serial::ISerialPort>& serialPort,
                                                 std::span<const uint8_t> command, int32_t responseBufferLength,
                                                 const CommunicationTiming& timing, bool throwOnDeviceError);

// The exchange of a spectrum request (description "光谱帧"); a device error frame always
// raises. The length limit is named `maximumFrameLength`.
std::vector<uint8_t> SendNReadSpectrumData(const std::shared_ptr<serial::ISerialPort>& serialPort,
                                           std::span<const uint8_t> command, const CommunicationTiming& timing,
                                           int32_t maximumFrameLength);

// A software-triggered spectrum, decoded for `sensor` with its first sample at `pixelOffset`.
// The timing follows the port's current baud rate. Every argument is checked before the request
// is written (integration time, sensor, pixel offset).
VX640Models::Spectrometer GetSpectra(const std::shared_ptr<serial::ISerialPort>& serialPort,
                                     const ISpectrometerSeries* sensor, int64_t integrationTime, int32_t averageTimes,
                                     int32_t pixelOffset);

// A hardware-triggered spectrum: the device answers when its trigger input fires, which must
// happen within the first-byte time-out computed from the same integration time and count.
VX640Models::Spectrometer SetHardwareTriggerSpectra(const std::shared_ptr<serial::ISerialPort>& serialPort,
                                                    const ISpectrometerSeries* sensor, int64_t integrationTime,
                                                    int32_t averageTimes, int32_t pixelOffset);

// `length` samples from `startPixel` on, of signal `source` (0 or 1). In this order:
// ArgumentNullError("sensor"); ArgumentOutOfRangeError "length" outside 1..SensorPixel,
// "singalSouurce", "startPixel" outside 0..SensorPixel − length.
std::vector<int32_t> GetSignalOfSpecifiedPixelSegment(const std::shared_ptr<serial::ISerialPort>& serialPort,
                                                      const ISpectrometerSeries* sensor, int32_t source,
                                                      int32_t startPixel, int32_t length);

// Write operations. Each returns whether the device acknowledged, by the item's catalogue rule
// (time basis, reply limit and acknowledgement). A device error frame raises
// VX640DeviceException; a value that cannot fit its field raises "Value cannot fit in the
// protocol parameter width." before anything is sent.

// Sends a complete write request of `item` and checks the reply by the item's rule.
bool SendItemWrite(const std::shared_ptr<serial::ISerialPort>& serialPort, FuncItem item,
                   std::span<const uint8_t> request);
// A plain integer write: `value` clamped to the item's fixed range, in a field of its width.
bool WriteItem(const std::shared_ptr<serial::ISerialPort>& serialPort, FuncItem item, int64_t value);

bool SetIntegrationTime(const std::shared_ptr<serial::ISerialPort>& serialPort, int64_t microseconds);  // 1..65535000
bool SetAverageTimes(const std::shared_ptr<serial::ISerialPort>& serialPort, int32_t averageTimes);     // 1..128
bool SetSmoothingCoefficient(const std::shared_ptr<serial::ISerialPort>& serialPort, int32_t coefficient);  // 0..256
// Sends the volts rounded to 2 decimals, times 100 (both roundings ties to even; NaN sends 0).
bool SetCMOSSaturationVoltage(const std::shared_ptr<serial::ISerialPort>& serialPort, double volts);
// ASCII only ("Serial numbers must be ASCII.", naming `serialnumber`); cut to 40 characters.
bool WriteSerialNumber(const std::shared_ptr<serial::ISerialPort>& serialPort, std::string_view serialNumber);
bool SetDeviceAddress(const std::shared_ptr<serial::ISerialPort>& serialPort, uint8_t address);
bool SetUserOutputIO(const std::shared_ptr<serial::ISerialPort>& serialPort, std::span<const int32_t> states);
bool SetFilterState(const std::shared_ptr<serial::ISerialPort>& serialPort, bool on);
bool SetCuterState(const std::shared_ptr<serial::ISerialPort>& serialPort, bool on);
bool SetSpectrumOutputOrder(const std::shared_ptr<serial::ISerialPort>& serialPort, bool on);
bool UnlockMasterMode(const std::shared_ptr<serial::ISerialPort>& serialPort, std::string_view passPhrase);
bool SetSensorGainStatus(const std::shared_ptr<serial::ISerialPort>& serialPort, int32_t gain);
// Clamped to 0..SensorPixel − 1 and 0..SensorPixel; ArgumentNullError("sensor").
bool SetStartingPixelOfReadSpectrumCommand(const std::shared_ptr<serial::ISerialPort>& serialPort,
                                           const ISpectrometerSeries* sensor, int32_t startPixel);
bool SetPixelLengthOfReadSpectrumCommand(const std::shared_ptr<serial::ISerialPort>& serialPort,
                                         const ISpectrometerSeries* sensor, int32_t pixelLength);
bool SetFixedDelayTriggerTime(const std::shared_ptr<serial::ISerialPort>& serialPort, int64_t delay);
bool SetXenonLampTriggerDelay(const std::shared_ptr<serial::ISerialPort>& serialPort, int32_t delay);

// The value SetCMOSSaturationVoltage sends for `volts` (before the width check).
int32_t SaturationVoltageToWire(double volts) noexcept;

}  // namespace corvane::protocol::VX640ProtocolAdapter
