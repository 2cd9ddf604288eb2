// Spectral math exports: wavelengths from calibration coefficients and boxcar smoothing.
#include "abi/abi.hpp"
#include "corvane/corvane.h"
#include "protocol/spectral_math.hpp"

using namespace corvane;
namespace MathMethod = protocol::VX640Protocol::MathMethod;

CORVANE_EXPORT VX640_CalculateWavelengths(const double* coefficients, size_t coefficient_count, const double* pixels,
                                          size_t position_count, double* wavelengths, size_t capacity, size_t* count) {
    return abi::GuardCall([&] {
        const auto c = abi::ReadDoubles(coefficients, coefficient_count);
        const auto x = abi::ReadDoubles(pixels, position_count);
        const auto result = MathMethod::WavelengthCalibrate(c, x);
        abi::WriteDoubles(result, wavelengths, capacity, count);
    });
}

CORVANE_EXPORT VX640_SmoothSpectrum(int32_t coefficient, const int32_t* values, size_t value_count, int32_t* smoothed,
                                    size_t capacity, size_t* count) {
    return abi::GuardCall([&] {
        const auto input = abi::ReadInt32s(values, value_count);
        const auto result = MathMethod::SpectraBoxCar(coefficient, input);
        abi::WriteInt32s(result, smoothed, capacity, count);
    });
}
