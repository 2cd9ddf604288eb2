// Rounding to the nearest integer with ties to even, independent of the floating-point
// environment's rounding mode (a caller may have changed it).
#pragma once

#include <cmath>

namespace corvane {

inline double RoundHalfEven(double value) noexcept {
    const double down = std::floor(value);
    const double fraction = value - down;
    if (fraction > 0.5) return down + 1.0;
    if (fraction < 0.5) return down;
    return std::fmod(down, 2.0) == 0.0 ? down : down + 1.0;
}

}  // namespace corvane
