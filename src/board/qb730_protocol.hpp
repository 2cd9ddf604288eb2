// The QB730 register map and its value encodings. Every request carries the board's address,
// the register as item and offset 0; reads carry no data. All functions are pure.
//
//   0x00..0x03  LED duty of channel 0..3: 2 bytes big-endian, 0-1000 (read, write)
//   0x09        serial number: 16 bytes printable ASCII, zero-filled (write only after an unlock)
//   0x13        firmware version: major, minor (read)
//   0x1F        unlock of the serial-number register: the access code, then 9 zero bytes (write)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/protocol_profile.hpp"

namespace corvane::board {

struct Qb730Protocol {
    static constexpr uint16_t kFirstDutyRegister = 0x00;
    static constexpr uint16_t kSerialNumberRegister = 0x09;
    static constexpr uint16_t kFirmwareVersionRegister = 0x13;
    static constexpr uint16_t kUnlockRegister = 0x1F;
    static constexpr int32_t kMaximumDuty = 1000;
    static constexpr std::size_t kSerialNumberBytes = 16;
    static constexpr std::size_t kUnlockBytes = 17;
    static constexpr std::size_t kMaximumReplyLength = 74;

    static const link::ProtocolProfile& Profile() noexcept { return link::ProtocolProfile::QB730; }

    // 2 bytes big-endian. Outside 0-1000: out-of-range error naming `value`.
    static std::vector<uint8_t> Duty(int32_t value);
    // Exactly 2 bytes holding 0-1000, else invalid data.
    static int32_t ParseDuty(std::span<const uint8_t> data);

    // 16 bytes: the text's ASCII bytes, zero-filled. A missing, empty or blank text, more than
    // 16 characters or any character outside 0x20-0x7E: argument error naming `value`.
    static std::vector<uint8_t> SerialNumber(std::optional<std::string_view> text);
    // Exactly 16 bytes; the text ends before the first 0x00 or 0xFF byte. Anything before that
    // outside 0x20-0x7E is invalid data.
    static std::string ParseSerialNumber(std::span<const uint8_t> data);

    // The 17 bytes for register 0x1F: the built-in access code and 9 zero bytes. The caller
    // wipes them (SecureWipe) once they are sent; they never go into a message.
    static std::vector<uint8_t> UnlockSerialNumber();

    // "major.minor", the minor with at least two digits (1 and 5 give "1.05"). Exactly 2 bytes,
    // else invalid data.
    static std::string ParseFirmwareVersion(std::span<const uint8_t> data);

    // The data of a reply to `request`: validated against the request (its address byte, the
    // QB730 profile); a status reply raises Qb730DeviceException; a compact acknowledgement
    // yields no data.
    static std::vector<uint8_t> Payload(std::span<const uint8_t> reply, std::span<const uint8_t> request);

    // A complete read request (command 0xA3, offset 0, CRC) and write request (0xA4).
    static std::vector<uint8_t> ReadRequest(uint8_t address, uint16_t registerNumber);
    static std::vector<uint8_t> WriteRequest(uint8_t address, uint16_t registerNumber, std::span<const uint8_t> data);

    // Overwrites the bytes with zeros in a way the optimiser keeps.
    static void SecureWipe(std::span<uint8_t> bytes) noexcept;
};

}  // namespace corvane::board
