// The corvane tool run as a user runs it: a child process against simulators in this process,
// its tables, JSON, CSV and SVG checked against the simulators and the library, its exit codes
// on failures, and Ctrl-C during a stream and an update.
#include <gtest/gtest.h>
#include <png.h>
#include <pty.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>

#include <corvane/corvane.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/firmware_console_sim.hpp"
#include "sim/qb730_simulator.hpp"
#include "sim/vx640_simulator.hpp"
#include "sim/wire_relay.hpp"
#include "support/child_process.hpp"
#include "support/rbl_builder.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testkit::ChildProcess;
using testkit::ExitCode;

// Drives the command-line tool through Corvane(), which hands back the exit code and both output
// streams, and turns that text into values with Json, JsonLines and Csv. The results are then
// compared with state read straight from the simulators, so a command that merely echoes its
// arguments does not pass. The ToolTest fixture gives a test its own directory and starts its
// simulators on first use. Tests that must act in the middle of a run start a ChildProcess
// themselves, wait for a known piece of output and then send a signal or a fault. As a command is
// a new process, what it leaves for the next one lives in the simulator or in a file.
constexpr int kNoNamespace = 125;  // corvane-sim run: the namespace cannot be made here

// Corvane() fills out and err separately. CorvaneOnTerminal() cannot, because a terminal merges
// both streams: there out holds everything shown and err stays empty, except when the fork itself
// fails, which gives code -1 and a message in err.
struct Outcome {
    int code;
    std::string out, err;
};

// Takes the arguments by value because the tool's path is inserted in front of them. The call
// blocks until the wait ends, so it suits commands that finish on their own; a stream without a
// limit needs a ChildProcess and a signal instead.
Outcome Corvane(std::vector<std::string> args, std::chrono::seconds timeout = 60s) {
    args.insert(args.begin(), CORVANE_TOOL);
    ChildProcess tool(args);
    // The wait comes before Out() and Err() are read, so that a finished run is judged by its
    // whole output and not by what had arrived so far.
    const int status = tool.Wait(timeout);
    return {ExitCode(status), tool.Out(), tool.Err()};
}

// Parses the whole of stdout as one document. On bad input it records a test failure and returns a
// null value; a later at() on that null throws, which also ends the test as failed instead of
// letting it go on with made-up data.
json Json(const Outcome& run) {
    try {
        return json::parse(run.out);
    } catch (const std::exception& e) {
        // ADD_FAILURE is used because the ASSERT macros return without a value and so do not
        // compile in a function that returns one. Both streams go into the message, as the reason
        // for missing JSON is often on stderr.
        ADD_FAILURE() << "not JSON: " << e.what() << "\n" << run.out << "\nstderr: " << run.err;
        return json();
    }
}

// One JSON document per line (stream --json).
std::vector<json> JsonLines(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // An empty line is skipped rather than parsed, since parsing it would be reported as bad
        // JSON.
        if (line.empty()) continue;
        try {
            lines.push_back(json::parse(line));
        } catch (const std::exception& e) {
            // The line is cut to 200 characters because a spectrum line holds a value per pixel. A
            // bad line is left out of the result, so a later check of the line count fails as
            // well.
            ADD_FAILURE() << "not a JSON line: " << e.what() << "\n" << line.substr(0, 200);
        }
    }
    return lines;
}

// Reads in binary mode so that the bytes compare exactly with what was written. A file that cannot
// be opened gives an empty string, not an error; callers notice it through the comparison or row
// count that follows.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A child
    // process started afterwards therefore sees the complete file.
    std::ofstream(path, std::ios::binary) << text;
}

// Splits at each comma with no regard for quotes, which is enough for the plain numbers and names
// compared here. Row 0 of the result is the column header, so pixel i of a full read is found in
// row i + 1.
std::vector<std::vector<std::string>> Csv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#", 0) == 0) continue;  // "# key: value" header comments
        std::vector<std::string> cells;
        std::istringstream cellsIn(line);
        // A line such as "5,350.1,12,12" gives four cells. An empty cell after a final comma is
        // not produced by getline, so "a,b," gives two cells and not three.
        for (std::string cell; std::getline(cellsIn, cell, ',');) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

