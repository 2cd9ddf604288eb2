// Byte-level helpers of the device side: big-endian fields and the trailing CRC-16/MODBUS
// (low byte first). Kept apart from the library's frame builders on purpose, so that tests
// which drive the library against a simulator cross-check both sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvane::sim::wire {

inline void PutU16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

inline void PutU32(std::vector<uint8_t>& out, uint32_t value) {
    PutU16(out, value >> 16);
    PutU16(out, value & 0xFFFF);
}

inline uint16_t GetU16(std::span<const uint8_t> bytes, std::size_t pos) {
    return static_cast<uint16_t>((bytes[pos] << 8) | bytes[pos + 1]);
}

inline uint32_t GetU32(std::span<const uint8_t> bytes, std::size_t pos) {
    return (static_cast<uint32_t>(GetU16(bytes, pos)) << 16) | GetU16(bytes, pos + 2);
}

// Big-endian unsigned value of up to 8 bytes.
inline uint64_t GetUnsigned(std::span<const uint8_t> bytes) {
    uint64_t v = 0;
    for (uint8_t b : bytes) v = (v << 8) | b;
    return v;
}

// `value` as `width` big-endian bytes (the lowest `width` bytes of its two's complement).
inline std::vector<uint8_t> BigEndian(uint64_t value, std::size_t width) {
    std::vector<uint8_t> out(width);
    for (std::size_t i = 0; i < width; ++i) out[width - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
    return out;
}

uint16_t Crc(std::span<const uint8_t> bytes);
// `body` followed by its CRC, low byte first.
std::vector<uint8_t> WithCrc(std::vector<uint8_t> body);
// True when the frame ends in the CRC of the bytes before it.
bool CrcOk(std::span<const uint8_t> frame);
// Upper-case hexadecimal, bytes separated by one blank ("01 A5 00").
std::string Hex(std::span<const uint8_t> bytes);

}  // namespace corvane::sim::wire
