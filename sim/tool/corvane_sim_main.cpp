// corvane-sim: serves simulated VX640 spectrometers, QB730 boards and board firmware consoles on
// pseudo-terminals so that a host program can be run without hardware. Prints one line per
// virtual port (with a corvane command to try on it) and serves until SIGINT or SIGTERM.
//
// `corvane-sim run [options] -- COMMAND...` runs COMMAND in a private mount namespace in which
// the ports are USB serial adapters (/dev/ttyUSB0, ..., /dev/ttyACM0, ...), so that discovery
// finds them, and returns its exit status.
//
// `--proxy PORT --record FILE` relays a virtual port to a real one and records the conversation;
// `--replay FILE` answers from such a recording.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/firmware_console_sim.hpp"
#include "sim/qb730_simulator.hpp"
#include "sim/recording.hpp"
#include "sim/replay_device.hpp"
#include "sim/serial_proxy.hpp"
#include "sim/usb_layout.hpp"
#include "sim/vx640_simulator.hpp"
#include "sim/wire.hpp"
#include "sim/wire_relay.hpp"

extern char** environ;

namespace {

using namespace corvane::sim;

// Exit statuses besides 0 (success) and the command's own in `run` mode.
constexpr int kExitFailure = 1;        // a device could not be started, a port could not be opened
constexpr int kExitUsage = 2;          // bad options
constexpr int kExitUnmatched = 3;      // the replay had no answer for some request
constexpr int kExitNoNamespace = 125;  // `run`: the namespace or the port layout could not be made
constexpr int kExitCannotRun = 126;    // `run`: the command could not be executed
constexpr int kExitNotFound = 127;     // `run`: the command was not found

std::string Hex(std::span<const uint8_t> bytes) { return wire::Hex(bytes); }

void Usage(std::ostream& out) {
    out << "usage: corvane-sim [options]                 serve the devices on pseudo-terminals\n"
           "       corvane-sim run [options] -- COMMAND   run COMMAND with the devices as USB serial ports\n"
           "       corvane-sim self-test --wire BAUD [--adapter-packet N] [--adapter-latency MS] [--bytes N]\n"
           "                                              measure the wire model's rate and packet timing\n"
           "\n"
           "With no options: one spectrometer, one LED board and one board firmware console; with --proxy\n"
           "or --replay, only the simulators that --vx640, --qb730 and --console ask for.\n"
           "  --vx640 N            simulated spectrometers (default 1)\n"
           "  --qb730 N            simulated LED boards (default 1)\n"
           "  --console N          simulated board firmware consoles (default 1)\n"
           "  --sensor NAME|ID     sensor of the spectrometers (default S11639-01)\n"
           "  --address A          spectrometer address (default 1)\n"
           "  --board-address A    board address (default 0x51)\n"
           "  --seed N             seed of the synthetic spectra (default 1)\n"
           "  --pass-phrase TEXT   unlock pass phrase of the spectrometers (default: corvane-sim)\n"
           "  --access-code TEXT   serial-number access code of the boards (8 characters)\n"
           "  --trigger-delay MS   hardware trigger fires MS after the request; 'never' to disable\n"
           "  --exposure-scale X   fraction of the exposure time the device takes to answer (default 1)\n"
           "  --link-dir DIR       also create DIR/vx640-<n>, DIR/qb730-<n>, DIR/console-<n> links to the ports\n"
           "  --proxy PORT         relay a virtual port to the serial port PORT (a real device)\n"
           "  --record FILE        with --proxy: write the conversation to FILE (see sim/README.md)\n"
           "  --baud N             with --proxy: baud rate of PORT (default 115200)\n"
           "  --replay FILE        a virtual port that answers from the recording FILE\n"
           "  --fault KIND         every spectrometer and board misbehaves: 'silence' (never answers) or\n"
           "                       'hang-up' (its port disappears at the first request, like a pulled adapter)\n"
           "  --wire BAUD          every device sends and receives at BAUD (10 bits a byte) through a USB\n"
           "                       serial adapter model: its bytes reach the host in packets\n"
           "  --adapter-packet N   bytes of one adapter packet (default 62)\n"
           "  --adapter-latency MS the adapter sends a partial packet MS after its first byte (default 16;\n"
           "                       0: a native UART, every byte as soon as it is on the wire)\n"
           "  --replug-every MS    unplug every spectrometer and board each MS milliseconds and plug it in\n"
           "                       again at once on a fresh terminal (its --link-dir link follows)\n"
           "  --verbose            print every request and reply (unlock data hidden)\n"
           "  --list-sensors       print the sensors and exit\n"
           "\n"
           "run: COMMAND sees the spectrometers and boards as /dev/ttyUSB0, /dev/ttyUSB1, ... and the\n"
           "consoles as /dev/ttyACM0, ..., listed in /sys/class/tty like USB serial adapters, so that\n"
           "discovery finds them. Needs root or unprivileged user namespaces. The devices serve until\n"
           "COMMAND ends.\n"
           "\n"
           "Exit status: 0 stopped by SIGINT or SIGTERM; 1 a device could not be started (or the proxied\n"
           "port went away); 2 bad options; 3 the replay received requests it had no answer for;\n"
           "run: the status of COMMAND (128+N if killed by signal N), 125 no namespace or port layout,\n"
           "126 COMMAND could not be executed, 127 COMMAND not found.\n";
}

bool ParseNumber(const std::string& text, unsigned long max, unsigned long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoul(text.c_str(), &end, 0);
    return !text.empty() && end && *end == '\0' && errno == 0 && out <= max;
}

// Bytes in hexadecimal with the unlock fields and their CRCs shown as "--" (and bytes already
// marked hidden): pass phrases and access codes are never printed.
std::string Masked(Burst b) {
    HideSecrets(b);
    const std::string line = FormatBurst(b);  // "> 0.000000 01 A5 ..."
    return line.substr(line.find(' ', 2) + 1);
}

std::string Masked(const std::vector<uint8_t>& bytes) {
    Burst b;
    b.bytes = bytes;
    return Masked(std::move(b));
}

struct Options {
    unsigned long vxCount = 1, qbCount = 1, consoleCount = 1, address = 1, boardAddress = 0x51, seed = 1;
    std::string sensor = "S11639-01", passPhrase, accessCode, linkDir;
    std::optional<std::chrono::milliseconds> triggerDelay = std::chrono::milliseconds(50);
    double exposureScale = 1.0;
    bool verbose = false;
    bool run = false;
    bool countsGiven = false;
    std::string proxyPort, recordPath, replayPath;
    std::optional<Fault> fault;
    int faultTimes = 1;
    std::optional<std::chrono::milliseconds> replugEvery;
    int baud = 115200;
    std::optional<WireOptions> wire;
    std::size_t adapterPacket = 62;
    long adapterLatencyMs = 16;
    bool selfTest = false;
    std::size_t selfTestBytes = 65536;
    std::vector<std::string> command;
};

// Parses argv; exits on --help, --list-sensors and bad options.
Options Parse(int argc, char** argv) {
    Options o;
    int i = 1;
    if (argc > 1 && std::string(argv[1]) == "run") {
        o.run = true;
        i = 2;
    } else if (argc > 1 && std::string(argv[1]) == "self-test") {
        o.selfTest = true;
        i = 2;
    }
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "corvane-sim: " << arg << " needs a value\n";
                std::exit(kExitUsage);
            }
            return argv[++i];
        };
        auto number = [&](unsigned long max) {
            const std::string v = value();
            unsigned long n;
            if (!ParseNumber(v, max, n)) {
                std::cerr << "corvane-sim: bad value for " << arg << ": " << v << "\n";
                std::exit(kExitUsage);
            }
            return n;
        };
        if (o.run && (arg == "--" || arg.rfind("-", 0) != 0)) {
            for (int j = arg == "--" ? i + 1 : i; j < argc; ++j) o.command.push_back(argv[j]);
            break;
        }
        if (arg == "--help" || arg == "-h") {
            Usage(std::cout);
            std::exit(0);
        } else if (arg == "--version") {
            std::cout << "corvane-sim " << CORVANE_SIM_VERSION << "\n";
            std::exit(0);
        } else if (arg == "--list-sensors") {
            for (const auto& s : SimSensors())
                std::printf("0x%04X %-14s %-14s %2d bit %5d pixels%s\n", s.id, s.name, s.productClass, s.bits, s.pixels,
                            s.cooler ? "  cooler" : "");
            std::exit(0);
        } else if (arg == "--vx640") {
            o.vxCount = number(64);
            o.countsGiven = true;
        } else if (arg == "--qb730") {
            o.qbCount = number(64);
            o.countsGiven = true;
        } else if (arg == "--console") {
            o.consoleCount = number(64);
            o.countsGiven = true;
        } else if (arg == "--proxy") {
            o.proxyPort = value();
        } else if (arg == "--record") {
            o.recordPath = value();
        } else if (arg == "--baud") {
            o.baud = static_cast<int>(number(4000000));
        } else if (arg == "--replay") {
            o.replayPath = value();
        } else if (arg == "--sensor") {
            o.sensor = value();
            if (!FindSimSensor(o.sensor)) {
                std::cerr << "corvane-sim: unknown sensor " << o.sensor << " (see --list-sensors)\n";
                std::exit(kExitUsage);
            }
        } else if (arg == "--address") {
            o.address = number(255);
        } else if (arg == "--board-address") {
            o.boardAddress = number(255);
        } else if (arg == "--seed") {
            o.seed = number(~0ul);
        } else if (arg == "--pass-phrase") {
            o.passPhrase = value();
        } else if (arg == "--access-code") {
            o.accessCode = value();
        } else if (arg == "--trigger-delay") {
            const std::string v = value();
            unsigned long ms;
            if (v == "never")
                o.triggerDelay.reset();
            else if (ParseNumber(v, 3600000, ms))
                o.triggerDelay = std::chrono::milliseconds(ms);
            else {
                std::cerr << "corvane-sim: bad value for --trigger-delay: " << v << "\n";
                std::exit(kExitUsage);
            }
        } else if (arg == "--exposure-scale") {
            o.exposureScale = std::atof(value().c_str());
        } else if (arg == "--link-dir") {
            o.linkDir = value();
        } else if (arg == "--fault") {
            const std::string v = value();
            if (v == "silence") {
                o.fault = Fault::Silence();
                o.faultTimes = kPersistent;
            } else if (v == "hang-up") {
                o.fault = Fault::HangUp();
                o.faultTimes = 1;
            } else {
                std::cerr << "corvane-sim: bad value for --fault: " << v << "\n";
                std::exit(kExitUsage);
            }
        } else if (arg == "--wire") {
            o.wire = WireOptions{};
            o.wire->baud = static_cast<int>(number(4000000));
            if (o.wire->baud == 0) {
                std::cerr << "corvane-sim: --wire needs a baud rate above 0\n";
                std::exit(kExitUsage);
            }
        } else if (arg == "--adapter-packet") {
            o.adapterPacket = number(65536);
            if (o.adapterPacket == 0) {
                std::cerr << "corvane-sim: --adapter-packet needs at least 1 byte\n";
                std::exit(kExitUsage);
            }
        } else if (arg == "--adapter-latency") {
            o.adapterLatencyMs = static_cast<long>(number(10000));
        } else if (arg == "--bytes" && o.selfTest) {
            o.selfTestBytes = number(100000000);
        } else if (arg == "--replug-every") {
            unsigned long ms = 0;
            const std::string v = value();
            if (!ParseNumber(v, 3600000, ms) || ms == 0) {
                std::cerr << "corvane-sim: bad value for --replug-every: " << v << "\n";
                std::exit(kExitUsage);
            }
            o.replugEvery = std::chrono::milliseconds(ms);
        } else if (arg == "--verbose") {
            o.verbose = true;
        } else {
            std::cerr << "corvane-sim: unknown option " << arg << "\n";
            Usage(std::cerr);
            std::exit(kExitUsage);
        }
    }
    if (o.wire) {
        o.wire->adapterPacket = o.adapterPacket;
        o.wire->adapterLatency = std::chrono::milliseconds(o.adapterLatencyMs);
    }
    if (o.selfTest && !o.wire) {
        std::cerr << "corvane-sim: self-test needs --wire BAUD\n";
        std::exit(kExitUsage);
    }
    if (o.address == 0 || o.boardAddress == 0) {
        std::cerr << "corvane-sim: an address must not be 0\n";
        std::exit(kExitUsage);
    }
    if (!o.recordPath.empty() && o.proxyPort.empty()) {
        std::cerr << "corvane-sim: --record needs --proxy PORT\n";
        std::exit(kExitUsage);
    }
    // A proxy or a replay stands for the devices; simulators beside it only when asked for.
    if ((!o.proxyPort.empty() || !o.replayPath.empty()) && !o.countsGiven) o.vxCount = o.qbCount = o.consoleCount = 0;
    if (o.run && o.command.empty()) {
        std::cerr << "corvane-sim: run needs a command (corvane-sim run [options] -- COMMAND...)\n";
        std::exit(kExitUsage);
    }
    if (o.run && !o.linkDir.empty()) {
        std::cerr << "corvane-sim: --link-dir is for serving; under run the ports have fixed names\n";
        std::exit(kExitUsage);
    }
    if (o.run && o.replugEvery) {
        std::cerr << "corvane-sim: --replug-every is for serving\n";
        std::exit(kExitUsage);
    }
    return o;
}

