// Wavelength table of a full spectrum from a typical calibration polynomial.
#include <benchmark/benchmark.h>

#include <vector>

#include "protocol/spectral_math.hpp"

namespace {

void BM_WavelengthCalibrate(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto degree = static_cast<std::size_t>(state.range(1));
    const std::vector<double> all = {339.2, 0.3925, -1.86e-5, -2.7e-9, 1.1e-13, -4.0e-18, 2.0e-22, -1.0e-26};
    const std::vector<double> coefficients(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(degree + 1));
    std::vector<double> pixels(n);
    for (std::size_t i = 0; i < n; ++i) pixels[i] = static_cast<double>(i);
    for (auto _ : state) {
        auto out = corvane::protocol::VX640Protocol::MathMethod::WavelengthCalibrate(coefficients, pixels);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Pixels x polynomial degree (3 is the usual calibration, 7 the most the device stores).
BENCHMARK(BM_WavelengthCalibrate)->Args({2048, 3})->Args({4096, 3})->Args({4096, 7});

}  // namespace
