// Wavelength polynomial and boxcar smoothing. The running-sum smoothing is compared bit for bit
// with a direct implementation of its definition on random spectra of every pixel-count band.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "protocol/spectral_math.hpp"
#include "support/boxcar_reference.hpp"

using namespace corvane;
using namespace corvane::protocol::VX640Protocol::MathMethod;
using corvane::testsupport::BoxCarByDefinition;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// Coefficients run from the constant term upwards: {1, 2, 3} at x = 2 is 1 + 4 + 12 = 17, and at x
// = -1 it is 1 - 2 + 3 = 2. Exact comparison is possible because these inputs and results have
// exact double values. No pixels give an empty result, not an error.
TEST(WavelengthCalibrate, EvaluatesThePolynomial) {
    struct Case {
        std::vector<double> c, x, expected;
    } cases[] = {
        {{500, 0.5}, {0, 1, 2047}, {500, 500.5, 1523.5}},
        {{400}, {0, 1, -3.5, 1e300}, {400, 400, 400, 400}},
        {{1, 2, 3}, {2, -1}, {17, 2}},
        {{500, 0.5}, {}, {}},
        {{0, 0, 0, 0, 0, 0, 0, 1}, {2}, {128}},  // eight coefficients, as the device stores them
    };
    for (const auto& c : cases) EXPECT_EQ(WavelengthCalibrate(c.c, c.x), c.expected);
}

TEST(WavelengthCalibrate, RoundsEveryMultiplyAndAddSeparately) {
    // s = c1; s = s·x + c0 with x = c1 = 1 + 2^-52 and c0 = -1. The product 1 + 2^-51 + 2^-104
    // rounds to 1 + 2^-51, leaving exactly 2^-51; a fused multiply-add would keep 2^-104 as well.
    const double x = 1.0 + std::ldexp(1.0, -52);
    const auto w = WavelengthCalibrate(std::vector<double>{-1.0, x}, std::vector<double>{x});
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], std::ldexp(1.0, -51));
    // Horner's order, not a sum of powers: at x = 1, Horner gives (1e16 - 1e16) + 1 = 1, while
    // c0 + c1·x + c2·x² summed left to right gives (1 - 1e16) + 1e16 = 0.
    const auto h = WavelengthCalibrate(std::vector<double>{1.0, -1e16, 1e16}, std::vector<double>{1.0});
    EXPECT_EQ(h[0], 1.0);
}

// Pixel by pixel, exactly as the definition reads.
std::vector<double> HornerByDefinition(const std::vector<double>& c, const std::vector<double>& x) {
    std::vector<double> out;
    for (double xi : x) {
        volatile double s = 0.0;  // one rounding per operation, whatever the compiler flags
        // The test looks at j before decrementing it, so the body sees size - 1 down to 0. The
        // usual j >= 0 would never end with an unsigned index.
        for (std::size_t j = c.size(); j-- > 0;) {
            // Storing the product on its own forces its rounding before the addition, so the two
            // cannot be fused into one operation.
            volatile double p = s * xi;
            s = p + c[j];
        }
        out.push_back(static_cast<double>(s));
    }
    return out;
}