// One served port as the user is told about it.
struct Port {
    std::string kind;      // first word of its line: VX640, QB730, CONSOLE
    std::string path;      // the terminal
    std::string details;   // the rest of its line
    std::string hint;      // a corvane command for it, with "{}" where the port goes
    std::string linkName;  // name below --link-dir
    UsbBus bus = UsbBus::UsbSerial;
    std::string product, serial;
};

// How to start the corvane tool from here: "corvane" when it is on PATH, else its full path when
// it sits beside this program (installed) or in the build tree; empty when it cannot be found.
std::string CorvaneCommand() {
    namespace fs = std::filesystem;
    if (const char* path = std::getenv("PATH")) {
        std::string list = path;
        for (size_t start = 0; start <= list.size();) {
            const size_t end = std::min(list.find(':', start), list.size());
            const std::string dir = list.substr(start, end - start);
            if (!dir.empty() && ::access((fs::path(dir) / "corvane").c_str(), X_OK) == 0) return "corvane";
            start = end + 1;
        }
    }
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    const fs::path candidates[] = {self.parent_path() / "corvane",
                                   self.parent_path() / ".." / "tools" / "corvane" / "corvane"};
    for (const fs::path& candidate : candidates)
        if (::access(candidate.c_str(), X_OK) == 0) return fs::weakly_canonical(candidate, error).string();
    return {};
}

