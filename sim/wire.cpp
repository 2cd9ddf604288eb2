/*
 * Appends and checks the trailing checksum with one shared Crc, so a frame built by WithCrc passes
 * CrcOk, and renders bytes as hex text.
 */
#include "sim/wire.hpp"

#include "link/modbus_crc16.hpp"

namespace corvane::sim::wire {

uint16_t Crc(std::span<const uint8_t> bytes) { return link::ModbusCrc16::Compute(bytes); }

std::vector<uint8_t> WithCrc(std::vector<uint8_t> body) {
    const uint16_t crc = Crc(body);
    body.push_back(static_cast<uint8_t>(crc & 0xFF));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return body;
}

bool CrcOk(std::span<const uint8_t> frame) {
    // Fewer than two bytes cannot hold a CRC; exactly two are compared with the CRC of an empty
    // body.
    if (frame.size() < 2) return false;
    const uint16_t crc = Crc(frame.first(frame.size() - 2));
    return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

std::string Hex(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(' ');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

}  // namespace corvane::sim::wire
