// The framed exchange with a VX640 over a serial port: one request written, exactly one reply
// frame read with time-outs that fit the request, and on top of it the spectrum acquisitions,
// the pixel-segment read and one write operation per writable setting. Continues the adapter
// namespace of vx640_protocol_adapter.hpp (AddressCommand, ThrowIfDeviceError).
//
// Every operation takes the session context first: the open port and what the serial session
// that opened it hands each exchange (address, cancellation token, where a cancelled exchange
// notes the reply still on its way). A bare port converts to a context without a session: the
// request keeps the address it was built with and nothing can cancel the exchange.
//
// The operations do device I/O on the calling thread and block until the reply is complete,
// a time-out falls due or the context's cancellation token is requested. None of them retries;
// retries belong to the controller. None serialises access to a port: one operation at a time
// per port is the caller's rule.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

// A reply that the device still sends after its exchange was cancelled (the request was written,
// the wait for the reply ended early): when its first byte is due at the latest (a reply that has
// not begun by then never comes: its own exchange would have timed out), when the whole reply
// has arrived at the latest, and the longest gap inside it. `started` marks a reply of which
// bytes have come and were dropped: only its rest can still arrive, so a quiet line ends it.
struct OutstandingReply {
    std::chrono::steady_clock::time_point firstByteDueBy;
    std::chrono::steady_clock::time_point dueBy;
    std::chrono::milliseconds interByteTimeout;
    bool started = false;
};

// Where the exchanges of one device note the reply a cancelled exchange left on its way, for the
// next session to wait for before its own request. Safe to use from any thread.
class OutstandingReplyNote {
public:
    // Keeps the reply due last.
    void Note(const OutstandingReply& reply) noexcept;
    // The noted reply, if any, and the note emptied.
    std::optional<OutstandingReply> Take() noexcept;

private:
    std::mutex mutex_;
    std::optional<OutstandingReply> reply_;
};

// What a serial session hands an exchange: the open port (a null port is
// ArgumentNullError("serialPort")), the address every request goes out with (none: byte 0 of the
// command as built), the token that cancels the exchange (empty: nothing can) and the note for a
// reply that a cancelled exchange leaves on its way (none: nobody waits for it).
struct SerialPortSessionContext {
    SerialPortSessionContext(serial::ISerialPort* serialPort) noexcept : port(serialPort) {}
    SerialPortSessionContext(const std::shared_ptr<serial::ISerialPort>& serialPort) noexcept
        : port(serialPort.get()) {}
    SerialPortSessionContext(serial::ISerialPort* serialPort, uint8_t address, std::stop_token token,
                             OutstandingReplyNote* note = nullptr) noexcept
        : port(serialPort), deviceAddress(address), cancellation(std::move(token)), outstanding(note) {}

    serial::ISerialPort* port = nullptr;
    std::optional<uint8_t> deviceAddress;
    std::stop_token cancellation;
    OutstandingReplyNote* outstanding = nullptr;
};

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
// `command` is a complete request; it goes out with the context's address and a fresh CRC.
// Before anything is written: ArgumentNullError("serialPort"), ArgumentNullError("sendBuffer")
// for an empty command, ArgumentOutOfRangeError("responseBufferLength") below 10, the errors of
// AddressCommand, CancelledError when the context's token is already cancelled. Then the
// reader's TimeoutError / InvalidDataError / CancelledError (description "设备响应帧") and the
// port's IoError pass through.
std::vector<uint8_t> SendNReadData(const SerialPortSessionContext& session, std::span<const uint8_t> command,
                                   int32_t basis, int32_t responseBufferLength);

// The general exchange. With `throwOnDeviceError` false a device error frame is the result.
std::vector<uint8_t> SendNReadData(const SerialPortSessionContext& session, std::span<const uint8_t> command,
                                   int32_t responseBufferLength, const CommunicationTiming& timing,
                                   bool throwOnDeviceError);

// The same, with the reader's time-out returned as a value instead of thrown.
TimeoutOr<std::vector<uint8_t>> TrySendNReadData(const SerialPortSessionContext& session,
                                                 std::span<const uint8_t> command, int32_t responseBufferLength,
                                                 const CommunicationTiming& timing, bool throwOnDeviceError);

