// How a QB730 board is reached: its serial baud rate and its register-protocol device address.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::management {

struct BoardSettings {
    int32_t Baud = 115200;
    uint8_t Address = 0x51;

    bool operator==(const BoardSettings&) const = default;

    // "BoardSettings { Baud = 115200, Address = 81 }"
    std::string ToString() const {
        return "BoardSettings { Baud = " + std::to_string(Baud) + ", Address = " + std::to_string(Address) + " }";
    }
};

}  // namespace corvane::management
