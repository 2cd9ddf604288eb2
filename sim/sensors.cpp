#include "sim/sensors.hpp"

#include <array>
#include <cstdlib>

namespace corvane::sim {

namespace {
constexpr uint32_t kMax = 65535000;
// id, name, class, bits, pixels, min us, max us, black, sat. voltage, gain, cooler
constexpr std::array<SimSensor, 10> kSensors{{
    {0x5501, "S11639-01", "TV8/TV6/Nano", 16, 2048, 108, kMax, 10, true, false, false},
    {0x5F01, "S13496", "TV8P", 16, 4096, 108, kMax, 20, true, false, false},
    {0x5B01, "S10420-11XX", "TS8P", 24, 2048, 7000, kMax, 10, false, false, false},
    {0x5901, "S703X-100X", "TP8", 24, 1024, 5000, kMax, 5, false, false, true},
    {0x5701, "G9494-256D", "KV8", 16, 256, 10, kMax, 3, false, true, false},
    {0x5D01, "G11478-256WB", "KW8", 24, 256, 20, kMax, 3, false, true, true},
    {0x6101, "G11476-256WB", "KP8", 24, 256, 20, kMax, 3, false, true, true},
    {0x6301, "G11135-512DE", "KV8P", 16, 512, 14, kMax, 5, false, true, false},
    {0x6901, "GLR1205BSI-S", "GLR1205", 16, 512, 30, kMax, 5, true, false, false},
    {0x9999, "L972150M1-B", "CertifiedDead", 16, 256, 20, kMax, 3, false, true, true},
}};
}  // namespace

std::span<const SimSensor> SimSensors() { return kSensors; }

std::optional<SimSensor> FindSimSensor(uint16_t id) {
    for (const auto& s : kSensors)
        if (s.id == id) return s;
    return std::nullopt;
}

std::optional<SimSensor> FindSimSensor(const std::string& nameOrId) {
    for (const auto& s : kSensors)
        if (nameOrId == s.name) return s;
    if (nameOrId.empty()) return std::nullopt;
    char* end = nullptr;
    const unsigned long id = std::strtoul(nameOrId.c_str(), &end, 0);
    if (end && *end == '\0' && id <= 0xFFFF) return FindSimSensor(static_cast<uint16_t>(id));
    return std::nullopt;
}

}  // namespace corvane::sim