std::string Hint(const Port& p, const std::string& path) {
    static const std::string tool = CorvaneCommand();
    std::string text = p.hint;
    const auto at = text.find("{}");
    if (at != std::string::npos) text.replace(at, 2, path);
    if (text.rfind("corvane ", 0) == 0) {
        if (tool.empty()) return text + "   (the corvane tool is not on PATH: build it, or use its full path)";
        text.replace(0, 7, tool);
    }
    return text;
}

class Devices {
public:
    explicit Devices(const Options& o) : options_(o) {}
    ~Devices() { Stop(); }

    // Starts every device; throws std::exception.
    void Start() {
        for (unsigned long i = 0; i < options_.vxCount; ++i) {
            Vx640Options o;
            o.sensor = options_.sensor;
            o.address = static_cast<uint8_t>(options_.address);
            o.seed = options_.seed + i;
            char serial[32];
            std::snprintf(serial, sizeof serial, "VX640SIM%04lu", i + 1);
            o.serialNumber = serial;
            if (!options_.passPhrase.empty()) o.passPhrase = options_.passPhrase;
            o.triggerDelay = options_.triggerDelay;
            o.exposureTimeScale = options_.exposureScale;
            auto sim = std::make_unique<Vx640Simulator>(o);
            Observe(*sim, "vx640-" + std::to_string(i), true);
            if (options_.fault) sim->AddFault(*options_.fault, options_.faultTimes);
            sim->Start();
            ports_.push_back({"VX640", Wired(sim->PortPath()),
                              "sensor " + std::string(sim->Sensor().name) + " address " +
                                  std::to_string(options_.address) + " serial " + serial,
                              "corvane info {}", "vx640-" + std::to_string(i), UsbBus::UsbSerial,
                              "VX640 spectrometer (corvane-sim)", serial});
            sims_.push_back(std::move(sim));
        }
        for (unsigned long i = 0; i < options_.qbCount; ++i) {
            Qb730Options o;
            o.address = static_cast<uint8_t>(options_.boardAddress);
            char serial[32];
            std::snprintf(serial, sizeof serial, "QB730SIM%04lu", i + 1);
            o.serialNumber = serial;
            if (!options_.accessCode.empty()) o.accessCode = options_.accessCode;
            auto sim = std::make_unique<Qb730Simulator>(o);
            Observe(*sim, "qb730-" + std::to_string(i), false);
            if (options_.fault) sim->AddFault(*options_.fault, options_.faultTimes);
            sim->Start();
            ports_.push_back({"QB730", Wired(sim->PortPath()),
                              "address " + std::to_string(options_.boardAddress) + " serial " + serial,
                              "corvane led get {} 0", "qb730-" + std::to_string(i), UsbBus::UsbSerial,
                              "QB730 LED board (corvane-sim)", serial});
            sims_.push_back(std::move(sim));
        }
        if (!options_.proxyPort.empty()) {
            ProxyOptions po;
            po.realPort = options_.proxyPort;
            po.baud = options_.baud;
            po.recordPath = options_.recordPath;
            if (options_.verbose)
                po.onLine = [this](const std::string& line) {
                    std::lock_guard lock(printMutex_);
                    std::cout << "proxy " << line << std::endl;
                };
            proxy_ = std::make_unique<SerialProxy>(po);
            proxy_->OnRecordFailure([this](const std::string& error) {
                std::lock_guard lock(printMutex_);
                std::cerr << "corvane-sim: proxy: " << error << "; relaying goes on unrecorded" << std::endl;
            });
            try {
                proxy_->Start();
            } catch (...) {
                proxy_.reset();  // nothing relayed, nothing to report at the stop
                throw;
            }
            ports_.push_back({"PROXY", proxy_->PortPath(),
                              "relays " + options_.proxyPort + " at " + std::to_string(options_.baud) + " baud" +
                                  (options_.recordPath.empty() ? "" : ", records " + options_.recordPath),
                              "corvane discover  # or any host on {}", "proxy-0", UsbBus::UsbSerial,
                              "serial proxy (corvane-sim)", ""});
        }
        if (!options_.replayPath.empty()) {
            replay_ = std::make_unique<ReplayDevice>(ReadRecording(options_.replayPath));
            replay_->SetUnmatchedObserver([this](const UnmatchedRequest& request) {
                // The first few are shown (their start only); the rest are counted in the summary.
                if (request.number > kUnmatchedKept) return;
                std::lock_guard lock(printMutex_);
                if (request.number == kUnmatchedKept) {
                    std::cerr << "corvane-sim: replay: more requests without a recorded answer; counted, not shown"
                              << std::endl;
                    return;
                }
                Burst shown;
                shown.bytes = request.start;
                shown.hidden = request.hidden;
                std::cerr << "corvane-sim: replay: no recorded answer for " << Masked(shown);
                if (request.size > request.start.size()) std::cerr << " ... (" << request.size << " bytes)";
                std::cerr << std::endl;
            });
            replay_->Start();
            const std::string kind = replay_->Kind();
            ports_.push_back({"REPLAY", Wired(replay_->PortPath()),
                              options_.replayPath + " (" + std::to_string(replay_->RequestCount()) + " requests" +
                                  (kind.empty() ? "" : ", " + kind) + ")",
                              kind == "QB730"     ? "corvane led get {} 0"
                              : kind == "CONSOLE" ? "corvane query {}"
                                                  : "corvane info {}",
                              "replay-0", kind == "CONSOLE" ? UsbBus::CdcAcm : UsbBus::UsbSerial,
                              "replayed device (corvane-sim)", ""});
        }
        for (unsigned long i = 0; i < options_.consoleCount; ++i) {
            auto console = std::make_unique<FirmwareConsoleSim>();
            ports_.push_back({"CONSOLE", Wired(console->PortPath()), "board firmware console version V1.0.3",
                              "corvane query {}", "console-" + std::to_string(i), UsbBus::CdcAcm,
                              "board firmware console (corvane-sim)", ""});
            consoles_.push_back(std::move(console));
        }
    }

