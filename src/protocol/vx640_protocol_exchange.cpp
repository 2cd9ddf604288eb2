#include "protocol/vx640_protocol_exchange.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/cancellation.hpp"
#include "common/errors.hpp"
#include "common/rounding.hpp"
#include "link/protocol_profile.hpp"
#include "link/register_frame_reader.hpp"
#include "protocol/func_item.hpp"
#include "protocol/receiver.hpp"
#include "protocol/sender.hpp"
#include "protocol/spectrum_decoder.hpp"

namespace corvane::protocol::VX640ProtocolAdapter {

namespace {

using std::chrono::milliseconds;
namespace Sender = VX640Protocol::Sender;
namespace Receiver = VX640Protocol::Receiver;

constexpr auto& kProfile = link::kVX640Profile;
constexpr int32_t kMinimumReplyLimit = 10;
constexpr std::string_view kReplyDescription = "设备响应帧";
constexpr std::string_view kSpectrumDescription = "光谱帧";

constexpr int32_t kSegmentBasis = 50;

constexpr std::size_t kSerialNumberCharacters = 40;

serial::ISerialPort& CheckPort(const SerialPortSessionContext& session) {
    if (session.port == nullptr) throw ArgumentNullError("serialPort");
    return *session.port;
}

const ISpectrometerSeries& CheckSensor(const ISpectrometerSeries* sensor) {
    if (sensor == nullptr) throw ArgumentNullError("sensor");
    return *sensor;
}

// Whether bytes of a reply wait on the port (taken in by the port but not by the reader): they go
// when the port closes, so the reply has begun and only its rest can still come.
bool ReplyBegun(serial::ISerialPort& port) noexcept {
    try {
        return port.BytesToRead() > 0;
    } catch (...) {
        return false;
    }
}

// One request, one reply, or the reader's time-out. Every argument is checked before anything is
// written.
TimeoutOr<std::vector<uint8_t>> TryExchange(const SerialPortSessionContext& session, std::span<const uint8_t> command,
                                            int32_t maximumLength, const char* lengthName,
                                            const CommunicationTiming& timing, std::string_view description,
                                            bool throwOnDeviceError) {
    serial::ISerialPort& port = CheckPort(session);
    if (command.empty()) throw ArgumentNullError("sendBuffer");
    if (maximumLength < kMinimumReplyLimit) throw ArgumentOutOfRangeError(lengthName);
    const serial::CommunicationTimeouts timeouts = ToTimeouts(timing);

    const uint8_t address = session.deviceAddress.value_or(command[0]);
    const std::stop_token& cancellation = session.cancellation;

    const std::vector<uint8_t> request = AddressCommand(command, address);
    ThrowIfCancellationRequested(cancellation);

    port.Write(request);
    const auto written = std::chrono::steady_clock::now();
    std::optional<TimeoutOr<std::vector<uint8_t>>> reply;
    link::FrameProgress progress;
    try {
        reply.emplace(link::RegisterFrameReader::TryReadPolledFrame(
            port, request, address, static_cast<std::size_t>(maximumLength), timeouts, cancellation, kProfile,
            description, false, &progress));
    } catch (const CancelledError&) {
        // A reply that had begun was let run out by the reader before it gave up the wait.
        if (progress.received > 0) throw;
        // The device does not know that nobody waits any more: its reply is still on the way.
        // A day bounds the wait that a computed spectrum time-out could otherwise make overflow.
        const auto longest = std::chrono::milliseconds(std::chrono::hours(24));
        const auto firstByte = std::min(timing.firstByteTimeout, longest);
        const auto horizon = firstByte + std::min(timing.frameTimeout, longest);
        if (session.outstanding != nullptr)
            session.outstanding->Note(
                OutstandingReply{written + firstByte, written + horizon, timing.interByteTimeout, ReplyBegun(port)});
        throw;
    }
    if (throwOnDeviceError && !reply->TimedOut()) ThrowIfDeviceError(reply->Value());
    return std::move(*reply);
}

std::vector<uint8_t> Exchange(const SerialPortSessionContext& session, std::span<const uint8_t> command,
                              int32_t maximumLength, const char* lengthName, const CommunicationTiming& timing,
                              std::string_view description, bool throwOnDeviceError) {
    return TryExchange(session, command, maximumLength, lengthName, timing, description, throwOnDeviceError).Take();
}

milliseconds CeilingMilliseconds(double value) {
    const double ceiling = std::ceil(value);
    if (!(ceiling < static_cast<double>(kLongestSpectrumTimeout.count()))) return kLongestSpectrumTimeout;
    return milliseconds(static_cast<int64_t>(ceiling));
}

VX640Models::Spectrometer Acquire(const SerialPortSessionContext& session, const std::vector<uint8_t>& request,
                                  const ISpectrometerSeries* sensor, int64_t integrationTime, int32_t averageTimes,
                                  int32_t pixelOffset) {
    // The pixel offset is checked here as well as by the decoder, so that a bad argument fails
    // before the device is asked to expose.
    if (pixelOffset < 0 || pixelOffset > 0xFFFF) throw ArgumentOutOfRangeError("pixeloffset");
    const CommunicationTiming timing = CalculateSpectrumCommunicationTiming(sensor, integrationTime, averageTimes,
                                                                            CheckPort(session).Settings().baudRate);
    const std::vector<uint8_t> reply = SendNReadSpectrumData(session, request, timing, kMaximumReadResponseLength);
    return Receiver::ReadValidatedSpectrum(reply, sensor, pixelOffset);
}

}  // namespace

void OutstandingReplyNote::Note(const OutstandingReply& reply) noexcept {
    std::lock_guard lock(mutex_);
    if (!reply_ || reply.dueBy > reply_->dueBy) reply_ = reply;
}

std::optional<OutstandingReply> OutstandingReplyNote::Take() noexcept {
    std::lock_guard lock(mutex_);
    std::optional<OutstandingReply> reply;
    reply.swap(reply_);
    return reply;
}

serial::CommunicationTimeouts ToTimeouts(const CommunicationTiming& timing) {
    return serial::CommunicationTimeouts(timing.firstByteTimeout, timing.frameTimeout, timing.interByteTimeout);
}

CommunicationTiming TimingFromBasis(int32_t basis) noexcept {
    const int64_t fourfold = 4 * static_cast<int64_t>(std::max(basis, 0));
    const int64_t firstByte = std::clamp<int64_t>(fourfold, 250, kLongestBasisTimeout.count());
    return {milliseconds(firstByte), milliseconds(1000), milliseconds(250)};
}

CommunicationTiming CalculateSpectrumCommunicationTiming(const ISpectrometerSeries* sensor, int64_t integrationTime,
                                                         int32_t averageTimes, int32_t baudRate) {
    const ISpectrometerSeries& series = CheckSensor(sensor);
    if (baudRate <= 0) throw ArgumentOutOfRangeError("baudRate");

    const double t = static_cast<double>(std::max<int64_t>(integrationTime, 0));
    const double n = static_cast<double>(FuncItemCatalogue::Get(FuncItem::AverageTimes).Range.Clamp(averageTimes));
    const double p = series.SensorPixel();
    const double k = series.SensorADResolution() > 16 ? 10.0 : 2.0;
    const double f = series.SensorPixel() > 2048 ? 4.0 : 2.0;

    // Exposure and readout of every averaged spectrum, the transfer and a fixed margin, in ms.
    const double m = ((p * (k + 0.5) + t + 1000.0) * n + p * 0.5 + 10000.0) / 1000.0;
    const double a = m + std::max(1000.0, 0.25 * m);
    const double e = t / 1000.0 * n * f + 1000.0;
    // Three times the largest reply (65545 bytes of 10 bits) at this baud rate, plus 2 s.
    const double frame = 655450000.0 / baudRate * 3.0 + 2000.0;

    return {CeilingMilliseconds(std::max(a, e)), CeilingMilliseconds(frame), milliseconds(1000)};
}

std::vector<uint8_t> SendNReadData(const SerialPortSessionContext& session, std::span<const uint8_t> command,
                                   int32_t basis, int32_t responseBufferLength) {
    return Exchange(session, command, responseBufferLength, "responseBufferLength", TimingFromBasis(basis),
                    kReplyDescription, true);
}

std::vector<uint8_t> SendNReadData(const SerialPortSessionContext& session, std::span<const uint8_t> command,
                                   int32_t responseBufferLength, const CommunicationTiming& timing,
                                   bool throwOnDeviceError) {
    return Exchange(session, command, responseBufferLength, "responseBufferLength", timing, kReplyDescription,
                    throwOnDeviceError);
}

TimeoutOr<std::vector<uint8_t>> TrySendNReadData(const SerialPortSessionContext& session,
                                                 std::span<const uint8_t> command, int32_t responseBufferLength,
                                                 const CommunicationTiming& timing, bool throwOnDeviceError) {
    return TryExchange(session, command, responseBufferLength, "responseBufferLength", timing, kReplyDescription,
                       throwOnDeviceError);
}

std::vector<uint8_t> SendNReadSpectrumData(const SerialPortSessionContext& session, std::span<const uint8_t> command,
                                           const CommunicationTiming& timing, int32_t maximumFrameLength) {
    return Exchange(session, command, maximumFrameLength, "maximumFrameLength", timing, kSpectrumDescription, true);
}

VX640Models::Spectrometer GetSpectra(const SerialPortSessionContext& session, const ISpectrometerSeries* sensor,
                                     int64_t integrationTime, int32_t averageTimes, int32_t pixelOffset) {
    CheckPort(session);
    // A negative integration time becomes a huge unsigned one, which the builder rejects.
    const std::vector<uint8_t> request = Sender::AcquireSpectra(static_cast<uint64_t>(integrationTime), averageTimes);
    return Acquire(session, request, sensor, integrationTime, averageTimes, pixelOffset);
}

VX640Models::Spectrometer SetHardwareTriggerSpectra(const SerialPortSessionContext& session,
                                                    const ISpectrometerSeries* sensor, int64_t integrationTime,
                                                    int32_t averageTimes, int32_t pixelOffset) {
    CheckPort(session);
    return Acquire(session, Sender::HardwareTriggerSpectra(), sensor, integrationTime, averageTimes, pixelOffset);
}

std::vector<int32_t> GetSignalOfSpecifiedPixelSegment(const SerialPortSessionContext& session,
                                                      const ISpectrometerSeries* sensor, int32_t source,
                                                      int32_t startPixel, int32_t length) {
    const ISpectrometerSeries& series = CheckSensor(sensor);
    const int32_t pixels = series.SensorPixel();
    if (length < 1 || length > pixels) throw ArgumentOutOfRangeError("length");
    if (source != 0 && source != 1) throw ArgumentOutOfRangeError("singalSouurce");
    if (startPixel < 0 || startPixel > pixels - length) throw ArgumentOutOfRangeError("startPixel");

    const std::vector<uint8_t> request = Sender::SignalOfSpecifiedPixelSegment(source, startPixel, length);
    const int64_t limit = static_cast<int64_t>(length) * Receiver::GetBytesPerPixel(sensor) + 10;
    if (limit > std::numeric_limits<int32_t>::max()) throw OverflowError();
    const std::vector<uint8_t> reply = SendNReadData(session, request, kSegmentBasis, static_cast<int32_t>(limit));
    return Receiver::ReadSignalOfSpecifiedPixelSegment(reply, length);
}

int32_t SaturationVoltageToWire(double volts) noexcept {
    if (std::isnan(volts)) return 0;
    // Two decimals first (values too large to carry decimals stay as they are), then centivolts.
    const double rounded = std::fabs(volts) < 1e16 ? RoundHalfEven(volts * 100.0) / 100.0 : volts;
    const double centivolts = RoundHalfEven(rounded * 100.0);
    if (centivolts >= 2147483648.0) return std::numeric_limits<int32_t>::max();
    if (centivolts < -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(centivolts);
}

bool SendItemWrite(const SerialPortSessionContext& session, FuncItem item, std::span<const uint8_t> request) {
    struct RuleTiming {
        int32_t basis;
        int32_t replyLimit;
    };
    const WriteRule rule = FuncItemCatalogue::Get(item).Rule;
    const RuleTiming timing = rule == WriteRule::Control ? RuleTiming{40, 128} : RuleTiming{50, 64};
    const std::vector<uint8_t> reply = SendNReadData(session, request, timing.basis, timing.replyLimit);
    // In the VX640 dialect the reader ends every write reply that starts with address and A6
    // after 4 bytes and then checks its CRC, so today both rules accept the same replies; the
    // stricter one stays on the settings whose acknowledgement it has always required.
    if (rule == WriteRule::Setting) return Receiver::IsValidWriteAcknowledgement(reply);
    return Receiver::IsCommandAcknowledgement(reply);
}

bool WriteItem(const SerialPortSessionContext& session, FuncItem item, int64_t value) {
    const FuncItemInfo& info = FuncItemCatalogue::Get(item);
    return SendItemWrite(session, item, Sender::GetSetCommand(item, info.WriteWidth, info.Range.Clamp(value)));
}

bool SetIntegrationTime(const SerialPortSessionContext& session, int64_t microseconds) {
    return WriteItem(session, FuncItem::IntegrationTime, microseconds);
}

bool SetAverageTimes(const SerialPortSessionContext& session, int32_t averageTimes) {
    return WriteItem(session, FuncItem::AverageTimes, averageTimes);
}

bool SetSmoothingCoefficient(const SerialPortSessionContext& session, int32_t coefficient) {
    return WriteItem(session, FuncItem::SmoothingCoefficient, coefficient);
}

bool SetCMOSSaturationVoltage(const SerialPortSessionContext& session, double volts) {
    return WriteItem(session, FuncItem::CMOSSaturationVoltage, SaturationVoltageToWire(volts));
}

// Text of its own length, ASCII only.
bool WriteSerialNumber(const SerialPortSessionContext& session, std::string_view serialNumber) {
    const bool ascii = std::all_of(serialNumber.begin(), serialNumber.end(),
                                   [](char c) { return static_cast<unsigned char>(c) <= 0x7F; });
    if (!ascii) throw ArgumentError("Serial numbers must be ASCII.", "serialnumber");
    const std::string_view text = serialNumber.substr(0, kSerialNumberCharacters);
    const auto request = Sender::GetSetCommand(FuncItem::SerialNumber, static_cast<int32_t>(text.size()),
                                               VX640Protocol::ParameterValue(text));
    return SendItemWrite(session, FuncItem::SerialNumber, request);
}

bool SetDeviceAddress(const SerialPortSessionContext& session, uint8_t address) {
    return WriteItem(session, FuncItem::DeviceAddressCode, address);
}

bool SetUserOutputIO(const SerialPortSessionContext& session, std::span<const int32_t> states) {
    return SendItemWrite(session, FuncItem::UserOutputIO, Sender::SetUserOutputIO(states));
}

bool SetFilterState(const SerialPortSessionContext& session, bool on) {
    return SendItemWrite(session, FuncItem::FilterState, Sender::SetFilterState(on));
}

bool SetCuterState(const SerialPortSessionContext& session, bool on) {
    return SendItemWrite(session, FuncItem::CuterState, Sender::SetCuterState(on));
}

bool SetSpectrumOutputOrder(const SerialPortSessionContext& session, bool on) {
    return SendItemWrite(session, FuncItem::SpectralDataSequentialMode, Sender::SetSpectrumOutputOrder(on));
}

bool UnlockMasterMode(const SerialPortSessionContext& session, std::string_view passPhrase) {
    return SendItemWrite(session, FuncItem::UnlockMasterMode, Sender::SetMasterMode(passPhrase));
}

bool SetSensorGainStatus(const SerialPortSessionContext& session, int32_t gain) {
    return WriteItem(session, FuncItem::GainGear, gain);
}

// The pixel window lies on the sensor.
bool SetStartingPixelOfReadSpectrumCommand(const SerialPortSessionContext& session, const ISpectrometerSeries* sensor,
                                           int32_t startPixel) {
    const int32_t pixels = CheckSensor(sensor).SensorPixel();
    return WriteItem(session, FuncItem::StartingPixelOfReadSpectrumCommand,
                     std::max(std::min(startPixel, pixels - 1), 0));
}

bool SetPixelLengthOfReadSpectrumCommand(const SerialPortSessionContext& session, const ISpectrometerSeries* sensor,
                                         int32_t pixelLength) {
    const int32_t pixels = CheckSensor(sensor).SensorPixel();
    return WriteItem(session, FuncItem::PixelLengthOfReadSpectrumCommand, std::max(std::min(pixelLength, pixels), 0));
}

bool SetFixedDelayTriggerTime(const SerialPortSessionContext& session, int64_t delay) {
    return WriteItem(session, FuncItem::FixedDelayTriggerTime, delay);
}

bool SetXenonLampTriggerDelay(const SerialPortSessionContext& session, int32_t delay) {
    return WriteItem(session, FuncItem::XenonLampTriggerDelay, delay);
}

}  // namespace corvane::protocol::VX640ProtocolAdapter
