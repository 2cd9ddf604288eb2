// `corvane-sim run -- COMMAND`: an unmodified host program, run in the tool's namespace, finds the
// simulated devices through the platform's port list as USB serial adapters; the tool returns
// the command's exit status.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/target_program.hpp"

namespace {

using namespace std::chrono_literals;
using testkit::ChildProcess;
using testkit::ExitCode;

constexpr int kNoNamespace = 125;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs the tool with `args`; skips the test where the machine refuses namespaces.
struct RunResult {
    int code;
    std::string out, err;
};
RunResult RunTool(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    args = testkit::TargetProgramCommand(CORVANE_SIM_TOOL, args);
    args.insert(args.begin(), prefix.begin(), prefix.end());
    ChildProcess tool(args);
    const int status = tool.Wait(120s);
    return {ExitCode(status), tool.Out(), tool.Err()};
}

// `args` followed by the command line of the C host (through the emulator in a cross build).
std::vector<std::string> WithDemoHost(std::vector<std::string> args, const std::vector<std::string>& hostArgs) {
    const auto host = testkit::TargetProgramCommand(CORVANE_DEMO_HOST, hostArgs);
    args.insert(args.end(), host.begin(), host.end());
    return args;
}

// The C host's discovery listing: "  VX640 /dev/ttyUSB0 serial VX640SIM0001 2.15".
void ExpectDefaultDevicesDiscovered(const RunResult& r) {
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::vector<std::string> found;
    for (const auto& line : Lines(r.out))
        if (line.rfind("  ", 0) == 0) found.push_back(line);
    const std::vector<std::string> expected = {
        "  VX640 /dev/ttyUSB0 serial VX640SIM0001 2.15",
        "  QB730 /dev/ttyUSB1 serial QB730SIM0001 ",
    };
    EXPECT_EQ(found, expected) << r.out;
    // The tool names every node it made, the console's too (no discovery finds a console).
    for (const char* node : {"VX640 /dev/ttyUSB0", "QB730 /dev/ttyUSB1", "CONSOLE /dev/ttyACM0"})
        EXPECT_NE(r.err.find(node), std::string::npos) << r.err;
}

TEST(SimRun, HostDiscoversTheDefaultDevicesAsUsbAdapters) {
    const RunResult r = RunTool(WithDemoHost({"run", "--exposure-scale", "0", "--"}, {"--discover"}));
    if (r.code == kNoNamespace) GTEST_SKIP() << r.err;
    ExpectDefaultDevicesDiscovered(r);
}

#ifdef CORVANE_LIBRARY_SONAME
// The simulator tool, the C host and the library copied to a folder every user can enter: the
// build tree may sit in a folder the unprivileged user cannot (a clone in a 0700 home).
class ReachableCopies {
public:
    ReachableCopies() {
        char name[] = "/tmp/corvane-simrun-XXXXXX";
        if (::mkdtemp(name) == nullptr) return;
        dir_ = name;
        namespace fs = std::filesystem;
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        fs::copy_file(CORVANE_SIM_TOOL, dir_ / "corvane-sim");
        fs::copy_file(CORVANE_DEMO_HOST, dir_ / "device_demo");
        fs::copy_file(CORVANE_LIBRARY, dir_ / CORVANE_LIBRARY_SONAME);
    }
    ~ReachableCopies() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    bool Made() const { return !dir_.empty(); }
    std::string Sim() const { return (dir_ / "corvane-sim").string(); }
    // The C host's command line with the copied library.
    std::string HostLine(const std::vector<std::string>& hostArgs) const {
        std::string line = "LD_LIBRARY_PATH=" + dir_.string() + " exec";
        for (const auto& word : testkit::TargetProgramCommand((dir_ / "device_demo").string(), hostArgs))
            line += " " + word;
        return line;
    }

private:
    std::filesystem::path dir_;
};

// An ordinary user gets the same through a user namespace of its own.
TEST(SimRun, UnprivilegedUserGetsTheLayoutThroughAUserNamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the tool as another user";
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    const ReachableCopies copies;
    ASSERT_TRUE(copies.Made());
    std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const auto run = [&](std::vector<std::string> args) {
        std::vector<std::string> command = asNobody;
        for (const auto& word : testkit::TargetProgramCommand(copies.Sim(), args)) command.push_back(word);
        ChildProcess tool(command);
        const int status = tool.Wait(120s);
        return RunResult{ExitCode(status), tool.Out(), tool.Err()};
    };
    const RunResult probe = run({"--help"});
    if (probe.code != 0)
        GTEST_SKIP() << "an unprivileged user cannot run programs from " << copies.Sim() << ": " << probe.err;
    const RunResult r =
        run({"run", "--exposure-scale", "0", "--", "sh", "-c", "id -u; " + copies.HostLine({"--discover"})});
    if (r.code == kNoNamespace) GTEST_SKIP() << "user namespaces are refused here: " << r.err;
    ExpectDefaultDevicesDiscovered(r);
    EXPECT_EQ(Lines(r.out).at(0), "65534") << "the command runs as the user, not as root";
}
#endif

#ifdef CORVANE_TOOL
// The corvane tool's discovery sees the same: each port's state and identity in its table.
TEST(SimRun, CorvaneDiscoverListsTheSimulatedAdapters) {
    const RunResult r = RunTool({"run", "--vx640", "2", "--qb730", "1", "--console", "0", "--exposure-scale", "0", "--",
                                 CORVANE_TOOL, "discover"});
    if (r.code == kNoNamespace) GTEST_SKIP() << r.err;
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::vector<std::string> found;
    for (const auto& line : Lines(r.out)) {
        std::istringstream words(line);
        std::string port, state, kind, serial;
        words >> port >> state >> kind >> serial;
        if (port.rfind("/dev/ttyUSB", 0) == 0 || port.rfind("/dev/ttyACM", 0) == 0)
            found.push_back(port + " " + state + " " + kind + " " + serial);
    }
    const std::vector<std::string> expected = {
        "/dev/ttyUSB0 found VX640 VX640SIM0001",
        "/dev/ttyUSB1 found VX640 VX640SIM0002",
        "/dev/ttyUSB2 found QB730 QB730SIM0001",
    };
    EXPECT_EQ(found, expected) << r.out;
}
#endif

TEST(SimRun, ReturnsTheCommandsExitStatus) {
    struct Case {
        std::vector<std::string> command;
        int code;
    };
    const Case cases[] = {
        {{"sh", "-c", "test -c /dev/ttyUSB0 && test -c /dev/ttyACM0 && test -L /sys/class/tty/ttyUSB0"}, 0},
        {{"sh", "-c", "exit 7"}, 7},
        {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {{"/nonexistent/command"}, 127},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"run", "--qb730", "0", "--"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        const RunResult r = RunTool(args);
        if (r.code == kNoNamespace) GTEST_SKIP() << r.err;
        EXPECT_EQ(r.code, c.code) << c.command.back() << "\n" << r.err;
    }
}

TEST(SimRun, RefusesARunWithoutCommand) {
    const RunResult r = RunTool({"run", "--vx640", "1"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("run needs a command"), std::string::npos) << r.err;
}

}  // namespace
