// Continuous acquisition against the simulated spectrometer with no request interval: spectra
// per second, and the library's own CPU time per spectrum measured on the acquisition's worker
// thread (CLOCK_THREAD_CPUTIME_ID, read in the subscriber, which runs on that thread: request
// write, reply wait and read, decode, smoothing, wavelengths, completion and publication).
// The simulator answers at once (no exposure, no read-out time) with a precomputed spectrum, so
// the rate is what the library, the simulator's encoding and the pseudo-terminal allow. A second benchmark times the per-spectrum work alone on a
// recorded reply frame: decode, smoothing, wavelengths, completion and hand-off to a subscriber.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "controller/vx640_controller.hpp"
#include "protocol/spectrum_decoder.hpp"
#include "sim/vx640_simulator.hpp"

namespace {

using namespace corvane;
using controller::SpectraUpdatedEventArgs;
using controller::VX640Controller;

constexpr int kSpectraPerRun = 200;

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

const char* SensorFor(int64_t pixels) {
    return pixels == 4096 ? "S13496" : "S11639-01";
}

std::unique_ptr<sim::Vx640Simulator> StartSimulator(int64_t pixels) {
    sim::Vx640Options options;
    options.sensor = SensorFor(pixels);
    options.exposureTimeScale = 0.0;
    options.readoutTime = std::chrono::microseconds(0);
    auto simulator = std::make_unique<sim::Vx640Simulator>(options);
    // One precomputed spectrum for every request, so that generating synthetic spectra does not
    // set the pace.
    const auto samples = simulator->Model().Generate(simulator->Sensor(), 1000, 1, 0);
    simulator->SetSpectrumSource([samples](const sim::AcquisitionInfo&) { return samples; });
    simulator->Start();
    return simulator;
}

void BM_ContinuousAcquisition(benchmark::State& state) {
    auto simulator = StartSimulator(state.range(0));
    const std::string path = simulator->PortPath();
    VX640Controller controller(path);
    if (!controller.InitializeDeviceConnection(path, {})) {
        state.SkipWithError("initialisation failed");
        return;
    }
    controller.SpectrumRequestIntervalMilliseconds(0);

    int count = 0;
    double cpuFirst = 0, cpuLast = 0;
    std::chrono::steady_clock::time_point wallFirst, wallLast;
    controller.SubscribeSpectraUpdated([&](VX640Controller& c, const SpectraUpdatedEventArgs& e) {
        benchmark::DoNotOptimize(e.Spectrum.Values.data());
        ++count;
        if (count == 1) {
            cpuFirst = ThreadCpuSeconds();
            wallFirst = std::chrono::steady_clock::now();
        }
        if (count == kSpectraPerRun) {
            cpuLast = ThreadCpuSeconds();
            wallLast = std::chrono::steady_clock::now();
            c.StopAsync();
        }
    });

    double cpuTotal = 0, wallTotal = 0;
    int64_t spectra = 0;
    for (auto _ : state) {
        count = 0;
        controller.ReadSpectraCore(1000, 1, 5, {});
        cpuTotal += cpuLast - cpuFirst;
        wallTotal += std::chrono::duration<double>(wallLast - wallFirst).count();
        spectra += kSpectraPerRun - 1;  // intervals between the first and the last callback
    }
    simulator->ClearRequests();  // the recording grows with every request
    state.counters["spectra_per_s"] = benchmark::Counter(static_cast<double>(spectra) / wallTotal);
    state.counters["lib_cpu_us_per_spectrum"] = benchmark::Counter(cpuTotal / static_cast<double>(spectra) * 1e6);
    controller.CloseManagedAsync();
}

// The per-spectrum work on a reply frame the simulator sent: decode, complete (smoothing with
// coefficient 5, wavelengths from the device's calibration, sequence, capture information) and
// publish to one subscriber.
void BM_CompleteAndPublish(benchmark::State& state) {
    auto simulator = StartSimulator(state.range(0));
    const std::string path = simulator->PortPath();
    VX640Controller controller(path);
    if (!controller.InitializeDeviceConnection(path, {})) {
        state.SkipWithError("initialisation failed");
        return;
    }
    simulator->ClearRequests();
    controller.ReadSpectraOnceCore(1000, 1, 5, {});
    const auto requests = simulator->Requests();
    const std::vector<uint8_t> frame = requests.back().reply;
    const auto& sensor = controller.GetAcquisitionSensor();
    const controller::AcquisitionParameters parameters{1000, 1, 5};
    if (!controller.Calibration().HasReadCalibration) {
        state.SkipWithError("no calibration");
        return;
    }
    std::atomic<int64_t> received{0};
    controller.SubscribeSpectraUpdated([&](VX640Controller&, const SpectraUpdatedEventArgs& e) {
        received.fetch_add(static_cast<int64_t>(e.Spectrum.Values.size()), std::memory_order_relaxed);
    });
    for (auto _ : state) {
        auto spectrum = protocol::VX640Protocol::Receiver::ReadSpectrum(frame, &sensor, 0);
        auto completed = controller.CompleteCapture(std::move(spectrum), parameters, false);
        benchmark::DoNotOptimize(completed.Spectrum.xValues.data());
        controller.OnSpectraUpdated(std::move(completed));
    }
    if (received.load() != state.iterations() * state.range(0)) state.SkipWithError("spectra lost");
    state.SetItemsProcessed(state.iterations());
    controller.CloseManagedAsync();
}

BENCHMARK(BM_ContinuousAcquisition)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CompleteAndPublish)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace
