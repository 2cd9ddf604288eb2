#include "protocol/spectral_math.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/errors.hpp"
#include "common/rounding.hpp"

// Horner's rule must run as written: one rounded multiply, then one rounded add. Contracting them
// into a fused multiply-add would change results in the last bit on targets that have one (every
// ARM64 core, x86-64 built for FMA). g++ contracts across statements even in ISO mode, so the
// project compiles with -ffp-contract=off; the unit tests hold a case whose fused result differs.

namespace corvane::protocol::VX640Protocol::MathMethod {

namespace {

// The window mean as the definition states it: the 64-bit sum converted to double, divided by the
// window size in double, rounded half to even, saturated to int32.
inline int32_t WindowMean(int64_t sum, int64_t count) noexcept {
    // |mean| <= 2^31: the rounded value converts exactly.
    const auto r = static_cast<int64_t>(RoundHalfEven(static_cast<double>(sum) / static_cast<double>(count)));
    return static_cast<int32_t>(
        std::clamp<int64_t>(r, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// The mean of a full window of w = 2h + 1 values (w odd, at most 121), with one multiplication
// instead of a division, giving the same integer as WindowMean:
// - The exact mean m = S / w is an integer or lies at least 1 / (2w) >= 1/242 from every
//   half-integer: m - (k + 1/2) = (2S - (2k + 1)w) / (2w), and the numerator is odd. The
//   definition's quotient is within 2^-21 of m, so it rounds to the integer nearest m, and the
//   tie rule never applies.
// - The sum shifted by w·2^31 is non-negative and below 2^39 (exact as a double), and times the
//   rounded reciprocal it gives m + 2^31, a value in [0, 2^32), to within 2^-19 after adding 1/2.
//   Truncating that non-negative value is floor(m + 2^31 + 1/2), the integer nearest m plus 2^31.
class FullWindowMean {
public:
    explicit FullWindowMean(int64_t width) noexcept
        : inverse_(1.0 / static_cast<double>(width)), bias_(width * kShift) {}

    int32_t operator()(int64_t sum) const noexcept {
        const double shifted = static_cast<double>(sum + bias_) * inverse_;
        // shifted is positive: adding a half and truncating rounds half up, as specified.
        // NOLINTNEXTLINE(bugprone-incorrect-roundings)
        return static_cast<int32_t>(static_cast<int64_t>(shifted + 0.5) - kShift);
    }

private:
    static constexpr int64_t kShift = int64_t{1} << 31;
    double inverse_;
    int64_t bias_;
};

// Pixels are evaluated in blocks, coefficient by coefficient across the block, so that the
// independent Horner chains of neighbouring pixels overlap in the pipeline. Each pixel still
// sees exactly s = 0; s = s·x + c(j) for j = k−1 … 0.
constexpr std::size_t kHornerBlock = 256;

}  // namespace

std::vector<double> WavelengthCalibrate(std::span<const double> coefficients, std::span<const double> pixels) {
    bool finite = !coefficients.empty();
    for (double c : coefficients) finite = finite && std::isfinite(c);
    if (!finite) throw ArgumentError("Calibration coefficients must be nonempty and finite.", "coefficient");

    // The first pixel that fails decides the error, as in a pixel-by-pixel loop: within a block,
    // results before its first non-finite coordinate are checked before that coordinate.
    const std::size_t n = pixels.size();
    const std::size_t k = coefficients.size();
    std::vector<double> out(n);
    for (std::size_t base = 0; base < n; base += kHornerBlock) {
        const std::size_t m = std::min(kHornerBlock, n - base);
        const double* x = pixels.data() + base;
        double* s = out.data() + base;
        std::size_t finite = 0;
        while (finite < m && std::isfinite(x[finite])) ++finite;
        for (std::size_t i = 0; i < finite; ++i) s[i] = 0.0;
        for (std::size_t j = k; j-- > 0;) {
            const double c = coefficients[j];
            for (std::size_t i = 0; i < finite; ++i) s[i] = s[i] * x[i] + c;
        }
        for (std::size_t i = 0; i < finite; ++i)
            if (!std::isfinite(s[i])) throw ArithmeticError("Wavelength calibration overflowed.");
        if (finite < m) throw ArgumentError("Pixel coordinates must be finite.", "wavelength");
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
// division and rounding below are the definition's own. Nothing is rounded before the division,
// so the result cannot depend on the order in which values enter and leave the sum.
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
    const FullWindowMean fullMean(static_cast<int64_t>(2 * h + 1));
    for (; i + h < n - 1; ++i) {
        out[i] = fullMean(sum);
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
