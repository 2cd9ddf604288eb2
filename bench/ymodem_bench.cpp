// YMODEM-1K throughput over a pseudo-terminal: our YModemSender (over the update console session,
// trace included, as a firmware update runs it) and lrzsz's `sb -k` send the same 256 KiB file to
// the same receiver, the firmware-console simulator in YMODEM mode.
//
// The time is the receiver's: from the first byte of the file's header packet to the arrival of
// the empty header that ends the batch. Process start-up and the wait for the receiver's first C
// fall outside it, so neither sender is charged for anything but sending. The simulator adds no
// fixed delay inside that window (it answers every packet and the EOT at once). lrzsz's own
// receiver `rb` is not used: it waits a fixed second before its first C and again after the EOT,
// which would dominate a transfer that takes a fraction of that.
//
// A pseudo-terminal moves bytes as fast as both ends read them; the baud rate set on it has no
// effect, so these figures compare the senders' per-packet work and their turnaround, not a line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "firmware_console_sim.hpp"
#include "update/update_serial_session.hpp"
#include "update/update_serial_transport.hpp"
#include "update/update_trace.hpp"
#include "update/ymodem_sender.hpp"

extern char** environ;

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using corvane::sim::FirmwareConsoleConfig;
using corvane::sim::FirmwareConsoleSim;
namespace fs = std::filesystem;

constexpr std::size_t kFileSize = 256 * 1024;

const std::vector<uint8_t>& File() {
    static const std::vector<uint8_t> file = [] {
        std::vector<uint8_t> f(kFileSize);
        uint32_t x = 0x12345678u;
        for (auto& b : f) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(x >> 24);
        }
        return f;
    }();
    return file;
}

FirmwareConsoleConfig ReceiverConfig() {
    FirmwareConsoleConfig c;
    c.startInYModem = true;
    c.closingDelay = 0ms;
    return c;
}

// The receiver's view of one transfer, in seconds; none when it did not end intact.
std::optional<double> TransferSeconds(const FirmwareConsoleSim& sim) {
    if (!sim.WaitForBatchEnd(30s) || sim.ReceivedFile() != File()) return std::nullopt;
    return std::chrono::duration<double>(sim.BatchEndedAt() - sim.FirstPacketAt()).count();
}

std::optional<double> SendWithOurSender() {
    FirmwareConsoleSim sim(ReceiverConfig());
    update::UpdateTrace trace;
    update::UpdateSerialSession session(std::make_unique<update::UpdateSerialTransport>(sim.PortPath()), trace,
                                        sim.PortPath());
    session.Open();
    update::YModemOptions options;
    options.StartTimeout = 5000ms;
    update::YModemSender sender(session, options);
    sender.WaitForStart({});
    sender.SendData(File(), "bench.bin", {}, {});
    sender.Finish();
    session.Dispose();
    return TransferSeconds(sim);
}

std::optional<std::string> FindSb() {
    for (const char* candidate : {"/usr/bin/sb", "/usr/bin/lsb", "/usr/local/bin/sb"})
        if (::access(candidate, X_OK) == 0) return std::string(candidate);
    return std::nullopt;
}

// The file for sb, written once and removed when the program ends.
struct FileForSb {
    fs::path path = fs::temp_directory_path() / ("corvane-ymodem-bench-" + std::to_string(::getpid()) + ".bin");
    FileForSb() {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(File().data()), static_cast<std::streamsize>(File().size()));
    }
    ~FileForSb() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

const fs::path& FileOnDisk() {
    static const FileForSb file;
    return file.path;
}

// `sb -k -b file` with stdin and stdout on the receiver's terminal, stderr discarded.
std::optional<double> SendWithSb(const std::string& sb) {
    FirmwareConsoleSim sim(ReceiverConfig());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, sim.PortPath().c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = sb, k = "-k", b = "-b", file = FileOnDisk().string();
    char* argv[] = {program.data(), k.data(), b.data(), file.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, sb.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    // Wait for sb to exit (it does after the last acknowledgement) without waiting on the
    // simulator meanwhile: a waiter would be woken for every chunk the receiver reads and slow
    // it down during this transfer only.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return TransferSeconds(sim);
}

void Report(benchmark::State& state, std::optional<double> (*send)()) {
    for (auto _ : state) {
        const auto seconds = send();
        if (!seconds) {
            state.SkipWithError("the transfer did not arrive intact");
            return;
        }
        state.SetIterationTime(*seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_YModem256KiB_YModemSender(benchmark::State& state) { Report(state, SendWithOurSender); }

void BM_YModem256KiB_LrzszSb(benchmark::State& state) {
    static const auto sb = FindSb();
    if (!sb) {
        state.SkipWithError("lrzsz sb is not installed");
        return;
    }
    Report(state, [] { return SendWithSb(*sb); });
}

// Both senders in turn, so that both see the same machine load: their throughputs and the ratio.
void BM_YModem256KiB_Ratio(benchmark::State& state) {
    static const auto sb = FindSb();
    if (!sb) {
        state.SkipWithError("lrzsz sb is not installed");
        return;
    }
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        const auto a = SendWithOurSender();
        const auto b = SendWithSb(*sb);
        if (!a || !b) {
            state.SkipWithError("a transfer did not arrive intact");
            return;
        }
        ours += *a;
        theirs += *b;
        state.SetIterationTime(*a + *b);
    }
    const double n = static_cast<double>(state.iterations());
    const double mib = static_cast<double>(kFileSize) / (1024.0 * 1024.0);
    state.counters["ours_MiB_per_s"] = mib * n / ours;
    state.counters["sb_MiB_per_s"] = mib * n / theirs;
    state.counters["ours_over_sb"] = theirs / ours;
}

BENCHMARK(BM_YModem256KiB_YModemSender)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_YModem256KiB_LrzszSb)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_YModem256KiB_Ratio)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
