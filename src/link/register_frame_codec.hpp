// The register frame shared by both device kinds:
//   address, command, item (BE16), offset (BE16), [length (BE16), data], CRC (low byte first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "link/protocol_profile.hpp"

namespace corvane::link {

struct RegisterFrameCodec {
    // Bytes 0..5, and with `data` the length field and the data. Data above 65535 bytes is an
    // out-of-range error naming `data`.
    static std::vector<uint8_t> CreateBody(uint8_t address, uint8_t command, uint16_t item, uint16_t offset,
                                           std::optional<std::span<const uint8_t>> data = std::nullopt);
    // Complete write request: the profile's write command, the data, the CRC. Missing data is
    // ArgumentNullError naming `data`.
    static std::vector<uint8_t> Write(const ProtocolProfile& profile, uint8_t address, uint16_t item,
                                      std::optional<std::span<const uint8_t>> data, uint16_t offset = 0);
    // Complete read request: the profile's read command, no data, the CRC.
    static std::vector<uint8_t> Read(const ProtocolProfile& profile, uint8_t address, uint16_t item,
                                     uint16_t offset = 0);
    // The data of a validated reply: bytes 8 .. length-2; empty for a frame without data (a
    // compact acknowledgement, a status reply, N = 0).
    static std::vector<uint8_t> Payload(std::span<const uint8_t> frame);
    // Big-endian 16-bit value at `position`.
    static uint16_t ReadUInt16(std::span<const uint8_t> frame, std::size_t position);
};

}  // namespace corvane::link
