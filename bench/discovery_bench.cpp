// Discovery over N simulated spectrometers on pseudo-terminals: the wall time should stay near
// that of one probe as N grows, since every port is probed on its own thread.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "corvane/corvane.h"
#include "management/ports.hpp"
#include "sim/vx640_simulator.hpp"

namespace {

void BM_DiscoverSpectrometers(benchmark::State& state) {
    const int ports = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<corvane::sim::Vx640Simulator>> sims;
    std::vector<std::string> names;
    for (int i = 0; i < ports; ++i) {
        corvane::sim::Vx640Options options;
        options.serialNumber = "VX-BENCH-" + std::to_string(i);
        sims.push_back(std::make_unique<corvane::sim::Vx640Simulator>(options));
        sims.back()->Start();
        names.push_back(sims.back()->PortPath());
    }
    auto previous = corvane::management::Ports::SetPortSource([names] { return names; });
    int64_t manager = 0;
    VX640Net_ManagerCreate(&manager);
    for (auto _ : state) {
        size_t count = 0;
        if (VX640Net_ManagerDiscover(manager, VX640NET_PROTOCOL_VX640, 0, &count) != VX640NET_OK ||
            count != static_cast<size_t>(ports)) {
            state.SkipWithError("discovery failed");
            break;
        }
    }
    VX640Net_ManagerDestroy(manager);
    corvane::management::Ports::SetPortSource(std::move(previous));
}
BENCHMARK(BM_DiscoverSpectrometers)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