    // Stops every device; the exit status that their outcome asks for (0 when all went well).
    int Stop() {
        int status = 0;
        relays_.clear();
        for (auto& sim : sims_) sim->Stop();
        consoles_.clear();
        if (proxy_) {
            proxy_->Stop();
            std::cerr << "corvane-sim: proxy: " << proxy_->BytesToDevice() << " bytes to the device, "
                      << proxy_->BytesToHost() << " to the host\n";
            if (proxy_->RealPortLost()) {
                std::cerr << "corvane-sim: proxy: " << options_.proxyPort << " went away; relaying stopped\n";
                status = kExitFailure;
            }
            if (const std::string error = proxy_->RecordError(); !error.empty()) {
                std::cerr << "corvane-sim: proxy: the recording is incomplete (" << error << ")\n";
                status = kExitFailure;
            }
            proxy_.reset();
        }
        if (replay_) {
            replay_->Stop();
            const ReplayStats st = replay_->Stats();
            std::cerr << "corvane-sim: replay: " << st.exact + st.byCommand << " requests answered (" << st.exact
                      << " exactly, " << st.byCommand << " by command and item), " << st.unmatchedCount
                      << " unmatched\n";
            if (st.unmatchedCount > 0) status = kExitUnmatched;
            replay_.reset();
        }
        for (const auto& [link, target] : links_) {
            // Only a link that still leads where this run made it lead is this run's to remove.
            std::error_code ec;
            if (std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec)) &&
                std::filesystem::read_symlink(link, ec) == target)
                std::filesystem::remove(link, ec);
        }
        links_.clear();
        return status;
    }

    // Stable names for the ports; throws std::filesystem::filesystem_error, or std::runtime_error
    // for a name that is taken by anything but a link to a pseudo-terminal (a link an earlier run
    // left behind), which is never replaced.
    void Link(const std::string& dir) {
        for (const auto& p : ports_) {
            const std::string link = dir + "/" + p.linkName;
            std::error_code ec;
            const auto status = std::filesystem::symlink_status(link, ec);
            if (std::filesystem::exists(status)) {
                const bool ours = std::filesystem::is_symlink(status) &&
                                  std::filesystem::read_symlink(link, ec).string().rfind("/dev/pts/", 0) == 0;
                if (!ours)
                    throw std::runtime_error(Printable(link) +
                                             " exists and is not a link to a pseudo-terminal; it is left as it is "
                                             "(remove it, or choose another --link-dir)");
                std::filesystem::remove(link);
            }
            std::filesystem::create_symlink(p.path, link);
            links_.emplace_back(link, p.path);
        }
    }

    // Unplugs every spectrometer and board and plugs it in again on a fresh terminal, moving its
    // link; prints the new paths. Throws std::exception.
    void Replug() {
        for (std::size_t i = 0; i < sims_.size(); ++i) {
            Port& p = ports_[i];  // the simulators' ports come first, in the same order
            p.path = sims_[i]->Replug();
            if (!options_.linkDir.empty()) {
                const std::string link = options_.linkDir + "/" + p.linkName;
                std::filesystem::remove(link);
                std::filesystem::create_symlink(p.path, link);
            }
            std::lock_guard lock(printMutex_);
            std::cout << "replugged " << p.kind << " " << p.path << std::endl;
        }
    }

    const std::vector<Port>& Ports() const { return ports_; }
    std::mutex& PrintMutex() { return printMutex_; }

