// The spectrometer's named parameters: one table row per parameter, read by `get`, `set`, `info`
// and the live view alike.
#pragma once

#include <corvane/corvane.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace corvane::tool {

// What a parameter needs of the sensor (its catalogue entry says whether it has it).
enum class Feature { None, Cooler, Gain, SaturationVoltage };

struct Parameter {
    const char* name;  // command-line name (kebab-case); its JSON key is JsonKey(name)
    const char* unit;  // "" when the value has none
    const char* description;
    // Reads the value as JSON (number, bool or text); empty when the parameter is write-only.
    // Reports a failure through Fail.
    std::function<nlohmann::json(int64_t device)> get;
    // Writes the value given as text (parsed by the row); empty when read-only.
    std::function<void(int64_t device, const std::string& value, const std::string& passPhrase)> set;
    bool protectedWrite = false;  // needs the unlock pass phrase
    Feature feature = Feature::None;
    // The values a write accepts, as `get --list` shows them ("1..128", "the sensor's exposure range").
    const char* range = "";
};

// The JSON key of a parameter name: snake_case ("integration-time" -> "integration_time").
std::string JsonKey(const std::string& name);
// True when the sensor has what the parameter needs.
bool SensorHas(const VX640SensorInfo& sensor, Feature feature);

std::span<const Parameter> ParameterTable();
const Parameter* FindParameter(const std::string& name);

// A value as the tables show it: numbers and text as they are, booleans as 1/0.
std::string FormatValue(const nlohmann::json& value);

// Strict number parsing of command-line values (whole text, decimal or 0x hex for integers);
// failures leave with kExitUsage naming `what`; a value outside min..max is refused with the range.
int64_t ParseInteger(const std::string& text, const std::string& what, int64_t min, int64_t max);
double ParseNumber(const std::string& text, const std::string& what);
bool ParseSwitch(const std::string& text, const std::string& what);

}  // namespace corvane::tool
