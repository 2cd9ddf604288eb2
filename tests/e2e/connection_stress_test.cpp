// Concurrency stress of the connection and discovery layer, through the manager exports.
//
// Eight threads connect, read device information, run an exclusive device read, close and
// discover on the same simulated ports (three spectrometers and one board) for a fixed wall time.
// Each thread has a private manager (discoveries, and now and then destroyed with what it owns)
// and shares a second manager with another thread; handles of different threads and managers
// name the same ports, so connections are shared and reference-counted across managers while
// discoveries, connects and shutdowns contend for the registry. Every result code must be one
// that its operation may give under contention; anything else, a hang, a race report (under the
// ThreadSanitizer build: make tsan-stress) or a leftover handle, reservation, descriptor or
// thread afterwards is a failure.
//
// The choices of each thread come from a fixed seed; which of them meet contention depends on
// timing, so the checks accept every legitimate outcome and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "abi/abi.hpp"
#include "corvane/corvane.h"
#include "management/ports.hpp"
#include "serial/port_text.hpp"
#include "sim/qb730_simulator.hpp"
#include "sim/vx640_simulator.hpp"

namespace {

using namespace std::chrono_literals;
using corvane::management::Ports;
using Clock = std::chrono::steady_clock;

// How long the threads keep going. The checks do not depend on how much gets done meanwhile.
constexpr auto kStressDuration = 30s;
// Beyond the stress time, how long the threads may take to finish their last operation and
// release everything before the run counts as hung.
constexpr auto kFinishLimit = 120s;
constexpr int kThreads = 8;
constexpr int kSharedManagers = kThreads / 2;  // each shared by two threads
constexpr size_t kMaxHeldPerThread = 4;
// After each discovery it tries, a thread waits a random time of up to this before it tries the
// next, so that the ports are free of discoveries part of the time and new connections are made
// (a discovery reserves every free port while it runs).
constexpr auto kDiscoveryPauseMax = 4000ms;
constexpr uint32_t kSeed = 0x5EED640u;
// Between two operations a thread pauses for a random time of up to this, so that eight threads
// that are refused at once do not take every core from the tests that run beside this one.
constexpr auto kStepPauseMax = 1000us;

size_t CountEntries(const char* directory) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++n;
    return n;
}