private:
    // The port the host is given: the device's own terminal, or with --wire a relay's.
    std::string Wired(const std::string& devicePath) {
        if (!options_.wire) return devicePath;
        auto relay = std::make_unique<WireRelay>(devicePath, *options_.wire);
        relay->Start();
        relays_.push_back(std::move(relay));
        return relays_.back()->PortPath();
    }

    void Observe(Simulator& sim, const std::string& label, bool spectrometer) {
        if (!options_.verbose) return;
        sim.SetObserver([this, label, spectrometer](const RecordedRequest& r) {
            std::lock_guard lock(printMutex_);
            std::cout << label << " <- " << Masked(r.bytes);
            if (!r.crcValid)
                std::cout << "  (bad CRC, ignored)";
            else if (!r.addressed)
                std::cout << "  (other address, ignored)";
            std::cout << "\n";
            if (r.reply.size() > 48)
                std::cout << label << " -> " << Hex(std::span(r.reply).first(24)) << " ... (" << r.reply.size()
                          << " bytes)\n";
            else if (!r.reply.empty())
                std::cout << label << " -> " << Hex(r.reply) << "\n";
            std::cout.flush();
        });
    }

    const Options& options_;
    std::mutex printMutex_;
    std::vector<std::unique_ptr<Simulator>> sims_;
    std::vector<std::unique_ptr<FirmwareConsoleSim>> consoles_;
    std::unique_ptr<SerialProxy> proxy_;
    std::unique_ptr<ReplayDevice> replay_;
    std::vector<std::unique_ptr<WireRelay>> relays_;
    std::vector<Port> ports_;
    std::vector<std::pair<std::string, std::filesystem::path>> links_;  // link, its target
};