// Returns the command's exit code, or -1 when it was ended by a signal or could not be started. A
// program the shell cannot find gives 127, so a test that needs xmllint or rsvg-convert fails
// where they are not installed.
int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// GoogleTest builds a new fixture object for each test, so directory, counter and simulators are
// not shared between tests. The simulators are members and are destroyed with the fixture, after
// TearDown has removed the directory.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side apart, and the test's name
        // keeps the tests of one process apart.
        dir_ =
            std::filesystem::temp_directory_path() / ("corvane-tool-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    // Runs after a failed ASSERT in the test body too, so the files of a failing test are removed
    // as well.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A spectrometer that answers acquisitions at once.
    corvane::sim::Vx640Simulator& Spectrometer() {
        // Repeated calls in one test return the same simulator, so its port path, stored values
        // and acquisition count carry over from one command to the next. Tests rely on this when
        // they set a value and read it back with a second command.
        if (!vx_) {
            corvane::sim::Vx640Options o;
            o.exposureTimeScale = 0;
            vx_ = std::make_unique<corvane::sim::Vx640Simulator>(o);
            vx_->Start();
        }
        return *vx_;
    }
    corvane::sim::Qb730Simulator& Board() {
        // Created on the first call, like the spectrometer, so a test about spectra starts no
        // board.
        if (!qb_) {
            qb_ = std::make_unique<corvane::sim::Qb730Simulator>();
            qb_->Start();
        }
        return *qb_;
    }
    // Writes a new file on each call and returns its path as a command-line argument. The counter
    // matters because one test can hold a right and a wrong phrase at the same time: case tables
    // call this several times before the first command runs, and a shared name would leave them
    // all with the last phrase.
    std::string PassPhraseFile(const std::string& phrase) {
        const auto path = dir_ / ("pass-phrase-" + std::to_string(++passPhraseFiles_));
        // The file ends in a newline, as a text file usually does, while the phrase set on the
        // simulator has none. The unlock therefore succeeds in the tests only if the line end is
        // not taken as part of the phrase.
        WriteFile(path, phrase + "\n");
        return path.string();
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
    int passPhraseFiles_ = 0;
    std::unique_ptr<corvane::sim::Vx640Simulator> vx_;
    std::unique_ptr<corvane::sim::Qb730Simulator> qb_;
};

// ---- help and usage ----

TEST_F(ToolTest, EveryCommandHasHelpAndTheMainHelpListsTheExitCodes) {
    // A command of two words is kept as two elements, because they must reach the tool as separate
    // arguments: {"calibration", "get"} runs as "calibration get --help".
    const std::vector<std::vector<std::string>> commands = {{"ports"},
                                                            {"discover"},
                                                            {"info"},
                                                            {"read"},
                                                            {"stream"},
                                                            {"trigger"},
                                                            {"get"},
                                                            {"set"},
                                                            {"calibration", "get"},
                                                            {"calibration", "set"},
                                                            {"storage", "read"},
                                                            {"storage", "write"},
                                                            {"raw"},
                                                            {"led", "get"},
                                                            {"led", "set"},
                                                            {"board", "info"},
                                                            {"query"},
                                                            {"update"},
                                                            {"package", "info"},
                                                            {"package", "make"}};
    // The loop variable is a copy because "--help" is appended to it.
    for (auto command : commands) {
        command.push_back("--help");
        const Outcome run = Corvane(command);
        EXPECT_EQ(run.code, 0) << command[0];
        EXPECT_NE(run.out.find("Usage:"), std::string::npos) << command[0] << ": " << run.out;
    }
    const Outcome mainHelp = Corvane({"--help"});
    EXPECT_EQ(mainHelp.code, 0);
    // The texts include the spaces between code and meaning, so a change to the column layout of
    // the help fails here even when the words stay the same.
    for (const char* line : {"0    success", "2    bad command line", "5    time-out", "130  interrupted"})
        EXPECT_NE(mainHelp.out.find(line), std::string::npos) << line;
    // Output files are described as outputs.
    const Outcome storageRead = Corvane({"storage", "read", "--help"});
    EXPECT_NE(storageRead.out.find("file to write the block's 2048 bytes to"), std::string::npos) << storageRead.out;
    EXPECT_EQ(Corvane({"read"}).code, 2);  // PORT missing
    EXPECT_EQ(Corvane({"no-such-command"}).code, 2);
}

// ---- ports and discovery ----

void CORVANE_CALL CollectPort(const char* name, const char*, void* user) {
    // Matches the library's C callback type, hence the calling-convention macro and the untyped
    // user pointer, which must be the vector handed to DBUpdate_EnumeratePorts. The name is copied
    // into a std::string, so nothing depends on how long the library keeps its buffer.
    static_cast<std::vector<std::string>*>(user)->push_back(name);
}

// The library is asked in this process and the tool in its own, and the two lists must agree in
// order too. On a machine without ports both are empty and the test passes; a port plugged in
// between the two calls would make it fail.
TEST_F(ToolTest, PortsListsWhatTheLibraryLists) {
    std::vector<std::string> expected;
    ASSERT_EQ(DBUpdate_EnumeratePorts(CollectPort, &expected), VX640NET_OK);
    const Outcome run = Corvane({"ports", "--json"});
    ASSERT_EQ(run.code, 0) << run.err;
    std::vector<std::string> listed;
    for (const auto& entry : Json(run)) {
        listed.push_back(entry.at("port").get<std::string>());
        EXPECT_TRUE(entry.at("description").is_string());
    }
    EXPECT_EQ(listed, expected);
}

TEST_F(ToolTest, DiscoverFindsTheSimulatedDevicesUnderCorvaneSimRun) {
    struct Case {
        std::string kind;
        std::set<std::string> found;
    };
    // The sets are compared for equality, so a kind filter has to leave the other device out as
    // well as find its own. Being sets, they do not depend on the order in which the ports are
    // searched.
    const std::vector<Case> cases = {
        {"all", {"VX640 VX640SIM0001", "QB730 QB730SIM0001"}},
        {"spectrometer", {"VX640 VX640SIM0001"}},
        {"board", {"QB730 QB730SIM0001"}},
    };
    for (const auto& c : cases) {
        // The tool runs as a child of corvane-sim, which provides the devices for the length of
        // that run; the fixture's simulators play no part here. What follows the "--" is the
        // command to run.
        ChildProcess sim({CORVANE_SIM_TOOL, "run", "--", CORVANE_TOOL, "discover", "--kind", c.kind, "--json"});
        const int code = ExitCode(sim.Wait(120s));
        // GTEST_SKIP leaves the test at once, so where no namespace can be made the runs below the
        // loop, which expect code 0, are not reached.
        if (code == kNoNamespace) GTEST_SKIP() << "no mount namespace here: " << sim.Err();
        ASSERT_EQ(code, 0) << sim.Err();
        std::set<std::string> found;
        for (const auto& entry : json::parse(sim.Out())) {
            // The listing also holds ports without a spectrometer or board, such as the firmware
            // console, and these are passed over.
            if (entry.at("state") != "found") continue;
            // rfind with a start position of 0 can match at the very beginning and nowhere else,
            // so a result of 0 means "starts with". The same idiom is used for prefixes throughout
            // these tests.
            EXPECT_EQ(entry.at("port").get<std::string>().rfind("/dev/ttyUSB", 0), 0u) << entry.dump();
            found.insert(entry.at("protocol").get<std::string>() + " " + entry.at("serial_number").get<std::string>());
        }
        EXPECT_EQ(found, c.found) << c.kind << ": " << sim.Out();
    }

    // This run has neither --kind nor --json, so it covers the default search and the table meant
    // for people. The results are on stdout and the advice is on stderr.
    ChildProcess table({CORVANE_SIM_TOOL, "run", "--", CORVANE_TOOL, "discover"});
    ASSERT_EQ(ExitCode(table.Wait(120s)), 0) << table.Err();
    EXPECT_TRUE(std::regex_search(table.Out(), std::regex(R"(found +VX640 +VX640SIM0001 +2\.15)"))) << table.Out();
    EXPECT_NE(table.Out().find("2 device(s) found"), std::string::npos) << table.Out();
    // The firmware console is listed without a device, and the line says how to ask it.
    EXPECT_TRUE(std::regex_search(table.Out(), std::regex(R"(/dev/ttyACM0 +no spectrometer or board)"))) << table.Out();
    EXPECT_NE(table.Err().find("corvane query PORT"), std::string::npos) << table.Err();

    // Nothing at all: the hint names the pseudo-terminals and corvane-sim run.
    ChildProcess none({CORVANE_SIM_TOOL, "run", "--vx640", "0", "--qb730", "0", "--", CORVANE_TOOL, "discover"});
    // Finding nothing is not a failure: the exit code is still 0, and the hint goes to stderr.
    ASSERT_EQ(ExitCode(none.Wait(120s)), 0) << none.Err();
    EXPECT_NE(none.Err().find("never searched"), std::string::npos) << none.Err();
    EXPECT_NE(none.Err().find("corvane-sim run -- corvane discover"), std::string::npos) << none.Err();
}

// ---- spectrometer identity and parameters ----

TEST_F(ToolTest, InfoShowsTheIdentitySensorAndParameters) {
    auto& vx = Spectrometer();
    // A serial number set for this test shows that the tool reports what the device holds now, not
    // a default.
    vx.SetSerialNumber("INFO-SN-7");
    const Outcome run = Corvane({"info", vx.PortPath(), "--json"});
    ASSERT_EQ(run.code, 0) << run.err;
    const json doc = Json(run);
    EXPECT_EQ(doc.at("serial_number"), "INFO-SN-7");
    EXPECT_EQ(doc.at("protocol"), "VX640");
    EXPECT_EQ(doc.at("sensor").at("name"), vx.Sensor().name);
    EXPECT_EQ(doc.at("sensor").at("pixel_count"), vx.Sensor().pixels);
    EXPECT_EQ(doc.at("parameters").at("integration_time"), vx.ItemValue(0x00));
    EXPECT_EQ(doc.at("parameters").at("serial_number"), "INFO-SN-7");

    const Outcome table = Corvane({"info", vx.PortPath()});
    ASSERT_EQ(table.code, 0) << table.err;
    EXPECT_NE(table.out.find("serial number: INFO-SN-7"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find(vx.Sensor().name), std::string::npos);
}

TEST_F(ToolTest, GetAndSetEveryKindOfValue) {
    auto& vx = Spectrometer();
    // The list of parameters is asked for without a port, so it has to work with no device
    // connected.
    const Outcome list = Corvane({"get", "--list", "--json"});
    ASSERT_EQ(list.code, 0) << list.err;
    std::set<std::string> names;
    for (const auto& p : Json(list)) names.insert(p.at("name").get<std::string>());
    for (const char* name : {"integration-time", "average-times", "filter-state", "serial-number", "grating"})
        EXPECT_TRUE(names.count(name)) << name;

    // value is the text as a user types it, while expected also fixes the JSON type: a number for
    // 20000, a boolean for "on" and a string for the grating.
    struct Case {
        std::string name, value;
        json expected;  // read back through the tool
    };
    // The order matters: average-times is set twice, and the table check at the end of the test
    // expects 128, the later value. "0x20" shows that hexadecimal input is accepted, as 2 * 16 =
    // 32.
    const std::vector<Case> cases = {
        {"integration-time", "20000", 20000},
        {"average-times", "3", 3},
        {"average-times", "128", 128},
        {"filter-state", "on", true},
        {"xenon-lamp-trigger-delay", "0x20", 32},
        {"grating", "1200 l/mm", "1200 l/mm"},
    };
    for (const auto& c : cases) {
        std::string key = c.name;
        // Parameter names have dashes on the command line and underscores in JSON, so filter-state
        // is looked up as filter_state.
        std::replace(key.begin(), key.end(), '-', '_');
        const Outcome set = Corvane({"set", vx.PortPath(), c.name, c.value, "--json"});
        ASSERT_EQ(set.code, 0) << c.name << ": " << set.err;
        EXPECT_EQ(Json(set).at(key), c.expected) << c.name;
        const Outcome get = Corvane({"get", vx.PortPath(), c.name, "--json"});
        ASSERT_EQ(get.code, 0) << get.err;
        EXPECT_EQ(Json(get).at(key), c.expected) << c.name;
    }
    // Read from the simulator directly, because set and get could agree with each other without
    // the value having reached the device.
    EXPECT_EQ(vx.ItemValue(0x00), 20000u);
    EXPECT_EQ(vx.ModbusText(corvane::sim::ModbusTextItem::Grating), "1200 l/mm");

    const Outcome table = Corvane({"get", vx.PortPath(), "integration-time", "average-times"});
    EXPECT_NE(table.out.find("integration-time: 20000 us"), std::string::npos) << table.out;
    // The spaces are part of the check. "integration-time:" has 17 characters and one space,
    // "average-times:" has 14 and four, so both values start after 18 characters.
    EXPECT_NE(table.out.find("average-times:    128"), std::string::npos) << table.out;
}

TEST_F(ToolTest, ProtectedWritesTakeThePassPhraseFromAFileAndNeverShowIt) {
    auto& vx = Spectrometer();
    const std::string secret = "sekrit-phrase-42";
    vx.SetPassPhrase(secret);

    // The right phrase runs first and stores NEW-SN-1. The wrong one then tries NEW-SN-2, so
    // finding NEW-SN-1 at the end proves both that the first write worked and that the second
    // changed nothing.
    const Outcome good =
        Corvane({"set", vx.PortPath(), "serial-number", "NEW-SN-1", "--pass-phrase-file", PassPhraseFile(secret)});
    ASSERT_EQ(good.code, 0) << good.err;
    EXPECT_EQ(vx.SerialNumber(), "NEW-SN-1");
    EXPECT_EQ(good.out.find(secret), std::string::npos);
    EXPECT_EQ(good.err.find(secret), std::string::npos);

    const Outcome wrong = Corvane(
        {"set", vx.PortPath(), "serial-number", "NEW-SN-2", "--pass-phrase-file", PassPhraseFile("not-the-phrase")});
    EXPECT_EQ(wrong.code, 8) << wrong.err;  // the device refused
    // The message repeats the value that was to be written but must not contain the phrase, which
    // is checked separately below.
    EXPECT_NE(wrong.err.find("corvane: write serial-number = NEW-SN-2 to the VX640 on " + vx.PortPath() +
                             ": the device refused the unlock"),
              std::string::npos)
        << wrong.err;
    EXPECT_EQ(wrong.err.find("not-the-phrase"), std::string::npos);
    EXPECT_EQ(vx.SerialNumber(), "NEW-SN-1");

    const std::vector<double> coefficients = {300, 0.25, -1e-5};
    // The last coefficient starts with a minus sign and stands among the options, so this also
    // checks that "-1e-5" is read as a number and not as an option.
    const Outcome calibrate = Corvane({"calibration", "set", vx.PortPath(), "300", "0.25", "-1e-5", "--json",
                                       "--pass-phrase-file", PassPhraseFile(secret)});
    ASSERT_EQ(calibrate.code, 0) << calibrate.err;
    auto stored = vx.Calibration();
    // The device holds eight coefficients although three were given. The size is asserted first
    // because the loop below indexes into the result, and it compares just the three that were
    // written.
    ASSERT_EQ(stored.size(), 8u);
    for (size_t i = 0; i < coefficients.size(); ++i) EXPECT_DOUBLE_EQ(stored[i], coefficients[i]);
    const Outcome read = Corvane({"calibration", "get", vx.PortPath(), "--json"});
    ASSERT_EQ(read.code, 0) << read.err;
    EXPECT_DOUBLE_EQ(Json(read).at("coefficients").at(1).get<double>(), 0.25);
    // The range starts at pixel 0, where the terms with the pixel number vanish: 300 + 0.25 * 0 -
    // 0.00001 * 0 = 300.
    EXPECT_DOUBLE_EQ(Json(read).at("wavelength_range_nm").at(0).get<double>(), 300.0);
}

// Runs the tool with a pseudo-terminal as its controlling terminal, types `typed` once `prompt`
// shows, and returns everything the terminal showed and the exit code.
Outcome CorvaneOnTerminal(std::vector<std::string> args, const std::string& prompt, const std::string& typed) {
    args.insert(args.begin(), CORVANE_TOOL);
    // The argument array is built before the fork and points into the strings of args, which must
    // not change from here on. After the fork the child goes straight to execv, since in a process
    // that may have other threads it is not sound to allocate memory there.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // No child exists in this case, so there is nothing to read from or wait for.
    if (pid < 0) return {-1, "", "forkpty failed"};
    std::string shown;
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The deadline covers the whole conversation. Polling in steps of 100 ms lets the loop notice
    // it even when the tool prints nothing.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        // On Linux, reading the master side fails with an I/O error rather than returning 0 once
        // the other side is closed, so both results count as the end.
        if (n <= 0) break;  // the tool closed the terminal
        shown.append(buffer, static_cast<size_t>(n));
        // The search covers everything shown so far, because the prompt can arrive split over two
        // reads. The answered flag keeps the text from being typed again when more output follows.
        if (!answered && shown.find(prompt) != std::string::npos) {
            answered = true;
            (void)!::write(master, typed.data(), typed.size());
        }
    }
    ::close(master);
    // The master side is closed before this wait. That hangs up the terminal, so a tool still
    // running after the deadline gets SIGHUP instead of sitting at its prompt while this process
    // waits for it.
    int status = -1;
    ::waitpid(pid, &status, 0);
    return {ExitCode(status), shown, ""};
}

TEST_F(ToolTest, ThePassPhrasePromptDoesNotEcho) {
    auto& vx = Spectrometer();
    const std::string secret = "typed-secret-77";
    vx.SetPassPhrase(secret);
    // No phrase file is given, so the tool has to ask. The phrase is typed as soon as the prompt
    // is visible, which means echo must already be off when the prompt is printed; otherwise the
    // terminal would send the typed text back and it would turn up in run.out.
    const Outcome run =
        CorvaneOnTerminal({"set", vx.PortPath(), "serial-number", "PROMPT-SN"}, "Pass phrase: ", secret + "\n");
    EXPECT_EQ(run.code, 0) << run.out;
    // The new serial number proves that the phrase really arrived, so its absence from the output
    // is not just the result of nothing having been typed.
    EXPECT_EQ(vx.SerialNumber(), "PROMPT-SN");
    EXPECT_NE(run.out.find("Pass phrase: "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
}

TEST_F(ToolTest, StorageBlocksRoundTripThroughFiles) {
    auto& vx = Spectrometer();
    std::string block(VX640_USER_STORAGE_BLOCK_SIZE, '\0');
    // The factor 7 is odd, so the pattern runs through all 256 byte values before it repeats. It
    // starts 3, 10, 17: the second byte is already a newline, and zero bytes follow later, so a
    // text-mode or zero-terminated copy would not survive the comparison.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 3);
    WriteFile(dir_ / "in.bin", block);
    // This test sets no phrase of its own; "corvane-sim" is the one the simulator accepts by
    // default.
    const Outcome write = Corvane(
        {"storage", "write", vx.PortPath(), "2", Path("in.bin"), "--pass-phrase-file", PassPhraseFile("corvane-sim")});
    ASSERT_EQ(write.code, 0) << write.err;
    const auto stored = vx.UserStorage(2);
    EXPECT_EQ(std::string(stored.begin(), stored.end()), block);

    const Outcome read = Corvane({"storage", "read", vx.PortPath(), "2", Path("out.bin")});
    ASSERT_EQ(read.code, 0) << read.err;
    EXPECT_EQ(ReadFile(dir_ / "out.bin"), block);

    WriteFile(dir_ / "short.bin", "too short");
    // The file must hold exactly one block. Nine bytes are refused with the code for a bad command
    // line instead of being padded.
    EXPECT_EQ(Corvane({"storage", "write", vx.PortPath(), "2", Path("short.bin"), "--pass-phrase-file",
                       PassPhraseFile("corvane-sim")})
                  .code,
              2);
}

TEST_F(ToolTest, RawSendsTheFrameWithItsCrcAndShowsTheReply) {
    auto& vx = Spectrometer();
    const Outcome run = Corvane({"raw", vx.PortPath(), "01 A5 00 13 00 00", "--json"});
    ASSERT_EQ(run.code, 0) << run.err;
    const json doc = Json(run);
    // The same six bytes as in the command's hexadecimal text. The expected CRC comes from the
    // library's own function, so the test contains no precomputed value.
    uint8_t body[] = {0x01, 0xA5, 0x00, 0x13, 0x00, 0x00};
    uint16_t crc = 0;
    ASSERT_EQ(VX640Net_Crc16Modbus(body, sizeof body, &crc), VX640NET_OK);
    char expected[64];
    // The CRC follows the frame with its low byte first: a CRC of 0x1234 would be shown as "34
    // 12".
    std::snprintf(expected, sizeof expected, "01 A5 00 13 00 00 %02X %02X", crc & 0xFF, crc >> 8);
    EXPECT_EQ(doc.at("request"), expected);
    EXPECT_EQ(doc.at("reply").get<std::string>().rfind("01 A5 00 13", 0), 0u) << doc.dump();
    const auto requests = vx.Requests();
    ASSERT_FALSE(requests.empty());
    // The last request the simulator received is the raw frame, and its verdict confirms the CRC
    // on the wire, not just the one printed.
    EXPECT_TRUE(requests.back().crcValid);
}

// ---- spectra ----

struct Png {
    // The sizes stay 0 until an image has been decoded completely, so a width of 0 stands for
    // failure.
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

// Uses libpng's simplified interface in its two steps: the first reads the header and fills in the
// size, the second decodes into a buffer that the caller has to provide. The pixel format must be
// chosen between them, because the buffer size depends on it.
Png LoadPng(const std::string& path) {
    Png png;
    // The structure must be zeroed and its version set before the first call, as libpng requires.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return png;
    // Asking for RGBA gives four bytes per pixel whatever the file itself contains, which is what
    // the step of 4 in the colour count relies on.
    image.format = PNG_FORMAT_RGBA;
    png.rgba.resize(PNG_IMAGE_SIZE(image));
    // Returns a fresh empty value, since the buffer in png has already been resized although
    // nothing usable was decoded.
    if (!png_image_finish_read(&image, nullptr, png.rgba.data(), 0, nullptr)) return {};
    png.width = image.width;
    png.height = image.height;
    return png;
}

TEST_F(ToolTest, ReadWritesCsvWithTheLibrarysValuesAndAValidRenderedSvg) {
    auto& vx = Spectrometer();
    const Outcome run = Corvane({"read", vx.PortPath(), "--integration-time", "20000", "--csv", Path("s.csv"), "--svg",
                                 Path("s.svg"), "--json"});
    ASSERT_EQ(run.code, 0) << run.err;
    // These are the values the simulator sent for this read. They are the reference for the raw
    // column, the intensity column and the peak.
    const auto samples = vx.LastSamples();
    const int pixels = vx.Sensor().pixels;
    ASSERT_EQ(samples.size(), static_cast<size_t>(pixels));

    // The wavelengths the library computes from the device's calibration.
    const auto coefficients = vx.Calibration();
    std::vector<double> positions(pixels), wavelengths(pixels);
    // The position of a pixel is its index from 0, so the calibration's constant term is the
    // wavelength of pixel 0.
    for (int i = 0; i < pixels; ++i) positions[i] = i;
    size_t count = 0;
    ASSERT_EQ(VX640_CalculateWavelengths(coefficients.data(), coefficients.size(), positions.data(), positions.size(),
                                         wavelengths.data(), wavelengths.size(), &count),
              VX640NET_OK);

    const std::string csvText = ReadFile(dir_ / "s.csv");
    // The newline at the end of some texts is part of the check: without it "20000 us" would also
    // match a line that goes on with something else.
    for (const char* comment : {"# serial_number: ", "# integration_time: 20000 us\n", "# full_scale: 65535 counts\n",
                                "# saturated_pixels: 0 "})
        EXPECT_NE(csvText.find(comment), std::string::npos) << comment;
    const auto rows = Csv(csvText);
    ASSERT_EQ(rows.size(), static_cast<size_t>(pixels) + 1);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"pixel", "wavelength_nm", "raw_counts", "intensity_counts"}));
    for (int i = 0; i < pixels; ++i) {
        const auto& row = rows[i + 1];
        ASSERT_EQ(row.size(), 4u) << i;
        EXPECT_EQ(std::stoi(row[0]), i);
        // The tolerance allows for the rounding of wavelengths written as decimal text. The counts
        // are whole numbers and are compared exactly.
        EXPECT_NEAR(std::stod(row[1]), wavelengths[i], 1e-4) << i;
        EXPECT_EQ(std::stoll(row[2]), samples[i]) << i;
        EXPECT_EQ(std::stoll(row[3]), samples[i]) << i;  // no smoothing
    }

    const json doc = Json(run);
    EXPECT_EQ(doc.at("sample_count"), pixels);
    EXPECT_EQ(doc.at("integration_time_us"), 20000);
    EXPECT_EQ(doc.at("peak").at("value"), *std::max_element(samples.begin(), samples.end()));
    EXPECT_EQ(doc.at("serial_number"), vx.SerialNumber());

    const std::string svg = ReadFile(dir_ / "s.svg");
    EXPECT_NE(svg.find("Wavelength (nm)"), std::string::npos);
    EXPECT_NE(svg.find("Intensity (counts)"), std::string::npos);
    EXPECT_NE(svg.find(vx.SerialNumber() + ": 20000 us x 1"), std::string::npos);
    // xmllint checks that the file is well-formed XML and prints nothing on success. Rendering it
    // afterwards shows that it can also be drawn.
    EXPECT_EQ(Shell("xmllint --noout '" + Path("s.svg") + "'"), 0);
    ASSERT_EQ(Shell("rsvg-convert -o '" + Path("s.png") + "' '" + Path("s.svg") + "'"), 0);
    const Png png = LoadPng(Path("s.png"));
    ASSERT_GT(png.width, 0u);
    // The trace is drawn in blue; axes and labels in black on white.
    size_t blue = 0, dark = 0;
    for (size_t i = 0; i + 3 < png.rgba.size(); i += 4) {
        const int r = png.rgba[i], g = png.rgba[i + 1], b = png.rgba[i + 2];
        // White has a high blue value too, so the limit on red is what separates the trace from
        // the background. Limits rather than exact colours also count many of the pixels that
        // smoothing has blended at the edges of a line.
        if (b > 150 && r < 100) ++blue;
        if (r < 60 && g < 60 && b < 60) ++dark;
    }
    // Comparing with the image width makes the check independent of the size at which the file was
    // rendered.
    EXPECT_GT(blue, size_t{png.width});  // at least a plot-wide line
    EXPECT_GT(dark, size_t{png.width});
}

TEST_F(ToolTest, ReadOptionsReachTheDevice) {
    auto& vx = Spectrometer();
    struct Case {
        std::vector<std::string> options;
        std::string header;
        int firstPixel;
        int rows;
    };
    const int pixels = vx.Sensor().pixels;
    // The cases share one simulator and one file name. The first reads with pixel numbers as the
    // axis, the second a window of 50 pixels, and the third gives the whole sensor explicitly and
    // must yield the same row count as the first.
    const std::vector<Case> cases = {
        {{"--axis", "pixel"}, "pixel,raw_counts,intensity_counts", 0, pixels},
        {{"--start-pixel", "100", "--pixels", "50"}, "pixel,wavelength_nm,raw_counts,intensity_counts", 100, 50},
        {{"--start-pixel", "0", "--pixels", std::to_string(pixels)},
         "pixel,wavelength_nm,raw_counts,intensity_counts",
         0,
         pixels},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"read", vx.PortPath(), "--csv", Path("w.csv"), "--json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Outcome run = Corvane(args);
        ASSERT_EQ(run.code, 0) << run.err;
        const auto rows = Csv(ReadFile(dir_ / "w.csv"));
        ASSERT_EQ(rows.size(), static_cast<size_t>(c.rows) + 1) << c.options[0];
        std::string header;
        // The header cells were split by Csv and are joined again with commas here, so the
        // expected header can be written as one string.
        for (const auto& cell : rows[0]) header += (header.empty() ? "" : ",") + cell;
        EXPECT_EQ(header, c.header);
        EXPECT_EQ(std::stoi(rows[1][0]), c.firstPixel);
        const auto samples = vx.LastSamples();
        EXPECT_EQ(samples.size(), static_cast<size_t>(c.rows));
        // The raw counts are the second column from the right in both layouts: index 1 of three
        // columns without wavelengths, index 2 of four with them.
        EXPECT_EQ(std::stoll(rows[1][rows[1].size() - 2]), samples.front());
    }
    const json smoothed = Json(Corvane({"read", vx.PortPath(), "--average", "4", "--smoothing", "2", "--json"}));
    EXPECT_EQ(smoothed.at("average_times"), 4);
    EXPECT_EQ(smoothed.at("smoothing_coefficient"), 2);

    const json corrected = Json(Corvane({"read", vx.PortPath(), "--black-correction", "--json"}));
    EXPECT_EQ(corrected.at("black_pixel_corrected"), true);
    // The correction changes values, not their number: the spectrum still has one value per pixel.
    EXPECT_EQ(corrected.at("sample_count"), pixels);
}

TEST_F(ToolTest, TriggerTakesHardwareAndPulseTriggeredSpectra) {
    auto& vx = Spectrometer();
    const Outcome hardware = Corvane({"trigger", vx.PortPath(), "--json"});
    ASSERT_EQ(hardware.code, 0) << hardware.err;
    EXPECT_EQ(Json(hardware).at("hardware_triggered"), true);

    const Outcome pulse =
        Corvane({"trigger", vx.PortPath(), "--pulse", "0000000000000101", "--pulse-ms", "20", "--json"});
    ASSERT_EQ(pulse.code, 0) << pulse.err;
    EXPECT_EQ(Json(pulse).at("hardware_triggered"), true);
    const auto history = vx.OutputLineHistory();
    // Asserted before the last two entries are read, as history.size() - 2 would wrap around in a
    // shorter list.
    ASSERT_GE(history.size(), 2u);
    EXPECT_EQ(history[history.size() - 2].second, 0x0005);  // lines 0 and 2 on, then all off
    EXPECT_EQ(history.back().second, 0x0000);
}

TEST_F(ToolTest, StreamStopsAfterTheCountAndReportsTheRate) {
    auto& vx = Spectrometer();
    // Taken before the run, so that the later difference counts this stream's acquisitions alone.
    const uint64_t before = vx.AcquisitionCount();
    const Outcome run = Corvane({"stream", vx.PortPath(), "--count", "7", "--json"});
    ASSERT_EQ(run.code, 0) << run.err;
    const auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 8u) << run.out.substr(0, 500);  // a line per spectrum, then the summary
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(lines[i].at("type"), "spectrum");
        EXPECT_EQ(lines[i].at("sequence"), static_cast<int>(i) + 1);
        EXPECT_EQ(lines[i].at("values").size(), static_cast<size_t>(vx.Sensor().pixels));
        // The two sides are compared as booleans, so the test fails when the axis is missing from
        // the first line and also when it is repeated on a later one.
        EXPECT_EQ(lines[i].contains("wavelengths_nm"), i == 0) << "the x axis once, on the first line";
    }
    const json& doc = lines.back();
    EXPECT_EQ(doc.at("type"), "summary");
    EXPECT_EQ(doc.at("spectra"), 7);
    EXPECT_GT(doc.at("spectra_per_second").get<double>(), 0);
    // Exactly seven: the stream must not start another acquisition before it notices that the
    // count is reached.
    EXPECT_EQ(vx.AcquisitionCount() - before, 7u);

    const Outcome timed = Corvane({"stream", vx.PortPath(), "--seconds", "0.5"});
    ASSERT_EQ(timed.code, 0) << timed.err;
    EXPECT_NE(timed.out.find("spectra/s"), std::string::npos) << timed.out;
}

