// Continuous acquisition against the simulated spectrometer with no request interval: spectra
// per second, and the library's own CPU time per spectrum measured on the acquisition's worker
// thread (CLOCK_THREAD_CPUTIME_ID, read in the subscriber, which runs on that thread: request
// write, reply wait and read, decode, smoothing, wavelengths, completion and publication), side
// by side with the CPU of a plain poll() loop that exchanges the same frames on the same
// terminal (what the pseudo-terminal costs with no library at all) and the ratio of the two.
// The simulator answers at once (no exposure, no read-out time) with a precomputed spectrum, so
// the rate is what the library, the simulator's encoding and the pseudo-terminal allow. A second
// benchmark times the per-spectrum work alone on a recorded reply frame: decode, smoothing,
// wavelengths, completion and hand-off to a subscriber.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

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

const char* SensorFor(int64_t pixels) { return pixels == 4096 ? "S13496" : "S11639-01"; }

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

// The system's floor for the same traffic: the port opened once and configured raw as the
// library configures it, the request frame the library sends for a spectrum, and a plain
// poll() and read() loop that reads exactly the reply's length, with no decoding at all.
class PollBaseline {
public:
    PollBaseline(const std::string& path, std::vector<uint8_t> request, std::size_t replyLength)
        : request_(std::move(request)), reply_(replyLength) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
        termios tio{};
        ::tcgetattr(fd_, &tio);
        ::cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        ::cfsetspeed(&tio, B115200);
        ::tcsetattr(fd_, TCSANOW, &tio);
        ::tcflush(fd_, TCIFLUSH);
    }
    ~PollBaseline() {
        ::tcflush(fd_, TCOFLUSH);
        ::close(fd_);
    }
    PollBaseline(const PollBaseline&) = delete;
    PollBaseline& operator=(const PollBaseline&) = delete;

    void Exchange() {
        if (::write(fd_, request_.data(), request_.size()) != static_cast<ssize_t>(request_.size()))
            throw std::runtime_error("write");
        std::size_t got = 0;
        while (got < reply_.size()) {
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, 2000);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) throw std::runtime_error("no reply");
            const ssize_t n = ::read(fd_, reply_.data() + got, reply_.size() - got);
            if (n > 0)
                got += static_cast<std::size_t>(n);
            else if (n == 0 || errno != EAGAIN)
                throw std::runtime_error("read");
        }
        benchmark::DoNotOptimize(reply_.data());
    }

private:
    int fd_ = -1;
    std::vector<uint8_t> request_;
    std::vector<uint8_t> reply_;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0);
}

// Each iteration runs the library's continuous acquisition for kSpectraPerRun spectra, then the
// poll() baseline for as many exchanges, against the same simulator; the counters are medians
// over the iterations, so both contenders see the same machine load (the reported time per
// iteration covers both).
void BM_ContinuousAcquisition(benchmark::State& state) {
    auto simulator = StartSimulator(state.range(0));
    const std::string path = simulator->PortPath();
    VX640Controller controller(path);
    if (!controller.InitializeDeviceConnection(path, {})) {
        state.SkipWithError("initialisation failed");
        return;
    }
    controller.SpectrumRequestIntervalMilliseconds(0);

    // The request the library sends for a spectrum with these parameters, and its reply's length.
    simulator->ClearRequests();
    controller.ReadSpectraOnceCore(1000, 1, 5, {});
    const sim::RecordedRequest recorded = simulator->Requests().back();
    simulator->ClearRequests();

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

    std::vector<double> library, baseline, ratios;
    double wallTotal = 0;
    int64_t spectra = 0;
    for (auto _ : state) {
        count = 0;
        controller.ReadSpectraCore(1000, 1, 5, {});
        const double lib = (cpuLast - cpuFirst) / (kSpectraPerRun - 1);  // intervals between callbacks
        wallTotal += std::chrono::duration<double>(wallLast - wallFirst).count();
        spectra += kSpectraPerRun - 1;

        PollBaseline poll(path, recorded.bytes, recorded.reply.size());
        poll.Exchange();
        const double start = ThreadCpuSeconds();
        for (int i = 1; i < kSpectraPerRun; ++i) poll.Exchange();
        const double floor = (ThreadCpuSeconds() - start) / (kSpectraPerRun - 1);

        library.push_back(lib * 1e6);
        baseline.push_back(floor * 1e6);
        ratios.push_back(lib / floor);
        simulator->ClearRequests();  // the recording grows with every request
    }
    state.counters["spectra_per_s"] = benchmark::Counter(static_cast<double>(spectra) / wallTotal);
    state.counters["lib_cpu_us_per_spectrum"] = benchmark::Counter(Median(library));
    state.counters["poll_cpu_us_per_exchange"] = benchmark::Counter(Median(baseline));
    state.counters["lib_over_poll"] = benchmark::Counter(Median(ratios));
    controller.CloseManagedAsync();
}

// The per-spectrum work of the continuous acquisition on a reply frame the simulator sent: decode
// (with the CRC check that the exchange's validator makes), complete (smoothing with coefficient
// 5, wavelengths from the device's calibration, sequence, capture information), keep as the device
// information and publish to one subscriber.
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
        controller.CompleteAndPublish(std::move(spectrum), parameters);
    }
    if (received.load() != state.iterations() * state.range(0)) state.SkipWithError("spectra lost");
    state.SetItemsProcessed(state.iterations());
    controller.CloseManagedAsync();
}

BENCHMARK(BM_ContinuousAcquisition)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);
BENCHMARK(BM_CompleteAndPublish)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace
