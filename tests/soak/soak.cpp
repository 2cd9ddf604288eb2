// Soak run through the public header: continuous and single acquisitions with parameter changes,
// stops and restarts, board writes and lease-only calls from several threads, against simulated
// devices that corrupt about 1 % of the CRCs, truncate about 0.5 % of the replies, fall silent now
// and then and are unplugged (and plugged in again under the same path) now and then. In view
// mode (the default when the corvane tool was built), `corvane view` runs on a third such
// spectrometer while pages connect and leave, settings and pauses are posted and the device is
// unplugged and plugged in again; only loopback is used.
//
//   corvane-soak [seconds] [--no-view]   (default: $SOAK_SECONDS, else 600)
//
// Prints the operations by outcome and the resident memory, descriptors and threads at the start
// and the end, for this process and for the view. Fails (exit status 1) on a result code or an
// HTTP status that no fault explains, or when memory grows past a small bound after the warm-up,
// or descriptors or threads are not back where they were once every device (every page) is
// closed, or the view does not come back after an unplug or does not stop cleanly.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/corvane.h"
#include "sim/qb730_simulator.hpp"
#include "sim/vx640_simulator.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane::sim::Fault;
using corvane::sim::Simulator;

extern "C" char** environ;

long StatusKiB(const char* field, const std::string& process = "self") {
    std::ifstream status("/proc/" + process + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

int CountEntries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

struct Snapshot {
    long rssKiB;
    int descriptors;
    int threads;
};

Snapshot Take() { return {StatusKiB("VmRSS"), CountEntries("/proc/self/fd") - 1, CountEntries("/proc/self/task")}; }

Snapshot TakeOf(pid_t pid) {
    const std::string p = std::to_string(pid);
    return {StatusKiB("VmRSS", p), CountEntries(("/proc/" + p + "/fd").c_str()),
            CountEntries(("/proc/" + p + "/task").c_str())};
}

std::string LastError() {
    size_t required = 0;
    VX640Net_GetLastError(nullptr, 0, &required);
    std::string text(required, '\0');
    if (VX640Net_GetLastError(text.data(), text.size(), &required) != VX640NET_OK) return "?";
    text.resize(required - 1);
    return text;
}

// Outcomes by operation, and the unexpected ones with their messages.
class Tally {
public:
    // `note` explains an unexpected outcome (the library's last error when empty).
    void Add(const std::string& op, int32_t code, bool expected, const std::string& note = {}) {
        std::lock_guard lock(mutex_);
        ++counts_[op][code];
        if (!expected && unexpected_.size() < 50)
            unexpected_.push_back(op + " -> " + std::to_string(code) + ": " + (note.empty() ? LastError() : note));
        if (!expected) ++unexpectedCount_;
    }
    void Print() const {
        std::lock_guard lock(mutex_);
        std::printf("%-36s %s\n", "operation", "outcomes (code: count)");
        for (const auto& [op, codes] : counts_) {
            std::string line;
            for (const auto& [code, n] : codes) line += " " + std::to_string(code) + ":" + std::to_string(n);
            std::printf("%-36s%s\n", op.c_str(), line.c_str());
        }
        for (const auto& u : unexpected_) std::printf("UNEXPECTED %s\n", u.c_str());
    }
    long Unexpected() const {
        std::lock_guard lock(mutex_);
        return unexpectedCount_;
    }
    long Total() const {
        std::lock_guard lock(mutex_);
        long n = 0;
        for (const auto& [op, codes] : counts_)
            for (const auto& [code, c] : codes) n += c;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::map<int32_t, long>> counts_;
    std::vector<std::string> unexpected_;
    long unexpectedCount_ = 0;
};

// What a device may answer with while faults are injected: success, busy (another thread's
// exclusive call), cancelled (stops and cancels), time-out, I/O error (unplug), invalid data
// (corrupt or truncated replies), invalid state (a connection that must be made again).
bool DeviceCode(int32_t code) {
    return code == VX640NET_OK || code == VX640NET_BUSY || code == VX640NET_CANCELLED || code == VX640NET_TIMEOUT ||
           code == VX640NET_IO_ERROR || code == VX640NET_INVALID_DATA || code == VX640NET_INVALID_STATE;
}

// A simulated device behind a fixed path (a symbolic link), so that an unplugged device comes
// back under the same port name, with faults armed at random for the request after each one.
class FaultyDevice {
public:
    FaultyDevice(std::unique_ptr<Simulator> sim, std::string link, uint64_t seed)
        : sim_(std::move(sim)), link_(std::move(link)), random_(seed) {
        sim_->Start();
        Point();
        sim_->SetObserver([this](const corvane::sim::RecordedRequest&) { Arm(); });
    }
    ~FaultyDevice() {
        sim_->SetObserver({});
        sim_->Stop();
        std::filesystem::remove(link_);
    }
    const std::string& Path() const { return link_; }
    Simulator& Sim() { return *sim_; }

    // Unplugged for a moment, then back under the same path.
    void Unplug() {
        sim_->SetObserver({});
        sim_->HangUp();
        std::this_thread::sleep_for(300ms);
        sim_->Start();
        Point();
        sim_->SetObserver([this](const corvane::sim::RecordedRequest&) { Arm(); });
        ++unplugs_;
    }
    long Unplugs() const { return unplugs_; }
    long Armed() const { return armed_; }

private:
    void Point() {
        std::filesystem::remove(link_);
        std::filesystem::create_symlink(sim_->PortPath(), link_);
    }
    // Runs on the simulator's thread after each request.
    void Arm() {
        const double p = std::uniform_real_distribution<double>(0, 1)(random_);
        if (p < 0.01) {
            sim_->AddFault(Fault::CorruptCrc(), 1);
        } else if (p < 0.015) {
            sim_->AddFault(Fault::Truncate(5), 1);
        } else if (p < 0.0165) {
            sim_->AddFault(Fault::Silence(), 1);
        } else {
            return;
        }
        ++armed_;
    }

    std::unique_ptr<Simulator> sim_;
    std::string link_;
    std::mt19937_64 random_;
    std::atomic<long> unplugs_{0};
    std::atomic<long> armed_{0};
};

// A device handle that any worker may find stale: whoever sees an I/O or state failure
// reconnects it, the others keep using the handle they read.
class Connection {
public:
    Connection(int64_t manager, int32_t protocol, std::string path, Tally& tally)
        : manager_(manager), protocol_(protocol), path_(std::move(path)), tally_(tally) {}
    int64_t Handle() const { return handle_.load(); }
    // Connects when there is no handle; false when the device cannot be reached now.
    bool Ensure() {
        std::lock_guard lock(mutex_);
        if (handle_.load() != 0) return true;
        int64_t device = 0;
        const int32_t code = VX640Net_ManagerConnect(manager_, protocol_, path_.c_str(), nullptr, 0, &device);
        tally_.Add(protocol_ == VX640NET_PROTOCOL_VX640 ? "VX640Net_ManagerConnect (VX640)"
                                                        : "VX640Net_ManagerConnect (QB730)",
                   code, DeviceCode(code) && code != VX640NET_CANCELLED);
        if (code == VX640NET_OK) handle_.store(device);
        return code == VX640NET_OK;
    }
    // Drops `device` after a failure that needs a new connection (leased elsewhere: try later).
    void Drop(int64_t device) {
        std::lock_guard lock(mutex_);
        if (handle_.load() != device) return;
        // The others see the handle go before it is closed, so a call of theirs that meets the
        // closed handle knows why.
        handle_.store(0);
        const int32_t code = VX640Net_DeviceClose(device);
        tally_.Add("VX640Net_DeviceClose", code, code == VX640NET_OK || code == VX640NET_BUSY);
        if (code != VX640NET_OK) handle_.store(device);
    }
    void Close() {
        for (int i = 0; i < 100 && handle_.load() != 0; ++i) {
            Drop(handle_.load());
            if (handle_.load() != 0) std::this_thread::sleep_for(20ms);
        }
    }

private:
    int64_t manager_;
    int32_t protocol_;
    std::string path_;
    Tally& tally_;
    std::mutex mutex_;
    std::atomic<int64_t> handle_{0};
};

// The result of a call on `c`'s handle: a closed handle is expected only when another worker
// replaced it during the call.
bool Expected(Connection& c, int64_t used, int32_t code) {
    if (code == VX640NET_INVALID_HANDLE) return c.Handle() != used;
    return DeviceCode(code);
}

void AfterFailure(Connection& c, int64_t used, int32_t code) {
    if (code == VX640NET_IO_ERROR || code == VX640NET_INVALID_STATE) c.Drop(used);
}

struct StreamState {
    std::atomic<long> spectra{0};
};

void CORVANE_CALL OnSpectrum(const FrameInfo*, int32_t*, int32_t*, double*, void* user) {
    static_cast<StreamState*>(user)->spectra++;
}

// ---- view mode ----

int ConnectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One request with Connection: close; the status (0: no complete reply within `timeout`) and body.
std::pair<int, std::string> Exchange(int port, const std::string& request, std::chrono::milliseconds timeout = 10s) {
    const int fd = ConnectLoopback(port);
    if (fd < 0) return {0, "cannot connect"};
    std::string text;
    if (SendAll(fd, request)) {
        const auto deadline = Clock::now() + timeout;
        char buffer[16384];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
                text.clear();  // incomplete
                break;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    const auto end = text.find("\r\n\r\n");
    if (text.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return {0, "no complete reply"};
    return {std::stoi(text.substr(9, 3)), text.substr(end + 4)};
}

std::string Request(const std::string& method, const std::string& path, const std::string& body = {}) {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (method == "POST")
        r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

// `corvane view` on a soaked spectrometer, with pages that come and go, changes, and a watcher of
// its state; the process's memory, descriptors and threads are read from /proc.
class ViewSoak {
public:
    ViewSoak(const std::string& tool, const std::string& device, const std::string& log, Tally& tally)
        : log_(log), tally_(tally) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<std::string> args{tool, "view", device, "--listen", "127.0.0.1:0"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, tool.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (const auto deadline = Clock::now() + 20s; pid_ > 0 && port_ == 0 && Clock::now() < deadline;) {
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            std::smatch m;
            const std::string t = text.str();
            if (std::regex_search(t, m, std::regex(R"(http://127\.0\.0\.1:([0-9]+)/)")))
                port_ = std::stoi(m[1]);
            else
                std::this_thread::sleep_for(50ms);
        }
    }
    ~ViewSoak() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool Started() const { return port_ != 0; }
    pid_t Pid() const { return pid_; }

    // Workers: pages that connect, read spectra for a while and leave; settings and pauses; a
    // watcher that follows the connection state. They run while `running`.
    void StartWorkers(std::atomic<bool>& running) {
        for (int i = 0; i < 4; ++i)
            workers_.emplace_back([this, &running, i] {
                std::mt19937 random(100 + i);
                while (running) Page(std::chrono::milliseconds(200 + random() % 3000));
            });
        workers_.emplace_back([this, &running] {
            std::mt19937 random(110);
            while (running) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 900));
                if (random() % 4 == 0) {
                    const bool paused = random() % 2 == 0;
                    Post("/api/pause", std::string("{\"paused\":") + (paused ? "true" : "false") + "}");
                } else {
                    Post("/api/settings", "{\"integration_time_us\":" + std::to_string(1000 + 1000 * (random() % 20)) +
                                              ",\"average_times\":" + std::to_string(1 + random() % 3) + "}");
                }
                const auto [csv, body] = Exchange(port_, Request("GET", "/spectrum.csv"));
                tally_.Add("view GET /spectrum.csv", csv, csv == 200 || csv == 404, body.substr(0, 200));
            }
        });
        workers_.emplace_back([this, &running] {
            while (running) {
                std::this_thread::sleep_for(250ms);
                const auto [status, body] = Exchange(port_, Request("GET", "/api/state"));
                tally_.Add("view GET /api/state", status, status == 200, body.substr(0, 200));
                if (status != 200) continue;
                const bool connected = body.find("\"connected\":true") != std::string::npos;
                if (!connected && wasConnected_) ++disconnects_;
                if (connected && !wasConnected_) ++reconnects_;
                wasConnected_ = connected;
            }
        });
    }
    void JoinWorkers() {
        for (auto& w : workers_) w.join();
        workers_.clear();
    }

    // Waits until the view is connected and no page is open (after an unplug it comes back by itself).
    bool Settled(std::chrono::seconds timeout) {
        for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;
             std::this_thread::sleep_for(100ms)) {
            const auto [status, body] = Exchange(port_, Request("GET", "/api/state"));
            if (status == 200 && body.find("\"connected\":true") != std::string::npos &&
                body.find("\"pages\":0") != std::string::npos)
                return true;
        }
        return false;
    }

    // SIGINT: the view must end within 10 s with exit status 0.
    bool Stop() {
        if (pid_ <= 0) return false;
        ::kill(pid_, SIGINT);
        int status = 0;
        for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
        }
        return false;
    }

    long Pages() const { return pages_; }
    long Spectra() const { return spectra_; }
    long Disconnects() const { return disconnects_; }
    long Reconnects() const { return reconnects_; }
    long SlowestChangeMs() const { return slowestChangeMs_; }

private:
    void Page(std::chrono::milliseconds stay) {
        const int fd = ConnectLoopback(port_);
        if (fd < 0 || !SendAll(fd, Request("GET", "/api/events"))) {
            tally_.Add("view GET /api/events", 0, false, "cannot connect");
            if (fd >= 0) ::close(fd);
            return;
        }
        std::string head, tail;
        long spectra = 0;
        char buffer[65536];
        bool ended = false;
        for (const auto end = Clock::now() + stay; Clock::now() < end;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ended = true;
                break;
            }
            if (head.size() < 12) head.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(n, 12)));
            tail.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t at; (at = tail.find("event: spectrum")) != std::string::npos;) {
                ++spectra;
                tail.erase(0, at + 15);
            }
            if (tail.size() > 32) tail.erase(0, tail.size() - 32);
        }
        ::close(fd);
        const int status = head.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(head.substr(9, 3)) : 0;
        // The server closes a page only when it stops; the page itself leaves.
        tally_.Add("view GET /api/events", status, status == 200 && !ended, ended ? "the stream ended" : head);
        ++pages_;
        spectra_ += spectra;
    }

    // A change waits for the device, which under the injected faults may take its time-outs and
    // retries (and a reply left by the interrupted exposure): a minute is far beyond that.
    void Post(const std::string& path, const std::string& body) {
        const auto start = Clock::now();
        const auto [status, reply] = Exchange(port_, Request("POST", path, body), 60s);
        const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        for (long seen = slowestChangeMs_; ms > seen && !slowestChangeMs_.compare_exchange_weak(seen, ms);) {}
        // 409: another change was being applied; 502: the device failed the write (injected
        // faults); 503: the device is unplugged.
        tally_.Add("view POST " + path, status, status == 200 || status == 409 || status == 502 || status == 503,
                   reply.substr(0, 200));
    }

    std::string log_;
    Tally& tally_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::vector<std::thread> workers_;
    std::atomic<long> pages_{0}, spectra_{0}, disconnects_{0}, reconnects_{0}, slowestChangeMs_{0};
    bool wasConnected_ = true;
};

}  // namespace

