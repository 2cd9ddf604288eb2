// The two dialects of the register frame: command and status codes and two checks.
#pragma once

#include <cstdint>

namespace corvane::link {

struct ProtocolProfile {
    uint8_t ReadCommand;
    uint8_t WriteCommand;
    uint8_t ReadErrorCode;
    uint8_t WriteErrorCode;
    bool CompactAckHasCrc;  // a 4-byte write acknowledgement counts only if its CRC checks
    bool CheckOffset;       // a data reply must echo the request's offset field

    static const ProtocolProfile VX640;
    static const ProtocolProfile QB730;
};

inline constexpr ProtocolProfile kVX640Profile{0xA5, 0xA6, 0x85, 0x86, false, false};
inline constexpr ProtocolProfile kQB730Profile{0xA3, 0xA4, 0x83, 0x84, true, true};
inline const ProtocolProfile ProtocolProfile::VX640 = kVX640Profile;
inline const ProtocolProfile ProtocolProfile::QB730 = kQB730Profile;

}  // namespace corvane::link