// ---- board, console and packages ----

TEST_F(ToolTest, LedDutiesAndBoardInfo) {
    auto& qb = Board();
    qb.SetSerialNumber("BOARD-9");
    // The duty is checked in three ways: the value the tool read back, the simulator's own state,
    // and a separate get command below.
    const Outcome set = Corvane({"led", "set", qb.PortPath(), "2", "700", "--json"});
    ASSERT_EQ(set.code, 0) << set.err;
    EXPECT_EQ(Json(set).at("read_back"), 700);
    EXPECT_EQ(qb.Duty(2), 700);

    const Outcome get = Corvane({"led", "get", qb.PortPath(), "--json"});
    ASSERT_EQ(get.code, 0) << get.err;
    // The list is indexed by channel, so the 700 stands at index 2 and the untouched channels
    // report 0. It also shows that the channels run from 0 to 3, which is why channel 4 is refused
    // further down.
    EXPECT_EQ(Json(get).at("duties"), json::array({0, 0, 700, 0}));
    const Outcome one = Corvane({"led", "get", qb.PortPath(), "2"});
    EXPECT_NE(one.out.find("LED channel 2: duty 700"), std::string::npos) << one.out;

    const Outcome info = Corvane({"board", "info", qb.PortPath(), "--json"});
    ASSERT_EQ(info.code, 0) << info.err;
    EXPECT_EQ(Json(info).at("serial_number"), "BOARD-9");
    EXPECT_EQ(Json(info).at("kind"), "board");
    // The firmware version is asked on the board's console, never on this LED control port.
    const Outcome infoText = Corvane({"board", "info", qb.PortPath()});
    EXPECT_EQ(infoText.out.find("corvane query " + qb.PortPath()), std::string::npos) << infoText.out;
    EXPECT_NE(infoText.out.find("firmware console"), std::string::npos) << infoText.out;
    EXPECT_EQ(Corvane({"led", "set", qb.PortPath(), "4", "1"}).code, 2);     // no channel 4
    EXPECT_EQ(Corvane({"led", "set", qb.PortPath(), "0", "1001"}).code, 2);  // above full duty
}

