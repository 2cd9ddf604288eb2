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
    std::vector<uint8_t> body{address,
                              0xA5,
                              0x00,
                              item,
                              0x00,
                              0x00,
                              static_cast<uint8_t>(payload.size() >> 8),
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
        for (int k = bytesPerSample - 1; k >= 0; --k)
            out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(s) >> (8 * k)));
    return out;
}

// A device error frame: address, function code, error code (BE16), CRC.
inline std::vector<uint8_t> MakeDeviceErrorFrame(uint8_t function, uint16_t error, uint8_t address = 0x01) {
    const uint8_t body[] = {address, function, static_cast<uint8_t>(error >> 8), static_cast<uint8_t>(error & 0xFF)};
    return link::ModbusCrc16::Append(body);
}

// Frames a simple in-memory device answers with.
namespace frames {

inline std::vector<uint8_t> WithCrc(std::vector<uint8_t> body) {
    const uint16_t crc = link::ModbusCrc16::Compute(body);
    body.push_back(static_cast<uint8_t>(crc & 0xFF));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return body;
}

// The read reply to `request` carrying `payload`.
inline std::vector<uint8_t> ReadReply(std::span<const uint8_t> request, std::span<const uint8_t> payload) {
    std::vector<uint8_t> body{request[0],
                              0xA5,
                              request[2],
                              request[3],
                              request[4],
                              request[5],
                              static_cast<uint8_t>(payload.size() >> 8),
                              static_cast<uint8_t>(payload.size())};
    body.insert(body.end(), payload.begin(), payload.end());
    return WithCrc(std::move(body));
}

// The device's refusal of a read request with `code`.
inline std::vector<uint8_t> ReadRefusal(std::span<const uint8_t> request, uint16_t code) {
    return WithCrc({request[0], 0x85, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)});
}

}  // namespace frames

}  // namespace corvane::testsupport
