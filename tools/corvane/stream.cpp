// corvane stream: continuous acquisition with a live line (spectra/s, peak) until a count, a
// duration or Ctrl-C ends it; the acquisition is stopped and the device closed in every case.
#include "commands.hpp"
#include "common.hpp"
#include "live_rate.hpp"
#include "spectrum.hpp"

#include <fmt/core.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane::tool {

namespace {

using Clock = std::chrono::steady_clock;

// Count and seconds may be given together; whichever limit is reached first ends the stream. With
// neither, it runs until an interrupt or a failure.
struct StreamOptions {
    std::string port;
    std::optional<int64_t> count;
    std::optional<double> seconds;
    std::optional<std::string> csv;
    AcquisitionOverrides acquisition;
};

// The --csv file: header comments and the header row once, then one row per spectrum, each
// flushed as it is written so that an interrupt or a lost device keeps every row before it.
class CsvLog {
public:
    // Opening truncates an existing file at once, so a bad path is reported before the acquisition
    // starts.
    explicit CsvLog(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "wb")) {
        if (file_ == nullptr) FailWith(kExitFailure, fmt::format("cannot write {}", path), "file");
    }
    ~CsvLog() {
        if (file_ != nullptr) std::fclose(file_);
    }
    // The object owns the FILE handle; a copy would close it a second time.
    CsvLog(const CsvLog&) = delete;
    CsvLog& operator=(const CsvLog&) = delete;

    // False when the file could not be written (the stream stops).
    bool Add(const Spectrum& s) {
        std::string text;
        // The header waits for the first spectrum, because the pixel count, calibration and
        // settings come from its frame info. The columns are fixed then, so later rows fit only if
        // they have the same sample count.
        if (!headerWritten_) {
            headerWritten_ = true;
            text += fmt::format("# serial_number: {}\n", s.info.serial_number);
            if (s.info.hardware_triggered == 0)
                text += fmt::format("# integration_time: {} us\n# average_times: {}\n# smoothing: {}\n",
                                    s.info.integration_time, s.info.average_times, s.info.smoothing_coefficient);
            text += fmt::format("# start_pixel: {}\n# pixels: {}\n# ad_resolution: {} bit\n# full_scale: {} counts\n",
                                s.info.start_pixel, s.size(), s.info.ad_resolution, s.fullScale);
            const bool nm = s.info.wavelength_calibrated != 0;
            text += fmt::format(
                "# columns: time (host, UTC, ISO 8601), sequence, saturated_pixels (raw samples at "
                "full scale), then the intensity in counts at each {}\n",
                nm ? "wavelength in nm (the column name)" : "pixel (the column name)");
            text += "time,sequence,saturated_pixels";
            for (size_t i = 0; i < s.size(); ++i)
                text += nm ? fmt::format(",{:.4f}", s.x[i]) : fmt::format(",pixel_{}", s.Pixel(i));
            text += '\n';
        }
        text += fmt::format("{},{},{}", s.hostTime, s.info.sequence, s.saturatedPixels);
        for (int32_t v : s.values) text += fmt::format(",{}", v);
        text += '\n';
        // Header and row go out in one write. A row counts only once it has been flushed as well,
        // so rows() never includes one still sitting in the buffer.
        const bool ok = std::fwrite(text.data(), 1, text.size(), file_) == text.size() && std::fflush(file_) == 0;
        if (ok) ++rows_;
        return ok;
    }
    int64_t rows() const { return rows_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    FILE* file_;
    bool headerWritten_ = false;
    int64_t rows_ = 0;
};

// Shared between the acquisition's callback thread and the command.
struct StreamState {
    int64_t device = 0;
    std::optional<int64_t> count;
    // On the steady clock, so changes to the system time do not lengthen or shorten the stream.
    std::optional<Clock::time_point> deadline;
    bool live = false;      // print the live line
    bool terminal = false;  // redraw it in place
    Clock::time_point started;

