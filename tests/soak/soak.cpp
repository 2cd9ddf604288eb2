// Soak run through the public header: continuous and single acquisitions with parameter changes,
// stops and restarts, board writes and lease-only calls from several threads, against simulated
// devices that corrupt about 1 % of the CRCs, truncate about 0.5 % of the replies, fall silent now
// and then and are unplugged (and plugged in again under the same path) now and then.
//
//   corvane-soak [seconds]        (default: $SOAK_SECONDS, else 600)
//
// Prints the operations by outcome and the resident memory, descriptors and threads at the start
// and the end. Fails (exit status 1) on a result code that no fault explains, or when memory
// grows past a small bound after the warm-up, or descriptors or threads are not back where they
// were once every device is closed.
#include <dirent.h>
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
#include <random>
#include <set>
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

long StatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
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
    void Add(const std::string& op, int32_t code, bool expected) {
        std::lock_guard lock(mutex_);
        ++counts_[op][code];
        if (!expected && unexpected_.size() < 50) unexpected_.push_back(op + " -> " + std::to_string(code) + ": " + LastError());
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
        tally_.Add(protocol_ == VX640NET_PROTOCOL_VX640 ? "VX640Net_ManagerConnect (VX640)" : "VX640Net_ManagerConnect (QB730)",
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

}  // namespace

int main(int argc, char** argv) {
    long seconds = 600;
    if (const char* env = std::getenv("SOAK_SECONDS")) seconds = std::atol(env);
    if (argc > 1) seconds = std::atol(argv[1]);
    if (seconds < 10) seconds = 10;
    const auto warmUp = std::chrono::seconds(std::min<long>(30, seconds / 6));

    const std::string base = "/tmp/corvane-soak-" + std::to_string(::getpid());
    Tally tally;
    int status = 0;
    Snapshot idleStart{}, idleEnd{}, warm{}, last{};
    long spectra = 0, unplugs = 0, armed = 0;
    {
        corvane::sim::Vx640Options o1, o2;
        o1.serialNumber = "VX640SOAK001";
        o2.serialNumber = "VX640SOAK002";
        o1.exposureTimeScale = o2.exposureTimeScale = 1.0;
        std::vector<std::unique_ptr<FaultyDevice>> devices;
        devices.push_back(std::make_unique<FaultyDevice>(std::make_unique<corvane::sim::Vx640Simulator>(o1), base + "-vx1", 1));
        devices.push_back(std::make_unique<FaultyDevice>(std::make_unique<corvane::sim::Vx640Simulator>(o2), base + "-vx2", 2));
        devices.push_back(std::make_unique<FaultyDevice>(std::make_unique<corvane::sim::Qb730Simulator>(), base + "-qb", 3));
        std::this_thread::sleep_for(100ms);
        idleStart = Take();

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
                const Parameters p{1000 + 1000 * static_cast<int64_t>(random() % 5), 1 + static_cast<int32_t>(random() % 3),
                                   static_cast<int32_t>(random() % 4)};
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
                        Parameters p{2000 + 1000 * static_cast<int64_t>(random() % 3), 1 + static_cast<int32_t>(random() % 2), 1};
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
                        code = VX640_ReadSpectraOnce(device, &p, cancel, &info, raw.data(), values.data(), x.data(), raw.size());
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
                    code = QB730_SetLedDuty(device, static_cast<int32_t>(random() % 4), static_cast<int32_t>(random() % 1000),
                                            &readBack);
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
        // Unplugs now and then, and the simulators' records kept short.
        workers.emplace_back([&] {
            std::mt19937 random(15);
            auto nextUnplug = Clock::now() + std::chrono::seconds(5 + random() % 20);
            while (running) {
                std::this_thread::sleep_for(200ms);
                for (auto& d : devices) d->Sim().ClearRequests();
                if (Clock::now() >= nextUnplug) {
                    devices[random() % devices.size()]->Unplug();
                    nextUnplug = Clock::now() + std::chrono::seconds(10 + random() % 40);
                }
            }
        });

        bool warmed = false;
        long lastReport = 0;
        while (Clock::now() < end) {
            std::this_thread::sleep_for(500ms);
            const auto elapsed = Clock::now() - start;
            if (!warmed && elapsed >= warmUp) {
                warm = Take();
                warmed = true;
            }
            const long minutes = std::chrono::duration_cast<std::chrono::minutes>(elapsed).count();
            if (minutes > lastReport) {
                lastReport = minutes;
                const Snapshot s = Take();
                std::printf("%3ld min: %ld operations, %ld unexpected, rss %ld KiB, %d descriptors, %d threads\n", minutes,
                            tally.Total(), tally.Unexpected(), s.rssKiB, s.descriptors, s.threads);
                std::fflush(stdout);
            }
        }
        last = Take();
        running = false;
        // A stream still running ends with a stop.
        for (int i = 0; i < 50; ++i) {
            if (const int64_t d = vx1.Handle()) VX640_StopReading(d);
            std::this_thread::sleep_for(20ms);
        }
        for (auto& w : workers) w.join();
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
    std::printf(status == 0 ? "PASS\n" : "FAIL\n");
    return status;
}
