// The library at a real line's speed: the simulators behind corvane-sim's wire model (115200
// baud, 10 bits a byte, a USB serial adapter with 62-byte packets and a 16 ms latency timer).
//
// BM_WireStream: a continuous acquisition of 2048-pixel spectra with no request interval and a
// device that answers at once. Its limit is the line's: the request's wire time plus the reply's
// wire time and the latency timer of its last, partial packet. Reported: spectra per second as a
// ratio to that limit, and per spectrum the acquisition thread's CPU time and voluntary context
// switches (its wake-ups; getrusage RUSAGE_THREAD), read in the subscriber, which runs on that
// thread. Medians over the iterations.
//
// BM_WireUpdate: a 32 KiB YMODEM-1K transfer to the firmware console. Its limit: every byte the
// receiver got on the wire, plus for every packet and EOT the delivery of the receiver's answer
// (one byte: its wire time and the adapter's latency timer). Reported: the transfer time as the
// receiver saw it (first header byte to the batch's end) as a ratio of the limit to it.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "controller/vx640_controller.hpp"
#include "firmware_console_sim.hpp"
#include "sim/vx640_simulator.hpp"
#include "sim/wire_relay.hpp"
#include "update/update_serial_session.hpp"
#include "update/update_serial_transport.hpp"
#include "update/update_trace.hpp"
#include "update/ymodem_sender.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using controller::SpectraUpdatedEventArgs;
using controller::VX640Controller;

constexpr int kSpectraPerRun = 12;

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long ThreadVoluntarySwitches() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0);
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_WireStream(benchmark::State& state) {
    sim::Vx640Options options;
    options.sensor = "S11639-01";
    options.exposureTimeScale = 0.0;
    options.readoutTime = 0us;
    sim::Vx640Simulator simulator(options);
    const auto samples = simulator.Model().Generate(simulator.Sensor(), 1000, 1, 0);
    simulator.SetSpectrumSource([samples](const sim::AcquisitionInfo&) { return samples; });
    simulator.Start();
    const sim::WireOptions wire{};
    sim::WireRelay relay(simulator.PortPath(), wire);
    relay.Start();
    const std::string path = relay.PortPath();

    VX640Controller controller(path);
    if (!controller.InitializeDeviceConnection(path, {})) {
        state.SkipWithError("initialisation failed");
        return;
    }
    controller.SpectrumRequestIntervalMilliseconds(0);
    simulator.ClearRequests();
    controller.ReadSpectraOnceCore(1000, 1, 0, {});
    const sim::RecordedRequest recorded = simulator.Requests().back();
    const double limit =
        1.0 / Seconds(sim::WireTime(wire, recorded.bytes.size()) + sim::WireDeliveryTime(wire, recorded.reply.size()));

    int count = 0;
    double cpuFirst = 0, cpuLast = 0;
    long switchesFirst = 0, switchesLast = 0;
    std::chrono::steady_clock::time_point wallFirst, wallLast;
    controller.SubscribeSpectraUpdated([&](VX640Controller& c, const SpectraUpdatedEventArgs& e) {
        benchmark::DoNotOptimize(e.Spectrum.Values.data());
        ++count;
        if (count == 1) {
            cpuFirst = ThreadCpuSeconds();
            switchesFirst = ThreadVoluntarySwitches();
            wallFirst = std::chrono::steady_clock::now();
        }
        if (count == kSpectraPerRun) {
            cpuLast = ThreadCpuSeconds();
            switchesLast = ThreadVoluntarySwitches();
            wallLast = std::chrono::steady_clock::now();
            c.StopAsync();
        }
    });

    std::vector<double> rates, cpu, wakeups;
    for (auto _ : state) {
        count = 0;
        controller.ReadSpectraCore(1000, 1, 0, {});
        const double intervals = kSpectraPerRun - 1;
        rates.push_back(intervals / Seconds(wallLast - wallFirst) / limit);
        cpu.push_back((cpuLast - cpuFirst) / intervals * 1e3);
        wakeups.push_back(static_cast<double>(switchesLast - switchesFirst) / intervals);
        simulator.ClearRequests();
    }
    state.counters["limit_spectra_per_s"] = limit;
    state.counters["spectra_per_s_over_limit"] = Median(rates);
    state.counters["lib_cpu_ms_per_spectrum"] = Median(cpu);
    state.counters["wakeups_per_spectrum"] = Median(wakeups);
    controller.CloseManagedAsync();
}

std::vector<uint8_t> Firmware(std::size_t size) {
    std::vector<uint8_t> f(size);
    uint32_t x = 0x2468ACE1u;
    for (auto& b : f) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return f;
}

void BM_WireUpdate(benchmark::State& state) {
    const std::vector<uint8_t> file = Firmware(32 * 1024);
    const sim::WireOptions wire{};
    std::vector<double> ratios, seconds;
    for (auto _ : state) {
        sim::FirmwareConsoleConfig config;
        config.startInYModem = true;
        config.closingDelay = 0ms;
        sim::FirmwareConsoleSim console(config);
        sim::WireRelay relay(console.PortPath(), wire);
        relay.Start();
        const std::string path = relay.PortPath();
        update::UpdateTrace trace;
        update::UpdateSerialSession session(std::make_unique<update::UpdateSerialTransport>(path), trace, path);
        session.Open();
        update::YModemOptions options;
        options.StartTimeout = 5000ms;
        update::YModemSender sender(session, options);
        sender.WaitForStart({});
        sender.SendData(file, "bench.bin", {}, {});
        sender.Finish();
        session.Dispose();
        if (!console.WaitForBatchEnd(30s) || console.ReceivedFile() != file) {
            state.SkipWithError("the transfer did not arrive intact");
            return;
        }
        const double took = Seconds(console.BatchEndedAt() - console.FirstPacketAt());
        // The receiver's window holds every byte it got except the final empty header, and one
        // answer per packet before it (the file header, the data packets, the EOT).
        const std::size_t received = console.AllReceived().size();
        const std::size_t finalHeader = 133;
        const std::size_t answers = static_cast<std::size_t>(console.DataPacketsAccepted()) + 2;
        const double limit = Seconds(sim::WireTime(wire, received > finalHeader ? received - finalHeader : received)) +
                             static_cast<double>(answers) * Seconds(sim::WireDeliveryTime(wire, 1));
        ratios.push_back(limit / took);
        seconds.push_back(took);
        state.SetIterationTime(took);
    }
    state.counters["transfer_s"] = Median(seconds);
    state.counters["limit_over_transfer"] = Median(ratios);
}

BENCHMARK(BM_WireStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WireUpdate)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
