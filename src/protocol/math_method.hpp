// CRC helpers for VX640 frames (CRC-16/MODBUS, low byte first on the wire).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace corvane::protocol::VX640Protocol::MathMethod {

// A copy of `bytes` followed by their CRC, low byte first.
std::vector<uint8_t> CRC16Coder(std::span<const uint8_t> bytes);

// True when the last two bytes, low byte first, equal the CRC of all bytes before them.
// A frame shorter than 2 bytes is an argument error.
bool CheckCRC(std::span<const uint8_t> frame);

}  // namespace corvane::protocol::VX640Protocol::MathMethod