// Sizes sit just below, at and above 256 and 512, where a block-wise evaluation could mishandle
// its remainder. The seed is fixed, so a failure can be reproduced.
TEST(WavelengthCalibrate, MatchesThePixelByPixelDefinitionBitForBit) {
    std::mt19937_64 rng(0xCA11B);
    std::uniform_real_distribution<double> coordinate(-100.0, 5000.0);
    for (std::size_t n : {1u, 255u, 256u, 257u, 511u, 513u, 4096u}) {
        for (std::size_t k : {1u, 2u, 4u, 8u, 11u}) {
            std::vector<double> c(k), x(n);
            // Magnitudes falling with the power, as real calibrations have them.
            std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
            // Each further power is scaled down by 2^9. Coordinates reach 5000, about 2^12.3, so a
            // term grows by roughly 2^3.3 per power, and eleven coefficients stay far from
            // overflow.
            for (std::size_t j = 0; j < k; ++j) c[j] = std::ldexp(mantissa(rng), -9 * static_cast<int>(j));
            for (auto& xi : x) xi = coordinate(rng);
            x[0] = -0.0;
            const auto fast = WavelengthCalibrate(c, x);
            const auto direct = HornerByDefinition(c, x);
            ASSERT_EQ(fast.size(), direct.size());
            // Compares bit patterns because == treats +0 and -0 as equal and would hide a wrong
            // sign of zero.
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(std::bit_cast<uint64_t>(fast[i]), std::bit_cast<uint64_t>(direct[i]))
                    << "n = " << n << ", k = " << k << ", pixel " << i;
        }
    }
    // Signed zeros as the definition produces them: 0·x + (-0) is +0 for x >= 0.
    const auto z = WavelengthCalibrate(std::vector<double>{-0.0}, std::vector<double>{2.0, -2.0});
    EXPECT_FALSE(std::signbit(z[0]));
    // At x = -2 the product 0·x is -0, and -0 + (-0) stays -0, so the sign survives.
    EXPECT_TRUE(std::signbit(z[1]));
}

// When a spectrum holds both kinds of bad pixel, the one with the lower index decides the
// exception type, as a plain loop over the pixels would. An implementation that checks all
// coordinates first, or whole blocks at a time, has to restore this order.
TEST(WavelengthCalibrate, TheFirstFailingPixelDecidesTheError) {
    // Pixel 1e200 overflows {0, 0, 1e200}; NaN is an invalid coordinate. Positions straddle the
    // evaluation blocks.
    struct Case {
        std::size_t overflowAt, nanAt;
        bool arithmetic;
    } cases[] = {{10, 20, true},    {20, 10, false},  {300, 400, true},
                 {400, 300, false}, {255, 256, true}, {256, 255, false}};
    for (const auto& c : cases) {
        std::vector<double> x(600, 1.0);
        // Horner starts with s = 1e200, and the next step multiplies by 1e200, giving 1e400,
        // beyond the double range. The other pixels are 1.0 and stay finite.
        x[c.overflowAt] = 1e200;
        x[c.nanAt] = kNaN;
        try {
            WavelengthCalibrate(std::vector<double>{0, 0, 1e200}, x);
            ADD_FAILURE() << "accepted";
        } catch (const ArithmeticError&) {
            EXPECT_TRUE(c.arithmetic) << c.overflowAt << " / " << c.nanAt;
        } catch (const ArgumentError&) {
            EXPECT_FALSE(c.arithmetic) << c.overflowAt << " / " << c.nanAt;
        }
    }
}

