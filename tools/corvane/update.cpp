// corvane query / update: a board's firmware version and the firmware update with its progress
// bar, diagnostic trace and outcome.
#include "update.hpp"

#include "explain.hpp"

#include "commands.hpp"
#include "common.hpp"

#include <fmt/core.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace corvane::tool {

using json = nlohmann::json;

// Zero means no report: a Report that was never filled still holds its initial 0 and nothing is
// released. Copying is deleted in the header, so one object owns the handle and destroys it once.
Report::~Report() {
    if (handle_ != 0) DBUpdate_ResultDestroy(handle_);
}

// Asks the library afresh on each call and keeps nothing, so callers that need several fields take
// one copy, as RunQuery and RunUpdate do.
DBUpdateResultInfo Report::Info() const {
    DBUpdateResultInfo info{};
    // The size has to be set before the call, because it is how the library learns which layout of
    // the struct the caller was built with.
    info.struct_size = sizeof info;
    Check(DBUpdate_GetResultInfo(handle_, &info), "read the report");
    return info;
}

// The lambda only forwards to the library; ReadText supplies the buffer, its capacity and the
// place for the required length. `field` is passed on unchecked.
std::string Report::Text(int32_t field) const {
    return ReadText("read a report text", [&](char* buffer, size_t capacity, size_t* required) {
        return DBUpdate_GetResultText(handle_, field, buffer, capacity, required);
    });
}

std::vector<std::string> Report::Diagnostics() const {
    std::vector<std::string> lines;
    // Read once before the loop, so the library isn't asked for the whole info struct on each
    // pass. Indices run from 0 to count - 1, and a count of 0 gives an empty vector.
    const int32_t count = Info().diagnostic_count;
    for (int32_t i = 0; i < count; ++i)
        lines.push_back(ReadText("read a diagnostic line", [&](char* buffer, size_t capacity, size_t* required) {
            return DBUpdate_GetDiagnostic(handle_, i, buffer, capacity, required);
        }));
    return lines;
}

