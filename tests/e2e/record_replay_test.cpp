// Record and replay with the tool: a host program's session with a device, recorded through
// `corvane-sim --proxy --record`, gives the same host output when the host runs again against
// `corvane-sim --replay`; a request the recording cannot answer is reported.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/firmware_console_sim.hpp"
#include "sim/qb730_simulator.hpp"
#include "sim/vx640_simulator.hpp"
#include "support/child_process.hpp"
#include "support/target_program.hpp"

namespace {

using namespace std::chrono_literals;
using testkit::ChildProcess;
using testkit::ExitCode;

// The tool serving its ports; Port(kind) is the path its line for `kind` shows.
class Tool {
public:
    explicit Tool(std::vector<std::string> args) : process_(WithTool(std::move(args))) {
        ready_ = process_.WaitForOutput("serving", 10s);
    }
    bool Ready() const { return ready_; }
    std::string Port(const std::string& kind) const {
        std::istringstream lines(process_.Out());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(kind + " ", 0) == 0)
                return line.substr(kind.size() + 1, line.find(' ', kind.size() + 1) - kind.size() - 1);
        return {};
    }
    // Stops it with SIGTERM; its exit code.
    int Stop() {
        process_.Signal(SIGTERM);
        return ExitCode(process_.Wait(10s));
    }
    const std::string& Err() const { return process_.Err(); }
    const std::string& Out() const { return process_.Out(); }

private:
    static std::vector<std::string> WithTool(std::vector<std::string> args) {
        return testkit::TargetProgramCommand(CORVANE_SIM_TOOL, args);
    }
    ChildProcess process_;
    bool ready_ = false;
};

// The host's output with the port's path replaced by PORT, and its exit code.
struct HostRun {
    int code;
    std::string out;
};
HostRun RunHost(std::vector<std::string> args, const std::string& port) {
    for (auto& a : args)
        if (a == "PORT") a = port;
    ChildProcess host(testkit::TargetProgramCommand(args.front(), {args.begin() + 1, args.end()}));
    const int code = ExitCode(host.Wait(60s));
    std::string out = host.Out() + host.Err();
    for (std::size_t at; (at = out.find(port)) != std::string::npos;) out.replace(at, port.size(), "PORT");
    return {code, out};
}

std::string TempPath() {
    char name[] = "/tmp/corvane-session-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    return name;
}

// One simulated device of a kind, serving until destroyed.
class Device {
public:
    explicit Device(const std::string& kind) {
        if (kind == "VX640") {
            corvane::sim::Vx640Options o;
            o.exposureTimeScale = 0;
            spectrometer_ = std::make_unique<corvane::sim::Vx640Simulator>(o);
            spectrometer_->Start();
        } else if (kind == "QB730") {
            board_ = std::make_unique<corvane::sim::Qb730Simulator>();
            board_->Start();
        } else {
            console_ = std::make_unique<corvane::sim::FirmwareConsoleSim>();
        }
    }
    std::string Port() const {
        return spectrometer_ ? spectrometer_->PortPath() : board_ ? board_->PortPath() : console_->PortPath();
    }
    // Requests (spectrometer, board) or console commands the device took.
    std::size_t Handled() const {
        return spectrometer_ ? spectrometer_->RequestCount()
               : board_      ? board_->RequestCount()
                             : console_->Commands().size();
    }

private:
    std::unique_ptr<corvane::sim::Vx640Simulator> spectrometer_;
    std::unique_ptr<corvane::sim::Qb730Simulator> board_;
    std::unique_ptr<corvane::sim::FirmwareConsoleSim> console_;
};

TEST(RecordReplay, TheReplayGivesTheHostTheSameResultsAsTheRecordedDevice) {
    struct Case {
        const char* device;
        std::vector<std::string> host;  // PORT stands for the port
    };
    std::vector<Case> cases = {
        {"VX640", {CORVANE_DEMO_HOST, "--vx640", "PORT", "--spectra", "3"}},
        {"QB730", {CORVANE_DEMO_HOST, "--qb730", "PORT"}},
    };
#ifdef CORVANE_TOOL
    cases.push_back({"CONSOLE", {CORVANE_TOOL, "query", "PORT"}});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        const std::string recording = TempPath();
        HostRun recorded;
        {
            Device device(c.device);
            Tool proxy({"--proxy", device.Port(), "--record", recording});
            ASSERT_TRUE(proxy.Ready()) << proxy.Out() << proxy.Err();
            recorded = RunHost(c.host, proxy.Port("PROXY"));
            EXPECT_EQ(proxy.Stop(), 0) << proxy.Err();
            EXPECT_GT(device.Handled(), 0u);
        }  // the replay stands alone
        ASSERT_EQ(recorded.code, 0) << recorded.out;

        Tool replay({"--replay", recording});
        ASSERT_TRUE(replay.Ready()) << replay.Out() << replay.Err();
        EXPECT_NE(replay.Out().find(std::string(c.device) + ")"), std::string::npos) << replay.Out();
        const HostRun replayed = RunHost(c.host, replay.Port("REPLAY"));
        EXPECT_EQ(replayed.code, 0);
        EXPECT_EQ(replayed.out, recorded.out);
        EXPECT_EQ(replay.Stop(), 0) << replay.Err();
        EXPECT_NE(replay.Err().find(", 0 unmatched"), std::string::npos) << replay.Err();
        ::unlink(recording.c_str());
    }
}

TEST(RecordReplay, TheReplayReportsRequestsItHasNoAnswerFor) {
    corvane::sim::Vx640Options vo;
    vo.exposureTimeScale = 0;
    corvane::sim::Vx640Simulator spectrometer(vo);
    spectrometer.Start();
    const std::string recording = TempPath();
    {
        Tool proxy({"--proxy", spectrometer.PortPath(), "--record", recording});
        ASSERT_TRUE(proxy.Ready()) << proxy.Err();
        ASSERT_EQ(RunHost({CORVANE_DEMO_HOST, "--vx640", "PORT", "--spectra", "1"}, proxy.Port("PROXY")).code, 0);
        proxy.Stop();
    }
    // A board host against a spectrometer's recording: nothing it asks was recorded.
    Tool replay({"--replay", recording});
    ASSERT_TRUE(replay.Ready()) << replay.Err();
    const HostRun host = RunHost({CORVANE_DEMO_HOST, "--qb730", "PORT"}, replay.Port("REPLAY"));
    EXPECT_NE(host.code, 0) << host.out;
    EXPECT_EQ(replay.Stop(), 3) << replay.Err();
    EXPECT_NE(replay.Err().find("replay: no recorded answer for 51 A3"), std::string::npos) << replay.Err();
    EXPECT_EQ(replay.Err().find(", 0 unmatched"), std::string::npos) << replay.Err();
    ::unlink(recording.c_str());
}

}  // namespace