    // The live line's members: the callback and the ticker that redraws the line between
    // spectra both update it.
    std::mutex lineMutex;
    int64_t received = 0;
    // Optional because it is built from the start time; RunStream sets it before the callback or
    // the ticker can use it.
    std::optional<LiveRate> rate;
    Clock::time_point lastPrint{};
    int32_t peakValue = 0;
    double peakX = 0;
    bool peakNm = false;
    // Set by the callback so that it asks for the stop only once, even if more spectra arrive
    // before the reading ends.
    bool stopRequested = false;
    bool outputFailed = false;  // a write to stdout failed: the stream stops
    // Also tells RunStream at the end whether an unfinished terminal line needs a line feed.
    std::string lastLine;
    CsvLog* csv = nullptr;
    bool jsonLines = false;
    bool writeFailed = false;
    int64_t saturatedSpectra = 0;
};

// Needs `rate` to be set. The rate is evaluated at `now`, not at the last arrival, so the ticker
// can show it falling while no spectra come.
std::string LiveLine(const StreamState& s, Clock::time_point now) {
    return fmt::format("{} {}  {:.1f} spectra/s  peak {} at {}", s.received, s.received == 1 ? "spectrum" : "spectra",
                       s.rate->At(now), s.peakValue,
                       s.peakNm ? fmt::format("{:.2f} nm", s.peakX) : fmt::format("pixel {:.0f}", s.peakX));
}

// Serves as both the minimum gap between prints and the ticker's sleep. A terminal line is redrawn
// five times a second; redirected output gets a new line at most once a second.
Clock::duration LineInterval(const StreamState& s) {
    return s.terminal ? Clock::duration(std::chrono::milliseconds(200)) : Clock::duration(std::chrono::seconds(1));
}

// Prints the live line when it is due; the caller holds lineMutex. Nothing may be thrown back
// into the library: a failed write ends the stream instead.
void PrintLiveLine(StreamState& s, Clock::time_point now) {
    // Before the first spectrum there is no peak to show, so nothing is printed.
    if (!s.live || s.received == 0 || now - s.lastPrint < LineInterval(s)) return;
    s.lastPrint = now;
    s.lastLine = LiveLine(s, now);
    try {
        // On a terminal, the carriage return and the erase sequence clear the old line first, so a
        // shorter one leaves no characters behind.
        if (s.terminal)
            fmt::print("\r\033[K{}", s.lastLine);
        else
            fmt::print("{}\n", s.lastLine);
        if (!FlushStdout()) s.outputFailed = true;
    } catch (const std::exception&) {
        s.outputFailed = true;
    }
}

// Runs for each spectrum: it writes the CSV row or JSON line, then updates the live figures under
// lineMutex and decides whether the stream is done.
void CORVANE_CALL OnSpectrum(const FrameInfo* info, int32_t* raw, int32_t* values, double* x, void* user) {
    auto& s = *static_cast<StreamState*>(user);
    const auto now = Clock::now();
    // The full copy is made only for the outputs that need it; the plain live display works
    // directly on the library's arrays.
    if (s.csv != nullptr || s.jsonLines) {
        const Spectrum spectrum = CopySpectrum(info, raw, values, x);
        if (spectrum.Saturated()) ++s.saturatedSpectra;
        if (s.csv != nullptr && !s.csv->Add(spectrum) && !s.writeFailed) {
            s.writeFailed = true;
            VX640_StopReading(s.device);
            return;
        }
        if (s.jsonLines) {
            // The intensities on every line; the x axis, the same for the whole stream, on the first.
            nlohmann::json line = SpectrumJson(spectrum, Axis::Wavelength, true);
            line.erase("raw");
            // `received` is raised further down, so it is still 0 while the first spectrum is
            // handled and only that line keeps the wavelengths.
            if (s.received > 0) line.erase("wavelengths_nm");
            line["type"] = "spectrum";
            // The replace handler substitutes invalid UTF-8 instead of throwing, which matters
            // inside a library callback.
            std::fputs(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str(), stdout);
            std::fputc('\n', stdout);
            if (!FlushStdout()) s.outputFailed = true;
        }
    } else if (info->sample_count > 0) {
        // A resolution outside 1..30 falls back to 31 bits, whose full scale of 2147483647 is the
        // largest int32_t. The 64-bit shift avoids overflow on the way there.
        const int bits = info->ad_resolution > 0 && info->ad_resolution < 31 ? info->ad_resolution : 31;
        const int32_t fullScale = static_cast<int32_t>((int64_t{1} << bits) - 1);
        for (int32_t i = 0; i < info->sample_count; ++i)
            if (raw[i] >= fullScale) {
                // One saturated sample is enough; leaving the loop counts the spectrum once,
                // however many pixels are clipped.
                ++s.saturatedSpectra;
                break;
            }
    }
    std::lock_guard lineLock(s.lineMutex);
    ++s.received;
    s.rate->Arrived(now);
    if (info->sample_count > 0) {
        int32_t best = 0;
        for (int32_t i = 1; i < info->sample_count; ++i)
            if (values[i] > values[best]) best = i;
        s.peakValue = values[best];
        s.peakNm = info->wavelength_calibrated != 0;
        s.peakX = s.peakNm ? x[best] : info->start_pixel + best;
    }
    PrintLiveLine(s, now);
    // The current spectrum is already counted, so --count 3 stops on the third. The deadline is
    // tested here as well as in the ticker.
    const bool done = (s.count && s.received >= *s.count) || (s.deadline && now >= *s.deadline) || s.outputFailed;
    if (done && !s.stopRequested) {
        s.stopRequested = true;
        VX640_StopReading(s.device);  // returns at once inside the callback
    }
}

// Sets up the shared state, blocks in VX640_ReadSpectra while the callback and the ticker work,
// then joins the ticker, closes the device, prints the summary and finally turns the outcome into
// an exit code.
void RunStream(const StreamOptions& o) {
    Manager manager;
    Device device(manager, VX640NET_PROTOCOL_VX640, o.port);
    // Comes before the CSV file is opened, so an integration time out of range does not truncate
    // an existing file.
    Parameters parameters = AcquisitionParameters(device.handle(), o.acquisition);

    std::optional<CsvLog> csv;
    if (o.csv) csv.emplace(*o.csv);

    StreamState state;
    state.device = device.handle();
    // Points into the local optional, which is declared before `state` and outlives the
    // acquisition.
    state.csv = csv ? &*csv : nullptr;
    state.jsonLines = JsonOutput();
    state.count = o.count;
    state.live = !JsonOutput();
    state.terminal = StdoutIsTerminal();
    // One starting time for the rate, the deadline and the elapsed seconds, so the three agree.
    state.started = Clock::now();
    state.rate.emplace(state.started);
    if (o.seconds)
        state.deadline =
            state.started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*o.seconds));
    if (state.live) {
        fmt::print("streaming from {} ({} us x {}){}; Ctrl-C stops\n", o.port, parameters.integration_time,
                   parameters.average_times,
                   o.count     ? fmt::format(", {} spectra", *o.count)
                   : o.seconds ? fmt::format(", {} s", *o.seconds)
                               : std::string());
        FlushStdout();
    }

    Cancel cancel;
    int32_t result = VX640NET_OK;
    {
        // The ticker redraws the live line between spectra (its rate falls when they stop coming)
        // and ends the stream at its duration, also when spectra take longer than it (the
        // callback only sees the clock when a spectrum arrives).
        std::mutex mutex;
        std::condition_variable finished;
        bool over = false;
        std::thread timer;
        // JSON output without a duration has neither a line to redraw nor a deadline, so no thread
        // is started.
        if (state.deadline || state.live)
            timer = std::thread([&] {
                std::unique_lock lock(mutex);
                bool stopped = false;
                while (!over) {
                    auto wake = Clock::now() + LineInterval(state);
                    // With 0.5 s left and a 1 s interval, the ticker wakes at the deadline. Once
                    // the stop is requested the deadline is ignored, since a time in the past
                    // would turn the wait into a busy loop.
                    if (state.deadline && !stopped) wake = std::min(wake, *state.deadline);
                    // The predicate covers spurious wakeups and an `over` set before the wait
                    // began; the wait releases the mutex while it sleeps.
                    if (finished.wait_until(lock, wake, [&] { return over; })) break;
                    const auto now = Clock::now();
                    bool stop = state.deadline && now >= *state.deadline;
                    {
                        // Taken while `mutex` is held. The callback takes only lineMutex and the
                        // main thread only `mutex`, so the two locks cannot deadlock.
                        std::lock_guard lineLock(state.lineMutex);
                        PrintLiveLine(state, now);
                        stop = stop || state.outputFailed;
                    }
                    if (stop && !stopped) {
                        // Not under a lock: the acquisition may be finishing a callback.
                        stopped = true;
                        lock.unlock();
                        VX640_StopReading(device.handle());
                        lock.lock();
                    }
                }
            });
        // An interrupt only requests the cancellation; the reading then returns VX640NET_CANCELLED
        // and the normal cleanup below still runs.
        InterruptScope onInterrupt([&] { cancel.Request(); });
        result = VX640_ReadSpectra(device.handle(), &parameters, cancel.handle(), OnSpectrum, &state);
        {
            std::lock_guard lock(mutex);
            // Set under the mutex so that the change cannot fall between the ticker's test and its
            // sleep, which would lose the notification.
            over = true;
        }
        finished.notify_all();
        // Destroying a thread that is still joinable ends the program. After the join nothing else
        // touches the state, so the code below reads it without a lock.
        if (timer.joinable()) timer.join();
    }
    const auto ended = Clock::now();
    // The error text is fetched before device.Close() makes further library calls, and is used at
    // the end of the function.
    const std::string failure = result == VX640NET_OK || result == VX640NET_CANCELLED ? std::string() : LastError();
    device.Close();
    // The reader went away (or the disk is full): the device is released, the command fails.
    if (state.outputFailed) CheckStdout();

    const double elapsed = std::chrono::duration<double>(ended - state.started).count();
    // The average over the whole run, unlike the live rate: 120 spectra in 10 s give 12.0.
    const double rate = elapsed > 0 ? state.received / elapsed : 0;
    // The redrawn line has no line feed, so one is added before the summary.
    if (state.live && state.terminal && !state.lastLine.empty()) fmt::print("\n");
    if (JsonOutput()) {
        nlohmann::json doc{{"type", "summary"},
                           {"port", o.port},
                           {"spectra", state.received},
                           {"seconds", elapsed},
                           {"spectra_per_second", rate},
                           {"saturated_spectra", state.saturatedSpectra},
                           {"interrupted", result == VX640NET_CANCELLED}};
        if (csv) doc["csv"] = {{"file", csv->path()}, {"rows", csv->rows()}};
        if (state.received > 0) {
            doc["last_peak"] = {{"value", state.peakValue}};
            // The key names the unit of the peak position, following the calibration of the last
            // spectrum that had samples.
            doc["last_peak"][state.peakNm ? "wavelength_nm" : "pixel"] = state.peakX;
        }
        std::fputs(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str(), stdout);
        std::fputc('\n', stdout);
    } else {
        fmt::print("{} spectra in {:.2f} s: {:.1f} spectra/s{}\n", state.received, elapsed, rate,
                   result == VX640NET_CANCELLED ? " (interrupted)" : "");
        if (csv) fmt::print("{} rows written to {}\n", csv->rows(), csv->path());
        if (state.saturatedSpectra > 0)
            fmt::print(stderr,
                       "corvane: warning: {} of {} spectra were saturated (pixels at full scale); shorten "
                       "the integration time\n",
                       state.saturatedSpectra, state.received);
    }
    // The summary is flushed before the failures below are raised, so it comes out ahead of their
    // messages.
    std::fflush(stdout);
    // Tested before the result code: the callback stopped the reading itself, so the library need
    // not report an error for a failed CSV write.
    if (state.writeFailed)
        FailWith(kExitFailure, fmt::format("stream: cannot write {}; the rows before are kept", csv->path()), "file");
    // Carries the interrupt's exit code out through CLI11; the summary has already been printed by
    // now.
    if (result == VX640NET_CANCELLED) throw CLI::RuntimeError(kExitInterrupted);
    if (result != VX640NET_OK) {
        Operation op;
        op.what = fmt::format("stream from the VX640 on {} (after {} spectra)", o.port, state.received);
        op.port = o.port;
        Fail(result, op, failure);
    }
}

}  // namespace

void AddStreamCommand(CLI::App& app) {
    // Shared with the callback, which keeps the options alive after this function returns.
    auto o = std::make_shared<StreamOptions>();
    auto* command = app.add_subcommand(
        "stream",
        "continuous acquisition with a live line (spectra/s, peak); ends after --count/--seconds or Ctrl-C; "
        "--csv FILE saves every spectrum, --json prints one JSON line per spectrum and a summary line");
    AddPortArgument(command, o->port);
    // Zero and negative limits are rejected while parsing, so RunStream sees either no limit or a
    // positive one.
    command->add_option("-n,--count", o->count, "stop after N spectra")->check(CLI::PositiveNumber);
    command->add_option("--seconds", o->seconds, "stop after S seconds")->check(CLI::PositiveNumber);
    command->add_option("--csv", o->csv,
                        "write every spectrum to FILE as it arrives: one row each, time and sequence first, "
                        "after '# key: value' header lines");
    AddAcquisitionOptions(command, o->acquisition);
    command->callback([o] { RunStream(*o); });
}

}  // namespace corvane::tool
