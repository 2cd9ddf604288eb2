// Boxcar smoothing written exactly as its definition reads, one window at a time (O(n·h)). The
// unit tests compare the library's running-sum version with it bit for bit, and the benchmark
// measures the difference.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace corvane::testsupport {

inline std::vector<int32_t> BoxCarByDefinition(int32_t coefficient, std::span<const int32_t> values) {
    const auto n = static_cast<int64_t>(values.size());
    std::vector<int32_t> out(values.begin(), values.end());
    if (n == 0 || coefficient <= 0) return out;
    if (coefficient > 10) coefficient = 10;
    const int f = n <= 256 ? 6 : n <= 512 ? 10 : n <= 2048 ? 30 : 60;
    // Default rounding mode: nearest, ties to even.
    auto h = static_cast<int64_t>(std::nearbyint(coefficient * f / 10.0));
    h = std::max<int64_t>(h, 1);
    h = std::min<int64_t>(h, (n - 1) / 2);
    for (int64_t i = 0; i < n; ++i) {
        const int64_t lo = std::max<int64_t>(i - h, 0);
        const int64_t hi = std::min<int64_t>(i + h, n - 1);
        int64_t sum = 0;
        for (int64_t k = lo; k <= hi; ++k) sum += values[static_cast<std::size_t>(k)];
        const double q = std::nearbyint(static_cast<double>(sum) / static_cast<double>(hi - lo + 1));
        out[static_cast<std::size_t>(i)] =
            q >= 2147483648.0 ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(q);
    }
    return out;
}

}  // namespace corvane::testsupport