// Coefficients are checked before the pixels and even when there are none: {500, NaN} with an
// empty pixel list still fails. Bad input raises ArgumentError, while finite input whose result is
// not finite raises ArithmeticError.
TEST(WavelengthCalibrate, Errors) {
    const std::string badCoefficients =
        "Calibration coefficients must be nonempty and finite. (Parameter 'coefficient')";
    const std::string badPixel = "Pixel coordinates must be finite. (Parameter 'wavelength')";
    struct Case {
        std::vector<double> c, x;
        std::string message;
    } cases[] = {
        {{}, {}, badCoefficients},
        {{}, {1, 2}, badCoefficients},
        {{500, kNaN}, {}, badCoefficients},
        {{kInf}, {1}, badCoefficients},
        {{500, -kInf, 1}, {1}, badCoefficients},
        {{500, 0.5}, {0, kNaN}, badPixel},
        {{500, 0.5}, {kInf}, badPixel},
        {{500, 0.5}, {1, -kInf, kNaN}, badPixel},
    };
    for (const auto& c : cases) {
        try {
            WavelengthCalibrate(c.c, c.x);
            ADD_FAILURE() << c.message << ": accepted";
        } catch (const ArgumentError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    for (const auto& [c, x] : std::vector<std::pair<std::vector<double>, double>>{
             {{1e308, 1e308}, 10},       // overflows to infinity
             {{0, 1e308, 1e308}, 1e10},  // infinity times the next coordinate
             {{-1e308, -1e308}, 1}}) {
        try {
            // The leading pixel 0 evaluates to the finite constant term, so the overflow has to be
            // found at the second pixel. In the last row, -1e308 - 1e308 exceeds the largest
            // magnitude of about 1.8e308 at x = 1.
            WavelengthCalibrate(c, std::vector<double>{0, x});
            ADD_FAILURE() << "overflow accepted";
        } catch (const ArithmeticError& e) {
            EXPECT_STREQ(e.what(), "Wavelength calibration overflowed.");
        }
    }
}

// The window shrinks at the ends instead of padding, and the mean is taken over the values
// actually inside. With h = 2, {0, 0, 9, 0, 0} gives 9/3 = 3 at the first position, 9/4 = 2.25, so
// 2, at the second, and 9/5 = 1.8, so 2, in the middle. Halves go to the even neighbour: the ends
// of {1, 2, 3, 4} average 1.5 and 3.5 and become 2 and 4. The rows with extreme values need sums
// wider than 32 bits.
TEST(BoxCar, Examples) {
    struct Case {
        const char* name;
        int32_t coefficient;
        std::vector<int32_t> values, expected;
    } cases[] = {
        {"n = 5, h = 1", 1, {0, 0, 9, 0, 0}, {0, 3, 3, 3, 0}},
        {"h limited to 0", 10, {1, 2}, {1, 2}},
        {"single value", 10, {7}, {7}},
        {"coefficient 0", 0, {5, 1, 9}, {5, 1, 9}},
        {"coefficient -1", -1, {5, 1, 9}, {5, 1, 9}},
        {"coefficient INT32_MIN", kMin, {5, 1, 9}, {5, 1, 9}},
        {"ties to even", 5, {1, 2, 3, 4}, {2, 2, 3, 4}},
        {"negative ties to even", 5, {-1, -2, -3, -4}, {-2, -2, -3, -4}},
        {"coefficient INT32_MAX, h limited to 2", kMax, {0, 0, 9, 0, 0}, {3, 2, 2, 2, 3}},
        {"largest values", 3, {kMax, kMax, kMax, kMax, kMax}, {kMax, kMax, kMax, kMax, kMax}},
        {"smallest values", 3, {kMin, kMin, kMin}, {kMin, kMin, kMin}},
        {"extremes mixed", 1, {kMax, kMin, kMax}, {0, 715827882, 0}},  // -0.5 ties to 0
        {"empty", 10, {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(SpectraBoxCar(c.coefficient, c.values), c.expected) << c.name;
}

// Within a band the half-width grows with the coefficient by 0.6, 1, 3 or 6 per step. Only the
// first band needs rounding: coefficient 7 gives 4.2, so 4, and coefficient 8 gives 4.8, so 5.
// Both edges of each band are tried, since an off-by-one in a band limit shows only there.
TEST(BoxCar, HalfWidthPerCoefficientAndPixelBand) {
    // Rows: coefficient 1..10; columns: n <= 256, 257..512, 513..2048, > 2048 (full spectra).
    const int32_t table[10][4] = {{1, 1, 3, 6},   {1, 2, 6, 12},  {2, 3, 9, 18},  {2, 4, 12, 24}, {3, 5, 15, 30},
                                  {4, 6, 18, 36}, {4, 7, 21, 42}, {5, 8, 24, 48}, {5, 9, 27, 54}, {6, 10, 30, 60}};
    const std::size_t bandUpper[4] = {256, 512, 2048, 4096};
    const std::size_t bandLower[4] = {129, 257, 513, 2049};  // large enough for every half-width
    for (int32_t c = 1; c <= 10; ++c)
        for (int band = 0; band < 4; ++band) {
            EXPECT_EQ(BoxCarHalfWidth(c, bandUpper[band]), table[c - 1][band]) << c << " @ " << bandUpper[band];
            EXPECT_EQ(BoxCarHalfWidth(c, bandLower[band]), table[c - 1][band]) << c << " @ " << bandLower[band];
        }
    // Coefficients above 10 count as 10, so 11 gives the same 60; 0 turns smoothing off.
    EXPECT_EQ(BoxCarHalfWidth(11, 4096), 60);
    EXPECT_EQ(BoxCarHalfWidth(0, 4096), 0);
    // With no pixels, n - 1 would wrap around in unsigned arithmetic, so the empty case must still
    // give 0.
    EXPECT_EQ(BoxCarHalfWidth(10, 0), 0);
    // (n - 1) / 2 limits the half-width.
    EXPECT_EQ(BoxCarHalfWidth(10, 7), 3);
    // The division rounds down: (8 - 1) / 2 is 3, the same as for seven pixels, where the
    // coefficient alone would ask for 6.
    EXPECT_EQ(BoxCarHalfWidth(10, 8), 3);
    EXPECT_EQ(BoxCarHalfWidth(10, 2), 0);
    EXPECT_EQ(BoxCarHalfWidth(1, 3), 1) << "h0 = 0.6 rounds to 1";
}

// A running sum adds the value that enters the window and takes off the one that leaves, so one
// wrong step would spoil every later pixel. Comparing with the direct definition at many sizes
// exposes that.
TEST(BoxCar, RunningSumIsBitIdenticalToTheDefinition) {
    std::mt19937_64 rng(0x5EC7A1u);
    // Every band, its edges, and the sizes where the half-width limit bites.
    const std::size_t sizes[] = {1,   2,   3,   4,   5,   6,    7,    12,   13,   100,  255,  256,
                                 257, 300, 511, 512, 513, 1024, 2047, 2048, 2049, 3000, 4096, 5000};
    // The bounds are 64-bit so that one distribution type covers each range. Near the int32 limits
    // a window of 2·60 + 1 = 121 values sums to about 2.6e11, far beyond 32 bits. The range 0 to 1
    // produces many exact halves in the even-sized windows at the ends, which tests the rounding.
    struct Range {
        const char* name;
        int64_t lo, hi;
    } ranges[] = {{"16-bit ADC", 0, 65535},
                  {"24-bit ADC", 0, 16777215},
                  {"full int32", kMin, kMax},
                  {"near the top", kMax - 1000, kMax},
                  {"near the bottom", kMin, kMin + 1000},
                  {"tiny", -3, 3},
                  {"many ties", 0, 1}};
    for (const auto n : sizes)
        for (const auto& r : ranges) {
            std::uniform_int_distribution<int64_t> dist(r.lo, r.hi);
            std::vector<int32_t> values(n);
            for (auto& v : values) v = static_cast<int32_t>(dist(rng));
            // Runs past both ends of 1..10, so switched-off smoothing and the upper limit are
            // compared as well.
            for (int32_t c = -1; c <= 12; ++c) {
                const auto fast = SpectraBoxCar(c, values);
                const auto direct = BoxCarByDefinition(c, values);
                ASSERT_EQ(fast, direct) << r.name << ", n = " << n << ", coefficient " << c;
            }
        }
}

TEST(BoxCar, InputIsNotModified) {
    const std::vector<int32_t> values = {4, 8, 15, 16, 23, 42};
    const auto copy = values;
    const auto smoothed = SpectraBoxCar(10, values);
    EXPECT_EQ(values, copy);
    // Guards the check above: if smoothing did nothing, unchanged input would prove little. Here h
    // is limited to 2 and the first value becomes (4 + 8 + 15) / 3 = 9 instead of 4.
    EXPECT_NE(smoothed, values);
}

}  // namespace