namespace {

using Clock = std::chrono::steady_clock;

// The word for the "operation" member of the JSON document; OperationText makes the sentence for
// people from the same code.
const char* OperationWord(int32_t operation) {
    switch (operation) {
        case DBUPDATE_OPERATION_UPGRADE: return "upgrade";
        case DBUPDATE_OPERATION_DOWNGRADE: return "downgrade";
        case DBUPDATE_OPERATION_REFLASH: return "reflash";
        default: return "unknown";
    }
}

// "upgrade from 1.0.3 to 1.1.0"; without the board's earlier version, what is known.
std::string OperationText(int32_t operation, const std::string& before, const std::string& version) {
    switch (operation) {
        case DBUPDATE_OPERATION_UPGRADE: return fmt::format("upgrade from {} to {}", before, version);
        case DBUPDATE_OPERATION_DOWNGRADE: return fmt::format("downgrade from {} to {}", before, version);
        case DBUPDATE_OPERATION_REFLASH: return fmt::format("reflash of the same version {}", version);
        // Any other code lands here, and the wording depends on whether an earlier version was
        // read. With version 1.1.0 and before 1.0.3 it gives "install version 1.1.0 over 1.0.3";
        // with an empty before it says that the version was not read.
        default:
            return before.empty() ? fmt::format("install version {} (the board's version before was not read)", version)
                                  : fmt::format("install version {} over {}", version, before);
    }
}

// Exit code of a finished job: the statuses that name a failure class of their own keep it.
int ExitCodeForStatus(int32_t status, bool query) {
    // `query` picks the code where the two commands differ. A query timeout is kExitTimeout for
    // the query command, but kExitUpdateFailed for an update, where it is just one way for the
    // update to fail. A board that still has to be checked by hand counts as success.
    switch (status) {
        case DBUPDATE_STATUS_SUCCEEDED:
        case DBUPDATE_STATUS_AWAITING_MANUAL_VERIFICATION: return kExitOk;
        case DBUPDATE_STATUS_BUSY: return kExitBusy;
        case DBUPDATE_STATUS_PORT_UNAVAILABLE: return kExitIo;
        case DBUPDATE_STATUS_CANCELLED: return kExitInterrupted;
        case DBUPDATE_STATUS_QUERY_TIMEOUT: return query ? kExitTimeout : kExitUpdateFailed;
        case DBUPDATE_STATUS_UNRECOGNIZED_REPLY: return query ? kExitInvalidData : kExitUpdateFailed;
        default: return query ? kExitFailure : kExitUpdateFailed;
    }
}

// The command line as parsed, shared by both commands. An empty optional means the option was not
// given, which MakeOptions turns into the library's default.
struct JobOptions {
    std::string port;
    std::string terminator = "none";
    std::optional<int32_t> queryTimeoutMs;
    std::optional<int32_t> startTimeoutMs;
    std::optional<int32_t> deviceWaitMs;
    std::optional<int32_t> blockSize;
    std::optional<std::string> trace;
};

DBUpdateOptions MakeOptions(const JobOptions& o) {
    DBUpdateOptions options{};
    options.struct_size = sizeof options;
    // The defaults are loaded first and the command line is laid over them. In the other order
    // this call would overwrite what the user chose.
    Check(DBUpdate_GetDefaultOptions(&options), "read the default update options");
    // AddJobOptions limits the word to four values, so the last branch stands for "none".
    options.terminator = o.terminator == "cr"     ? DBUPDATE_TERMINATOR_CR
                         : o.terminator == "lf"   ? DBUPDATE_TERMINATOR_LF
                         : o.terminator == "crlf" ? DBUPDATE_TERMINATOR_CRLF
                                                  : DBUPDATE_TERMINATOR_NONE;
    // Only options that were given replace a default. The query command does not register the
    // start timeout, device wait and block size, so for it these three stay empty and keep the
    // library's values.
    if (o.queryTimeoutMs) options.query_timeout_ms = *o.queryTimeoutMs;
    if (o.startTimeoutMs) options.start_timeout_ms = *o.startTimeoutMs;
    if (o.deviceWaitMs) options.device_wait_ms = *o.deviceWaitMs;
    if (o.blockSize) options.data_block_size = *o.blockSize;
    return options;
}

// The parser keeps references to the members of `o` and fills them during parsing, after this
// function has returned, so `o` has to outlive the app's parse.
void AddJobOptions(CLI::App* command, JobOptions& o, bool update) {
    AddPortArgument(command, o.port);
    command->add_option("--terminator", o.terminator, "appended to console commands")
        ->check(CLI::IsMember({"none", "cr", "lf", "crlf"}))
        ->capture_default_str();
    command->add_option("--query-timeout", o.queryTimeoutMs, "total time of the version query, ms (default 3000)")
        ->check(CLI::PositiveNumber);
    // These options concern the transfer, so the query command rejects them as unknown instead of
    // silently ignoring them.
    if (update) {
        command
            ->add_option("--start-timeout", o.startTimeoutMs,
                         "wait for the board to start the transfer, ms (default 15000)")
            ->check(CLI::PositiveNumber);
        command
            ->add_option("--device-wait", o.deviceWaitMs, "listen to the board after the transfer, ms (default 15000)")
            ->check(CLI::PositiveNumber);
        command->add_option("--block-size", o.blockSize, "transfer packet size (default 1024)")
            ->check(CLI::IsMember({128, 1024}));
    }
    command->add_option("--trace", o.trace, "write the diagnostic trace to FILE");
}

// Writes the trace to `path`; the reason when it could not be written (the job's outcome is
// reported all the same, so nothing here ends the command).
std::optional<std::string> WriteTrace(const Report& report, const std::optional<std::string>& path) {
    // Without --trace the diagnostics are not even read from the report. An empty result therefore
    // means either "not asked for" or "written", and callers look at o.trace to tell the two
    // apart.
    if (!path) return std::nullopt;
    std::string text;
    // The whole text is built before the file is opened. Opening with "wb" empties an existing
    // file, so a failure while reading the diagnostics leaves the old trace untouched.
    for (const auto& line : report.Diagnostics()) text += line + "\n";
    // Cleared so that a leftover value from earlier calls isn't reported as the reason below.
    errno = 0;
    FILE* out = std::fopen(path->c_str(), "wb");
    if (out == nullptr) return fmt::format("cannot write the trace {}: {}", *path, std::strerror(errno));
    bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // The call stands before `&& ok` so that it runs even after a short write; with the operands
    // swapped, && would skip it. The fclose below is written the same way, as skipping it would
    // leak the file.
    ok = std::fflush(out) == 0 && ok;
    // Saved before fclose, which may change errno. If it is still 0 and only the close failed, the
    // message uses the errno that fclose left.
    const int error = errno;
    ok = std::fclose(out) == 0 && ok;
    if (ok) return std::nullopt;
    return fmt::format("cannot write the trace {}: {}", *path, std::strerror(error != 0 ? error : errno));
}

// Ends a job whose report is printed: its own failure first, then a trace that was not written.
json DeviceJson(const Report& report) {
    return {{"firmware_version", report.Text(DBUPDATE_RESULT_FIELD_FIRMWARE_VERSION)},
            {"hardware_version", report.Text(DBUPDATE_RESULT_FIELD_HARDWARE_VERSION)},
            {"board", report.Text(DBUPDATE_RESULT_FIELD_BOARD)},
            {"ad_chip", report.Text(DBUPDATE_RESULT_FIELD_AD_CHIP)}};
}

// Describes the job to Check, which gets it beside the library's result so that a failed call can
// be reported with its port and purpose.
Operation QueryOperation(std::string what, const std::string& port) {
    Operation op;
    op.what = std::move(what);
    op.port = port;
    op.firmwareConsole = true;
    return op;
}

// The advice follows after "; " and is left out together with its separator when there is none,
// giving "what: status" or "what: status; advice".
std::string JobSummary(const std::string& what, int32_t status, const std::string& port) {
    const std::string advice = UpdateStatusAdvice(status, port);
    return fmt::format("{}: {}{}", what, UpdateStatusText(status), advice.empty() ? std::string() : "; " + advice);
}

// The "error" member of a finished job's JSON when it did not succeed.
void AddJobError(json& doc, int code, const std::string& what, int32_t status, const std::string& port,
                 const std::string& message) {
    // On success the document has no "error" member at all, so its presence alone tells a script
    // that the job failed.
    if (code == kExitOk) return;
    doc["error"] = FailureJson(code, UpdateStatusWord(status), JobSummary(what, status, port), message, std::nullopt);
}

// A finished job that did not succeed: the English outcome with its advice, the library's message
// beside (with --json it is the "error" member of the command's document).
[[noreturn]] void FailJob(int code, const std::string& what, int32_t status, const std::string& port,
                          const std::string& message) {
    const std::string summary = JobSummary(what, status, port);
    // With --json the caller has already printed the document with its "error" member, so only the
    // exit code is left to deliver.
    if (JsonOutput()) throw CLI::RuntimeError(code);
    // Summary and message can hold text from outside the tool, so both go through TerminalSafe
    // before they reach the terminal. An empty message drops the bracket too.
    fmt::print(stderr, "corvane: {}{}\n", TerminalSafe(summary),
               message.empty() ? std::string() : " (library: " + TerminalSafe(message, true) + ")");
    std::fflush(stderr);
    throw CLI::RuntimeError(code);
}

// The end of a job, after its outcome is shown: a trace that could not be written is reported
// then (and fails the command), a job that did not succeed ends as FailJob says.
void FinishJob(int code, const std::string& what, int32_t status, const std::string& port, const std::string& message,
               const std::optional<std::string>& traceError) {
    // With --json the same text is already in the document as "trace_error".
    if (traceError && !JsonOutput()) fmt::print(stderr, "corvane: {}\n", TerminalSafe(*traceError));
    // FailJob does not return, so the job's own exit code wins over a trace failure. The line
    // after it is reached only when the job succeeded: exit code kExitOk with a trace error ends
    // as kExitFailure.
    if (code != kExitOk) FailJob(code, what, status, port, message);
    if (traceError) throw CLI::RuntimeError(kExitFailure);
}

void RunQuery(const JobOptions& o) {
    const DBUpdateOptions options = MakeOptions(o);
    Cancel cancel;
    Report report;
    {
        // The handler refers to `cancel`, which is declared outside this block and so outlives it.
        // The block ends right after the library call, so interrupts are tied to the job and not
        // to the reporting below.
        InterruptScope onInterrupt([&] { cancel.Request(); });
        // Check covers a call that could not be carried out. How a finished query went is a
        // separate matter, read from info.status further down. The library writes the handle
        // straight into `report`, whose destructor then releases it on every way out.
        Check(DBUpdate_Query(o.port.c_str(), &options, cancel.handle(), report.out()),
              QueryOperation(fmt::format("query the firmware console on {}", o.port), o.port));
    }
    const DBUpdateResultInfo info = report.Info();
    const std::string message = report.Text(DBUPDATE_RESULT_FIELD_MESSAGE);
    const json device = DeviceJson(report);
    // Written before the output, because both forms of it state whether the trace was written.
    const auto traceError = WriteTrace(report, o.trace);
    if (JsonOutput()) {
        json doc{{"port", o.port},
                 {"kind", "firmware_console"},
                 {"status", UpdateStatusWord(info.status)},
                 {"summary", UpdateStatusText(info.status)},
                 {"library_message", message}};
        // Merges the four device texts into the top level of the document, next to "port" and
        // "status". Texts the board did not give stay in as empty strings.
        doc.update(device);
        if (o.trace) doc["trace"] = *o.trace;
        if (traceError) doc["trace_error"] = *traceError;
        AddJobError(doc, ExitCodeForStatus(info.status, true), fmt::format("query the firmware console on {}", o.port),
                    info.status, o.port, message);
        PrintJson(doc);
    } else {
        std::vector<std::pair<std::string, std::string>> fields = {
            {"port", o.port}, {"status", UpdateStatusText(info.status)}, {"library message", message}};
        // Here empty device texts are left out, unlike in the JSON. Indexing the const `device`
        // needs keys that exist, so these names have to match those in DeviceJson.
        for (const auto& [key, label] : {std::pair{"firmware_version", "firmware"},
                                         {"hardware_version", "hardware"},
                                         {"board", "board"},
                                         {"ad_chip", "A/D chip"}})
            if (!device[key].get<std::string>().empty()) fields.emplace_back(label, device[key].get<std::string>());
        if (o.trace) fields.emplace_back("trace", traceError ? "not written" : *o.trace);
        PrintFields(fields);
    }
    // Comes last because it may throw, and the result has to be on the screen by then.
    FinishJob(ExitCodeForStatus(info.status, true), fmt::format("query the firmware console on {}", o.port),
              info.status, o.port, message, traceError);
}

// The progress display: a redrawn bar on a terminal, plain lines otherwise (one per stage and
// per tenth of the transfer). Runs on the updating thread.
struct Progress {
    bool bar = false;
    bool quiet = false;  // --json: no progress output
    // -1 stands for no stage seen yet, so the first callback counts as a new stage.
    int32_t stage = -1;
    // Starts at -1 so that the line for tenth 0 is printed as well.
    int lastTenth = -1;
    Clock::time_point transferStarted{};
    bool transferring = false;
    int64_t bytesTotal = 0;
    // Starts as true, so an interrupt before the first callback requests the cancel without
    // printing a notice. Atomic, like currentStage, because the updating thread writes it while
    // the interrupt handler reads it.
    std::atomic<bool> canCancel{true};  // read by the interrupt watcher
    std::atomic<int32_t> currentStage{-1};
    // True while the cursor stands at the end of a drawn bar; whoever prints next has to end that
    // line first.
    bool barShown = false;
};

// Decimal units: 5760 gives "5.8 kB/s" and 1500000 gives "1.5 MB/s".
std::string ByteRate(double bytesPerSecond) {
    if (bytesPerSecond >= 1e6) return fmt::format("{:.1f} MB/s", bytesPerSecond / 1e6);
    return fmt::format("{:.1f} kB/s", bytesPerSecond / 1e3);
}

// Rounds to whole seconds first, so 89.6 becomes 90 and prints as "1:30". Minutes are not split
// into hours: 3600 seconds print as "60:00".
std::string Duration(double seconds) {
    // NOLINTNEXTLINE(bugprone-incorrect-roundings): never negative
    const int s = static_cast<int>(seconds + 0.5);
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

// Called by the library during DBUpdate_Update. `user` is the Progress on RunUpdate's stack, which
// lives until that call has returned.
void CORVANE_CALL OnProgress(int32_t stage, int64_t done, int64_t total, int32_t canCancel, const char* message,
                             void* user) {
    auto& p = *static_cast<Progress*>(user);
    // The shared state is stored before the quiet check and before any printing, so the interrupt
    // handler sees the current stage first.
    p.canCancel = canCancel != 0;
    p.currentStage = stage;
    p.bytesTotal = total;
    if (p.quiet) return;
    const auto now = Clock::now();
    // The clock starts at the first transfer callback, not at the start of the job, so waiting for
    // the board does not lower the shown rate.
    if (stage == DBUPDATE_STAGE_TRANSFERRING && !p.transferring) {
        p.transferring = true;
        p.transferStarted = now;
    }
    const bool newStage = stage != p.stage;
    // Updated during the transfer too, although the transfer branch returns early. Otherwise the
    // next stage would be compared with an outdated value.
    p.stage = stage;
    // A total of 0 would divide by zero, so such a transfer callback falls through and is reported
    // as a plain stage line.
    if (stage == DBUPDATE_STAGE_TRANSFERRING && total > 0) {
        const double fraction = static_cast<double>(done) / static_cast<double>(total);
        const double seconds = std::chrono::duration<double>(now - p.transferStarted).count();
        // At the first callback no time has passed, so the rate is 0 and the time left shows as
        // "-:--". Later, 51200 of 204800 bytes after 5 s give 10240 bytes/s, and the remaining
        // 153600 bytes give "0:15".
        const double rate = seconds > 0 ? done / seconds : 0;
        const std::string left = rate > 0 ? Duration((total - done) / rate) : std::string("-:--");
        const std::string figures =
            fmt::format("{:3.0f}%  {} / {} bytes  {}  {} left", fraction * 100, done, total, ByteRate(rate), left);
        if (p.bar) {
            constexpr int width = 30;
            // NOLINTNEXTLINE(bugprone-incorrect-roundings)
            const int filled = static_cast<int>(fraction * width + 0.5);
            // \r goes back to the start of the line and \033[K erases it, so a shorter text leaves
            // no remains of a longer one. No newline follows, hence barShown.
            fmt::print(stderr, "\r\033[K[{}{}] {}", std::string(filled, '#'), std::string(width - filled, '.'),
                       figures);
            p.barShown = true;
        } else {
            // Truncated, so 0.37 gives 3 and only a completed transfer gives 10. In a log this
            // makes at most one line per tenth as the transfer advances.
            const int tenth = static_cast<int>(fraction * 10);
            if (tenth != p.lastTenth) {
                p.lastTenth = tenth;
                fmt::print(stderr, "transfer {}\n", figures);
            }
        }
        std::fflush(stderr);
        return;
    }
    if (newStage) {
        // Ends the bar's line; without it the stage text would be appended to the bar.
        if (p.barShown) fmt::print(stderr, "\n");
        p.barShown = false;
        fmt::print(stderr, "{} (library: {})\n", UpdateStageText(stage), TerminalSafe(message ? message : ""));
        std::fflush(stderr);
    }
}

void RunUpdate(const JobOptions& o, const std::string& file) {
    // Loaded before anything else, so a package that cannot be loaded ends the command before the
    // board is contacted.
    Package package(file);
    const std::string packageVersion = package.Text(DBUPDATE_PACKAGE_FIELD_VERSION);
    const DBUpdateOptions options = MakeOptions(o);
    Progress progress;
    progress.quiet = JsonOutput();
    // Progress goes to stderr, so that stream decides on the bar. Redirecting stdout to a file
    // keeps the bar and puts only the result in the file.
    progress.bar = StderrIsTerminal();
    if (!progress.quiet)
        fmt::print(stderr, "updating the board on {} with {} (version {}); Ctrl-C cancels until the transfer ends\n",
                   o.port, TerminalSafe(package.Text(DBUPDATE_PACKAGE_FIELD_FILE_NAME)), TerminalSafe(packageVersion));

    Cancel cancel;
    Report report;
    const auto started = Clock::now();
    {
        // Runs while the update call below is still in progress. While cancelling is possible, it
        // makes the request without a word. After that it first says what a second interrupt would
        // do, which depends on whether the transfer is still finishing.
        InterruptScope onInterrupt([&] {
            if (!progress.canCancel && !progress.quiet) {
                if (progress.currentStage == DBUPDATE_STAGE_FINISHING_TRANSFER)
                    fmt::print(stderr,
                               "\ncorvane: the transfer is finishing and can no longer be cancelled; "
                               "interrupt again to leave at once (the board may be left without firmware)\n");
                else
                    fmt::print(stderr,
                               "\ncorvane: the transfer has finished; the tool is listening to the board "
                               "while it installs the firmware (--device-wait). Interrupt again to stop "
                               "listening and leave; the board goes on by itself\n");
            }
            // Requested even when the transfer can no longer be cancelled.
            cancel.Request();
        });
        Operation op;
        op.what = fmt::format("update the board on {} with {}", o.port, file);
        op.port = o.port;
        op.firmwareConsole = true;
        // `progress` is handed over as the callback's user pointer, and `package`, `options` and
        // `cancel` are lent for the call, so all of them are declared outside this block. As with
        // a query, the outcome itself comes from the report.
        Check(DBUpdate_Update(o.port.c_str(), package.handle(), &options, cancel.handle(), OnProgress, &progress,
                              report.out()),
              op);
    }
    // The job can end while the bar is still the last thing drawn, with no later stage to finish
    // its line.
    if (progress.barShown) fmt::print(stderr, "\n");
    // Covers the whole job, including waiting for the board and listening after the transfer, so
    // it is longer than the transfer time behind the rate.
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    const DBUpdateResultInfo info = report.Info();
    const std::string message = report.Text(DBUPDATE_RESULT_FIELD_MESSAGE);
    const std::string interruption = report.Text(DBUPDATE_RESULT_FIELD_INTERRUPTION);
    // In an update report the firmware version is treated as the one the board had before. It
    // appears as "previous_firmware_version" in the JSON and as `before` in OperationText; the new
    // version comes from the package.
    const json device = DeviceJson(report);
    // A trace that cannot be written leaves the outcome and the advice below in place.
    const auto traceError = WriteTrace(report, o.trace);
    // Taken from its own flag in the report, not derived from the status. It decides whether the
    // advice is shown, while the exit code depends on the status alone.
    const bool manual = info.manual_verification != 0;
    const std::string advice =
        manual ? fmt::format(
                     "The board has not confirmed the new firmware yet. Keep it powered; once it has "
                     "restarted, run `corvane query {}` and check that it reports version {}.",
                     o.port, packageVersion)
               : std::string();

    if (JsonOutput()) {
        json doc{{"port", o.port},
                 {"package", package.Json()},
                 {"kind", "firmware_console"},
                 {"status", UpdateStatusWord(info.status)},
                 {"summary", UpdateStatusText(info.status)},
                 {"stage", UpdateStageWord(info.stage)},
                 {"operation", OperationWord(info.operation)},
                 {"transfer_confirmed", info.transfer_confirmed != 0},
                 {"device_accepted", info.device_accepted != 0},
                 {"manual_verification", manual},
                 {"interruption", interruption},
                 {"library_message", message},
                 {"previous_firmware_version", device["firmware_version"]},
                 {"seconds", seconds}};
        if (manual) doc["advice"] = advice;
        if (o.trace) doc["trace"] = *o.trace;
        if (traceError) doc["trace_error"] = *traceError;
        AddJobError(doc, ExitCodeForStatus(info.status, false), fmt::format("update the board on {}", o.port),
                    info.status, o.port, message);
        PrintJson(doc);
    } else {
        std::vector<std::pair<std::string, std::string>> fields = {
            {"outcome", UpdateStatusText(info.status)},
            {"operation", OperationText(info.operation, device["firmware_version"].get<std::string>(), packageVersion)},
            {"transfer confirmed", info.transfer_confirmed != 0 ? "yes" : "no"},
            {"board accepted", info.device_accepted != 0 ? "yes" : "no"},
            {"time", fmt::format("{:.1f} s", seconds)},
            {"library message", message},
        };
        if (!interruption.empty()) fields.emplace_back("interruption", interruption);
        if (o.trace) fields.emplace_back("trace", traceError ? "not written" : *o.trace);
        fmt::print("\n");
        PrintFields(fields);
        if (manual) fmt::print("\nNext step: {}\n", TerminalSafe(advice));
    }
    // The result goes to stdout and a failure message to stderr. Flushing here keeps them in order
    // when both lead to the same place, and FinishJob may leave by an exception.
    FlushStdout();
    FinishJob(ExitCodeForStatus(info.status, false), fmt::format("update the board on {}", o.port), info.status, o.port,
              message, traceError);
}

}  // namespace

void AddQueryCommand(CLI::App& app) {
    // Shared because parsing and the callback happen after this function has returned. The
    // callback's copy of the pointer keeps the options alive for as long as the command exists.
    auto o = std::make_shared<JobOptions>();
    auto* command = app.add_subcommand("query", "ask a board's firmware console for its firmware version");
    AddJobOptions(command, *o, false);
    command->callback([o] { RunQuery(*o); });
}

void AddUpdateCommand(CLI::App& app) {
    auto o = std::make_shared<JobOptions>();
    // Held apart from JobOptions because only this command takes a file; the callback keeps it
    // alive in the same way.
    auto file = std::make_shared<std::string>();
    auto* command =
        app.add_subcommand("update", "send a firmware package (.rbl) to a board, with a progress bar and the outcome");
    AddJobOptions(command, *o, true);
    command->add_option("FILE", *file, "the .rbl package")->required();
    command->callback([o, file] { RunUpdate(*o, *file); });
}

}  // namespace corvane::tool