sigset_t BlockedSignals() {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&s, sig);
    return s;
}

int Serve(const Options& options) {
    const sigset_t signals = BlockedSignals();
    Devices devices(options);
    try {
        devices.Start();
        if (!options.linkDir.empty()) devices.Link(options.linkDir);
    } catch (const std::exception& e) {
        std::cerr << "corvane-sim: " << e.what() << "\n";
        return kExitFailure;
    }
    for (const auto& p : devices.Ports()) {
        const std::string shown = options.linkDir.empty() ? p.path : options.linkDir + "/" + p.linkName;
        std::cout << p.kind << " " << p.path << " " << p.details;
        if (!options.linkDir.empty()) std::cout << " link " << shown;
        std::cout << "\n    " << Hint(p, shown) << "\n";
    }
    std::cout << "serving; stop with Ctrl-C" << std::endl;

    for (;;) {
        int received = 0;
        if (options.replugEvery) {
            const auto every = *options.replugEvery;
            const timespec wait{static_cast<time_t>(every.count() / 1000),
                                static_cast<long>(every.count() % 1000) * 1000000};
            received = sigtimedwait(&signals, nullptr, &wait);
            if (received < 0) {
                if (errno != EAGAIN) continue;  // EINTR
                try {
                    devices.Replug();
                } catch (const std::exception& e) {
                    std::cerr << "corvane-sim: " << e.what() << "\n";
                    break;
                }
                continue;
            }
        } else {
            sigwait(&signals, &received);
        }
        if (received != SIGCHLD) break;
    }
    const int status = devices.Stop();
    std::cout << "stopped" << std::endl;
    return status;
}

