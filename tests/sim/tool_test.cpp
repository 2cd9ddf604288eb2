// The corvane-sim tool as a user runs it: ports printed, served, stopped by SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "sim/raw_port.hpp"
#include "support/target_program.hpp"

extern char** environ;

namespace corvane::sim::test {
namespace {

// The tool is built next to the tests: <build>/sim/corvane-sim beside <build>/tests/test_sim.
std::string ToolPath() {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "sim" / "corvane-sim").string();
}

class Tool {
public:
    explicit Tool(std::vector<std::string> args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        args = testkit::TargetProgramCommand(ToolPath(), args);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        if (rc != 0) throw std::runtime_error("spawn " + ToolPath());
    }
    ~Tool() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    // Output until `marker` appears, the stream ends or 5 s pass.
    std::string ReadUntil(const std::string& marker) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (text_.find(marker) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[512];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            text_.append(buf, static_cast<std::size_t>(n));
        }
        return text_;
    }
    int Terminate() {
        ::kill(pid_, SIGTERM);
        return Wait();
    }
    // Exit status once the output has ended (the tool closes it on exit).
    int Wait() {
        ReadUntil("\x04");  // a marker that never comes: reads to the end (at most 5 s)
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string text_;
};

std::string Field(const std::string& text, const std::string& kind) {
    const auto at = text.find(kind + " ");
    if (at == std::string::npos) return {};
    const auto start = at + kind.size() + 1;
    return text.substr(start, text.find(' ', start) - start);
}

TEST(SimTool, ServesThePrintedPortsUntilSigterm) {
    ASSERT_TRUE(std::filesystem::exists(ToolPath())) << ToolPath();
    Tool tool({"--vx640", "1", "--qb730", "1", "--sensor", "G9494-256D", "--address", "3"});
    const std::string out = tool.ReadUntil("serving");
    const std::string vx = Field(out, "VX640"), qb = Field(out, "QB730");
    ASSERT_FALSE(vx.empty()) << out;
    ASSERT_FALSE(qb.empty()) << out;
    {
        RawPort port(vx);
        EXPECT_EQ(port.Exchange(F("03 A5 00 12 00 00"), 12), ReadResponse(0x03, 0x12, H("57 01")));
        RawPort board(qb);
        EXPECT_EQ(board.Exchange(F("51 A3 00 13 00 00"), 12), F("51 A3 00 13 00 00 00 02 01 05"));
    }
    // A descriptor held on the terminal keeps its number from going to another process's new
    // terminal (tests run in parallel) while the path is checked, and sees the hang-up.
    RawPort held(vx);
    const int status = tool.Terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(tool.ReadUntil("stopped").find("stopped"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(vx));
    pollfd hangUp{held.Fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&hangUp, 1, 2000), 1) << "the tool left its terminal open";
    EXPECT_TRUE(hangUp.revents & POLLHUP);
}

// With no options: a spectrometer, a board and a firmware console, each with a command to try;
// --link-dir names them stably and the commands use those names.
TEST(SimTool, DefaultServesOneOfEachKindWithACommandPerPort) {
    char dirTemplate[] = "/tmp/corvane-links-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    Tool tool({"--link-dir", dir});
    const std::string out = tool.ReadUntil("serving");
    const std::string vx = Field(out, "VX640"), qb = Field(out, "QB730"), console = Field(out, "CONSOLE");
    ASSERT_FALSE(vx.empty() || qb.empty() || console.empty()) << out;
    // Each command names the tool as found from here: "corvane" on PATH, else its full path.
    for (const std::string& hint : {"corvane info " + dir + "/vx640-0\n", "corvane led get " + dir + "/qb730-0 0\n",
                                    "corvane query " + dir + "/console-0\n"})
        EXPECT_NE(out.find(hint), std::string::npos) << hint << out;
    EXPECT_EQ(std::filesystem::read_symlink(dir + "/console-0"), console);
    {
        RawPort board(dir + "/qb730-0");
        EXPECT_EQ(board.Exchange(F("51 A3 00 13 00 00"), 12), F("51 A3 00 13 00 00 00 02 01 05"));
        RawPort firmware(dir + "/console-0");
        firmware.Write(H("61 70 70 73 77 76 65 72 0D 0A"));  // "appswver\r\n"
        const Bytes reply = firmware.ReadQuiet(300ms);
        EXPECT_EQ(std::string(reply.begin(), reply.end()).rfind("appswver: V1.0.3\r\n", 0), 0u);
    }
    const int status = tool.Terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const char* link : {"/vx640-0", "/qb730-0", "/console-0"})
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir + link))) << link;
    ::rmdir(dir.c_str());
}