int main(int argc, char** argv) {
    long seconds = 600;
    bool viewMode = true;
    if (const char* env = std::getenv("SOAK_SECONDS")) seconds = std::atol(env);
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--no-view")
            viewMode = false;
        else
            seconds = std::atol(argv[i]);
    }
#ifndef CORVANE_TOOL
    viewMode = false;  // the tool is not part of this build
#endif
    if (seconds < 10) seconds = 10;
    const auto warmUp = std::chrono::seconds(std::min<long>(30, seconds / 6));

    const std::string base = "/tmp/corvane-soak-" + std::to_string(::getpid());
    Tally tally;
    int status = 0;
    Snapshot idleStart{}, idleEnd{}, warm{}, last{};
    Snapshot viewIdleStart{}, viewIdleEnd{}, viewWarm{}, viewLast{};
    long spectra = 0, unplugs = 0, armed = 0, viewUnplugs = 0, viewPages = 0, viewSpectra = 0, viewDisconnects = 0,
         viewReconnects = 0, viewSlowestChange = 0;
    bool viewSettled = true, viewStopped = true;
    {
        corvane::sim::Vx640Options o1, o2;
        o1.serialNumber = "VX640SOAK001";
        o2.serialNumber = "VX640SOAK002";
        o1.exposureTimeScale = o2.exposureTimeScale = 1.0;
        std::vector<std::unique_ptr<FaultyDevice>> devices;
        devices.push_back(
            std::make_unique<FaultyDevice>(std::make_unique<corvane::sim::Vx640Simulator>(o1), base + "-vx1", 1));
        devices.push_back(
            std::make_unique<FaultyDevice>(std::make_unique<corvane::sim::Vx640Simulator>(o2), base + "-vx2", 2));
        devices.push_back(
            std::make_unique<FaultyDevice>(std::make_unique<corvane::sim::Qb730Simulator>(), base + "-qb", 3));
        std::unique_ptr<FaultyDevice> viewDevice;
        std::unique_ptr<ViewSoak> view;
        if (viewMode) {
            corvane::sim::Vx640Options o3;
            o3.serialNumber = "VX640SOAK003";
            viewDevice =
                std::make_unique<FaultyDevice>(std::make_unique<corvane::sim::Vx640Simulator>(o3), base + "-view", 4);
        }
        std::this_thread::sleep_for(100ms);
        idleStart = Take();
#ifdef CORVANE_TOOL
        if (viewMode) {
            view = std::make_unique<ViewSoak>(CORVANE_TOOL, viewDevice->Path(), base + "-view.log", tally);
            if (!view->Started() || !view->Settled(20s)) {
                std::fprintf(stderr, "corvane view did not start; see %s-view.log\n", base.c_str());
                return 1;
            }
            viewIdleStart = TakeOf(view->Pid());
        }
#endif

        int64_t manager = 0;
        if (VX640Net_ManagerCreate(&manager) != VX640NET_OK) {
            std::fprintf(stderr, "no manager: %s\n", LastError().c_str());
            return 1;
        }
        Connection vx1(manager, VX640NET_PROTOCOL_VX640, devices[0]->Path(), tally);
        Connection vx2(manager, VX640NET_PROTOCOL_VX640, devices[1]->Path(), tally);
        Connection qb(manager, VX640NET_PROTOCOL_QB730, devices[2]->Path(), tally);

        std::atomic<bool> running{true};
        const auto start = Clock::now();
        const auto end = start + std::chrono::seconds(seconds);
        StreamState stream;
        std::vector<std::thread> workers;

        // Continuous acquisitions on the first spectrometer, each ended by a stop from the
        // lease worker or by a cancel of its own.
        workers.emplace_back([&] {
            std::mt19937 random(11);
            while (running) {
                if (!vx1.Ensure()) {
                    std::this_thread::sleep_for(100ms);
                    continue;
                }
                const int64_t device = vx1.Handle();
                const Parameters p{1000 + 1000 * static_cast<int64_t>(random() % 5),
                                   1 + static_cast<int32_t>(random() % 3), static_cast<int32_t>(random() % 4)};
                int64_t cancel = 0;
                VX640Net_CancelCreate(&cancel);
                std::thread canceller;
                if (random() % 4 == 0) {
                    canceller = std::thread([cancel, ms = 50 + random() % 400] {
                        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                        VX640Net_CancelRequest(cancel);
                    });
                }
                const int32_t code = VX640_ReadSpectra(device, &p, cancel, OnSpectrum, &stream);
                if (canceller.joinable()) canceller.join();
                tally.Add("VX640_ReadSpectra", code, Expected(vx1, device, code));
                VX640Net_CancelDestroy(cancel);
                AfterFailure(vx1, device, code);
                if (code == VX640NET_BUSY) std::this_thread::sleep_for(5ms);
            }
        });
        // Lease-only calls on the first spectrometer while it streams: settings, information,
        // stops; now and then an exclusive call, refused as busy while the stream runs.
        workers.emplace_back([&] {
            std::mt19937 random(12);
            while (running) {
                const int64_t device = vx1.Handle();
                if (device == 0) {
                    std::this_thread::sleep_for(20ms);
                    continue;
                }
                int32_t code = 0;
                std::string op;
                switch (random() % 8) {
                    case 0: {
                        Parameters p{2000 + 1000 * static_cast<int64_t>(random() % 3),
                                     1 + static_cast<int32_t>(random() % 2), 1};
                        op = "VX640_SetAcquisitionParameters";
                        code = VX640_SetAcquisitionParameters(device, &p);
                        break;
                    }
                    case 1: {
                        Parameters p{};
                        op = "VX640_GetAcquisitionParameters";
                        code = VX640_GetAcquisitionParameters(device, &p);
                        break;
                    }
                    case 2:
                        op = "VX640_SetImageCorrection";
                        code = VX640_SetImageCorrection(device, static_cast<int32_t>(random() % 2));
                        break;
                    case 3:
                        op = "VX640_SetSpectrumRequestInterval";
                        code = VX640_SetSpectrumRequestInterval(device, static_cast<int32_t>(random() % 20));
                        break;
                    case 4: {
                        VX640NetDeviceInfo info{};
                        info.struct_size = sizeof info;
                        op = "VX640Net_DeviceGetInfo";
                        code = VX640Net_DeviceGetInfo(device, &info);
                        break;
                    }
                    case 5: {
                        int64_t value = 0;
                        op = "VX640_GetIntegrationTime (exclusive)";
                        code = VX640_GetIntegrationTime(device, &value);
                        break;
                    }
                    default:
                        std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 800));
                        op = "VX640_StopReading";
                        code = VX640_StopReading(device);
                        break;
                }
                tally.Add(op, code, Expected(vx1, device, code));
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
            }
        });
        // Single shots and parameter changes on the second spectrometer; some shots cancelled.
        workers.emplace_back([&] {
            std::mt19937 random(13);
            std::vector<int32_t> raw(4096), values(4096);
            std::vector<double> x(4096);
            while (running) {
                if (!vx2.Ensure()) {
                    std::this_thread::sleep_for(100ms);
                    continue;
                }
                const int64_t device = vx2.Handle();
                int32_t code = 0;
                std::string op;
                switch (random() % 6) {
                    case 0:
                    case 1: {
                        const Parameters p{1000 + 5000 * static_cast<int64_t>(random() % 4), 1, 0};
                        FrameInfo info{};
                        info.struct_size = sizeof info;
                        int64_t cancel = 0;
                        VX640Net_CancelCreate(&cancel);
                        std::thread canceller;
                        if (random() % 5 == 0) {
                            canceller = std::thread([cancel, ms = random() % 15] {
                                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                                VX640Net_CancelRequest(cancel);
                            });
                        }
                        op = "VX640_ReadSpectraOnce";
                        code = VX640_ReadSpectraOnce(device, &p, cancel, &info, raw.data(), values.data(), x.data(),
                                                     raw.size());
                        if (canceller.joinable()) canceller.join();
                        VX640Net_CancelDestroy(cancel);
                        break;
                    }
                    case 2:
                        op = "VX640_SetAverageTimes";
                        code = VX640_SetAverageTimes(device, 1 + static_cast<int32_t>(random() % 4));
                        break;
                    case 3:
                        op = "VX640_SetIntegrationTime";
                        code = VX640_SetIntegrationTime(device, 1000 + 100 * static_cast<int64_t>(random() % 50));
                        break;
                    case 4: {
                        double t = 0;
                        op = "VX640_GetTemperature";
                        code = VX640_GetTemperature(device, &t);
                        break;
                    }
                    default: {
                        int32_t smoothing = 0;
                        op = "VX640_GetSmoothingCoefficient";
                        code = VX640_GetSmoothingCoefficient(device, &smoothing);
                        break;
                    }
                }
                tally.Add(op, code, Expected(vx2, device, code));
                AfterFailure(vx2, device, code);
            }
        });
        // Board writes and reads.
        workers.emplace_back([&] {
            std::mt19937 random(14);
            while (running) {
                if (!qb.Ensure()) {
                    std::this_thread::sleep_for(100ms);
                    continue;
                }
                const int64_t device = qb.Handle();
                int32_t code = 0;
                std::string op;
                if (random() % 2 == 0) {
                    int32_t readBack = 0;
                    op = "QB730_SetLedDuty";
                    code = QB730_SetLedDuty(device, static_cast<int32_t>(random() % 4),
                                            static_cast<int32_t>(random() % 1000), &readBack);
                } else {
                    int32_t duties[4];
                    size_t count = 0;
                    op = "QB730_GetLedDuty";
                    code = QB730_GetLedDuty(device, duties, 4, &count);
                }
                tally.Add(op, code, Expected(qb, device, code));
                AfterFailure(qb, device, code);
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 10));
            }
        });
        // Unplugs now and then, and the simulators' records kept short. The view's device is
        // unplugged more often, so that even a short run sees the view come back.
        workers.emplace_back([&] {
            std::mt19937 random(15);
            auto nextUnplug = Clock::now() + std::chrono::seconds(5 + random() % 20);
            auto nextViewUnplug = Clock::now() + std::chrono::seconds(4 + random() % 8);
            while (running) {
                std::this_thread::sleep_for(200ms);
                for (auto& d : devices) d->Sim().ClearRequests();
                if (viewDevice) viewDevice->Sim().ClearRequests();
                if (Clock::now() >= nextUnplug) {
                    devices[random() % devices.size()]->Unplug();
                    nextUnplug = Clock::now() + std::chrono::seconds(10 + random() % 40);
                }
                if (viewDevice && Clock::now() >= nextViewUnplug) {
                    viewDevice->Unplug();
                    nextViewUnplug = Clock::now() + std::chrono::seconds(8 + random() % 12);
                }
            }
        });
        if (view) view->StartWorkers(running);

        bool warmed = false;
        long lastReport = 0;
        while (Clock::now() < end) {
            std::this_thread::sleep_for(500ms);
            const auto elapsed = Clock::now() - start;
            if (!warmed && elapsed >= warmUp) {
                warm = Take();
                if (view) viewWarm = TakeOf(view->Pid());
                warmed = true;
            }
            const long minutes = std::chrono::duration_cast<std::chrono::minutes>(elapsed).count();
            if (minutes > lastReport) {
                lastReport = minutes;
                const Snapshot s = Take();
                std::printf("%3ld min: %ld operations, %ld unexpected, rss %ld KiB, %d descriptors, %d threads\n",
                            minutes, tally.Total(), tally.Unexpected(), s.rssKiB, s.descriptors, s.threads);
                if (view) {
                    const Snapshot v = TakeOf(view->Pid());
                    std::printf("        view: %ld pages, rss %ld KiB, %d descriptors, %d threads\n", view->Pages(),
                                v.rssKiB, v.descriptors, v.threads);
                }
                std::fflush(stdout);
            }
        }
        last = Take();
        if (view) viewLast = TakeOf(view->Pid());
        running = false;
        // A stream still running ends with a stop.
        for (int i = 0; i < 50; ++i) {
            if (const int64_t d = vx1.Handle()) VX640_StopReading(d);
            std::this_thread::sleep_for(20ms);
        }
        for (auto& w : workers) w.join();
        if (view) {
            view->JoinWorkers();
            // Back by itself after the last unplug, every page gone: the idle figures again.
            viewSettled = view->Settled(30s);
            std::this_thread::sleep_for(500ms);
            viewIdleEnd = TakeOf(view->Pid());
            viewStopped = view->Stop();
            viewUnplugs = viewDevice->Unplugs();
            viewPages = view->Pages();
            viewSpectra = view->Spectra();
            viewDisconnects = view->Disconnects();
            viewReconnects = view->Reconnects();
            viewSlowestChange = view->SlowestChangeMs();
            view.reset();
        }
        vx1.Close();
        vx2.Close();
        qb.Close();
        const int32_t destroyed = VX640Net_ManagerDestroy(manager);
        tally.Add("VX640Net_ManagerDestroy", destroyed, destroyed == VX640NET_OK);
        std::this_thread::sleep_for(200ms);
        idleEnd = Take();
        spectra = stream.spectra.load();
        for (auto& d : devices) {
            unplugs += d->Unplugs();
            armed += d->Armed();
        }
    }

    tally.Print();
    std::printf("%ld s, %ld operations, %ld streamed spectra, %ld faults armed, %ld unplugs\n", seconds, tally.Total(),
                spectra, armed, unplugs);
    std::printf("resident memory: %ld KiB after warm-up, %ld KiB at the end (%+ld KiB)\n", warm.rssKiB, last.rssKiB,
                last.rssKiB - warm.rssKiB);
    std::printf("idle: descriptors %d -> %d, threads %d -> %d\n", idleStart.descriptors, idleEnd.descriptors,
                idleStart.threads, idleEnd.threads);

    if (viewMode) {
        std::printf(
            "view: %ld pages, %ld spectra received, %ld unplugs, %ld disconnections seen, %ld reconnections, "
            "slowest change answered in %ld ms\n",
            viewPages, viewSpectra, viewUnplugs, viewDisconnects, viewReconnects, viewSlowestChange);
        std::printf("view resident memory: %ld KiB after warm-up, %ld KiB at the end (%+ld KiB)\n", viewWarm.rssKiB,
                    viewLast.rssKiB, viewLast.rssKiB - viewWarm.rssKiB);
        std::printf("view idle: descriptors %d -> %d, threads %d -> %d\n", viewIdleStart.descriptors,
                    viewIdleEnd.descriptors, viewIdleStart.threads, viewIdleEnd.threads);
    }

    constexpr long kGrowthBoundKiB = 8 * 1024;
    if (tally.Unexpected() > 0) {
        std::printf("FAIL: %ld unexpected results\n", tally.Unexpected());
        status = 1;
    }
    if (last.rssKiB - warm.rssKiB > kGrowthBoundKiB) {
        std::printf("FAIL: resident memory grew by more than %ld KiB after the warm-up\n", kGrowthBoundKiB);
        status = 1;
    }
    if (idleEnd.descriptors != idleStart.descriptors || idleEnd.threads != idleStart.threads) {
        std::printf("FAIL: descriptors or threads not back where they were\n");
        status = 1;
    }
    if (viewMode) {
        if (viewLast.rssKiB - viewWarm.rssKiB > kGrowthBoundKiB) {
            std::printf("FAIL: the view's resident memory grew by more than %ld KiB after the warm-up\n",
                        kGrowthBoundKiB);
            status = 1;
        }
        if (viewIdleEnd.descriptors != viewIdleStart.descriptors || viewIdleEnd.threads != viewIdleStart.threads) {
            std::printf("FAIL: the view's descriptors or threads are not back where they were\n");
            status = 1;
        }
        if (!viewSettled) {
            std::printf("FAIL: the view did not come back to its device with no page open\n");
            status = 1;
        }
        if (!viewStopped) {
            std::printf("FAIL: the view did not stop cleanly on SIGINT\n");
            status = 1;
        }
        if (viewSpectra == 0) {
            std::printf("FAIL: no page received a spectrum\n");
            status = 1;
        }
    }
    std::printf(status == 0 ? "PASS\n" : "FAIL\n");
    return status;
}