int Run(const Options& options) {
    const sigset_t signals = BlockedSignals();
    // The namespace first, while this process has one thread (the devices start threads).
    try {
        EnterPrivateMountNamespace();
    } catch (const NamespaceRefused& e) {
        std::cerr << "corvane-sim: " << e.what() << "\n";
        return kExitNoNamespace;
    }
    Devices devices(options);
    std::vector<UsbPort> layout;
    try {
        devices.Start();
    } catch (const std::exception& e) {
        std::cerr << "corvane-sim: " << e.what() << "\n";
        return kExitFailure;
    }
    try {
        for (const auto& p : devices.Ports()) layout.push_back({p.path, p.bus, "", p.product, p.serial});
        AssignUsbNames(layout);
        BuildUsbLayout(layout, HostTerminals::Keep);
    } catch (const std::exception& e) {
        std::cerr << "corvane-sim: " << e.what() << "\n";
        return kExitNoNamespace;
    }
    for (std::size_t i = 0; i < layout.size(); ++i) {
        const Port& p = devices.Ports()[i];
        const std::string node = "/dev/" + layout[i].name;
        std::cerr << "corvane-sim: " << p.kind << " " << node << " " << p.details << "  (" << Hint(p, node) << ")\n";
    }

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults = signals;
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (const auto& a : options.command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t child = -1;
    const int rc = posix_spawnp(&child, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        std::cerr << "corvane-sim: cannot run " << options.command[0] << ": " << std::strerror(rc) << "\n";
        return rc == ENOENT ? kExitNotFound : kExitCannotRun;
    }

    int status = 0;
    for (;;) {
        siginfo_t info{};
        if (sigwaitinfo(&signals, &info) < 0) continue;
        if (info.si_signo == SIGCHLD) {
            const pid_t done = waitpid(child, &status, WNOHANG);
            if (done == child) break;
            continue;
        }
        // A terminal's Ctrl-C reached the command already (same process group); a signal that
        // another process sent to this one is passed on.
        if (info.si_signo != SIGINT || info.si_code <= 0) kill(child, info.si_signo);
    }
    devices.Stop();  // its report goes to stderr; the status is the command's
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : kExitFailure;
}

}  // namespace