// The exchange of a spectrum request (description "光谱帧"); a device error frame always
// raises. The length limit is named `maximumFrameLength`.
std::vector<uint8_t> SendNReadSpectrumData(const SerialPortSessionContext& session, std::span<const uint8_t> command,
                                           const CommunicationTiming& timing, int32_t maximumFrameLength);

// A software-triggered spectrum, decoded for `sensor` with its first sample at `pixelOffset`.
// The timing follows the port's current baud rate. Every argument is checked before the request
// is written (integration time, sensor, pixel offset).
VX640Models::Spectrometer GetSpectra(const SerialPortSessionContext& session, const ISpectrometerSeries* sensor,
                                     int64_t integrationTime, int32_t averageTimes, int32_t pixelOffset);

// A hardware-triggered spectrum: the device answers when its trigger input fires, which must
// happen within the first-byte time-out computed from the same integration time and count.
VX640Models::Spectrometer SetHardwareTriggerSpectra(const SerialPortSessionContext& session,
                                                    const ISpectrometerSeries* sensor, int64_t integrationTime,
                                                    int32_t averageTimes, int32_t pixelOffset);

// `length` samples from `startPixel` on, of signal `source` (0 or 1). In this order:
// ArgumentNullError("sensor"); ArgumentOutOfRangeError "length" outside 1..SensorPixel,
// "singalSouurce", "startPixel" outside 0..SensorPixel − length.
std::vector<int32_t> GetSignalOfSpecifiedPixelSegment(const SerialPortSessionContext& session,
                                                      const ISpectrometerSeries* sensor, int32_t source,
                                                      int32_t startPixel, int32_t length);

// Write operations. Each returns whether the device acknowledged, by the item's catalogue rule
// (time basis, reply limit and acknowledgement). A device error frame raises
// VX640DeviceException; a value that cannot fit its field raises "Value cannot fit in the
// protocol parameter width." before anything is sent.

// Sends a complete write request of `item` and checks the reply by the item's rule.
bool SendItemWrite(const SerialPortSessionContext& session, FuncItem item, std::span<const uint8_t> request);
// A plain integer write: `value` clamped to the item's fixed range, in a field of its width.
bool WriteItem(const SerialPortSessionContext& session, FuncItem item, int64_t value);

bool SetIntegrationTime(const SerialPortSessionContext& session, int64_t microseconds);      // 1..65535000
bool SetAverageTimes(const SerialPortSessionContext& session, int32_t averageTimes);         // 1..128
bool SetSmoothingCoefficient(const SerialPortSessionContext& session, int32_t coefficient);  // 0..256
// Sends the volts rounded to 2 decimals, times 100 (both roundings ties to even; NaN sends 0).
bool SetCMOSSaturationVoltage(const SerialPortSessionContext& session, double volts);
// ASCII only ("Serial numbers must be ASCII.", naming `serialnumber`); cut to 40 characters.
bool WriteSerialNumber(const SerialPortSessionContext& session, std::string_view serialNumber);
bool SetDeviceAddress(const SerialPortSessionContext& session, uint8_t address);
bool SetUserOutputIO(const SerialPortSessionContext& session, std::span<const int32_t> states);
bool SetFilterState(const SerialPortSessionContext& session, bool on);
bool SetCuterState(const SerialPortSessionContext& session, bool on);
bool SetSpectrumOutputOrder(const SerialPortSessionContext& session, bool on);
bool UnlockMasterMode(const SerialPortSessionContext& session, std::string_view passPhrase);
bool SetSensorGainStatus(const SerialPortSessionContext& session, int32_t gain);
// Clamped to 0..SensorPixel − 1 and 0..SensorPixel; ArgumentNullError("sensor").
bool SetStartingPixelOfReadSpectrumCommand(const SerialPortSessionContext& session, const ISpectrometerSeries* sensor,
                                           int32_t startPixel);
bool SetPixelLengthOfReadSpectrumCommand(const SerialPortSessionContext& session, const ISpectrometerSeries* sensor,
                                         int32_t pixelLength);
bool SetFixedDelayTriggerTime(const SerialPortSessionContext& session, int64_t delay);
bool SetXenonLampTriggerDelay(const SerialPortSessionContext& session, int32_t delay);

// The value SetCMOSSaturationVoltage sends for `volts` (before the width check).
int32_t SaturationVoltageToWire(double volts) noexcept;

}  // namespace corvane::protocol::VX640ProtocolAdapter
