// Filling the exported sensor-information structure from a catalogue entry; shared by the
// catalogue exports and the device's own sensor query.
#pragma once

#include "corvane/corvane.h"
#include "protocol/sensor_catalogue.hpp"

namespace corvane::abi {

inline constexpr char kUnknownSensorMessage[] = "Unknown sensor.";

// Checks `info` (missing pointer, struct_size below the library's size) before the entry: a null
// `sensor` is then the boundary error "Unknown sensor." (code 4). Writes exactly the library's
// size of bytes, struct_size included; bytes past it are not touched.
void FillSensorInfo(const protocol::ISpectrometerSeries* sensor, VX640SensorInfo* info);

}  // namespace corvane::abi
