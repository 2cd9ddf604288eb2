// Side-by-side cost of one framed exchange and of a silent wait: the library's export
// VX640_ExchangeFrame against a plain poll() loop (port kept open, and opened, configured and
// closed per exchange as the library's sessions must) and against libserialport (kept open and
// opened per exchange). All contenders talk to the same simulated spectrometer, which runs in a
// child process so that the CPU figures of the silent wait are this process's alone. Rounds
// alternate the order of the contenders; the figures are medians over rounds.
//
//   peer_compare [--rounds N] [--iterations N] [--silent-seconds S] [--silent-rounds N]
//
// libserialport on a pseudo-terminal: it finds a port only through /dev/<name> with a
// /sys/class/tty/<name>/device link, and its open fails on the modem-line ioctls that a
// pseudo-terminal does not support. The benchmark gives it both: in a private mount namespace
// (root only; otherwise libserialport is left out) the terminal is bind-mounted to
// /dev/shm/ttyPeer0 with a matching sysfs entry, and the modem-line ioctls that fail with ENOTTY
// report success (see ioctl below; the library treats ENOTTY on them as nothing to do anyway).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <libserialport.h>

#include "corvane/corvane.h"
#include "sim/vx640_simulator.hpp"

// Modem-line requests that fail with ENOTTY on a pseudo-terminal succeed here (TIOCMGET reports
// no lines), so that libserialport can open one; every other request goes to the kernel as is.
extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    const long result = syscall(SYS_ioctl, fd, request, argument);
    if (result < 0 && errno == ENOTTY &&
        (request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC)) {
        if (request == TIOCMGET && argument != nullptr) *static_cast<int*>(argument) = 0;
        errno = 0;
        return 0;
    }
    return static_cast<int>(result);
}

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "peer_compare: %s\n", what.c_str());
    std::exit(1);
}

std::string LastError() {
    size_t required = 0;
    VX640Net_GetLastError(nullptr, 0, &required);
    std::string text(required, '\0');
    if (required > 0 && VX640Net_GetLastError(text.data(), text.size(), &required) == VX640NET_OK) {
        text.resize(required - 1);
    }
    return text;
}

void Check(int32_t code, const char* call) {
    if (code != VX640NET_OK) Fail(std::string(call) + " failed (" + std::to_string(code) + "): " + LastError());
}

double ProcessCpuMicros() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto micros = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// The simulated spectrometer in a child process, steered through a pipe: 'S' silences it, 'C'
// clears the faults, 'R' forgets the recorded requests (they would pile up over many rounds).
class SimulatorProcess {
public:
    SimulatorProcess() {
        int ready[2], control[2];
        if (pipe(ready) != 0 || pipe(control) != 0) Fail("pipe");
        pid_ = fork();
        if (pid_ < 0) Fail("fork");
        if (pid_ == 0) {
            close(ready[0]);
            close(control[1]);
            Serve(ready[1], control[0]);
            _exit(0);
        }
        close(ready[1]);
        close(control[0]);
        control_ = control[1];
        char buffer[256] = {};
        size_t used = 0;
        while (used < sizeof buffer - 1) {
            const ssize_t n = read(ready[0], buffer + used, 1);
            if (n <= 0 || buffer[used] == '\n') break;
            ++used;
        }
        close(ready[0]);
        path_.assign(buffer, used);
        if (path_.empty()) Fail("the simulator did not start");
    }
    ~SimulatorProcess() {
        close(control_);
        waitpid(pid_, nullptr, 0);
    }
    const std::string& Path() const { return path_; }
    void Send(char command) const {
        if (write(control_, &command, 1) != 1) Fail("simulator control");
        // The child answers nothing; a short pause lets it apply the change before the next
        // request goes out.
        usleep(20000);
    }

private:
    static void Serve(int ready, int control) {
        corvane::sim::Vx640Options options;
        options.exposureTimeScale = 0.0;
        options.readoutTime = std::chrono::microseconds(0);
        corvane::sim::Vx640Simulator simulator(options);
        const auto samples = simulator.Model().Generate(simulator.Sensor(), 1000, 1, 0);
        simulator.SetSpectrumSource([samples](const corvane::sim::AcquisitionInfo&) { return samples; });
        simulator.Start();
        const std::string line = simulator.PortPath() + "\n";
        if (write(ready, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
        close(ready);
        char command = 0;
        while (read(control, &command, 1) == 1) {
            if (command == 'S') simulator.AddFault(corvane::sim::Fault::Silence(), corvane::sim::kPersistent);
            if (command == 'C') simulator.ClearFaults();
            if (command == 'R') simulator.ClearRequests();
        }
        simulator.Stop();
    }

    pid_t pid_ = -1;
    int control_ = -1;
    std::string path_;
};

// --- plain poll() -----------------------------------------------------------------------------

int OpenConfigured(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) Fail("open " + path + ": " + std::strerror(errno));
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetspeed(&tio, B115200);
    tcsetattr(fd, TCSANOW, &tio);
    ioctl(fd, TIOCEXCL);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) Fail("flock " + path);
    tcflush(fd, TCIFLUSH);
    return fd;
}

