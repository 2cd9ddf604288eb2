// corvane stream: continuous acquisition with a live line (spectra/s, peak) until a count, a
// duration or Ctrl-C ends it; the acquisition is stopped and the device closed in every case.
#include "commands.hpp"
#include "common.hpp"
#include "spectrum.hpp"

#include <fmt/core.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane::tool {

namespace {

using Clock = std::chrono::steady_clock;

struct StreamOptions {
    std::string port;
    std::optional<int64_t> count;
    std::optional<double> seconds;
    AcquisitionOverrides acquisition;
};

// Shared between the acquisition's callback thread and the command.
struct StreamState {
    int64_t device = 0;
    std::optional<int64_t> count;
    std::optional<Clock::time_point> deadline;
    bool live = false;      // print the live line
    bool terminal = false;  // redraw it in place
    Clock::time_point started;

    int64_t received = 0;
    std::deque<Clock::time_point> recent;  // arrivals within the last second
    Clock::time_point lastPrint{};
    int32_t peakValue = 0;
    double peakX = 0;
    bool peakNm = false;
    bool stopRequested = false;
    bool outputFailed = false;  // a write to stdout failed: the stream stops
    std::string lastLine;
};

double Rate(const StreamState& s, Clock::time_point now) {
    // Spectra in the last second; before a second has passed, the average so far.
    const double sinceStart = std::chrono::duration<double>(now - s.started).count();
    if (sinceStart < 1.0) return sinceStart > 0 ? s.received / sinceStart : 0;
    return static_cast<double>(s.recent.size());
}

std::string LiveLine(const StreamState& s, Clock::time_point now) {
    return fmt::format("{} {}  {:.1f} spectra/s  peak {} at {}", s.received, s.received == 1 ? "spectrum" : "spectra",
                       Rate(s, now), s.peakValue,
                       s.peakNm ? fmt::format("{:.2f} nm", s.peakX) : fmt::format("pixel {:.0f}", s.peakX));
}

void CORVANE_CALL OnSpectrum(const FrameInfo* info, int32_t*, int32_t* values, double* x, void* user) {
    auto& s = *static_cast<StreamState*>(user);
    const auto now = Clock::now();
    ++s.received;
    s.recent.push_back(now);
    while (!s.recent.empty() && now - s.recent.front() > std::chrono::seconds(1)) s.recent.pop_front();
    if (info->sample_count > 0) {
        int32_t best = 0;
        for (int32_t i = 1; i < info->sample_count; ++i)
            if (values[i] > values[best]) best = i;
        s.peakValue = values[best];
        s.peakNm = info->wavelength_calibrated != 0;
        s.peakX = s.peakNm ? x[best] : info->start_pixel + best;
    }
    if (s.live && now - s.lastPrint >= (s.terminal ? std::chrono::milliseconds(200) : std::chrono::seconds(1))) {
        s.lastPrint = now;
        s.lastLine = LiveLine(s, now);
        // Nothing may be thrown back into the library: a failed write ends the stream instead.
        try {
            if (s.terminal) fmt::print("\r\033[K{}", s.lastLine);
            else fmt::print("{}\n", s.lastLine);
            if (!FlushStdout()) s.outputFailed = true;
        } catch (const std::exception&) {
            s.outputFailed = true;
        }
    }
    const bool done = (s.count && s.received >= *s.count) || (s.deadline && now >= *s.deadline) || s.outputFailed;
    if (done && !s.stopRequested) {
        s.stopRequested = true;
        VX640_StopReading(s.device);  // returns at once inside the callback
    }
}

void RunStream(const StreamOptions& o) {
    Manager manager;
    Device device(manager, VX640NET_PROTOCOL_VX640, o.port);
    Parameters parameters = AcquisitionParameters(device.handle(), o.acquisition);

    StreamState state;
    state.device = device.handle();
    state.count = o.count;
    state.live = !JsonOutput();
    state.terminal = StdoutIsTerminal();
    state.started = Clock::now();
    if (o.seconds) state.deadline = state.started + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(*o.seconds));
    if (state.live) {
        fmt::print("streaming from {} ({} us x {}){}; Ctrl-C stops\n", o.port, parameters.integration_time,
                   parameters.average_times,
                   o.count ? fmt::format(", {} spectra", *o.count)
                           : o.seconds ? fmt::format(", {} s", *o.seconds) : std::string());
        FlushStdout();
    }

    Cancel cancel;
    int32_t result = VX640NET_OK;
    {
        // The duration also ends a stream whose spectra take longer than it (the callback only
        // sees the clock when a spectrum arrives).
        std::mutex mutex;
        std::condition_variable finished;
        bool over = false;
        std::thread timer;
        if (state.deadline)
            timer = std::thread([&] {
                std::unique_lock lock(mutex);
                if (!finished.wait_until(lock, *state.deadline, [&] { return over; })) {
                    lock.unlock();
                    VX640_StopReading(device.handle());
                }
            });
        InterruptScope onInterrupt([&] { cancel.Request(); });
        result = VX640_ReadSpectra(device.handle(), &parameters, cancel.handle(), OnSpectrum, &state);
        {
            std::lock_guard lock(mutex);
            over = true;
        }
        finished.notify_all();
        if (timer.joinable()) timer.join();
    }
    const auto ended = Clock::now();
    const std::string failure = result == VX640NET_OK || result == VX640NET_CANCELLED ? std::string() : LastError();
    device.Close();
    // The reader went away (or the disk is full): the device is released, the command fails.
    if (state.outputFailed) CheckStdout();

    const double elapsed = std::chrono::duration<double>(ended - state.started).count();
    const double rate = elapsed > 0 ? state.received / elapsed : 0;
    if (state.live && state.terminal && !state.lastLine.empty()) fmt::print("\n");
    if (JsonOutput()) {
        nlohmann::json doc{{"port", o.port},
                           {"spectra", state.received},
                           {"seconds", elapsed},
                           {"spectra_per_second", rate},
                           {"interrupted", result == VX640NET_CANCELLED}};
        if (state.received > 0) {
            doc["last_peak"] = {{"value", state.peakValue}};
            doc["last_peak"][state.peakNm ? "wavelength_nm" : "pixel"] = state.peakX;
        }
        PrintJson(doc);
    } else {
        fmt::print("{} spectra in {:.2f} s: {:.1f} spectra/s{}\n", state.received, elapsed, rate,
                   result == VX640NET_CANCELLED ? " (interrupted)" : "");
    }
    std::fflush(stdout);
    if (result == VX640NET_CANCELLED) throw CLI::RuntimeError(kExitInterrupted);
    if (result != VX640NET_OK) FailWith(ExitCodeFor(result), fmt::format("stream: {}", failure));
}

}  // namespace

void AddStreamCommand(CLI::App& app) {
    auto o = std::make_shared<StreamOptions>();
    auto* command = app.add_subcommand(
        "stream", "continuous acquisition with a live line (spectra/s, peak); ends after --count/--seconds or Ctrl-C");
    AddPortArgument(command, o->port);
    command->add_option("-n,--count", o->count, "stop after N spectra")->check(CLI::PositiveNumber);
    command->add_option("--seconds", o->seconds, "stop after S seconds")->check(CLI::PositiveNumber);
    AddAcquisitionOptions(command, o->acquisition);
    command->callback([o] { RunStream(*o); });
}

}  // namespace corvane::tool
