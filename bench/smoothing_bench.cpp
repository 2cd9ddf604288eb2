// Boxcar smoothing at the widest coefficient: the library's running sum against the definition
// evaluated window by window.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "protocol/spectral_math.hpp"
#include "support/boxcar_reference.hpp"

namespace {

// Draws uniform 16-bit values from a generator with a fixed seed, so equal lengths give equal data
// and both benchmarks smooth the same input.
std::vector<int32_t> Spectrum(std::size_t n) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int32_t> dist(0, 65535);
    std::vector<int32_t> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// The input is built before the timed loop, so only the smoothing call and the handling of its
// result are measured.
void BM_SmoothRunningSum(benchmark::State& state) {
    const auto values = Spectrum(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto out = corvane::protocol::VX640Protocol::MathMethod::SpectraBoxCar(10, values);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Must keep the same coefficient, 10, as the running-sum benchmark, or the two rates no longer
// compare.
void BM_SmoothDefinition(benchmark::State& state) {
    const auto values = Spectrum(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto out = corvane::testsupport::BoxCarByDefinition(10, values);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Both take the same lengths, so their rows pair up.
BENCHMARK(BM_SmoothRunningSum)->Arg(2048)->Arg(4096);
BENCHMARK(BM_SmoothDefinition)->Arg(2048)->Arg(4096);

}  // namespace
