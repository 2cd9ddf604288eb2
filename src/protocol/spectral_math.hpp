// Spectral math: the wavelength calibration polynomial and boxcar smoothing. Pure functions; the
// inputs are never modified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The CRC helpers of the same namespace are in math_method.hpp.
namespace corvane::protocol::VX640Protocol::MathMethod {

// Wavelength of each pixel coordinate x: c0 + c1·x + c2·x² + ..., evaluated by Horner's rule
// from the highest coefficient down, in double precision, without fused multiply-add.
// Errors: ArgumentError naming `coefficient` for an empty or non-finite coefficient array;
// ArgumentError naming `wavelength` for a non-finite coordinate; ArithmeticError
// "Wavelength calibration overflowed." for a non-finite result.
std::vector<double> WavelengthCalibrate(std::span<const double> coefficients, std::span<const double> pixels);

// Moving average whose half-width grows with the number of values; the window is truncated at
// both ends. A coefficient of 0 or less returns a copy; above 10 counts as 10. O(n).
std::vector<int32_t> SpectraBoxCar(int32_t coefficient, std::span<const int32_t> values);

// The half-width SpectraBoxCar uses for `count` values (0 when the values come back unchanged).
int32_t BoxCarHalfWidth(int32_t coefficient, std::size_t count) noexcept;

}  // namespace corvane::protocol::VX640Protocol::MathMethod