// The exclusive flag belongs to the terminal, not to the descriptor: it is cleared before close,
// or the next open of the port fails.
void CloseDiscarding(int fd) {
    tcflush(fd, TCOFLUSH);
    ioctl(fd, TIOCNXCL);
    close(fd);
}

// Writes the request and reads until `expected` bytes arrived or `timeout` passed; returns the
// count read.
size_t PollExchange(int fd, const std::vector<uint8_t>& request, size_t expected, std::chrono::milliseconds timeout,
                    std::vector<uint8_t>& reply) {
    tcflush(fd, TCIFLUSH);
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) Fail("write");
    const auto deadline = Clock::now() + timeout;
    size_t got = 0;
    while (got < expected) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = read(fd, reply.data() + got, expected - got);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (n < 0 && errno == EAGAIN)
            continue;
        else
            break;
    }
    return got;
}

// --- libserialport ----------------------------------------------------------------------------

// The private-namespace view of the terminal that libserialport accepts, or empty when it cannot
// be had (not root, no namespaces).
std::string LibserialportView(const std::string& ptyPath) {
    if (unshare(CLONE_NEWNS) != 0) return {};
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return {};
    if (mount("none", "/sys/class/tty", "tmpfs", 0, nullptr) != 0) return {};
    if (mount("none", "/dev/shm", "tmpfs", 0, nullptr) != 0) return {};
    mkdir("/sys/class/tty/shm", 0755);
    mkdir("/sys/class/tty/shm/ttyPeer0", 0755);
    mkdir("/sys/class/tty/peer0", 0755);
    if (symlink("../../peer0", "/sys/class/tty/shm/ttyPeer0/device") != 0) return {};
    const char* view = "/dev/shm/ttyPeer0";
    const int fd = open(view, O_CREAT | O_WRONLY, 0600);
    if (fd < 0) return {};
    close(fd);
    if (mount(ptyPath.c_str(), view, nullptr, MS_BIND, nullptr) != 0) return {};
    return view;
}

sp_port* SpOpen(const std::string& path) {
    sp_port* port = nullptr;
    if (sp_get_port_by_name(path.c_str(), &port) != SP_OK)
        Fail("sp_get_port_by_name: " + std::string(sp_last_error_message()));
    if (sp_open(port, SP_MODE_READ_WRITE) != SP_OK) Fail("sp_open: " + std::string(sp_last_error_message()));
    sp_port_config* config = nullptr;
    sp_new_config(&config);
    sp_set_config_baudrate(config, 115200);
    sp_set_config_bits(config, 8);
    sp_set_config_parity(config, SP_PARITY_NONE);
    sp_set_config_stopbits(config, 1);
    sp_set_config_flowcontrol(config, SP_FLOWCONTROL_NONE);
    if (sp_set_config(port, config) != SP_OK) Fail("sp_set_config: " + std::string(sp_last_error_message()));
    sp_free_config(config);
    sp_flush(port, SP_BUF_INPUT);
    return port;
}

void SpClose(sp_port* port) {
    sp_flush(port, SP_BUF_OUTPUT);
    sp_close(port);
    sp_free_port(port);
}