// --verbose shows every request, but of an unlock only the header: the pass phrase and the CRC
// (which would give part of it away) are shown as "--".
TEST(SimTool, VerboseOutputHidesThePassPhrase) {
    Tool tool({"--qb730", "0", "--console", "0", "--verbose", "--pass-phrase", "open-sesame"});
    const std::string vx = Field(tool.ReadUntil("serving"), "VX640");
    ASSERT_FALSE(vx.empty());
    Bytes unlock = H("01 A6 00 1F 00 00 00 11");
    const std::string phrase = "open-sesame";
    unlock.insert(unlock.end(), phrase.begin(), phrase.end());
    unlock.resize(8 + 17, 0);
    unlock = wire::WithCrc(unlock);
    {
        RawPort port(vx);
        EXPECT_EQ(port.Exchange(unlock, 4), H("01 A6 80 5A"));
    }
    const std::string out = tool.ReadUntil("-> 01 A6 80 5A");
    std::string hidden = "vx640-0 <- 01 A6 00 1F 00 00 00 11";
    for (int i = 0; i < 19; ++i) hidden += " --";
    EXPECT_NE(out.find(hidden + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(wire::Hex(Bytes(phrase.begin(), phrase.end()))), std::string::npos) << out;
    EXPECT_EQ(out.find(wire::Hex(std::span(unlock).last(2))), std::string::npos) << out;
}

TEST(SimTool, FaultOptionSilencesOrHangsUpEveryDevice) {
    {
        Tool tool({"--vx640", "2", "--fault", "silence"});
        const std::string out = tool.ReadUntil("serving");
        ASSERT_NE(out.find("serving"), std::string::npos) << out;
        for (auto at = out.find("VX640 "); at != std::string::npos; at = out.find("VX640 ", at + 1)) {
            RawPort port(Field(out.substr(at), "VX640"));
            EXPECT_TRUE(port.Exchange(F("01 A5 00 12 00 00"), 12, 500ms).empty());
        }
    }
    {
        Tool tool({"--vx640", "1", "--fault", "hang-up"});
        const std::string vx = Field(tool.ReadUntil("serving"), "VX640");
        ASSERT_FALSE(vx.empty());
        RawPort port(vx);
        port.Write(F("01 A5 00 12 00 00"));
        pollfd hangUp{port.Fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&hangUp, 1, 5000), 1) << "no hang-up after the first request";
        EXPECT_TRUE(hangUp.revents & POLLHUP);
    }
    Tool bad({"--fault", "nope"});
    const int status = bad.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
}

// --wire puts every device behind the line model; self-test checks it and refuses to run without it.
TEST(SimTool, WireOptionAndSelfTest) {
    {
        Tool tool({"--wire", "115200", "--qb730", "0", "--console", "0", "--sensor", "G9494-256D", "--address", "3"});
        const std::string vx = Field(tool.ReadUntil("serving"), "VX640");
        ASSERT_FALSE(vx.empty());
        RawPort port(vx);
        EXPECT_EQ(port.Exchange(F("03 A5 00 12 00 00"), 12), ReadResponse(0x03, 0x12, H("57 01")));
    }
    {
        Tool tool({"self-test", "--wire", "115200", "--bytes", "620"});
        const int status = tool.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_NE(tool.ReadUntil("before their time").find("bytes before their time: 0"), std::string::npos);
    }
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"self-test"}, std::vector<std::string>{"--wire", "0"},
          std::vector<std::string>{"--wire", "115200", "--adapter-packet", "0"}}) {
        Tool tool(bad);
        const int status = tool.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bad.back() << " " << status;
    }
}

// --replug-every pulls the device's cable and plugs it in again on a fresh terminal, again and
// again: an open port sees the hang-up, and the link leads to the device again afterwards.
TEST(SimTool, ReplugEveryUnplugsTheDeviceAndItsLinkFollows) {
    char dirTemplate[] = "/tmp/corvane-replug-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    {
        Tool tool({"--qb730", "0", "--console", "0", "--replug-every", "300", "--link-dir", dir});
        ASSERT_NE(tool.ReadUntil("serving").find("serving"), std::string::npos);
        const std::string link = dir + "/vx640-0";
        const Bytes serialRead = F("01 A5 00 09 00 00");
        {
            RawPort port(link);
            pollfd hangUp{port.Fd(), POLLIN, 0};
            ASSERT_EQ(::poll(&hangUp, 1, 5000), 1) << "no unplug";
            EXPECT_TRUE(hangUp.revents & POLLHUP);
        }
        EXPECT_NE(tool.ReadUntil("replugged VX640 /dev/").find("replugged VX640 /dev/"), std::string::npos);
        // Between two replugs the device answers on the link (a replug in the middle fails one try).
        bool answered = false;
        for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
            try {
                RawPort port(link);
                answered = !port.Exchange(serialRead, 12, 200ms).empty();
            } catch (const std::runtime_error&) {
                // opened while the link was being moved
            }
        }
        EXPECT_TRUE(answered);
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--replug-every", "0"}, std::vector<std::string>{"--replug-every", "x"},
          std::vector<std::string>{"run", "--replug-every", "100", "--", "true"}}) {
        Tool bad(args);
        const int status = bad.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args[0] << " " << args[1];
    }
    std::filesystem::remove_all(dir);
}

TEST(SimTool, RejectsAnUnknownSensor) {
    Tool tool({"--sensor", "nope"});
    const int status = tool.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_NE(tool.ReadUntil("unknown sensor").find("unknown sensor nope"), std::string::npos);
}

}  // namespace
}  // namespace corvane::sim::test
