// Checks of VX640 replies and the typed decoding of a read response's payload.
// A read response: address, A5, item (2), offset (2), length N (2), N payload bytes, CRC.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "protocol/func_item.hpp"

namespace corvane::protocol::VX640Protocol::Receiver {

// Validates a read response and returns its payload length. In this order: a device error frame
// raises VX640DeviceException; then the shape, the length header and the CRC are checked
// (invalid-data errors). Address, item and offset are not examined.
int32_t ReadPayloadLength(std::span<const uint8_t> frame);
// The same for a frame that the response validator has accepted: its CRC is not computed again.
int32_t ReadValidatedPayloadLength(std::span<const uint8_t> frame);

// The full acknowledgement rule: exactly 4 bytes with A6 in byte 1 and a valid CRC; never raises.
bool IsValidWriteAcknowledgement(std::span<const uint8_t> frame) noexcept;

// The command acknowledgement rule: at least 2 bytes with A6 in byte 1. Used for replies whose
// CRC the frame reader has already checked; never raises.
bool IsCommandAcknowledgement(std::span<const uint8_t> frame) noexcept;

// The value forms a payload can be decoded into.
template <class T>
inline constexpr bool IsReadInfoType =
    std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> ||
    std::is_same_v<T, double> || std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<uint8_t>> ||
    std::is_same_v<T, std::vector<double>>;

// Decodes the payload of a complete read response after ReadPayloadLength has accepted it:
//   int16_t               exactly 2 bytes, big-endian, signed
//   int32_t / int64_t     1..4 / 1..8 bytes, big-endian, unsigned; above the type's maximum is an
//                         overflow error
//   double                1..8 bytes read as an unsigned integer (not a bit pattern)
//   std::string           ASCII (bytes above 7F become '?'), trailing NULs removed
//   std::vector<uint8_t>  the payload
//   std::vector<double>   consecutive big-endian IEEE 754 binary64 values
// A numeric payload of the wrong width is invalid data. Other types do not compile.
template <class T>
T ReadInfo(std::span<const uint8_t> frame) {
    static_assert(IsReadInfoType<T>, "Unsupported protocol value type");
    return T{};
}

template <>
int16_t ReadInfo<int16_t>(std::span<const uint8_t> frame);
template <>
int32_t ReadInfo<int32_t>(std::span<const uint8_t> frame);
template <>
int64_t ReadInfo<int64_t>(std::span<const uint8_t> frame);
template <>
double ReadInfo<double>(std::span<const uint8_t> frame);
template <>
std::string ReadInfo<std::string>(std::span<const uint8_t> frame);
template <>
std::vector<uint8_t> ReadInfo<std::vector<uint8_t>>(std::span<const uint8_t> frame);
template <>
std::vector<double> ReadInfo<std::vector<double>>(std::span<const uint8_t> frame);

// A decoded value of one of the forms above.
using ProtocolValue =
    std::variant<int16_t, int32_t, int64_t, double, std::string, std::vector<uint8_t>, std::vector<double>>;

// Decodes the payload in the given form (Int16, Int32, Int64, Double, Text, Bytes, Doubles). Any
// other form is a NotSupportedError "Unsupported protocol value type: <form>."; it is raised
// before the frame is examined.
ProtocolValue ReadInfo(std::span<const uint8_t> frame, ValueForm form);

}  // namespace corvane::protocol::VX640Protocol::Receiver
