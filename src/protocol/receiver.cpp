#include "protocol/receiver.hpp"

#include <bit>
#include <limits>

#include "common/errors.hpp"
#include "link/modbus_crc16.hpp"
#include "link/protocol_profile.hpp"
#include "protocol/vx640_protocol_adapter.hpp"

namespace corvane::protocol::VX640Protocol::Receiver {

namespace {

constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kFrameOverhead = 10;  // header + CRC

std::span<const uint8_t> Payload(std::span<const uint8_t> frame) {
    const auto length = static_cast<std::size_t>(ReadPayloadLength(frame));
    return frame.subspan(kHeaderBytes, length);
}

[[noreturn]] void ThrowInvalidWidth() { throw InvalidDataError("Numeric payload has an invalid width."); }

// The payload of 1..maximumBytes bytes as an unsigned big-endian integer.
uint64_t ReadUnsigned(std::span<const uint8_t> payload, std::size_t maximumBytes) {
    if (payload.empty() || payload.size() > maximumBytes) ThrowInvalidWidth();
    uint64_t value = 0;
    for (uint8_t b : payload) value = (value << 8) | b;
    return value;
}

}  // namespace

namespace {

int32_t PayloadLength(std::span<const uint8_t> frame, bool checkCrc) {
    VX640ProtocolAdapter::ThrowIfDeviceError(frame);
    if (frame.size() < kFrameOverhead || frame[1] != link::kVX640Profile.ReadCommand)
        throw InvalidDataError("Expected a complete read response.");
    const std::size_t length = (static_cast<std::size_t>(frame[6]) << 8) | frame[7];
    if (frame.size() != length + kFrameOverhead)
        throw InvalidDataError("Response payload length does not match its header.");
    if (checkCrc && !link::ModbusCrc16::IsIntact(frame)) throw InvalidDataError("Response CRC is invalid.");
    return static_cast<int32_t>(length);
}

}  // namespace

int32_t ReadPayloadLength(std::span<const uint8_t> frame) { return PayloadLength(frame, true); }

int32_t ReadValidatedPayloadLength(std::span<const uint8_t> frame) { return PayloadLength(frame, false); }

bool IsValidWriteAcknowledgement(std::span<const uint8_t> frame) noexcept {
    return frame.size() == 4 && frame[1] == link::kVX640Profile.WriteCommand && link::ModbusCrc16::IsIntact(frame);
}

bool IsCommandAcknowledgement(std::span<const uint8_t> frame) noexcept {
    return frame.size() >= 2 && frame[1] == link::kVX640Profile.WriteCommand;
}

template <>
int16_t ReadInfo<int16_t>(std::span<const uint8_t> frame) {
    const auto payload = Payload(frame);
    if (payload.size() != 2) ThrowInvalidWidth();
    return static_cast<int16_t>(static_cast<uint16_t>((payload[0] << 8) | payload[1]));
}

template <>
int32_t ReadInfo<int32_t>(std::span<const uint8_t> frame) {
    const uint64_t value = ReadUnsigned(Payload(frame), 4);
    if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) throw OverflowError();
    return static_cast<int32_t>(value);
}

template <>
int64_t ReadInfo<int64_t>(std::span<const uint8_t> frame) {
    const uint64_t value = ReadUnsigned(Payload(frame), 8);
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throw OverflowError();
    return static_cast<int64_t>(value);
}

template <>
double ReadInfo<double>(std::span<const uint8_t> frame) {
    return static_cast<double>(ReadUnsigned(Payload(frame), 8));
}

template <>
std::string ReadInfo<std::string>(std::span<const uint8_t> frame) {
    auto payload = Payload(frame);
    while (!payload.empty() && payload.back() == 0) payload = payload.first(payload.size() - 1);
    std::string text;
    text.reserve(payload.size());
    for (uint8_t b : payload) text.push_back(b > 0x7F ? '?' : static_cast<char>(b));
    return text;
}

template <>
std::vector<uint8_t> ReadInfo<std::vector<uint8_t>>(std::span<const uint8_t> frame) {
    const auto payload = Payload(frame);
    return {payload.begin(), payload.end()};
}

template <>
std::vector<double> ReadInfo<std::vector<double>>(std::span<const uint8_t> frame) {
    const auto payload = Payload(frame);
    if (payload.size() % 8 != 0) throw InvalidDataError("Coefficient payload must contain complete doubles.");
    std::vector<double> values(payload.size() / 8);
    for (std::size_t i = 0; i < values.size(); ++i) {
        uint64_t bits = 0;
        for (std::size_t k = 0; k < 8; ++k) bits = (bits << 8) | payload[8 * i + k];
        values[i] = std::bit_cast<double>(bits);
    }
    return values;
}

ProtocolValue ReadInfo(std::span<const uint8_t> frame, ValueForm form) {
    switch (form) {
        case ValueForm::Int16: return ReadInfo<int16_t>(frame);
        case ValueForm::Int32: return ReadInfo<int32_t>(frame);
        case ValueForm::Int64: return ReadInfo<int64_t>(frame);
        case ValueForm::Double: return ReadInfo<double>(frame);
        case ValueForm::Text: return ReadInfo<std::string>(frame);
        case ValueForm::Bytes: return ReadInfo<std::vector<uint8_t>>(frame);
        case ValueForm::Doubles: return ReadInfo<std::vector<double>>(frame);
        default: break;
    }
    throw NotSupportedError("Unsupported protocol value type: " + std::string(ValueFormName(form)) + ".");
}

}  // namespace corvane::protocol::VX640Protocol::Receiver
