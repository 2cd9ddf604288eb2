// The round-trip date form used for every time the update family hands out as text:
// 2024-05-01T08:30:00.0000000+00:00 (UTC, seven fractional digits, explicit offset).
#pragma once

#include <chrono>
#include <string>

namespace corvane::update {

std::string FormatRoundTrip(std::chrono::system_clock::time_point time);

}  // namespace corvane::update
