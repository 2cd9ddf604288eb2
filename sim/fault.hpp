// Fault knobs shared by every simulator. A fault applies to requests that the device would
// answer (intact CRC, addressed to it); it is either one-shot (a count of requests) or
// persistent, and may be limited to one command byte and/or one item (register) code.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::sim {

struct Fault {
    enum class Kind {
        Silence,         // no reply at all
        Delay,           // reply after `duration`
        CorruptCrc,      // last CRC byte inverted
        Truncate,        // only the first `bytes` bytes of the reply go out
        LeadingGarbage,  // `garbage` is written before the reply
        ErrorReply,      // the device's refusal frame with `errorCode` instead of the reply
        Stall,           // `bytes` bytes, then a pause of `duration`, then the rest
        HangUp,          // the port disappears (master side closed, as when a USB adapter is unplugged)
        Endless,         // after the reply, `garbage` again and again for `duration` (a babbling device)
        Drip,            // the reply one byte at a time, `duration` between bytes
        Replace,         // `garbage` goes out instead of the reply (absurd frames, line noise)
        WrongAddress,    // the reply comes from another address (byte 0 changed, CRC made valid)
        ClaimLength,     // the VX640 reply's length field (bytes 6-7) says `bytes`, nothing else changes
    };

    Kind kind = Kind::Silence;
    std::chrono::milliseconds duration{0};
    std::size_t bytes = 0;
    std::vector<uint8_t> garbage;
    uint16_t errorCode = 0;

    static Fault Silence() { return Make(Kind::Silence); }
    static Fault Delay(std::chrono::milliseconds d) {
        Fault f = Make(Kind::Delay);
        f.duration = d;
        return f;
    }
    static Fault CorruptCrc() { return Make(Kind::CorruptCrc); }
    static Fault Truncate(std::size_t keepBytes) {
        Fault f = Make(Kind::Truncate);
        f.bytes = keepBytes;
        return f;
    }
    static Fault LeadingGarbage(std::vector<uint8_t> bytes = {0x55, 0xAA, 0x13}) {
        Fault f = Make(Kind::LeadingGarbage);
        f.garbage = std::move(bytes);
        return f;
    }
    static Fault ErrorReply(uint16_t code) {
        Fault f = Make(Kind::ErrorReply);
        f.errorCode = code;
        return f;
    }
    static Fault Stall(std::size_t afterBytes, std::chrono::milliseconds pause) {
        Fault f = Make(Kind::Stall);
        f.bytes = afterBytes;
        f.duration = pause;
        return f;
    }
    static Fault HangUp() { return Make(Kind::HangUp); }
    static Fault Endless(std::chrono::milliseconds d, std::vector<uint8_t> bytes = {0x55, 0xAA, 0x13, 0x37}) {
        Fault f = Make(Kind::Endless);
        f.duration = d;
        f.garbage = std::move(bytes);
        return f;
    }
    static Fault Drip(std::chrono::milliseconds between) {
        Fault f = Make(Kind::Drip);
        f.duration = between;
        return f;
    }
    static Fault Replace(std::vector<uint8_t> bytes) {
        Fault f = Make(Kind::Replace);
        f.garbage = std::move(bytes);
        return f;
    }
    static Fault WrongAddress() { return Make(Kind::WrongAddress); }
    static Fault ClaimLength(uint16_t length) {
        Fault f = Make(Kind::ClaimLength);
        f.bytes = length;
        return f;
    }

private:
    static Fault Make(Kind k) {
        Fault f;
        f.kind = k;
        return f;
    }
};

std::string ToString(Fault::Kind kind);

// Which requests a fault applies to; an empty field matches every request.
struct FaultFilter {
    std::optional<uint8_t> command = std::nullopt;  // request byte 1 (0xA5, 0xA6, 0x03, 0x10, 0xA3, ...)
    std::optional<uint16_t> item = std::nullopt;    // item / register code (Modbus: start register)
};

// Count value for a fault that stays until ClearFaults().
inline constexpr int kPersistent = -1;

}  // namespace corvane::sim