size_t SpExchange(sp_port* port, const std::vector<uint8_t>& request, size_t expected,
                  std::chrono::milliseconds timeout, std::vector<uint8_t>& reply) {
    sp_flush(port, SP_BUF_INPUT);
    if (sp_blocking_write(port, request.data(), request.size(), 1000) != static_cast<int>(request.size()))
        Fail("sp write");
    const int n = sp_blocking_read(port, reply.data(), expected, static_cast<unsigned>(timeout.count()));
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// --- the contenders ---------------------------------------------------------------------------

struct Payload {
    std::string name;
    std::vector<uint8_t> request;
    size_t replyLength = 0;
};

using Exchange = std::function<size_t(const Payload&, std::chrono::milliseconds, std::vector<uint8_t>&)>;

struct Contender {
    std::string name;
    Exchange exchange;
};

struct Options {
    int rounds = 7;
    int iterations = 300;
    int silentSeconds = 10;
    int silentRounds = 3;
};

Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() {
            if (i + 1 >= argc) Fail("missing value after " + arg);
            return std::atoi(argv[++i]);
        };
        if (arg == "--rounds")
            o.rounds = value();
        else if (arg == "--iterations")
            o.iterations = value();
        else if (arg == "--silent-seconds")
            o.silentSeconds = value();
        else if (arg == "--silent-rounds")
            o.silentRounds = value();
        else
            Fail("unknown option " + arg + " (see the comment at the top of peer_compare.cpp)");
    }
    if (o.rounds < 1 || o.iterations < 1 || o.silentSeconds < 0 || o.silentRounds < 0) Fail("counts must be positive");
    return o;
}

