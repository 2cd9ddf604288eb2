// CRC-16/MODBUS (poly 0x8005 reflected, init 0xFFFF, no final XOR); travels low byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::link {

struct ModbusCrc16 {
    // CRC over bytes[start, start + count). A range past the end is an out-of-range error
    // naming `count`.
    static uint16_t Compute(std::span<const uint8_t> bytes, std::size_t start, std::size_t count);
    static uint16_t Compute(std::span<const uint8_t> bytes) noexcept;
    // A copy of `bytes` with the CRC appended, low byte first.
    static std::vector<uint8_t> Append(std::span<const uint8_t> bytes);
    // True when the CRC over the whole frame, CRC bytes included, is 0 (an intact frame).
    static bool IsIntact(std::span<const uint8_t> frame) noexcept { return Compute(frame) == 0; }
};

}  // namespace corvane::link
