// The corvane tool and corvane-sim where the world around them misbehaves: signals of every
// kind, readers that go away, full disks, endless or oversized input files, hostile texts in
// packages and recordings, and link names that are taken.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "sim/firmware_console_sim.hpp"
#include "sim/vx640_simulator.hpp"
#include "support/child_process.hpp"
#include "support/rbl_builder.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testkit::ChildProcess;
using testkit::ExitCode;

// Runs the built corvane and corvane-sim programs as child processes and judges them by exit code,
// stdout and stderr. The fixture gives each test its own directory for input files and, on demand,
// one in-process simulator whose port the programs open. Several tests end by running `info` on
// the port just used, to show that the earlier process let go of it. Commands that need a
// redirected or piped stdout go through sh; the others are started directly. kInterrupted is the
// one code expected for SIGINT, SIGTERM and SIGHUP alike, not the shell's usual 128 plus the
// signal number.
constexpr int kInterrupted = 130;

// What a finished program left behind. Shell() leaves out empty, because there stdout goes to the
// redirection or pipe under test.
struct Outcome {
    int code;
    std::string out, err;
};

// Both outputs are collected after Wait returns, so they belong to the whole run and not to a
// moment in the middle of it.
Outcome RunProgram(std::vector<std::string> args, std::chrono::seconds timeout = 60s) {
    ChildProcess child(args);
    const int status = child.Wait(timeout);
    return {ExitCode(status), child.Out(), child.Err()};
}

Outcome Corvane(std::vector<std::string> args, std::chrono::seconds timeout = 60s) {
    // The tool's path has to be the first element, as argv[0]; callers pass only what follows it.
    args.insert(args.begin(), CORVANE_TOOL);
    return RunProgram(std::move(args), timeout);
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, with no error. Shell() depends on
    // this when the command never wrote its exit code.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a caller can start a process that reads it.
    std::ofstream(path, std::ios::binary) << text;
}