// Streams a block and short replies through the wire model and prints what they took against the
// line's theory (ratios of 1.00 are exact; a busy machine makes them larger, never smaller).
int SelfTest(const Options& options) {
    const WireOptions& w = *options.wire;
    WireSelfTestResult r;
    try {
        r = RunWireSelfTest(w, options.selfTestBytes);
    } catch (const std::exception& e) {
        std::cerr << "corvane-sim: self-test: " << e.what() << "\n";
        return kExitFailure;
    }
    std::printf(
        "wire %d baud, adapter packets of %zu bytes, latency %lld ms\n", w.baud, w.adapterPacket,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(w.adapterLatency).count()));
    std::printf("block of %zu bytes: %.4f s, theory %.4f s (ratio %.4f), %.0f bytes/s of %.0f\n", r.blockBytes,
                r.blockSeconds, r.blockTheorySeconds, r.blockSeconds / r.blockTheorySeconds,
                r.blockBytes / r.blockSeconds, w.baud / static_cast<double>(w.bitsPerByte));
    if (r.fullPackets > 1)
        std::printf("packets: %zu, %zu full; median interval %.6f s, theory %.6f s (ratio %.4f)\n", r.packets,
                    r.fullPackets, r.medianPacketInterval, r.packetIntervalTheory,
                    r.medianPacketInterval / r.packetIntervalTheory);
    else
        std::printf("packets: %zu, none full (the latency timer or the UART hands over every one first)\n", r.packets);
    std::printf("short reply: median %.6f s, theory %.6f s (ratio %.4f)\n", r.medianShortReplyDelay, r.shortReplyTheory,
                r.medianShortReplyDelay / r.shortReplyTheory);
    std::printf("bytes before their time: %zu\n", r.earlyBytes);
    return r.earlyBytes == 0 ? 0 : kExitFailure;
}

int main(int argc, char** argv) {
    // A closed stdout is an error of the write, not the end of the devices.
    std::signal(SIGPIPE, SIG_IGN);
    const Options options = Parse(argc, argv);
    if (options.selfTest) return SelfTest(options);
    // Every thread started later inherits this mask; the main thread takes the signals.
    const sigset_t signals = BlockedSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return options.run ? Run(options) : Serve(options);
}
