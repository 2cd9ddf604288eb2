#include "protocol/math_method.hpp"

#include "common/errors.hpp"
#include "link/modbus_crc16.hpp"

namespace corvane::protocol::VX640Protocol::MathMethod {

std::vector<uint8_t> CRC16Coder(std::span<const uint8_t> bytes) { return link::ModbusCrc16::Append(bytes); }

bool CheckCRC(std::span<const uint8_t> frame) {
    if (frame.size() < 2) throw ArgumentError("Buffer length must be at least 2 bytes.");
    const std::size_t n = frame.size();
    const uint16_t carried = static_cast<uint16_t>(frame[n - 2] | (frame[n - 1] << 8));
    return carried == link::ModbusCrc16::Compute(frame.first(n - 2));
}

}  // namespace corvane::protocol::VX640Protocol::MathMethod