std::string Quote(const std::string& word) {
    std::string quoted = "'";
    // Nothing is special to sh inside single quotes except the quote itself, so each one closes
    // the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

class RobustnessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test runs apart, and the test's name keeps tests of one
        // process apart.
        dir_ =
            std::filesystem::temp_directory_path() / ("corvane-robust-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    // remove_all deletes symbolic links themselves and does not follow them, so links to /dev/zero
    // or to a terminal in here are harmless.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Started at the first call and shared for the rest of the test. Faults and recorded requests
    // therefore carry over from one loop round to the next unless the test clears them.
    corvane::sim::Vx640Simulator& Spectrometer() {
        if (!vx_) {
            corvane::sim::Vx640Options o;
            o.exposureTimeScale = 0;
            vx_ = std::make_unique<corvane::sim::Vx640Simulator>(o);
            vx_->Start();
        }
        return *vx_;
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    // Writes a package into the test's directory and returns its full path. Version and title go
    // to the builder as given, control bytes included, which the escaping test needs.
    std::string Package(const std::string& name, const std::string& version = "1.1.0",
                        const std::string& title = "robust") const {
        corvane::testsupport::RblBuilder builder;
        builder.payload = corvane::testsupport::PatternPayload(3000);
        builder.version = version;
        builder.name = title;
        const auto bytes = builder.Build();
        WriteFile(dir_ / name, std::string(bytes.begin(), bytes.end()));
        return Path(name);
    }
    // `command` through sh with stdout as given (a redirection or a pipe); the command's exit code
    // and its stderr.
    Outcome Shell(const std::string& command, const std::string& stdoutTo) const {
        // Both files are truncated by the redirections of each call, so a second Shell() in the
        // same test reads only its own results.
        const std::string err = Path("shell-stderr"), rc = Path("shell-rc");
        // With a pipe the shell's own status is that of the last command: for "(tool ...) | head
        // -2" it would be head's. The tool's code is therefore written to a file inside the
        // parentheses, while stdoutTo applies to the whole group.
        const std::string line = "(" + command + " 2>" + Quote(err) + "; echo $? >" + Quote(rc) + ")" + stdoutTo;
        const int status = std::system(line.c_str());
        // This checks only that the shell itself ended normally; the command's result comes from
        // the file.
        EXPECT_TRUE(WIFEXITED(status)) << line;
        const std::string code = ReadFile(rc);
        // -1 stands for a command whose code was never written, a value no exit status can have.
        // stoi stops at the newline that echo adds.
        return {code.empty() ? -1 : std::stoi(code), "", ReadFile(err)};
    }
    // Quotes every argument, so paths and texts pass through sh unchanged. The result is meant for
    // Shell(), not for RunProgram, which takes a list.
    std::string Tool(const std::vector<std::string>& args) const {
        std::string line = Quote(CORVANE_TOOL);
        for (const auto& a : args) line += " " + Quote(a);
        return line;
    }

    std::filesystem::path dir_;
    // Null until Spectrometer() is first called. It outlives TearDown and is destroyed with the
    // fixture.
    std::unique_ptr<corvane::sim::Vx640Simulator> vx_;
};

// ---- signals ----

TEST_F(RobustnessTest, EveryTerminatingSignalStopsAStreamAndReleasesThePort) {
    auto& vx = Spectrometer();
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ChildProcess stream({CORVANE_TOOL, "stream", vx.PortPath()});
        // Waiting for the first rate line makes sure the signal lands in a running stream and not
        // in the program's start-up.
        ASSERT_TRUE(stream.WaitForOutput("spectra/s", 20s)) << stream.Err();
        stream.Signal(signal);
        EXPECT_EQ(ExitCode(stream.Wait(20s)), kInterrupted) << signal << ": " << stream.Err();
        // A process killed by SIGINT is conventionally reported as 130 too, so the exit code alone
        // would not show that the tool ended in its own way; this text does.
        EXPECT_NE(stream.Out().find("(interrupted)"), std::string::npos) << signal << ": " << stream.Out();
        const Outcome next = Corvane({"info", vx.PortPath()});
        EXPECT_EQ(next.code, 0) << signal << ": " << next.err;
    }
}

TEST_F(RobustnessTest, EveryTerminatingSignalCancelsAnUpdateWithItsReport) {
    const std::string package = Package("fw.rbl");
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        // A new console for each signal starts with an empty command list, so an "updateapp" from
        // the round before cannot satisfy the wait below.
        corvane::sim::FirmwareConsoleConfig config;
        config.neverSendC = true;  // the update waits for the transfer to start
        corvane::sim::FirmwareConsoleSim console(config);
        ChildProcess update({CORVANE_TOOL, "update", console.PortPath(), package, "--json"});
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Takes one copy of the list and searches that, so begin and end belong to the same
        // container while the console goes on adding commands.
        auto sentUpdate = [&] {
            const auto commands = console.Commands();
            return std::find(commands.begin(), commands.end(), "updateapp") != commands.end();
        };
        while (!sentUpdate() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        // The loop also ends at its deadline, so the condition is tested once more before the
        // signal is sent.
        ASSERT_TRUE(sentUpdate());
        update.Signal(signal);
        EXPECT_EQ(ExitCode(update.Wait(20s)), kInterrupted) << signal << ": " << update.Err();
        EXPECT_NE(update.Out().find("\"cancelled\""), std::string::npos) << signal << ": " << update.Out();
        // Two CAN bytes (0x18) in a row are the usual YMODEM abort; a single one could be line
        // noise.
        EXPECT_TRUE(console.WaitForRun(0x18, 2, 5s)) << signal;  // the board was told to leave the transfer
    }
}

TEST_F(RobustnessTest, ASignalOutsideACancellableStepEndsTheCommandAfterReleasingThePort) {
    auto& vx = Spectrometer();
    for (int signal : {SIGTERM, SIGHUP}) {
        // Slow to answer (within the time-outs): the tool holds the port through many exchanges.
        vx.AddFault(corvane::sim::Fault::Delay(150ms), corvane::sim::kPersistent);
        // The `info` at the end of the previous round left its requests here. Without clearing
        // them WaitForRequests(1) would return at once, and the signal could come before the tool
        // has opened the port.
        vx.ClearRequests();
        ChildProcess info({CORVANE_TOOL, "info", vx.PortPath()});
        ASSERT_TRUE(vx.WaitForRequests(1, 10s));
        info.Signal(signal);
        EXPECT_EQ(ExitCode(info.Wait(20s)), kInterrupted) << signal << ": " << info.Err();
        // The delay was added as persistent, so it has to be removed before the follow-up command
        // and before the next round adds it again.
        vx.ClearFaults();
        const Outcome next = Corvane({"info", vx.PortPath()});
        EXPECT_EQ(next.code, 0) << signal << ": " << next.err;
    }
}

// ---- output that cannot be written ----

TEST_F(RobustnessTest, AReaderThatGoesAwayEndsAStreamAsAFailureAndFreesThePort) {
    auto& vx = Spectrometer();
    // head leaves after two lines while the stream still has most of its 1000 spectra to write, so
    // a later write meets a pipe without a reader.
    const Outcome stream = Shell(Tool({"stream", vx.PortPath(), "--count", "1000"}), " | head -2 >/dev/null");
    EXPECT_EQ(stream.code, 1) << stream.err;  // not killed by SIGPIPE (141), not 0
    EXPECT_NE(stream.err.find("cannot write to standard output"), std::string::npos) << stream.err;
    const Outcome next = Corvane({"info", vx.PortPath()});
    EXPECT_EQ(next.code, 0) << next.err;
}

TEST_F(RobustnessTest, OutputOntoAFullDiskIsAFailure) {
    auto& vx = Spectrometer();
    const std::string port = vx.PortPath();
    const std::string package = Package("fw.rbl");
    // stdoutTo is appended to the shell line unquoted, since it has to act as shell syntax.
    struct Case {
        std::vector<std::string> args;
        std::string stdoutTo;
    };
    // /dev/full can be opened, but every write to it fails with "no space left". The first six
    // cases make it the standard output. The last three name it as the output file and send stdout
    // to /dev/null, so the failure can only come from that file.
    const std::vector<Case> cases = {
        {{"info", port}, ">/dev/full"},
        {{"--json", "read", port}, ">/dev/full"},
        {{"read", port}, ">/dev/full"},
        {{"stream", port, "--count", "3"}, ">/dev/full"},
        {{"--json", "stream", port, "--count", "3"}, ">/dev/full"},
        {{"package", "info", package}, ">/dev/full"},
        {{"read", port, "--csv", "/dev/full"}, ">/dev/null"},
        {{"read", port, "--svg", "/dev/full"}, ">/dev/null"},
        {{"storage", "read", port, "0", "/dev/full"}, ">/dev/null"},
    };
    for (const auto& c : cases) {
        const Outcome run = Shell(Tool(c.args), c.stdoutTo);
        // Short output may stay in a buffer until the last flush, so the error can show up as late
        // as the end of the program and must still reach the exit code.
        EXPECT_NE(run.code, 0) << c.args[0] << " " << c.args[1];
        EXPECT_NE(run.err.find("cannot write"), std::string::npos) << c.args[0] << " " << c.args[1] << ": " << run.err;
    }
    const Outcome next = Corvane({"info", port});
    EXPECT_EQ(next.code, 0) << next.err;
}

TEST_F(RobustnessTest, ATraceThatCannotBeWrittenKeepsTheUpdatesOutcomeAndAdvice) {
    const std::string package = Package("fw.rbl");
    {
        // The inner block destroys this console before the JSON run below creates its own, so the
        // second update starts from a fresh board.
        corvane::sim::FirmwareConsoleSim console;
        const Outcome update =
            Corvane({"update", console.PortPath(), package, "--device-wait", "300", "--trace", "/dev/full"});
        // A comparable update without --trace ends with 0 in PackageTextsReachTheTerminalEscaped,
        // so the 1 here stands for the trace and not for the transfer.
        EXPECT_EQ(update.code, 1) << update.err;
        EXPECT_NE(update.out.find("awaiting manual verification"), std::string::npos) << update.out;
        EXPECT_NE(update.out.find("corvane query " + console.PortPath()), std::string::npos) << update.out;
        EXPECT_NE(update.err.find("cannot write the trace /dev/full"), std::string::npos) << update.err;
    }
    corvane::sim::FirmwareConsoleSim console;
    const Outcome update =
        Corvane({"--json", "update", console.PortPath(), package, "--device-wait", "300", "--trace", "/dev/full"});
    EXPECT_EQ(update.code, 1) << update.err;
    // The third argument turns exceptions off: output that is not JSON gives a discarded value,
    // and the assertion can then print it.
    const json doc = json::parse(update.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << update.out;
    // value() with a default makes a missing key an ordinary mismatch. It throws if doc is not an
    // object.
    EXPECT_EQ(doc.value("status", ""), "awaiting_manual_verification") << update.out;
    EXPECT_NE(doc.value("advice", "").find("Keep it powered"), std::string::npos) << update.out;
    EXPECT_NE(doc.value("trace_error", "").find("/dev/full"), std::string::npos) << update.out;
}

// ---- input files ----

TEST_F(RobustnessTest, EndlessAndOversizedInputFilesAreRefused) {
    auto& vx = Spectrometer();
    const std::string port = vx.PortPath();
    const std::string good = Package("good.rbl");
    // Behind an ordinary package name sits a device that never reaches its end and reports a size
    // of 0, so looking at the size first does not bound the read.
    std::filesystem::create_symlink("/dev/zero", dir_ / "zero.rbl");
    ASSERT_EQ(::mkfifo(Path("fifo.rbl").c_str(), 0600), 0);
    WriteFile(dir_ / "pass-phrase", "corvane-sim\n");
    // The length is explicit because the text holds a NUL: 4 + 1 + 7 characters and the newline
    // make 13. Built from the plain literal, the string would end after "corv".
    WriteFile(dir_ / "nul-phrase", std::string("corv\0ane-sim\n", 13));

    // One command with the exit code and the piece of stderr it must produce.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;    // part of stderr
        bool feedFifo = false;  // a writer sends a valid package, then zeros without end
    };
    // Packages that cannot be loaded end with 7, other refused input files with 2. The storage
    // case names a well-formed pass-phrase file, so the endless block is the only thing left to
    // refuse.
    const std::vector<Case> cases = {
        {{"package", "info", Path("zero.rbl")}, 7, "load the package"},
        {{"package", "info", Path("fifo.rbl")}, 7, "load the package", true},
        {{"update", port, Path("zero.rbl")}, 7, "load the package"},
        {{"storage", "write", port, "0", "/dev/zero", "--pass-phrase-file", Path("pass-phrase")},
         2,
         "larger than 2048 bytes"},
        {{"set", port, "starting-wavelength", "210", "--pass-phrase-file", "/dev/zero"},
         2,
         "pass-phrase file /dev/zero is larger"},
        {{"set", port, "starting-wavelength", "210", "--pass-phrase-file", Path("nul-phrase")}, 2, "NUL byte"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<ChildProcess> writer;
        // The writer starts first, and its shell blocks on opening the FIFO until the tool opens
        // the other end. The valid package at the front means that a loader which stopped at the
        // package's end would accept the file.
        if (c.feedFifo)
            writer = std::make_unique<ChildProcess>(
                std::vector<std::string>{"sh", "-c", "cat " + Quote(good) + " /dev/zero > " + Quote(Path("fifo.rbl"))});
        vx.ClearRequests();
        // The limit is what turns an endless read into a failed test.
        const Outcome run = Corvane(c.args, 30s);
        EXPECT_EQ(run.code, c.code) << c.args[0] << " " << c.args.back() << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        if (writer) {
            // cat never runs out of zeros; it stops because its next write finds no reader on the
            // FIFO.
            EXPECT_NE(writer->Wait(10s), -1);  // the writer ends once the tool closed the FIFO
        }
    }
    // Nothing of a refused pass phrase or block went to the device.
    for (const auto& request : vx.Requests()) EXPECT_FALSE(request.bytes.size() > 3 && request.bytes[3] == 0x1F);
}

// ---- terminal escapes ----

bool HasControl(const std::string& text) {
    // The bytes are read as unsigned so that UTF-8 passes: 0xE5 is 229 here, but would be negative
    // as a signed char and count as below 0x20. Newline and carriage return are allowed, while
    // tab, ESC and DEL are not.
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\n' && c != '\r') || c == 0x7F) return true;
    return false;
}

TEST_F(RobustnessTest, PackageTextsReachTheTerminalEscaped) {
    // The version carries a sequence that sets a terminal's title, the name one that clears the
    // screen.
    const std::string package = Package("fw.rbl", "1.1\x1b]0;pwned\x07", "\x1b[2Japp");
    const Outcome info = Corvane({"package", "info", package});
    ASSERT_EQ(info.code, 0) << info.err;
    EXPECT_FALSE(HasControl(info.out)) << info.out;
    // The ESC byte must appear as the four visible characters \x1B with the rest of the name
    // intact, so dropping the byte would not pass.
    EXPECT_NE(info.out.find("\\x1B[2Japp"), std::string::npos) << info.out;

    corvane::sim::FirmwareConsoleSim console;
    const Outcome update = Corvane({"update", console.PortPath(), package, "--device-wait", "300"});
    EXPECT_EQ(update.code, 0) << update.err;
    EXPECT_FALSE(HasControl(update.out)) << update.out;
    // The progress lines are the tool's own (a bar redrawn with \r only on a terminal).
    EXPECT_FALSE(HasControl(update.err)) << update.err;
}

// ---- corvane-sim ----

TEST_F(RobustnessTest, SimRecordingThatCannotBeWrittenIsAFailure) {
    auto& vx = Spectrometer();
    // Files that take no writes: refused before anything is relayed.
    for (const char* file : {"/dev/full", "/proc/version"}) {
        // /dev/full opens without an error and fails only on writing, so a successful open is not
        // enough to accept a recording file.
        ChildProcess sim({CORVANE_SIM_TOOL, "--proxy", vx.PortPath(), "--record", file});
        // Should it serve after all, the signal ends it soon, and the test need not sit out the
        // longer wait below.
        if (sim.WaitForOutput("serving", 10s)) sim.Signal(SIGTERM);  // it must not serve at all
        EXPECT_EQ(ExitCode(sim.Wait(20s)), 1) << file << ": " << sim.Err();
        EXPECT_NE(sim.Err().find(std::string("cannot write the recording ") + file), std::string::npos) << sim.Err();
    }

    // A recording that stops taking writes midway (a FIFO whose reader leaves after 300 bytes):
    // reported at once, the relay goes on, and the run ends with 1.
    const std::string fifo = Path("recording.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader comes first because opening a FIFO for writing normally blocks until someone has
    // it open for reading.
    ChildProcess reader({"sh", "-c", "head -c 300 " + Quote(fifo) + " >/dev/null"});
    ChildProcess proxy({CORVANE_SIM_TOOL, "--proxy", vx.PortPath(), "--record", fifo});
    ASSERT_TRUE(proxy.WaitForOutput("serving", 10s)) << proxy.Err();
    const auto at = proxy.Out().find("PROXY ");
    ASSERT_NE(at, std::string::npos) << proxy.Out();
    // Cuts the word after "PROXY " (6 characters) up to the next space. For "PROXY /dev/pts/7 ..."
    // at position 0 the space is at 16, and 16 - 6 - 0 gives the 10 characters of the path.
    const std::string port = proxy.Out().substr(at + 6, proxy.Out().find(' ', at + 6) - at - 6);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Corvane({"info", port}).code, 0);  // relayed all the same
    // The proxy still holds the FIFO open, so head can end only by having read its 300 bytes. This
    // shows that the exchanges above produced enough recording to reach the break.
    EXPECT_NE(reader.Wait(10s), -1);
    proxy.Signal(SIGTERM);
    EXPECT_EQ(ExitCode(proxy.Wait(20s)), 1) << proxy.Err();
    EXPECT_NE(proxy.Err().find("cannot write the recording " + fifo), std::string::npos) << proxy.Err();
}

TEST_F(RobustnessTest, SimLinkDirReplacesOnlyLinksToPseudoTerminals) {
    const auto links = dir_ / "links";
    std::filesystem::create_directories(links);
    // An ordinary file sits where the simulator wants to put the link for its first VX640.
    WriteFile(links / "vx640-0", "keep me");
    ChildProcess refused(
        {CORVANE_SIM_TOOL, "--vx640", "1", "--qb730", "0", "--console", "0", "--link-dir", links.string()});
    if (refused.WaitForOutput("serving", 10s)) refused.Signal(SIGTERM);
    EXPECT_EQ(ExitCode(refused.Wait(20s)), 1) << refused.Err();
    EXPECT_NE(refused.Err().find("not a link to a pseudo-terminal"), std::string::npos) << refused.Err();
    EXPECT_EQ(ReadFile(links / "vx640-0"), "keep me");

    // A link an earlier run left behind is replaced, and removed when the run ends.
    std::filesystem::remove(links / "vx640-0");
    // The target normally does not exist, so the link has to be recognised by where it points and
    // not by opening it.
    std::filesystem::create_symlink("/dev/pts/4095", links / "vx640-0");
    ChildProcess served(
        {CORVANE_SIM_TOOL, "--vx640", "1", "--qb730", "0", "--console", "0", "--link-dir", links.string()});
    ASSERT_TRUE(served.WaitForOutput("serving", 10s)) << served.Err();
    const auto target = std::filesystem::read_symlink(links / "vx640-0");
    // The trailing space matters: without it /dev/pts/1 would also be found in /dev/pts/12.
    EXPECT_NE(served.Out().find("VX640 " + target.string() + " "), std::string::npos) << served.Out();
    served.Signal(SIGTERM);
    EXPECT_EQ(ExitCode(served.Wait(20s)), 0) << served.Err();
    // symlink_status looks at the link itself. Plain exists() follows it and would call a link
    // left behind missing, because its terminal is gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(links / "vx640-0")));
}

TEST_F(RobustnessTest, SimReplayBoundsWhatItPrintsAndEscapesFileBytes) {
    // The second line holds an ESC byte, which the error message has to quote without passing it
    // on raw.
    WriteFile(dir_ / "bad.txt", "> 0.000000 01 A5\n< 0.1 \x1b[2J\n");
    const Outcome bad = RunProgram({CORVANE_SIM_TOOL, "--replay", Path("bad.txt")});
    EXPECT_NE(bad.code, 0);
    EXPECT_FALSE(HasControl(bad.err)) << bad.err;
    EXPECT_NE(bad.err.find("\\x1B[2J"), std::string::npos) << bad.err;

    // A recording with one request; the host floods the port with others and with a long burst.
    WriteFile(dir_ / "one.txt",
              "# corvane-sim recording 1\n> 0.000000 01 A5 00 12 00 00 ED D6\n< 0.000400 01 A5 00 "
              "12 00 00 00 02 55 01 8B C4\n");
    ChildProcess replay({CORVANE_SIM_TOOL, "--replay", Path("one.txt")});
    ASSERT_TRUE(replay.WaitForOutput("serving", 10s)) << replay.Err();
    std::string port;
    {
        const std::string& out = replay.Out();
        const auto at = out.find("REPLAY ");
        ASSERT_NE(at, std::string::npos) << out;
        port = out.substr(at + 7, out.find(' ', at + 7) - at - 7);
    }
    std::string flood;
    // 200 frames of 8 bytes make 1600 bytes, the same number the script uses for its first write;
    // change both together. The explicit length keeps the NUL bytes.
    for (int i = 0; i < 200; ++i) flood += std::string("\x01\xA5\x00\x77\x00\x00\x00\x00", 8);
    flood += std::string(2 << 20, '\xEE');
    // Sends the frames in one write, then the 2 MiB burst in 32 pieces of 65536 bytes. O_NOCTTY
    // keeps the terminal from becoming the script's controlling terminal, and the final sleep
    // leaves the simulator time to read before the port closes.
    const std::string script =
        "import os,sys,time\nfd=os.open(sys.argv[1],os.O_RDWR|os.O_NOCTTY)\n"
        "data=open(sys.argv[2],'rb').read()\nos.write(fd,data[:1600])\n"
        "for i in range(1600,len(data),65536): os.write(fd,data[i:i+65536])\ntime.sleep(0.5)\n";
    WriteFile(dir_ / "flood.bin", flood);
    WriteFile(dir_ / "flood.py", script);
    const Outcome host = RunProgram({"python3", Path("flood.py"), port, Path("flood.bin")});
    EXPECT_EQ(host.code, 0) << host.err;
    replay.Signal(SIGTERM);
    EXPECT_EQ(ExitCode(replay.Wait(20s)), 3) << replay.Err().substr(0, 2000);
    // Printed as hex, the burst alone would take millions of characters, so this bound holds only
    // if the output is summarised. The failure texts are cut to 2000 characters for the same
    // reason.
    EXPECT_LT(replay.Err().size(), 16384u) << replay.Err().substr(0, 2000);
    EXPECT_NE(replay.Err().find("counted, not shown"), std::string::npos) << replay.Err().substr(0, 2000);
}

}  // namespace
