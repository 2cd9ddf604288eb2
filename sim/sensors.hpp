// The image sensors a simulated VX640 can carry: the device-side view of each (what the
// instrument reports and how it digitises), kept independent of the library's catalogue.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace corvane::sim {

struct SimSensor {
    uint16_t id;  // reported for item ProductID
    const char* name;
    const char* productClass;
    int bits;  // 16 or 24
    int pixels;
    uint32_t minExposureUs;
    uint32_t maxExposureUs;
    int blackPixels;         // optically black pixels at each end
    bool saturationVoltage;  // has an adjustable saturation voltage
    bool gain;               // has an adjustable gain
    bool cooler;             // has a thermo-electric cooler

    int BytesPerSample() const { return bits > 16 ? 3 : 2; }
    uint32_t FullScale() const { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }
};

std::span<const SimSensor> SimSensors();
// By exact name or by id given in decimal or as 0x-prefixed hexadecimal.
std::optional<SimSensor> FindSimSensor(const std::string& nameOrId);
std::optional<SimSensor> FindSimSensor(uint16_t id);

}  // namespace corvane::sim
