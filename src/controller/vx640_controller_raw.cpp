// Raw exchanges, user I/O lines, pixel segments and the Modbus-RTU text items.
#include <chrono>
#include <string>

#include "controller/vx640_controller.hpp"
#include "link/modbus_crc16.hpp"
#include "link/protocol_profile.hpp"
#include "link/register_frame_reader.hpp"
#include "protocol/receiver.hpp"
#include "protocol/sender.hpp"

namespace corvane::controller {

namespace {

using protocol::FuncItem;
using std::chrono::milliseconds;
namespace Sender = protocol::VX640Protocol::Sender;
namespace Receiver = protocol::VX640Protocol::Receiver;
namespace Adapter = protocol::VX640ProtocolAdapter;

constexpr milliseconds kInterByteTimeout{250};
constexpr int32_t kLineReadBasis = 50;
constexpr int32_t kLineReadLimit = 64;
constexpr std::size_t kEmptyLineReading = 8;
constexpr int32_t kModbusTextMaximumFrame = Adapter::kMaximumReadResponseLength;

constexpr uint8_t kModbusReadHolding = 0x03;
constexpr uint8_t kModbusWriteSingle = 0x06;
constexpr uint8_t kModbusWriteMultiple = 0x10;

constexpr const char* kEmptyRawRequest = "请输入要发送的字节。";
constexpr const char* kShortFrame = "请求帧至少需要 8 字节。";
constexpr const char* kModbusShortLength = "Modbus 03/06 请求须为 8 字节（含两字节 CRC）。";
constexpr const char* kModbusReadCount = "03 请求的寄存器数量须为 1 至 125。";
constexpr const char* kModbusWriteCount = "10 请求的寄存器数量或数据长度无效。";
constexpr std::string_view kReplyDescription = "响应帧";

bool IsModbusFunction(uint8_t code) {
    return code == kModbusReadHolding || code == kModbusWriteSingle || code == kModbusWriteMultiple;
}

uint16_t RegisterCount(std::span<const uint8_t> frame) { return static_cast<uint16_t>((frame[4] << 8) | frame[5]); }

// The request checks of a frame exchange, all before the port is opened.
void CheckFrameRequest(std::span<const uint8_t> request) {
    if (request.size() < 8) throw ArgumentError(kShortFrame, "request");
    const uint8_t code = request[1];
    if ((code == kModbusReadHolding || code == kModbusWriteSingle) && request.size() != 8)
        throw ArgumentError(kModbusShortLength, "request");
    if (code == kModbusReadHolding) {
        const uint16_t count = RegisterCount(request);
        if (count < 1 || count > 125) throw ArgumentError(kModbusReadCount, "request");
    }
    if (code == kModbusWriteMultiple) {
        const uint16_t count = RegisterCount(request);
        const bool valid = request.size() > 8 && count >= 1 && count <= 123 && request[6] == 2 * count &&
                           request.size() == static_cast<std::size_t>(request[6]) + 9;
        if (!valid) throw ArgumentError(kModbusWriteCount, "request");
    }
}

// Runs body(context) on the calling operation's session (with the session's token linked to
// `cancellation`), or as its own serial session on the runner's port.
template <class F>
auto InSession(SessionRunner& sessions, std::stop_token cancellation, F&& body) {
    return sessions.InSession(
        [&](SerialSession& session) {
            const JoinedStopToken joined{session.Cancellation, cancellation};
            return body(session.Context(joined.Token()));
        },
        cancellation);
}

// The payload of a user line reading: one request, device refusals raised.
std::vector<uint8_t> ReadLines(const ExchangeContext& link, FuncItem item) {
    link.port->DiscardInBuffer();
    const std::vector<uint8_t> reply =
        Adapter::SendNReadData(link, Sender::GetReadCommand(item), kLineReadBasis, kLineReadLimit);
    if (reply.empty()) return std::vector<uint8_t>(kEmptyLineReading, 0);
    return Receiver::ReadInfo<std::vector<uint8_t>>(reply);
}

}  // namespace

// ---- Raw bytes -------------------------------------------------------------------------------

std::vector<uint8_t> VX640Controller::ExchangeRawBytesAsync(std::span<const uint8_t> request,
                                                            int32_t timeoutMilliseconds, std::stop_token cancellation) {
    if (request.empty()) throw ArgumentError(kEmptyRawRequest, "request");
    if (timeoutMilliseconds <= 0) throw ArgumentOutOfRangeError("timeoutMilliseconds");
    const std::vector<uint8_t> bytes(request.begin(), request.end());
    const serial::CommunicationTimeouts timeouts{milliseconds{timeoutMilliseconds}, milliseconds{timeoutMilliseconds},
                                                 kInterByteTimeout};
    return InSession(sessions_, cancellation, [&](const ExchangeContext& session) {
        serial::ISerialPort& port = *session.port;
        port.DiscardInBuffer();
        ThrowIfCancellationRequested(session.cancellation);
        port.Write(bytes);
        return link::RegisterFrameReader::ReadRawBytesAsync(port, timeouts, MaxRawReply, session.cancellation);
    });
}

// ---- Frames ----------------------------------------------------------------------------------

VX640Controller::FrameExchange VX640Controller::ExchangeFrameAsync(std::span<const uint8_t> request,
                                                                   int32_t firstByteTimeoutMilliseconds,
                                                                   int32_t frameTimeoutMilliseconds,
                                                                   int32_t maximumFrameLength,
                                                                   std::stop_token cancellation) {
    return TryExchangeFrame(request, firstByteTimeoutMilliseconds, frameTimeoutMilliseconds, maximumFrameLength,
                            std::move(cancellation))
        .Take();
}

TimeoutOr<VX640Controller::FrameExchange> VX640Controller::TryExchangeFrame(std::span<const uint8_t> request,
                                                                            int32_t firstByteTimeoutMilliseconds,
                                                                            int32_t frameTimeoutMilliseconds,
                                                                            int32_t maximumFrameLength,
                                                                            std::stop_token cancellation) {
    if (request.size() < 8) throw ArgumentError(kShortFrame, "request");
    if (firstByteTimeoutMilliseconds <= 0) throw ArgumentOutOfRangeError("firstByteTimeoutMilliseconds");
    if (frameTimeoutMilliseconds <= 0) throw ArgumentOutOfRangeError("frameTimeoutMilliseconds");
    if (maximumFrameLength <= 9) throw ArgumentOutOfRangeError("maximumFrameLength");
    const std::vector<uint8_t> frame(request.begin(), request.end());
    CheckFrameRequest(frame);

    const Adapter::CommunicationTiming timing{milliseconds(firstByteTimeoutMilliseconds),
                                              milliseconds(frameTimeoutMilliseconds), kInterByteTimeout};
    return InSession(sessions_, cancellation, [&](const ExchangeContext& session) {
        std::vector<uint8_t> sent = Adapter::AddressCommand(frame, DeviceAddress());
        serial::ISerialPort& port = *session.port;
        port.DiscardInBuffer();
        auto reply = [&] {
            if (IsModbusFunction(frame[1])) {
                ThrowIfCancellationRequested(session.cancellation);
                port.Write(sent);
                return link::RegisterFrameReader::TryReadPolledFrame(
                    port, sent, sent[0], static_cast<std::size_t>(maximumFrameLength), Adapter::ToTimeouts(timing),
                    session.cancellation, link::kVX640Profile, kReplyDescription, true);
            }
            return Adapter::TrySendNReadData(session, sent, maximumFrameLength, timing, false);
        }();
        return std::move(reply).Then([&](std::vector<uint8_t>&& bytes) {
            return FrameExchange{std::move(sent), std::move(bytes)};
        });
    });
}

// ---- Pixel segments --------------------------------------------------------------------------

std::vector<int32_t> VX640Controller::ReadPixelSegment(int32_t startPixel, int32_t length, int32_t source) {
    const protocol::ISpectrometerSeries* sensor = &SensorSpec();
    return ReadPortItem([&](const ExchangeContext& link) {
        link.port->DiscardInBuffer();
        return Adapter::GetSignalOfSpecifiedPixelSegment(link, sensor, source, startPixel, length);
    });
}

// ---- User I/O lines --------------------------------------------------------------------------

std::vector<uint8_t> VX640Controller::GetUserInputIO() {
    return ReadPortItem([](const ExchangeContext& link) { return ReadLines(link, FuncItem::UserInputIO); });
}

std::vector<uint8_t> VX640Controller::GetUserOutputIO() {
    return ReadPortItem([](const ExchangeContext& link) { return ReadLines(link, FuncItem::UserOutputIO); });
}

bool VX640Controller::WriteUserOutputIOStatus(std::span<const int32_t> states) {
    const std::vector<int32_t> copy(states.begin(), states.end());
    return ItemWriter([&](const ExchangeContext& link) { return Adapter::SetUserOutputIO(link, copy); });
}

// ---- Modbus text items -----------------------------------------------------------------------

std::string VX640Controller::ReadModbusTextAsync(link::ModbusFuncItem item, int32_t timeoutMilliseconds,
                                                 std::stop_token cancellation) {
    const std::vector<uint8_t> request = link::ModbusTextCodec::CreateReadRequest(item);
    const FrameExchange exchange = ExchangeFrameAsync(request, timeoutMilliseconds, timeoutMilliseconds,
                                                      kModbusTextMaximumFrame, std::move(cancellation));
    return link::ModbusTextCodec::DecodeText(exchange.Reply);
}

void VX640Controller::WriteModbusTextAsync(link::ModbusFuncItem item, std::optional<std::string_view> text,
                                           int32_t timeoutMilliseconds, std::stop_token cancellation) {
    const std::vector<uint8_t> request = link::ModbusTextCodec::CreateWriteRequest(item, text);
    ExchangeFrameAsync(request, timeoutMilliseconds, timeoutMilliseconds, kModbusTextMaximumFrame,
                       std::move(cancellation));
}

}  // namespace corvane::controller
