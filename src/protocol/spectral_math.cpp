#include "protocol/spectral_math.hpp"

#include <cmath>
#include <limits>

#include "common/errors.hpp"

// Horner's rule must run as written: one rounded multiply, then one rounded add. Contracting them
// into a fused multiply-add would change results in the last bit on targets that have one (every
// ARM64 core, x86-64 built for FMA). g++ contracts across statements even in ISO mode, so the
// project compiles with -ffp-contract=off; the unit tests hold a case whose fused result differs.

namespace corvane::protocol::VX640Protocol::MathMethod {

namespace {

// Round to the nearest integer, ties to even, independent of the floating-point rounding mode.
// |q| is far below 2^53 here, so the truncation and the difference are exact.
inline double RoundHalfEven(double q) noexcept {
    const auto t = static_cast<int64_t>(q);  // toward zero
    const double d = q - static_cast<double>(t);
    int64_t r = t;
    if (d > 0.5 || (d == 0.5 && (t & 1) != 0)) ++r;
    else if (d < -0.5 || (d == -0.5 && (t & 1) != 0)) --r;
    return static_cast<double>(r);
}

// The window mean as the definition states it: the 64-bit sum converted to double, divided by the
// window size in double, rounded half to even, saturated to int32.
inline int32_t WindowMean(int64_t sum, int64_t count) noexcept {
    const double r = RoundHalfEven(static_cast<double>(sum) / static_cast<double>(count));
    if (r >= 2147483648.0) return std::numeric_limits<int32_t>::max();
    if (r < -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

}  // namespace

std::vector<double> WavelengthCalibrate(std::span<const double> coefficients,
                                                      std::span<const double> pixels) {
    bool finite = !coefficients.empty();
    for (double c : coefficients) finite = finite && std::isfinite(c);
    if (!finite) throw ArgumentError("Calibration coefficients must be nonempty and finite.", "coefficient");

    std::vector<double> out;
    out.reserve(pixels.size());
    for (double x : pixels) {
        if (!std::isfinite(x)) throw ArgumentError("Pixel coordinates must be finite.", "wavelength");
        double s = 0.0;
        for (std::size_t j = coefficients.size(); j-- > 0;) {
            s = s * x + coefficients[j];
        }
        if (!std::isfinite(s)) throw ArithmeticError("Wavelength calibration overflowed.");
        out.push_back(s);
    }
    return out;
}

int32_t BoxCarHalfWidth(int32_t coefficient, std::size_t count) noexcept {
    if (coefficient <= 0 || count == 0) return 0;
    if (coefficient > 10) coefficient = 10;
    const int32_t f = count <= 256 ? 6 : count <= 512 ? 10 : count <= 2048 ? 30 : 60;
    // coefficient·F/10 rounded half to even, in integers (coefficient·F is at most 600).
    const int32_t scaled = coefficient * f;
    int32_t h = scaled / 10;
    const int32_t rest = scaled % 10;
    if (rest > 5 || (rest == 5 && (h & 1) != 0)) ++h;
    if (h < 1) h = 1;
    const std::size_t limit = (count - 1) / 2;
    if (static_cast<std::size_t>(h) > limit) h = static_cast<int32_t>(limit);
    return h;
}

// Running-sum boxcar. The definition forms each window sum in 64-bit integers; samples are int32,
// so every partial sum here is bounded by (window + 1)·2^31 and integer addition and subtraction
// are exact: the running sum equals the definition's sum for every window, bit for bit, and the
// division and rounding below are the definition's own. (A floating-point running sum would not
// have that property; an integer one does because nothing is ever rounded before the division.)
std::vector<int32_t> SpectraBoxCar(int32_t coefficient, std::span<const int32_t> values) {
    const std::size_t n = values.size();
    std::vector<int32_t> out(values.begin(), values.end());
    const int32_t h32 = BoxCarHalfWidth(coefficient, n);
    if (h32 == 0) return out;  // empty input, coefficient <= 0, or fewer than three values

    const auto h = static_cast<std::size_t>(h32);  // 1 <= h <= (n - 1) / 2, so 2h + 1 <= n
    int64_t sum = 0;
    for (std::size_t k = 0; k <= h; ++k) sum += values[k];  // window of index 0: [0, h]

    // Head: the window [0, i + h] grows by one value per step.
    std::size_t i = 0;
    for (; i < h; ++i) {
        out[i] = WindowMean(sum, static_cast<int64_t>(i + h + 1));
        sum += values[i + h + 1];
    }
    // Middle: full windows [i - h, i + h] of 2h + 1 values.
    const auto full = static_cast<int64_t>(2 * h + 1);
    for (; i + h < n - 1; ++i) {
        out[i] = WindowMean(sum, full);
        sum += static_cast<int64_t>(values[i + h + 1]) - values[i - h];
    }
    // Tail: the window [i - h, n - 1] shrinks by one value per step.
    for (; i < n; ++i) {
        out[i] = WindowMean(sum, static_cast<int64_t>(n - (i - h)));
        sum -= values[i - h];
    }
    return out;
}

}  // namespace corvane::protocol::VX640Protocol::MathMethod