// Builds a valid package whose payload has the given size, writes it and returns its path for the
// command line. The file is 96 bytes longer than size because of its header.
std::string WritePackage(const std::filesystem::path& path, size_t size, const std::string& version) {
    corvane::testsupport::RblBuilder builder;
    builder.payload = corvane::testsupport::PatternPayload(size);
    builder.version = version;
    builder.name = "tooltest";
    const auto bytes = builder.Build();
    WriteFile(path, std::string(bytes.begin(), bytes.end()));
    return path.string();
}

TEST_F(ToolTest, PackageInfoAndABadPackage) {
    const std::string good = WritePackage(dir_ / "fw.rbl", 5000, "2.4.1");
    const Outcome info = Corvane({"package", "info", good, "--json"});
    ASSERT_EQ(info.code, 0) << info.err;
    EXPECT_EQ(Json(info).at("version"), "2.4.1");
    // package_size is the size of the payload, not of the file, which also contains the 96-byte
    // header.
    EXPECT_EQ(Json(info).at("package_size"), 5000);

    std::string bytes = ReadFile(good);
    // Offset 200 is well behind the 96-byte header, at byte 104 of the payload. Flipping one bit
    // there leaves the header intact, so the payload check has to find the damage.
    bytes[200] ^= 0x01;  // the payload no longer matches its CRC
    WriteFile(dir_ / "bad.rbl", bytes);
    const Outcome bad = Corvane({"package", "info", Path("bad.rbl")});
    EXPECT_EQ(bad.code, 7) << bad.err;
    EXPECT_NE(bad.err.find("corvane: load the package"), std::string::npos) << bad.err;

    // An update checks the package before it touches the port.
    corvane::sim::FirmwareConsoleSim console;
    const Outcome update = Corvane({"update", console.PortPath(), Path("bad.rbl")});
    EXPECT_EQ(update.code, 7) << update.err;
    // An empty command list shows that the package was refused before anything was sent to the
    // console.
    EXPECT_TRUE(console.Commands().empty());
}