// Polls `condition` every 10 ms for at most `limit`.
template <class F>
bool Eventually(F&& condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct Device {
    std::string port;
    int32_t protocol;
    std::string serial;
    std::string firmware;  // as the first, undisturbed discovery reported it
};

struct Row {
    int32_t protocol;
    std::string port;
    std::string serial;
    std::string firmware;
};

Row RowOf(const VX640NetDeviceInfo& info) {
    return Row{info.protocol, info.port, info.serial_number, info.firmware_version};
}

std::string Describe(const Row& r) {
    return "{" + std::to_string(r.protocol) + ", " + r.port + ", " + r.serial + ", '" + r.firmware + "'}";
}

// A result that an operation may give, besides 0.
struct Outcome {
    int32_t code;
    const char* message;
};

constexpr Outcome kPortReserved{VX640NET_BUSY, "Port is reserved."};
constexpr Outcome kDiscoveryInProgress{VX640NET_BUSY, "Discovery in progress."};
constexpr Outcome kDifferentDevice{VX640NET_BUSY, "Port has a different active device."};
constexpr Outcome kDeviceInUse{VX640NET_BUSY, "Device in use."};
constexpr Outcome kExpectedVX640{VX640NET_INVALID_HANDLE, "Expected VX640."};

// What the threads share: the devices and the failures found. Nothing else is shared, so that
// the test adds no synchronisation between the threads' calls that could hide a race.
class StressRun {
public:
    explicit StressRun(std::vector<Device> devices) : devices_(std::move(devices)) {}

    const std::vector<Device>& Devices() const noexcept { return devices_; }

    const Device* Find(const std::string& port) const {
        for (const Device& d : devices_)
            if (d.port == port) return &d;
        return nullptr;
    }

    void Fail(int thread, const std::string& what) {
        std::lock_guard lock(mutex_);
        ++failureCount_;
        if (failures_.size() < 40) failures_.push_back("thread " + std::to_string(thread) + ": " + what);
    }

    std::vector<std::string> Failures(size_t& total) const {
        std::lock_guard lock(mutex_);
        total = failureCount_;
        return failures_;
    }

private:
    std::vector<Device> devices_;
    mutable std::mutex mutex_;
    std::vector<std::string> failures_;
    size_t failureCount_ = 0;
};

// One stress thread: its random choices, its private manager and the handles it holds.
class Worker {
public:
    Worker(StressRun& run, int index, int64_t sharedManager)
        : run_(run), index_(index), shared_(sharedManager), rng_(kSeed + static_cast<uint32_t>(index)) {}

    // The operation now running, for the report of a hang.
    const char* Current() const noexcept { return current_.load(); }
    // How often each outcome occurred; read after the thread has been joined.
    const std::map<std::string, long>& Tallies() const noexcept { return tallies_; }

    void Go(Clock::time_point until) {
        NewPrivateManager();
        while (Clock::now() < until) {
            Step();
            std::this_thread::sleep_for(std::chrono::microseconds(Pick(kStepPauseMax.count() + 1)));
        }
        Finish();
        current_ = "done";
    }

private:
    struct Held {
        int64_t handle;
        size_t device;
        int64_t manager;
    };

    // Records the outcome of `operation`; a failure unless it is 0 (when `okAllowed`) or one of
    // `allowed`. Returns whether the call succeeded.
    bool Check(const char* operation, int32_t rc, std::initializer_list<Outcome> allowed, bool okAllowed = true) {
        const std::string message = rc == VX640NET_OK ? std::string() : corvane::abi::LastError();
        ++tallies_[std::string(operation) + (rc == VX640NET_OK ? ": ok" : ": " + message)];
        if (rc == VX640NET_OK) {
            if (!okAllowed) run_.Fail(index_, std::string(operation) + " succeeded where it must fail");
            return true;
        }
        for (const Outcome& o : allowed)
            if (rc == o.code && message == o.message) return false;
        run_.Fail(index_, std::string(operation) + " returned " + std::to_string(rc) + " \"" + message + "\"");
        return false;
    }

    size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    bool Coin() { return Pick(2) == 0; }

    void Step() {
        const size_t roll = Pick(100);
        if (roll < 30) {
            Connect();
        } else if (roll < 50) {
            GetInfo();
        } else if (roll < 60) {
            ExclusiveRead();
        } else if (roll < 65) {
            ConnectAsAnotherDevice();
        } else if (roll < 83) {
            Close();
        } else if (roll < 97) {
            if (Clock::now() >= nextDiscovery_) {
                Discover();
                nextDiscovery_ = Clock::now() + std::chrono::milliseconds(Pick(kDiscoveryPauseMax.count() + 1));
            }
        } else {
            ReplacePrivateManager();
        }
    }

    void NewPrivateManager() {
        current_ = "ManagerCreate";
        private_ = 0;
        if (Check("ManagerCreate", VX640Net_ManagerCreate(&private_), {}) && private_ == 0)
            run_.Fail(index_, "ManagerCreate stored no handle");
    }

    void Connect() {
        if (held_.size() >= kMaxHeldPerThread) Close();
        const size_t d = Pick(run_.Devices().size());
        const Device& device = run_.Devices()[d];
        const int64_t manager = Coin() ? private_ : shared_;
        const char* serial = Coin() ? nullptr : device.serial.c_str();
        current_ = "ManagerConnect";
        int64_t handle = -1;
        const int32_t rc = VX640Net_ManagerConnect(manager, device.protocol, device.port.c_str(), serial, 0, &handle);
        if (Check("ManagerConnect", rc, {kPortReserved})) {
            if (handle <= 0)
                run_.Fail(index_, "ManagerConnect stored no handle");
            else
                held_.push_back(Held{handle, d, manager});
        } else if (handle != 0) {
            run_.Fail(index_, "a failed ManagerConnect left " + std::to_string(handle) + " in the output");
        }
    }

    // A connect that names another serial number than the live device of a port this thread
    // holds: the port stays active throughout, so it is refused as another device, whatever else
    // runs.
    void ConnectAsAnotherDevice() {
        if (held_.empty()) return;
        const size_t d = held_[Pick(held_.size())].device;
        const Device& device = run_.Devices()[d];
        const std::string other = "NOT-" + device.serial;
        const int64_t manager = Coin() ? private_ : shared_;
        current_ = "ManagerConnect (another serial number)";
        int64_t handle = -1;
        const int32_t rc =
            VX640Net_ManagerConnect(manager, device.protocol, device.port.c_str(), other.c_str(), 0, &handle);
        if (Check("ManagerConnect (another serial number)", rc, {kDifferentDevice}, false)) {
            if (handle > 0) held_.push_back(Held{handle, d, manager});  // closed like the others
        } else if (handle != 0) {
            run_.Fail(index_, "a refused ManagerConnect left " + std::to_string(handle) + " in the output");
        }
    }

    void GetInfo() {
        if (held_.empty()) return;
        const Held& h = held_[Pick(held_.size())];
        const Device& device = run_.Devices()[h.device];
        current_ = "DeviceGetInfo";
        VX640NetDeviceInfo info{};
        info.struct_size = sizeof info;
        if (!Check("DeviceGetInfo", VX640Net_DeviceGetInfo(h.handle, &info), {})) return;
        const Row row = RowOf(info);
        if (row.protocol != device.protocol || row.port != device.port || row.serial != device.serial ||
            row.firmware != device.firmware || info.struct_size != sizeof info)
            run_.Fail(index_, "DeviceGetInfo gave " + Describe(row) + " for " + device.port);
    }

    // The one exclusive operation of a device: several threads hold handles to one connection,
    // so a second one meets the busy flag. A board handle is refused as not a spectrometer.
    void ExclusiveRead() {
        if (held_.empty()) return;
        const Held& h = held_[Pick(held_.size())];
        const Device& device = run_.Devices()[h.device];
        current_ = "VX640_GetIntegrationTime";
        int64_t value = -1;
        const int32_t rc = VX640_GetIntegrationTime(h.handle, &value);
        if (device.protocol == VX640NET_PROTOCOL_VX640) {
            if (Check("VX640_GetIntegrationTime", rc, {kDeviceInUse}) && value <= 0)
                run_.Fail(index_, "VX640_GetIntegrationTime gave " + std::to_string(value));
        } else {
            Check("VX640_GetIntegrationTime (board)", rc, {kExpectedVX640, kDeviceInUse}, false);
        }
    }

    void Close() {
        if (held_.empty()) return;
        const size_t i = Pick(held_.size());
        current_ = "DeviceClose";
        Check("DeviceClose", VX640Net_DeviceClose(held_[i].handle), {});
        held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
    }

    void Discover() {
        static constexpr int32_t kFilters[] = {VX640NET_PROTOCOL_ANY, VX640NET_PROTOCOL_VX640, VX640NET_PROTOCOL_QB730};
        const int32_t filter = kFilters[Pick(3)];
        current_ = "ManagerDiscover";
        size_t count = 99;
        const int32_t rc = VX640Net_ManagerDiscover(private_, filter, 0, &count);
        if (!Check("ManagerDiscover", rc, {kDiscoveryInProgress})) {
            if (count != 0) run_.Fail(index_, "a failed ManagerDiscover left a count of " + std::to_string(count));
            return;
        }
        if (count > run_.Devices().size()) {
            run_.Fail(index_, "ManagerDiscover found " + std::to_string(count) + " devices");
            return;
        }
        // Only this thread discovers on its private manager, so the list is the one just made.
        current_ = "ManagerGetDevice";
        std::vector<std::string> listed;
        for (size_t i = 0; i < count; ++i) {
            VX640NetDeviceInfo info{};
            info.struct_size = sizeof info;
            if (!Check("ManagerGetDevice", VX640Net_ManagerGetDevice(private_, i, &info), {})) return;
            const Row row = RowOf(info);
            const Device* device = run_.Find(row.port);
            if (device == nullptr || row.protocol != device->protocol || row.serial != device->serial ||
                row.firmware != device->firmware || (filter != VX640NET_PROTOCOL_ANY && row.protocol != filter))
                run_.Fail(index_, "ManagerGetDevice " + std::to_string(i) + " gave " + Describe(row) + " (filter " +
                                      std::to_string(filter) + ")");
            if (!listed.empty() && !corvane::serial::PortNameLess{}(listed.back(), row.port))
                run_.Fail(index_, "discovery listed " + row.port + " after " + listed.back());
            listed.push_back(row.port);
        }
        // A port this thread holds stays connected throughout, so the discovery reports it.
        for (const Held& h : held_) {
            const Device& device = run_.Devices()[h.device];
            if (filter != VX640NET_PROTOCOL_ANY && device.protocol != filter) continue;
            if (std::ranges::find(listed, device.port) == listed.end())
                run_.Fail(index_,
                          "discovery (filter " + std::to_string(filter) + ") missed the connected " + device.port);
        }
    }

    // Destroying a manager closes the handles it owns; only this thread uses them.
    void ReplacePrivateManager() {
        current_ = "ManagerDestroy";
        Check("ManagerDestroy", VX640Net_ManagerDestroy(private_), {});
        std::erase_if(held_, [&](const Held& h) { return h.manager == private_; });
        NewPrivateManager();
    }

    void Finish() {
        current_ = "closing";
        while (!held_.empty()) {
            Check("DeviceClose", VX640Net_DeviceClose(held_.back().handle), {});
            held_.pop_back();
        }
        Check("ManagerDestroy", VX640Net_ManagerDestroy(private_), {});
    }

    StressRun& run_;
    const int index_;
    const int64_t shared_;
    int64_t private_ = 0;
    std::mt19937 rng_;
    std::vector<Held> held_;
    Clock::time_point nextDiscovery_{};
    std::map<std::string, long> tallies_;
    std::atomic<const char*> current_{"starting"};
};

// A discovery with nothing else running: the device rows, ordered by port name.
std::vector<Row> QuietDiscovery() {
    int64_t manager = 0;
    EXPECT_EQ(VX640Net_ManagerCreate(&manager), VX640NET_OK);
    size_t count = 0;
    EXPECT_EQ(VX640Net_ManagerDiscover(manager, VX640NET_PROTOCOL_ANY, 0, &count), VX640NET_OK)
        << corvane::abi::LastError();
    std::vector<Row> rows;
    for (size_t i = 0; i < count; ++i) {
        VX640NetDeviceInfo info{};
        info.struct_size = sizeof info;
        EXPECT_EQ(VX640Net_ManagerGetDevice(manager, i, &info), VX640NET_OK) << corvane::abi::LastError();
        rows.push_back(RowOf(info));
    }
    EXPECT_EQ(VX640Net_ManagerDestroy(manager), VX640NET_OK);
    return rows;
}

TEST(ConnectionStress, ConnectInfoCloseAndDiscoverOnSharedPortsFromEightThreads) {
    std::vector<std::unique_ptr<corvane::sim::Simulator>> sims;
    std::vector<Device> devices;
    for (int i = 0; i < 3; ++i) {
        corvane::sim::Vx640Options options;
        options.serialNumber = "STRESS-VX-" + std::to_string(i);
        auto sim = std::make_unique<corvane::sim::Vx640Simulator>(options);
        sim->Start();
        devices.push_back(Device{sim->PortPath(), VX640NET_PROTOCOL_VX640, options.serialNumber, ""});
        sims.push_back(std::move(sim));
    }
    {
        corvane::sim::Qb730Options options;
        options.serialNumber = "STRESS-QB-0";
        auto sim = std::make_unique<corvane::sim::Qb730Simulator>(options);
        sim->Start();
        devices.push_back(Device{sim->PortPath(), VX640NET_PROTOCOL_QB730, options.serialNumber, ""});
        sims.push_back(std::move(sim));
    }
    std::vector<std::string> ports;
    for (const Device& d : devices) ports.push_back(d.port);
    const Ports::PortSource previousSource = Ports::SetPortSource([ports] { return ports; });
    struct RestoreSource {
        const Ports::PortSource& previous;
        ~RestoreSource() { Ports::SetPortSource(previous); }
    } restoreSource{previousSource};

    const size_t fdsBefore = CountEntries("/proc/self/fd");
    const size_t threadsBefore = CountEntries("/proc/self/task");

    // Undisturbed, one discovery finds all four devices; its rows are what every later report
    // of a device must match.
    const std::vector<Row> initial = QuietDiscovery();
    ASSERT_EQ(initial.size(), devices.size());
    for (const Row& row : initial) {
        auto it = std::ranges::find(devices, row.port, &Device::port);
        ASSERT_NE(it, devices.end()) << Describe(row);
        EXPECT_EQ(row.protocol, it->protocol) << Describe(row);
        EXPECT_EQ(row.serial, it->serial) << Describe(row);
        if (it->protocol == VX640NET_PROTOCOL_VX640)
            EXPECT_FALSE(row.firmware.empty()) << Describe(row);
        else
            EXPECT_EQ(row.firmware, "") << Describe(row);
        it->firmware = row.firmware;
    }

    StressRun run(devices);
    int64_t shared[kSharedManagers] = {};
    for (int64_t& m : shared) ASSERT_EQ(VX640Net_ManagerCreate(&m), VX640NET_OK);

    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < kThreads; ++i) workers.push_back(std::make_unique<Worker>(run, i, shared[i % kSharedManagers]));

    std::mutex doneMutex;
    std::condition_variable doneChanged;
    int done = 0;
    const auto until = Clock::now() + kStressDuration;
    std::vector<std::thread> threads;
    for (auto& w : workers) {
        threads.emplace_back([&, worker = w.get()] {
            worker->Go(until);
            {
                std::lock_guard lock(doneMutex);
                ++done;
            }
            doneChanged.notify_all();
        });
    }
    {
        std::unique_lock lock(doneMutex);
        if (!doneChanged.wait_until(lock, until + kFinishLimit, [&] { return done == kThreads; })) {
            // A hung call cannot be joined: say where each thread is and end the run.
            std::fprintf(
                stderr, "connection stress: threads still busy %lld s after the end:\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kFinishLimit).count()));
            for (int i = 0; i < kThreads; ++i) std::fprintf(stderr, "  thread %d in %s\n", i, workers[i]->Current());
            std::fflush(stderr);
            std::abort();
        }
    }
    for (auto& t : threads) t.join();

    for (int64_t m : shared) EXPECT_EQ(VX640Net_ManagerDestroy(m), VX640NET_OK) << corvane::abi::LastError();

    std::map<std::string, long> tallies;
    for (const auto& w : workers)
        for (const auto& [key, n] : w->Tallies()) tallies[key] += n;
    std::ostringstream tally;
    for (const auto& [key, n] : tallies) tally << "  " << key << " x" << n << "\n";
    for (size_t i = 0; i < sims.size(); ++i)
        tally << "  requests to " << devices[i].serial << ": " << sims[i]->RequestCount() << "\n";
    std::printf("connection stress outcomes:\n%s", tally.str().c_str());

    size_t failureCount = 0;
    const std::vector<std::string> failures = run.Failures(failureCount);
    std::ostringstream listing;
    for (const std::string& f : failures) listing << "  " << f << "\n";
    EXPECT_EQ(failureCount, 0u) << listing.str();

    // Each kind of operation got through at least once, so the run exercised what it claims.
    for (const char* op : {"ManagerConnect: ok", "DeviceGetInfo: ok", "DeviceClose: ok", "ManagerDiscover: ok",
                           "VX640_GetIntegrationTime: ok",
                           "ManagerConnect (another serial number): "
                           "Port has a different active device."})
        EXPECT_GT(tallies[op], 0) << op;

    // Nothing is left in the registry, every port can be discovered again, and the process has
    // the descriptors and threads it had before.
    for (const Device& d : devices) {
        EXPECT_EQ(Ports::Active(d.port), nullptr) << d.port;
        EXPECT_FALSE(Ports::IsReserved(d.port)) << d.port;
    }
    EXPECT_FALSE(Ports::IsDiscovering());
    const std::vector<Row> final = QuietDiscovery();
    ASSERT_EQ(final.size(), devices.size());
    for (size_t i = 0; i < final.size(); ++i) EXPECT_EQ(Describe(final[i]), Describe(initial[i]));

    // A thread that has been joined may stay listed for a moment while the kernel reaps it.
    EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/task") == threadsBefore; }, 5000ms))
        << CountEntries("/proc/self/task") << " threads, " << threadsBefore << " before";
    EXPECT_EQ(CountEntries("/proc/self/fd"), fdsBefore);
}

}  // namespace
