// Checks a received reply against the request it answers: register frames in either dialect, and
// Modbus-RTU replies. Every mismatch is an invalid-data error.
#pragma once

#include <cstdint>
#include <span>

#include "link/protocol_profile.hpp"

namespace corvane::link {

struct ResponseFrameValidator {
    // A register-frame reply: address, CRC, then a compact write acknowledgement, a data reply
    // (length, command, item and, with CheckOffset, offset echo the request) or a 6-byte status
    // reply whose code fits the request's kind. A request shorter than 6 bytes is an argument error.
    // An accepted status reply is returned to the caller, which turns it into its device error.
    static void Validate(std::span<const uint8_t> frame, std::span<const uint8_t> request, uint8_t expectedAddress,
                         const ProtocolProfile& profile);

    // True when the frame has at least 4 bytes, the request at least 2, both commands are the
    // profile's write command, and (with CompactAckHasCrc) the first 4 bytes carry a valid CRC.
    static bool IsCompactWriteAcknowledgement(std::span<const uint8_t> frame, std::span<const uint8_t> request,
                                              const ProtocolProfile& profile) noexcept;

    // A Modbus-RTU reply: address and function echo the request, CRC intact, and a write reply
    // echoes its request (0x06: all of it; 0x10: register and count).
    static void ValidateModbus(std::span<const uint8_t> frame, std::span<const uint8_t> request);
};

}  // namespace corvane::link