TEST_F(ToolTest, QueryAndUpdateTheFirmwareConsole) {
    corvane::sim::FirmwareConsoleSim console;
    const Outcome query = Corvane({"query", console.PortPath(), "--json"});
    ASSERT_EQ(query.code, 0) << query.err;
    EXPECT_EQ(Json(query).at("firmware_version"), "1.0.3");
    EXPECT_EQ(Json(query).at("board"), "DB-7");

    const std::string package = WritePackage(dir_ / "fw.rbl", 20000, "1.1.0");
    // The options shorten the wait for the device and record the conversation in a file, where the
    // update command is looked for below.
    const Outcome update =
        Corvane({"update", console.PortPath(), package, "--device-wait", "300", "--trace", Path("trace.txt")});
    ASSERT_EQ(update.code, 0) << update.err;
    const std::string sent = ReadFile(package);
    // The board receives the package file as a whole, header included, not just the payload.
    EXPECT_EQ(console.ReceivedFile(), std::vector<uint8_t>(sent.begin(), sent.end()));
    EXPECT_NE(update.out.find("outcome:            transferred; awaiting manual verification"), std::string::npos)
        << update.out;
    EXPECT_NE(update.err.find("asking the board for its firmware version (library: "), std::string::npos) << update.err;
    EXPECT_NE(update.out.find("upgrade from 1.0.3 to 1.1.0"), std::string::npos) << update.out;
    EXPECT_NE(update.out.find("corvane query " + console.PortPath()), std::string::npos);  // the advice
    // 20000 bytes of payload and 96 of header make 20096. The progress goes to stderr, the summary
    // to stdout.
    EXPECT_NE(update.err.find("transfer 100%  20096 / 20096 bytes"), std::string::npos) << update.err;
    EXPECT_NE(ReadFile(dir_ / "trace.txt").find("updateapp"), std::string::npos);

    // A second simulator is used because the first one has already been through an update.
    corvane::sim::FirmwareConsoleSim again;
    const Outcome asJson = Corvane({"update", again.PortPath(), package, "--device-wait", "300", "--json"});
    ASSERT_EQ(asJson.code, 0) << asJson.err;
    EXPECT_EQ(Json(asJson).at("status"), "awaiting_manual_verification");
    EXPECT_EQ(Json(asJson).at("transfer_confirmed"), true);
    EXPECT_EQ(Json(asJson).at("manual_verification"), true);
}

// ---- values checked, settings per command ----

TEST_F(ToolTest, ValuesOutsideWhatTheDeviceAllowsAreRefusedWithTheRange) {
    auto& vx = Spectrometer();
    const uint32_t averageBefore = vx.ItemValue(0x01);
    struct Case {
        std::vector<std::string> args;
        std::string range;  // part of the one-line message
    };
    // Some limits depend on another option: with --start-pixel 2000 on a sensor of 2048 pixels,
    // 2048 - 2000 = 48 remain, so 100 is refused with the range 1..48.
    const std::vector<Case> cases = {
        {{"read", vx.PortPath(), "-a", "500"}, "--average 500 is outside the range 1..128"},
        {{"read", vx.PortPath(), "-a", "0"}, "--average 0 is outside the range 1..128"},
        {{"read", vx.PortPath(), "-t", "5"}, "--integration-time 5 is outside the range 108..65535000 us"},
        {{"read", vx.PortPath(), "-s", "99"}, "--smoothing 99 is outside the range 0..10"},
        {{"read", vx.PortPath(), "--start-pixel", "2000", "--pixels", "100"},
         "--pixels 100 is outside the range 1..48"},
        {{"read", vx.PortPath(), "--start-pixel", "2048"}, "--start-pixel 2048 is outside the range 0..2047"},
        {{"read", vx.PortPath(), "--pixels", "0"}, "--pixels 0 is outside the range 1..2048"},
        {{"stream", vx.PortPath(), "-t", "0", "--count", "1"}, "--integration-time 0 is outside the range 108.."},
        {{"set", vx.PortPath(), "average-times", "500"}, "average-times: 500 is outside the range 1..128"},
        {{"set", vx.PortPath(), "integration-time", "5"}, "integration-time: 5 is outside the range 108..65535000"},
        {{"set", vx.PortPath(), "pixel-length", "0"}, "pixel-length: 0 is outside the range 1..2048"},
        {{"set", vx.PortPath(), "xenon-lamp-trigger-delay", "70000"}, "outside the range 0..65535"},
    };
    // Read after the table is built and before the first command, so that any acquisition made by
    // a refused command would show in the comparison after the loop.
    const uint64_t acquisitions = vx.AcquisitionCount();
    for (const auto& c : cases) {
        const Outcome run = Corvane(c.args);
        EXPECT_EQ(run.code, 2) << c.args[2] << ": " << run.err;
        EXPECT_NE(run.err.find(c.range), std::string::npos) << run.err;
        // One newline means one line of message: neither the usage text nor a second error may
        // follow it.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line: " << run.err;
    }
    EXPECT_EQ(vx.AcquisitionCount(), acquisitions);  // nothing was measured with a changed value
    EXPECT_EQ(vx.ItemValue(0x01), averageBefore);    // nor stored
}

TEST_F(ToolTest, AValueTheDeviceRoundsIsReportedAsStored) {
    auto& vx = Spectrometer();
    // The rounding can be tested only on a sensor that has this parameter, so the test stops here
    // if the simulator's default sensor ever lacks it.
    ASSERT_TRUE(vx.Sensor().saturationVoltage);
    const Outcome asJson = Corvane({"set", vx.PortPath(), "cmos-saturation-voltage", "1.234", "--json",
                                    "--pass-phrase-file", PassPhraseFile("corvane-sim")});
    ASSERT_EQ(asJson.code, 0) << asJson.err;
    const json doc = Json(asJson);
    EXPECT_DOUBLE_EQ(doc.at("cmos_saturation_voltage").get<double>(), 1.23);
    // The request is reported as the text that was typed, while the value beside it is the number
    // the device kept. 1.234 becomes 1.23, so the two differ and adjusted_by_device is true.
    EXPECT_EQ(doc.at("requested"), "1.234");
    EXPECT_EQ(doc.at("adjusted_by_device"), true);
    // 2.5 is kept unchanged, so the note about a different stored value must not appear. The same
    // command with 1.234 then shows that it does appear when needed.
    const Outcome text = Corvane(
        {"set", vx.PortPath(), "cmos-saturation-voltage", "2.5", "--pass-phrase-file", PassPhraseFile("corvane-sim")});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.out.find("stored"), std::string::npos) << "kept as given: " << text.out;
    const Outcome rounded = Corvane({"set", vx.PortPath(), "cmos-saturation-voltage", "1.234", "--pass-phrase-file",
                                     PassPhraseFile("corvane-sim")});
    EXPECT_NE(rounded.out.find("stored 1.23 V (asked for 1.234"), std::string::npos) << rounded.out;
}

TEST_F(ToolTest, ReadWindowOptionsApplyToThatReadOnly) {
    auto& vx = Spectrometer();
    const int pixels = vx.Sensor().pixels;
    const Outcome window = Corvane({"read", vx.PortPath(), "--start-pixel", "100", "--pixels", "50", "--json"});
    ASSERT_EQ(window.code, 0) << window.err;
    EXPECT_EQ(Json(window).at("sample_count"), 50);
    EXPECT_EQ(Json(window).at("start_pixel"), 100);
    // A separate process reads the device's settings afterwards and must find the full window
    // again, although the read before used 100 and 50.
    const json after = Json(Corvane({"get", vx.PortPath(), "starting-pixel", "pixel-length", "--json"}));
    EXPECT_EQ(after.at("starting_pixel"), 0);
    EXPECT_EQ(after.at("pixel_length"), pixels);
    // A refused window must leave no trace either; the plain read that follows has to return the
    // whole sensor from pixel 0.
    EXPECT_EQ(Corvane({"read", vx.PortPath(), "--pixels", "0"}).code, 2);
    const json next = Json(Corvane({"read", vx.PortPath(), "--json"}));
    EXPECT_EQ(next.at("sample_count"), pixels);
    EXPECT_EQ(next.at("start_pixel"), 0);
}

