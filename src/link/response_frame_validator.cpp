#include "link/response_frame_validator.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "link/frame_messages.hpp"
#include "link/modbus_crc16.hpp"

namespace corvane::link {

namespace {

constexpr std::size_t kCompactAckBytes = 4;
constexpr std::size_t kStatusReplyBytes = 6;
constexpr std::size_t kDataReplyOverhead = 10;
constexpr uint8_t kModbusWriteSingle = 0x06;
constexpr uint8_t kModbusWriteMultiple = 0x10;
constexpr std::size_t kModbusWriteEchoBytes = 6;  // address, function, register, count

[[noreturn]] void Fail(const char* message) { throw InvalidDataError(message); }

bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b, std::size_t from, std::size_t count) {
    return std::equal(a.begin() + from, a.begin() + from + count, b.begin() + from);
}

}  // namespace

bool ResponseFrameValidator::IsCompactWriteAcknowledgement(std::span<const uint8_t> frame,
                                                           std::span<const uint8_t> request,
                                                           const ProtocolProfile& profile) noexcept {
    if (frame.size() < kCompactAckBytes || request.size() < 2) return false;
    if (request[1] != profile.WriteCommand || frame[1] != profile.WriteCommand) return false;
    return !profile.CompactAckHasCrc || ModbusCrc16::IsIntact(frame.first(kCompactAckBytes));
}

void ResponseFrameValidator::Validate(std::span<const uint8_t> frame, std::span<const uint8_t> request,
                                      uint8_t expectedAddress, const ProtocolProfile& profile) {
    if (request.size() < 6) throw ArgumentError(messages::kRequestTooShort, "request");
    if (frame.size() < kCompactAckBytes) Fail(messages::kResponseTooShort);
    if (frame[0] != expectedAddress) Fail(messages::kResponseAddressMismatch);
    if (!ModbusCrc16::IsIntact(frame)) Fail(messages::kResponseCrcFailed);
    if (frame.size() == kCompactAckBytes && IsCompactWriteAcknowledgement(frame, request, profile)) return;

    const uint8_t command = frame[1];
    if (command != profile.ReadErrorCode && command != profile.WriteErrorCode) {
        if (frame.size() < kDataReplyOverhead) Fail(messages::kResponseLengthMismatch);
        const std::size_t declared = (static_cast<std::size_t>(frame[6]) << 8) | frame[7];
        if (frame.size() != declared + kDataReplyOverhead) Fail(messages::kResponseLengthMismatch);
        if (command != request[1]) Fail("响应功能码与请求不一致。");
        if (!SameBytes(frame, request, 2, 2)) Fail("响应项目码与请求不一致。");
        if (profile.CheckOffset && !SameBytes(frame, request, 4, 2)) Fail("响应偏移与请求不一致。");
        return;
    }

    if (frame.size() != kStatusReplyBytes) Fail("异常响应必须恰好包含 6 字节。");
    const uint8_t expectedStatus = request[1] == profile.WriteCommand ? profile.WriteErrorCode : profile.ReadErrorCode;
    if (command != expectedStatus) Fail("异常响应功能码与请求类型不一致。");
}

void ResponseFrameValidator::ValidateModbus(std::span<const uint8_t> frame, std::span<const uint8_t> request) {
    // The shortest requests and replies are address, function and CRC.
    if (request.size() < 4) throw ArgumentError(messages::kRequestTooShort, "request");
    if (frame.size() < 2) Fail(messages::kResponseTooShort);
    if (frame[0] != request[0]) Fail(messages::kResponseAddressMismatch);
    if (frame[1] != request[1]) Fail("响应命令码与请求不一致。");
    if (frame.size() < 4) Fail(messages::kResponseTooShort);
    if (!ModbusCrc16::IsIntact(frame)) Fail(messages::kResponseCrcFailed);
    const uint8_t function = request[1];
    if (function == kModbusWriteSingle && !std::ranges::equal(frame, request)) Fail("写入确认帧与请求不一致。");
    if (function == kModbusWriteMultiple) {
        const bool echoes = frame.size() >= kModbusWriteEchoBytes && request.size() >= kModbusWriteEchoBytes &&
                            SameBytes(frame, request, 0, kModbusWriteEchoBytes);
        if (!echoes) Fail("写入确认的寄存器地址或数量与请求不一致。");
    }
}

}  // namespace corvane::link
