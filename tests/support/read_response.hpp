// Builds VX640 read responses for tests, benchmarks and fuzz seeds:
//   address, A5, 00, item, 00 00, length (BE16), payload, CRC (low byte first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "link/modbus_crc16.hpp"

namespace corvane::testsupport {

inline std::vector<uint8_t> MakeReadResponse(std::span<const uint8_t> payload, uint8_t item = 0x0A,
                                             uint8_t address = 0x01) {
    std::vector<uint8_t> body{address, 0xA5, 0x00, item, 0x00, 0x00, static_cast<uint8_t>(payload.size() >> 8),
                              static_cast<uint8_t>(payload.size() & 0xFF)};
    body.insert(body.end(), payload.begin(), payload.end());
    return link::ModbusCrc16::Append(body);
}

inline std::vector<uint8_t> MakeReadResponse(std::initializer_list<uint8_t> payload, uint8_t item = 0x0A) {
    return MakeReadResponse(std::span<const uint8_t>(payload.begin(), payload.size()), item);
}

// Big-endian samples of `bytesPerSample` bytes each.
inline std::vector<uint8_t> EncodeSamples(std::span<const int32_t> samples, int bytesPerSample) {
    std::vector<uint8_t> out;
    out.reserve(samples.size() * static_cast<std::size_t>(bytesPerSample));
    for (int32_t s : samples)
        for (int k = bytesPerSample - 1; k >= 0; --k) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(s) >> (8 * k)));
    return out;
}

// A device error frame: address, function code, error code (BE16), CRC.
inline std::vector<uint8_t> MakeDeviceErrorFrame(uint8_t function, uint16_t error, uint8_t address = 0x01) {
    const uint8_t body[] = {address, function, static_cast<uint8_t>(error >> 8), static_cast<uint8_t>(error & 0xFF)};
    return link::ModbusCrc16::Append(body);
}

}  // namespace corvane::testsupport