// ---- per-spectrum facts ----

TEST_F(ToolTest, ASaturatedSpectrumIsMarkedEverywhereItGoes) {
    auto& vx = Spectrometer();
    struct Case {
        std::string integrationTime;
        bool saturated;
    };
    // The second integration time is ten times the first, which drives the simulated spectrum into
    // full scale. Running the same checks on both shows that the mark appears when it should and
    // stays away when it should not.
    for (const Case& c : {Case{"20000", false}, Case{"200000", true}}) {
        const Outcome run = Corvane(
            {"read", vx.PortPath(), "-t", c.integrationTime, "--json", "--csv", Path("s.csv"), "--svg", Path("s.svg")});
        ASSERT_EQ(run.code, 0) << run.err;
        const auto samples = vx.LastSamples();
        // 65535 is the largest 16-bit value and the full scale that the tool reports. The pixels
        // counted here are the reference for the JSON, the CSV and the warning.
        const auto atFullScale = std::count(samples.begin(), samples.end(), 65535);
        // Guards the test's own assumption about the simulator. If its spectrum changed, the
        // checks below would no longer test both situations.
        ASSERT_EQ(atFullScale > 0, c.saturated) << "the simulator's spectrum at " << c.integrationTime << " us";
        const json doc = Json(run);
        EXPECT_EQ(doc.at("full_scale"), 65535);
        EXPECT_EQ(doc.at("saturated"), c.saturated);
        EXPECT_EQ(doc.at("saturated_pixels"), atFullScale);
        // The sequence number starts again at 1 with each run of the tool, so it is 1 in both
        // rounds.
        EXPECT_EQ(doc.at("sequence"), 1);
        EXPECT_TRUE(std::regex_match(doc.at("time").get<std::string>(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
            << doc.at("time");
        // The space after the number ends it, so a count of 1 does not match a line that says 12.
        EXPECT_NE(ReadFile(dir_ / "s.csv").find("# saturated_pixels: " + std::to_string(atFullScale) + " "),
                  std::string::npos);
        const std::string svg = ReadFile(dir_ / "s.svg");
        EXPECT_NE(svg.find("class=\"full-scale\""), std::string::npos);
        // Both sides are booleans: the warning must be there when the spectrum is saturated and
        // absent when it is not.
        EXPECT_EQ(svg.find("WARNING: saturated") != std::string::npos, c.saturated);

        const Outcome text = Corvane({"read", vx.PortPath(), "-t", c.integrationTime});
        ASSERT_EQ(text.code, 0) << text.err;
        EXPECT_NE(text.out.find("full scale: 65535 counts"), std::string::npos) << text.out;
        EXPECT_EQ(text.err.find("saturated") != std::string::npos, c.saturated) << text.err;
    }
}

// The rows of a stream --csv file: every line complete, sequence numbers from 1 without a gap,
// host times increasing. Returns the number of rows.
size_t CheckStreamCsv(const std::string& text, int pixels) {
    std::istringstream in(text);
    size_t rows = 0;
    bool header = false;
    std::string previousTime;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#", 0) == 0) continue;
        if (!header) {
            // The first line that is not a comment must be the header. Only its fixed part is
            // compared, as a column per pixel follows.
            EXPECT_EQ(line.rfind("time,sequence,saturated_pixels,", 0), 0u) << line.substr(0, 80);
            header = true;
            continue;
        }
        std::vector<std::string> cells;
        std::istringstream cellsIn(line);
        for (std::string cell; std::getline(cellsIn, cell, ',');) cells.push_back(cell);
        // Three columns come before the pixels: time, sequence and saturated_pixels. With 2048
        // pixels a complete row has 2051 cells; a row cut off in the middle has fewer.
        EXPECT_EQ(cells.size(), static_cast<size_t>(pixels) + 3) << "row " << rows + 1;
        // Stops before the cells are indexed below, since the failed check above does not end the
        // function.
        if (cells.size() < 3) break;
        EXPECT_EQ(cells[1], std::to_string(rows + 1));
        // The first row is compared with an empty string, which is smaller than any time, so it
        // needs no special case.
        EXPECT_GT(cells[0], previousTime) << "row " << rows + 1;  // ISO 8601 UTC sorts as text
        previousTime = cells[0];
        ++rows;
    }
    // A row cut off inside its last number could still have the right number of cells, and the
    // missing newline gives it away. An empty file passes here, so callers also check that the row
    // count is above 0.
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last row is complete";
    return rows;
}

TEST_F(ToolTest, StreamCsvKeepsEveryRowWrittenWhateverEndsTheStream) {
    auto& vx = Spectrometer();
    const int pixels = vx.Sensor().pixels;

    // Ten seconds: one row per spectrum counted.
    const Outcome timed = Corvane({"stream", vx.PortPath(), "--seconds", "10", "--csv", Path("timed.csv"), "--json"});
    ASSERT_EQ(timed.code, 0) << timed.err;
    const json summary = JsonLines(timed.out).back();
    const size_t rows = CheckStreamCsv(ReadFile(dir_ / "timed.csv"), pixels);
    EXPECT_GT(rows, 0u);
    // Summary and file are counted independently: the tool counts spectra while CheckStreamCsv
    // counts lines. A row lost in a buffer at the end would make them differ.
    EXPECT_EQ(summary.at("spectra"), rows);
    EXPECT_EQ(summary.at("csv").at("rows"), rows);

    // Ctrl-C, and the device unplugged mid-stream: every row before is intact.
    struct Case {
        std::string name;
        int code;
    };
    // Each case has its own simulator, because a hang-up ends the use of that port. 130 is the
    // usual code for a program ended by Ctrl-C, 128 plus signal number 2.
    for (const Case& c : {Case{"interrupt", 130}, Case{"hang-up", 6}}) {
        corvane::sim::Vx640Options o;
        o.exposureTimeScale = 0;
        corvane::sim::Vx640Simulator device(o);
        device.Start();
        const std::string file = Path(c.name + ".csv");
        ChildProcess stream({CORVANE_TOOL, "stream", device.PortPath(), "--csv", file});
        // The rate appears once the stream is running, so waiting for it keeps the signal or the
        // fault from arriving while the tool is still connecting.
        ASSERT_TRUE(stream.WaitForOutput("spectra/s", 20s)) << stream.Err();
        std::this_thread::sleep_for(300ms);
        if (c.code == 130)
            stream.Signal(SIGINT);
        else
            device.AddFault(corvane::sim::Fault::HangUp());
        EXPECT_EQ(ExitCode(stream.Wait(30s)), c.code) << c.name << ": " << stream.Err();
        const size_t kept = CheckStreamCsv(ReadFile(file), pixels);
        EXPECT_GT(kept, 0u) << c.name;
        // The number of rows the tool claims must be the number found in the file, for a stream
        // that ended by a signal as well as for one that ended by an error.
        EXPECT_NE(stream.Out().find(std::to_string(kept) + " rows written to " + file), std::string::npos)
            << stream.Out();
    }
}

// ---- English failures ----

TEST_F(ToolTest, ANewUsersFirstSessionGetsAnEnglishCauseAndFixForEachFailure) {
    auto& vx = Spectrometer();
    corvane::sim::Vx640Simulator silent;
    silent.Start();
    // The fault is persistent, so a repeated request gets no answer either and the tool has to
    // give up with a time-out.
    silent.AddFault(corvane::sim::Fault::Silence(), corvane::sim::kPersistent);
    vx.RejectItem(0x2A, 0x0002, corvane::sim::Access::Write);  // the end wavelength: refused after the unlock
    // Both values are read before the table of failures runs and compared at the end, to show that
    // a refused write left them alone.
    const auto startingWavelength = vx.ItemValue(0x29);
    const auto endWavelength = vx.ItemValue(0x2A);
    WriteFile(dir_ / "fw.bin", "an image, not a package");
    WriteFile(dir_ / "block.bin", std::string(VX640_USER_STORAGE_BLOCK_SIZE, '\x11'));

    struct Case {
        std::string name;
        std::vector<std::string> args;
        int code;
        std::vector<std::string> english;  // parts of the one English line
        std::string library;               // the library's words beside it ("" for a refusal of the tool)
    };
    // Building the table already creates the phrase files, so they exist before the first command.
    // A wrong phrase ends in 8 for the parameter and the storage block but in 6 for the
    // calibration; what these cases share is the wording of the cause. Where the library's text is
    // given as "(library: ", the test checks that the library's words are present, not what they
    // say.
    const std::vector<Case> cases = {
        {"wrong pass phrase",
         {"set", vx.PortPath(), "starting-wavelength", "210", "--pass-phrase-file", PassPhraseFile("WRONG")},
         8,
         {"write starting-wavelength = 210 to the VX640 on " + vx.PortPath(), "refused the unlock",
          "the pass phrase is wrong", "--pass-phrase-file"},
         "拒绝命令"},
        {"wrong pass phrase, storage",
         {"storage", "write", vx.PortPath(), "2", Path("block.bin"), "--pass-phrase-file", PassPhraseFile("WRONG")},
         8,
         {"write user storage block 2 of the VX640", "the pass phrase is wrong"},
         "拒绝命令"},
        {"wrong pass phrase, calibration",
         {"calibration", "set", vx.PortPath(), "300", "0.25", "--pass-phrase-file", PassPhraseFile("WRONG")},
         6,
         {"write the wavelength calibration of the VX640", "the pass phrase is wrong"},
         "拒绝命令"},
        {"write refused",
         {"set", vx.PortPath(), "end-wavelength", "900", "--pass-phrase-file", PassPhraseFile("corvane-sim")},
         8,
         {"accepted the unlock but refused the write", "error code 0x0002", "the pass phrase was right"},
         "拒绝命令"},
        {"silent port",
         {"info", silent.PortPath()},
         5,
         {"connect to the VX640 on " + silent.PortPath(), "did not answer in time", "check that it is powered"},
         "(library: "},
        {"out of range", {"read", vx.PortPath(), "-a", "500"}, 2, {"outside the range 1..128", "give a value"}, ""},
        {"sensor lacks it", {"get", vx.PortPath(), "tec-status"}, 3, {"not supported by this sensor"}, ""},
        {"not a package",
         {"package", "info", Path("fw.bin")},
         7,
         {"must end in .rbl", "corvane package make"},
         "(library: "},
    };
    for (const auto& c : cases) {
        const Outcome run = Corvane(c.args);
        EXPECT_EQ(run.code, c.code) << c.name << ": " << run.err;
        EXPECT_EQ(run.err.rfind("corvane: ", 0), 0u) << c.name << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
        for (const auto& part : c.english)
            EXPECT_NE(run.err.find(part), std::string::npos) << c.name << ": " << run.err;
        if (!c.library.empty()) {
            EXPECT_NE(run.err.find(c.library), std::string::npos) << c.name << ": " << run.err;
        }
        // The comparison is case-sensitive, so the phrase "WRONG" is not confused with the word
        // "wrong" in the message itself.
        EXPECT_EQ(run.err.find("WRONG"), std::string::npos) << "the pass phrase is never shown";

        // With --json the same failure is an object on stdout, and the exit code stays.
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        const Outcome asJson = Corvane(args);
        EXPECT_EQ(asJson.code, c.code) << c.name;
        const json doc = Json(asJson);
        EXPECT_EQ(doc.at("code"), c.code) << c.name;
        // The first entry of english names the main failure and must be in the summary; the other
        // parts are checked in the text output alone.
        EXPECT_NE(doc.at("summary").get<std::string>().find(c.english.front()), std::string::npos) << doc.dump();
        EXPECT_TRUE(doc.at("class").is_string());
        // The library's own message is compared for refusals by the device, where its text is
        // fixed in the table; the other cases give just a marker or nothing.
        if (c.library == "拒绝命令") {
            EXPECT_NE(doc.at("library_message").get<std::string>().find(c.library), std::string::npos) << doc.dump();
        }
    }
    // A board's refusal names its function and register.
    auto& qb = Board();
    // Writes to this register are refused with an error code, which is the register that setting
    // LED channel 2 writes to. The message must name function, register and code together.
    qb.RejectRegister(0x0002, 0x0002, corvane::sim::Access::Write);
    const Outcome board = Corvane({"led", "set", qb.PortPath(), "2", "10"});
    EXPECT_EQ(board.code, 8) << board.err;
    EXPECT_NE(board.err.find("the device refused the write (function 0xA4, register 0x0002, error code 0x0002)"),
              std::string::npos)
        << board.err;

    EXPECT_EQ(vx.ItemValue(0x29), startingWavelength);  // neither refused write changed the device
    EXPECT_EQ(vx.ItemValue(0x2A), endWavelength);

    // A saturated read succeeds, with the warning and what to do.
    const Outcome saturated = Corvane({"read", vx.PortPath(), "-t", "200000"});
    EXPECT_EQ(saturated.code, 0) << saturated.err;
    EXPECT_NE(saturated.err.find("saturated"), std::string::npos) << saturated.err;
    EXPECT_NE(saturated.err.find("shorten the integration time"), std::string::npos) << saturated.err;
}

TEST_F(ToolTest, InfoLeavesOutWhatTheSensorDoesNotHave) {
    auto& vx = Spectrometer();
    // The test needs a sensor without a cooler; with one, the tec values would rightly be listed
    // and the checks below would be wrong.
    ASSERT_FALSE(vx.Sensor().cooler);
    const Outcome table = Corvane({"info", vx.PortPath()});
    ASSERT_EQ(table.code, 0) << table.err;
    EXPECT_EQ(table.out.find("tec-"), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find("n/a"), std::string::npos) << table.out;
    const json doc = Json(Corvane({"info", vx.PortPath(), "--json"}));
    EXPECT_EQ(doc.at("kind"), "spectrometer");
    const auto lacking = doc.at("not_supported_by_sensor");
    EXPECT_NE(std::find(lacking.begin(), lacking.end(), "tec_status"), lacking.end()) << lacking.dump();
    // The JSON keeps two lists apart: what this sensor does not have, and what could not be read.
    // A missing cooler must not show up as a failed reading.
    EXPECT_TRUE(doc.at("unavailable").empty()) << doc.at("unavailable").dump();
}

TEST_F(ToolTest, RawCountsTheUsersBytesAndItsHelpExampleWorks) {
    auto& vx = Spectrometer();
    // Six hexadecimal digits are 3 bytes, and the message counts in bytes as the user gave them,
    // without the CRC that the tool adds.
    const Outcome shortFrame = Corvane({"raw", vx.PortPath(), "01A500"});
    EXPECT_EQ(shortFrame.code, 2);
    EXPECT_NE(shortFrame.err.find("3 bytes given, at least 6 needed before the CRC"), std::string::npos)
        << shortFrame.err;
    const Outcome help = Corvane({"raw", "--help"});
    // The example is taken out of the help text and run as it stands, so the test fails if the
    // help ever shows a frame that does not work.
    const std::regex example(R"(e\.g\. ([0-9A-F]+))");
    std::smatch match;
    // Asserted because match[1] is used below and is empty when nothing was found.
    ASSERT_TRUE(std::regex_search(help.out, match, example)) << help.out;
    const Outcome run = Corvane({"raw", vx.PortPath(), match[1].str(), "--json"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(Json(run).at("reply").get<std::string>().rfind("01 A5 00 00", 0), 0u) << run.out;
}

// ---- packages ----

TEST_F(ToolTest, PackageMakeBuildsWhatTheLibraryAndTheBoardAccept) {
    const auto payload = corvane::testsupport::PatternPayload(30000);
    WriteFile(dir_ / "image.bin", std::string(payload.begin(), payload.end()));
    // A fixed time makes the header repeatable, so it can be compared with the builder's.
    // 1700000000 seconds after 1970 is 2023-11-14T22:13:20 UTC, the value expected below.
    const Outcome make = Corvane({"package", "make", Path("image.bin"), Path("fw.rbl"), "--version", "1.1.0", "--name",
                                  "tooltest", "--time", "1700000000", "--json"});
    ASSERT_EQ(make.code, 0) << make.err;
    const json doc = Json(make);
    EXPECT_EQ(doc.at("version"), "1.1.0");
    EXPECT_EQ(doc.at("name"), "tooltest");
    EXPECT_EQ(doc.at("package_size"), 30000);
    EXPECT_EQ(doc.at("build_time").get<std::string>().rfind("2023-11-14T22:13:20", 0), 0u) << doc.dump();

    // The same header as the test suite's own builder for the same fields, byte for byte where
    // the format fixes them.
    corvane::testsupport::RblBuilder builder;
    builder.payload = payload;
    builder.name = "tooltest";
    builder.version = "1.1.0";
    builder.buildTime = 1700000000;
    const auto expected = builder.Build();
    const std::string made = ReadFile(dir_ / "fw.rbl");
    // Equal sizes are asserted first, because the comparisons below take pieces at fixed offsets
    // from both.
    ASSERT_EQ(made.size(), expected.size());
    // Four bytes are compared at each offset listed; bytes that lie between these pieces, such as
    // 4 to 7, are not compared.
    for (size_t offset : {0u, 8u, 12u, 28u, 76u, 84u, 88u})
        EXPECT_EQ(made.substr(offset, 4), std::string(expected.begin() + offset, expected.begin() + offset + 4))
            << offset;
    // The header takes 96 bytes and the payload follows unchanged up to the end of the file.
    EXPECT_EQ(made.substr(96), std::string(payload.begin(), payload.end()));

    struct Refusal {
        std::vector<std::string> args;
        int code;
    };
    // The refusals are a version of 25 characters, an output name that does not end in .rbl, and
    // an image that does not exist. The first two are mistakes on the command line and give 2; the
    // missing input gives 1.
    for (const auto& r : std::vector<Refusal>{
             {{"package", "make", Path("image.bin"), Path("a.rbl"), "--version", std::string(25, '1')}, 2},
             {{"package", "make", Path("image.bin"), Path("a.bin"), "--version", "1.0"}, 2},
             {{"package", "make", Path("missing.bin"), Path("a.rbl"), "--version", "1.0"}, 1},
         }) {
        const Outcome refused = Corvane(r.args);
        EXPECT_EQ(refused.code, r.code) << r.args[3] << ": " << refused.err;
    }

    // The simulated board takes it, restarts, and reports the new version afterwards.
    corvane::sim::FirmwareConsoleSim console;
    const Outcome update = Corvane({"update", console.PortPath(), Path("fw.rbl"), "--device-wait", "300"});
    ASSERT_EQ(update.code, 0) << update.err;
    const Outcome query = Corvane({"query", console.PortPath(), "--json"});
    ASSERT_EQ(query.code, 0) << query.err;
    // A new simulator starts at version 1.0.3, so 1.1.0 can come only from the package that was
    // just sent.
    EXPECT_EQ(Json(query).at("firmware_version"), "1.1.0");
}

TEST_F(ToolTest, UpdateWordsWhenTheBoardsVersionIsUnknownAndCtrlCWhileListening) {
    // No version reply: the summary says what is known instead of "unknown from an unknown version".
    corvane::sim::FirmwareConsoleConfig quiet;
    quiet.versionReply.clear();
    corvane::sim::FirmwareConsoleSim console(quiet);
    const std::string package = WritePackage(dir_ / "fw.rbl", 4000, "1.1.0");
    const Outcome update =
        Corvane({"update", console.PortPath(), package, "--query-timeout", "500", "--device-wait", "300"});
    // The same command against a board that answers ends in 0. Here the version could not be read,
    // and the run ends in 10 so that a script can tell the two apart.
    EXPECT_EQ(update.code, 10) << update.err;
    EXPECT_EQ(update.out.find("unknown from"), std::string::npos) << update.out;
    EXPECT_NE(update.out.find("install version 1.1.0 (the board's version before was not read)"), std::string::npos)
        << update.out;
    EXPECT_NE(update.err.find("did not answer the version query; check that " + console.PortPath() +
                              " is the board's firmware console"),
              std::string::npos)
        << update.err;

    // Ctrl-C after the transfer finished: the tool says so instead of "the transfer is finishing".
    corvane::sim::FirmwareConsoleConfig slow;
    // The board takes 3000 ms to finish while the tool waits up to 4000, so the tool is still
    // listening when the signal arrives.
    slow.closingDelay = 3000ms;
    corvane::sim::FirmwareConsoleSim board(slow);
    ChildProcess running({CORVANE_TOOL, "update", board.PortPath(), package, "--device-wait", "4000"});
    ASSERT_TRUE(running.WaitForError("listening to the board", 30s)) << running.Err();
    running.Signal(SIGINT);
    // The signal comes too late to stop anything, so the run counts as a success and does not end
    // with 130.
    EXPECT_EQ(ExitCode(running.Wait(30s)), 0) << running.Err();
    EXPECT_NE(running.Err().find("the transfer has finished"), std::string::npos) << running.Err();
    EXPECT_EQ(running.Err().find("is finishing"), std::string::npos) << running.Err();
}

// ---- the simulator tool as a new user meets it ----

TEST_F(ToolTest, CorvaneSimPrintsCommandsThatWorkAsPastedAndItsVersion) {
    ChildProcess version({CORVANE_SIM_TOOL, "--version"});
    EXPECT_EQ(ExitCode(version.Wait(10s)), 0);
    EXPECT_EQ(version.Out().rfind("corvane-sim ", 0), 0u) << version.Out();

    // The phrase is chosen for this test so that its text can be searched for in the printed
    // commands.
    ChildProcess sim({CORVANE_SIM_TOOL, "--exposure-scale", "0", "--pass-phrase", "sim-phrase"});
    // The commands below talk to these devices, so the simulator has to be serving before they run
    // and is stopped only after the loop.
    ASSERT_TRUE(sim.WaitForOutput("serving", 20s)) << sim.Err();
    std::istringstream lines(sim.Out());
    int tried = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("    ", 0) != 0) continue;  // the indented ready-to-paste lines
        // The command is run through a shell with a PATH reduced to the system directories, so it
        // must name its programs in a way that does not depend on the user's settings.
        const std::string command = line.substr(4);
        EXPECT_EQ(command.find("sim-phrase"), std::string::npos);
#ifndef CORVANE_TARGET_EMULATOR
        // (A cross build's tool runs only under its emulator, not as pasted into a shell.)
        EXPECT_EQ(Shell("env PATH=/usr/bin:/bin " + command + " >/dev/null 2>&1"), 0) << command;
#endif
        // Counted in a cross build too, where the commands are not run, so the check of their
        // number holds there as well.
        ++tried;
    }
    // Without this check the loop would pass with nothing tested if the indentation of the lines
    // changed.
    EXPECT_EQ(tried, 3) << sim.Out();
    sim.Signal(SIGINT);
    sim.Wait(20s);
}

// ---- failures ----

TEST_F(ToolTest, FailuresEndWithTheirClassesExitCodeAndTheLibrarysMessage) {
    auto& vx = Spectrometer();
    corvane::sim::Vx640Simulator silent;
    silent.Start();
    silent.AddFault(corvane::sim::Fault::Silence(), corvane::sim::kPersistent);

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;  // part of stderr
    };
    // The missing port and the missing package lie in the test's own directory, which guarantees
    // that they do not exist. Both give 6, whereas a name or value that the tool itself rejects
    // gives 3 or 2.
    const std::vector<Case> cases = {
        {{"info", silent.PortPath()}, 5, "corvane: connect to the VX640 on " + silent.PortPath() + ": "},
        {{"info", Path("no-such-port")}, 6, "corvane: connect to the VX640 on "},
        {{"get", vx.PortPath(), "no-such-parameter"}, 3, "unknown parameter"},
        {{"set", vx.PortPath(), "temperature", "20"}, 2, "read-only"},
        {{"set", vx.PortPath(), "integration-time", "fast"}, 2, "not a whole number"},
        {{"package", "info", Path("missing.rbl")}, 6, "corvane: load the package"},
    };
    for (const auto& c : cases) {
        const Outcome run = Corvane(c.args);
        EXPECT_EQ(run.code, c.code) << c.args[0] << " " << c.args[1] << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }

    // A port held by another program (a stream keeps it open meanwhile).
    ChildProcess holder({CORVANE_TOOL, "stream", vx.PortPath()});
    // Output from the stream proves that it has opened the port; without this wait the second
    // command could get there first.
    ASSERT_TRUE(holder.WaitForOutput("spectra/s", 20s)) << holder.Err();
    const Outcome busy = Corvane({"info", vx.PortPath()});
    EXPECT_EQ(busy.code, 6) << busy.err;
    EXPECT_NE(busy.err.find("in use by another program"), std::string::npos) << busy.err;
    holder.Signal(SIGINT);
    // A code of 130 also shows that the stream was still running, and so still held the port,
    // while the other command was refused.
    EXPECT_EQ(ExitCode(holder.Wait(20s)), 130);
}

// ---- Ctrl-C ----

TEST_F(ToolTest, CtrlCEndsAStreamCleanly) {
    auto& vx = Spectrometer();
    ChildProcess stream({CORVANE_TOOL, "stream", vx.PortPath()});
    ASSERT_TRUE(stream.WaitForOutput("spectra/s", 20s)) << stream.Err();
    stream.Signal(SIGINT);
    EXPECT_EQ(ExitCode(stream.Wait(20s)), 130) << stream.Err();
    EXPECT_NE(stream.Out().find("(interrupted)"), std::string::npos) << stream.Out();

    // The acquisition stopped with the tool, and the port is free for the next program.
    const auto after = vx.AcquisitionCount();
    // This simulator answers acquisitions at once, so a device still measuring would have raised
    // its count noticeably within 300 ms.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(vx.AcquisitionCount(), after);
    const Outcome next = Corvane({"read", vx.PortPath(), "--json"});
    EXPECT_EQ(next.code, 0) << next.err;
}

// At 115200 baud through a USB adapter model a stream's last reply may still be on the wire when
// Ctrl-C (at any point of the spectrum's cycle) or --count ends the stream: the next command,
// run at once, works all the same.
TEST_F(ToolTest, CommandRightAfterAStreamAtTheWiresSpeedWorks) {
    auto& vx = Spectrometer();
    // The relay sits between the tool and the simulator and has a port of its own. The commands
    // below must use that port, as the simulator's would bypass the simulated line speed.
    corvane::sim::WireRelay wire(vx.PortPath(), corvane::sim::WireOptions{});
    wire.Start();
    const std::string port = wire.PortPath();
    for (int round = 0; round < 3; ++round) {
        ChildProcess stream({CORVANE_TOOL, "stream", port});
        ASSERT_TRUE(stream.WaitForOutput("spectra/s", 20s)) << stream.Err();
        // The pauses are 0, 130 and 260 ms, so the signal falls into a different part of the cycle
        // in each round.
        std::this_thread::sleep_for(round * 130ms);  // about a third of a spectrum's cycle each
        stream.Signal(SIGINT);
        EXPECT_EQ(ExitCode(stream.Wait(20s)), 130) << stream.Err();
        const Outcome next = Corvane({"get", port, "integration-time"});
        EXPECT_EQ(next.code, 0) << "round " << round << ": " << next.err;
    }
    // A stream that ends by its count is tested in the same way, since it too can leave bytes on
    // the line for the next command to meet.
    const Outcome counted = Corvane({"stream", port, "--count", "2"});
    EXPECT_EQ(counted.code, 0) << counted.err;
    const Outcome after = Corvane({"get", port, "integration-time"});
    EXPECT_EQ(after.code, 0) << after.err;
}

TEST_F(ToolTest, CtrlCCancelsAnUpdateAndFreesThePort) {
    corvane::sim::FirmwareConsoleConfig config;
    config.neverSendC = true;  // the update waits for the transfer to start
    corvane::sim::FirmwareConsoleSim console(config);
    const std::string package = WritePackage(dir_ / "fw.rbl", 4000, "1.1.0");
    ChildProcess update({CORVANE_TOOL, "update", console.PortPath(), package});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The list is copied into a local variable so that begin and end belong to the same container;
    // the loop below calls this repeatedly while the update is running.
    auto sentUpdate = [&] {
        const auto commands = console.Commands();
        return std::find(commands.begin(), commands.end(), "updateapp") != commands.end();
    };
    while (!sentUpdate() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // Asked once more after the loop, because the loop also ends when the deadline passes.
    ASSERT_TRUE(sentUpdate());
    update.Signal(SIGINT);
    EXPECT_EQ(ExitCode(update.Wait(20s)), 130) << update.Err();
    EXPECT_NE(update.Out().find("outcome:            cancelled"), std::string::npos) << update.Out();
    EXPECT_TRUE(console.WaitForRun(0x18, 2, 5s));  // the board was told to leave the transfer

    // The query runs on the same console, so it succeeds only if the cancelled update has let go
    // of the port and the board answers commands again.
    const Outcome query = Corvane({"query", console.PortPath(), "--json"});
    EXPECT_EQ(query.code, 0) << query.err;
}

}  // namespace
