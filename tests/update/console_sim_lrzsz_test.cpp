// The simulator's YMODEM receiver against an independent sender: lrzsz's `sb` on the slave side
// of the simulator's pseudo-terminal delivers files that must arrive byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "firmware_console_sim.hpp"
#include "support/rbl_builder.hpp"

using namespace std::chrono_literals;
using corvane::sim::FirmwareConsoleConfig;
using corvane::sim::FirmwareConsoleSim;
namespace fs = std::filesystem;

namespace {

// Runs a real YMODEM sender as a child process on the simulator's terminal and compares the
// announced name, the length and the bytes received with the file on disk. FindSender takes the
// first candidate that can be executed; without one the transfer test is skipped, not failed.
// RunSender polls the child up to a limit, so a stuck transfer cannot hang the run. A separate
// test ties the checksum to a known value.
std::optional<std::string> FindSender() {
    for (const char* candidate : {"/usr/bin/sb", "/usr/bin/lsb", "/usr/local/bin/sb"})
        if (::access(candidate, X_OK) == 0) return std::string(candidate);
    return std::nullopt;
}

// `sb` with stdin and stdout on the pty slave; returns its exit status, or nullopt when it had to
// be killed after `limit`.
std::optional<int> RunSender(const std::string& program, const std::string& slavePath, const fs::path& file, bool oneK,
                             std::chrono::milliseconds limit) {
    // Built before the fork: in a process with threads the child should not allocate memory
    // between fork and exec.
    const std::string log = file.string() + ".log";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int tty = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
        const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // 126 marks a terminal that could not be opened, 127 a failed exec. _exit skips the exit
        // handlers and buffers copied from the test process.
        if (tty < 0) ::_exit(126);
        ::dup2(tty, 0);
        ::dup2(tty, 1);
        if (err >= 0) ::dup2(err, 2);
        // -k asks for 1024-byte blocks, -b for a binary transfer.
        if (oneK)
            ::execl(program.c_str(), program.c_str(), "-k", "-b", file.c_str(), static_cast<char*>(nullptr));
        else
            ::execl(program.c_str(), program.c_str(), "-b", file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // With WNOHANG waitpid returns 0 while the child runs. Death by a signal is reported the
        // shell's way, for example 137 for signal 9.
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
}

TEST(ConsoleSimLrzsz, ReceivesFilesFromSb) {
    const auto sender = FindSender();
    if (!sender) GTEST_SKIP() << "lrzsz sb is not installed";

    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/corvane-sb-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;

    // size is the length of the payload; the length to expect is taken from the built package.
    struct Case {
        std::size_t size;
        bool oneK;
    } const cases[] = {{1, false}, {5000, true}, {4096, true}, {3000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + (c.oneK ? " -k" : ""));
        corvane::testsupport::RblBuilder builder;
        builder.payload = corvane::testsupport::PatternPayload(c.size, static_cast<uint32_t>(c.size));
        const auto bytes = builder.Build();
        const fs::path file = dir / ("fw_" + std::to_string(c.size) + ".rbl");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

        FirmwareConsoleConfig config;
        config.startInYModem = true;
        config.startInterval = 1000ms;
        FirmwareConsoleSim sim(config);
        const auto status = RunSender(*sender, sim.PortPath(), file, c.oneK, 30s);
        ASSERT_TRUE(status.has_value()) << "sb did not finish";
        EXPECT_EQ(*status, 0);
        EXPECT_TRUE(sim.WaitForBatchEnd(5s));
        // sb announces the file without its directory, so only the last part of the path is
        // compared.
        EXPECT_EQ(sim.AnnouncedName(), file.filename().string());
        EXPECT_EQ(sim.AnnouncedLength(), static_cast<int64_t>(bytes.size()));
        EXPECT_EQ(sim.ReceivedFile(), bytes);
    }
    std::error_code ec;
    // The error_code form does not throw, so a failed clean-up cannot fail the test.
    fs::remove_all(dir, ec);
}

TEST(ConsoleSimCrc, MatchesTheXmodemCheckValue) {
    const std::string check = "123456789";
    // 0x31C3 is the published result for "123456789" with polynomial 0x1021 and a start value of
    // 0. A start value of 0xFFFF would give 0x29B1.
    EXPECT_EQ(FirmwareConsoleSim::Crc16(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x31C3);
}

}  // namespace