void PrintTable(const std::string& title, const std::vector<Contender>& contenders,
                const std::map<std::string, std::vector<double>>& samples, const std::string& unit,
                const std::string& baseline) {
    std::printf("\n%s (median of %zu rounds)\n", title.c_str(), samples.begin()->second.size());
    const double base = Median(samples.at(baseline));
    for (const auto& c : contenders) {
        const double m = Median(samples.at(c.name));
        std::printf("  %-36s %10.1f %s   %5.2fx %s\n", c.name.c_str(), m, unit.c_str(), m / base, baseline.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    // Fork before any thread exists in this process.
    SimulatorProcess simulator;
    const std::string path = simulator.Path();
    const std::string spPath = LibserialportView(path);

    int64_t manager = 0, device = 0;
    Check(VX640Net_ManagerCreate(&manager), "VX640Net_ManagerCreate");
    Check(VX640Net_ManagerConnect(manager, VX640NET_PROTOCOL_VX640, path.c_str(), nullptr, 0, &device),
          "VX640Net_ManagerConnect");

    auto build = [](auto&& builder) {
        std::vector<uint8_t> frame(64);
        size_t count = 0;
        Check(builder(frame.data(), frame.size(), &count), "request builder");
        frame.resize(count);
        return frame;
    };
    std::vector<Payload> payloads = {
        {"item read", build([](uint8_t* b, size_t c, size_t* n) {
             return VX640_ProtocolRead(1, VX640_ITEM_INTEGRATION_TIME, b, c, n);
         }),
         0},
        {"spectrum", build([](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolAcquire(1, 1000, 1, b, c, n); }),
         0},
    };
    std::vector<uint8_t> reply(1 << 16);
    const auto timeout = std::chrono::milliseconds(2000);

    // The reply lengths come from the library's own exchange, so the baselines read exactly as
    // much as a correct reply holds.
    for (auto& p : payloads) {
        size_t received = 0;
        Check(VX640_ExchangeFrame(device, p.request.data(), p.request.size(), 2000, 0, reply.data(), reply.size(),
                                  &received),
              "VX640_ExchangeFrame");
        p.replyLength = received;
    }

    // The kept-open ports stay closed while the library or another contender runs, since each
    // claims the port exclusively; they are opened once per round, outside the timed loop.
    int keptFd = -1;
    sp_port* keptSp = nullptr;

    std::vector<Contender> contenders = {
        {"VX640_ExchangeFrame",
         [&](const Payload& p, std::chrono::milliseconds t, std::vector<uint8_t>& out) {
             size_t received = 0;
             const int32_t code =
                 VX640_ExchangeFrame(device, p.request.data(), p.request.size(), static_cast<int32_t>(t.count()), 0,
                                     out.data(), out.size(), &received);
             if (code == VX640NET_OK) return received;
             if (code != VX640NET_TIMEOUT)
                 Fail("VX640_ExchangeFrame failed (" + std::to_string(code) + "): " + LastError());
             return size_t{0};
         }},
        {"poll, opened per exchange",
         [&](const Payload& p, std::chrono::milliseconds t, std::vector<uint8_t>& out) {
             const int fd = OpenConfigured(path);
             const size_t n = PollExchange(fd, p.request, p.replyLength, t, out);
             CloseDiscarding(fd);
             return n;
         }},
        {"poll, kept open",
         [&](const Payload& p, std::chrono::milliseconds t, std::vector<uint8_t>& out) {
             return PollExchange(keptFd, p.request, p.replyLength, t, out);
         }},
    };
    if (!spPath.empty()) {
        contenders.push_back({"libserialport, opened per exchange",
                              [&](const Payload& p, std::chrono::milliseconds t, std::vector<uint8_t>& out) {
                                  sp_port* port = SpOpen(spPath);
                                  const size_t n = SpExchange(port, p.request, p.replyLength, t, out);
                                  SpClose(port);
                                  return n;
                              }});
        contenders.push_back(
            {"libserialport, kept open", [&](const Payload& p, std::chrono::milliseconds t, std::vector<uint8_t>& out) {
                 return SpExchange(keptSp, p.request, p.replyLength, t, out);
             }});
    } else {
        std::printf("libserialport left out: its view of the pseudo-terminal needs a private mount namespace (root)\n");
    }

    auto prepare = [&](const Contender& c) {
        if (c.name == "poll, kept open") keptFd = OpenConfigured(path);
        if (c.name == "libserialport, kept open") keptSp = SpOpen(spPath);
    };
    auto finish = [&](const Contender& c) {
        if (keptFd >= 0) CloseDiscarding(keptFd), keptFd = -1;
        if (keptSp != nullptr) SpClose(keptSp), keptSp = nullptr;
    };

    std::printf("peer: simulated spectrometer on %s; %d rounds of %d exchanges per contender\n", path.c_str(),
                options.rounds, options.iterations);
    for (const auto& p : payloads) {
        std::map<std::string, std::vector<double>> perExchange;
        std::map<std::string, std::vector<double>> cpuPerExchange;  // this process: less sensitive to a loaded machine
        for (int round = 0; round < options.rounds; ++round) {
            for (size_t k = 0; k < contenders.size(); ++k) {
                const auto& c = contenders[(k + round) % contenders.size()];
                prepare(c);
                c.exchange(p, timeout, reply);  // warm-up
                const double cpuBefore = ProcessCpuMicros();
                const auto start = Clock::now();
                for (int i = 0; i < options.iterations; ++i) {
                    if (c.exchange(p, timeout, reply) != p.replyLength) Fail(c.name + ": short reply");
                }
                const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
                const double cpu = ProcessCpuMicros() - cpuBefore;
                finish(c);
                perExchange[c.name].push_back(elapsed / options.iterations);
                cpuPerExchange[c.name].push_back(cpu / options.iterations);
            }
            simulator.Send('R');
        }
        PrintTable("round trip, " + p.name + " (" + std::to_string(p.request.size()) + "-byte request, " +
                       std::to_string(p.replyLength) + "-byte reply)",
                   contenders, perExchange, "us", "poll, opened per exchange");
        PrintTable("CPU per round trip, " + p.name, contenders, cpuPerExchange, "us CPU", "poll, opened per exchange");
    }

    if (options.silentRounds > 0 && options.silentSeconds > 0) {
        simulator.Send('S');
        const auto wait = std::chrono::milliseconds(options.silentSeconds * 1000);
        std::vector<Contender> silent;
        for (const auto& c : contenders) {
            if (c.name.find("opened per exchange") != std::string::npos || c.name == "VX640_ExchangeFrame")
                silent.push_back(c);
        }
        std::map<std::string, std::vector<double>> cpu;
        for (int round = 0; round < options.silentRounds; ++round) {
            for (size_t k = 0; k < silent.size(); ++k) {
                const auto& c = silent[(k + round) % silent.size()];
                const double before = ProcessCpuMicros();
                const auto start = Clock::now();
                if (c.exchange(payloads[0], wait, reply) != 0) Fail(c.name + ": a silent device answered");
                const double waited = std::chrono::duration<double>(Clock::now() - start).count();
                cpu[c.name].push_back(ProcessCpuMicros() - before);
                if (waited < options.silentSeconds * 0.9) Fail(c.name + ": returned before its time-out");
            }
        }
        simulator.Send('C');
        PrintTable("CPU of one " + std::to_string(options.silentSeconds) + " s wait on a silent device", silent, cpu,
                   "us CPU", "poll, opened per exchange");
    }

    VX640Net_ManagerDestroy(manager);
    return 0;
}
