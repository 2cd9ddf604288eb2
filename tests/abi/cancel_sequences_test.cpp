// Cancelled and stopped single shots leave their reply on the way: the device still sends it.
// Whatever came before, the next call waits at most for that reply, never for one that is gone,
// so it completes within its own first-byte time-out plus 150 ms. A shot ended just after its
// request was written may also have lost the request (closing the port discards output not yet
// taken by the other side): then the next call may wait until that request's own first-byte
// time-out has passed, and no longer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "abi_support.hpp"
#include "corvane/corvane.h"
#include "sim_devices.hpp"

using namespace std::chrono_literals;
using abitest::BackgroundCall;
using abitest::LastError;
using abitest::ManagerScope;
using corvane::sim::Vx640Options;
using corvane::sim::Vx640Simulator;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kMargin = 150ms;
// The first-byte time-outs of the calls made here: an item read (time basis 50) and a 10 ms
// single shot of the simulated 2048-pixel, 16-bit sensor at 115200 baud.
constexpr auto kItemTimeout = 250ms;
constexpr auto kShotTimeout = 1028ms;
const Parameters kShot{10000, 1, 0};

int32_t Shot(int64_t device, int64_t cancel) {
    FrameInfo info{};
    info.struct_size = sizeof info;
    std::vector<int32_t> raw(4096), values(4096);
    std::vector<double> x(4096);
    return VX640_ReadSpectraOnce(device, &kShot, cancel, &info, raw.data(), values.data(), x.data(), raw.size());
}

// The longest the next call may wait for the reply of a shot ended at `ended` whose request
// may or may not have reached the device.
std::chrono::milliseconds Allowance(std::optional<Clock::time_point> ended, Clock::time_point now) {
    if (!ended || *ended + kShotTimeout <= now) return 0ms;
    return std::chrono::ceil<std::chrono::milliseconds>(*ended + kShotTimeout - now);
}

int32_t ReadItem(int64_t device) {
    int32_t value = 0;
    return VX640_GetAverageTimes(device, &value);
}

struct Timed {
    int32_t code;
    std::chrono::milliseconds took;
};

template <class F>
Timed Time(F&& call) {
    const auto start = Clock::now();
    const int32_t code = call();
    return {code, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

// One simulated spectrometer, connected.
struct Device {
    explicit Device(double exposureScale = 1.0) : sim(Options(exposureScale)) {
        sim.Start();
        handle = manager.Connect(VX640NET_PROTOCOL_VX640, sim.PortPath());
    }
    static Vx640Options Options(double exposureScale) {
        Vx640Options o;
        o.exposureTimeScale = exposureScale;
        return o;
    }

    // Waits until the device has counted an acquisition after `before` (its request is out).
    bool WaitForRequest(uint64_t before, std::chrono::milliseconds limit = 5000ms) const {
        const auto until = Clock::now() + limit;
        while (sim.AcquisitionCount() == before) {
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    Vx640Simulator sim;
    ManagerScope manager;
    int64_t handle = 0;
};

// How a single shot on another thread is ended.
enum class End { Cancel, Stop };

// A single shot on its own thread, ended by a cancellation handle or VX640_StopReading.
class EndedShot {
public:
    EndedShot(const Device& device, End end) : device_(device.handle), end_(end) {
        EXPECT_EQ(VX640Net_CancelCreate(&cancel_), VX640NET_OK);
        const int64_t handle = device_, cancel = cancel_;
        call_ = std::make_unique<BackgroundCall>([handle, cancel] { return Shot(handle, cancel); });
    }
    ~EndedShot() { VX640Net_CancelDestroy(cancel_); }

    // Ends the shot and returns its result code.
    int32_t Finish() {
        if (end_ == End::Cancel)
            EXPECT_EQ(VX640Net_CancelRequest(cancel_), VX640NET_OK);
        else
            EXPECT_EQ(VX640_StopReading(device_), VX640NET_OK);
        const auto result = call_->Result();
        return result.code;
    }

private:
    int64_t device_;
    End end_;
    int64_t cancel_ = 0;
    std::unique_ptr<BackgroundCall> call_;
};

const char* Name(End end) { return end == End::Cancel ? "cancellation handle" : "VX640_StopReading"; }

// A shot ended after its request went out, then a second one ended while it waits for the first
// one's reply (before it sends anything), then an exclusive call. The second end falls before,
// inside and after the first reply's arrival across the rows.
TEST(CancelSequences, TwoEndedShotsThenAnExclusiveCall) {
    for (const End end : {End::Cancel, End::Stop}) {
        for (const auto secondAfter : {0ms, 5ms, 20ms, 40ms, 70ms}) {
            SCOPED_TRACE(std::string(Name(end)) + ", second ended after " + std::to_string(secondAfter.count()) +
                         " ms");
            Device device;
            ASSERT_NE(device.handle, 0);
            const uint64_t before = device.sim.AcquisitionCount();
            EndedShot first(device, end);
            ASSERT_TRUE(device.WaitForRequest(before));
            EXPECT_EQ(first.Finish(), VX640NET_CANCELLED) << LastError();

            const uint64_t requests = device.sim.AcquisitionCount();
            EndedShot second(device, end);
            std::this_thread::sleep_for(secondAfter);
            const int32_t code = second.Finish();
            if (device.sim.AcquisitionCount() == requests) {
                EXPECT_EQ(code, VX640NET_CANCELLED);
            }

            const Timed next = Time([&] { return VX640_SetAverageTimes(device.handle, 2); });
            EXPECT_EQ(next.code, VX640NET_OK) << LastError();
            EXPECT_LE(next.took, kItemTimeout + kMargin);
            const Timed shot = Time([&] { return Shot(device.handle, 0); });
            EXPECT_EQ(shot.code, VX640NET_OK) << LastError();
            EXPECT_LE(shot.took, kShotTimeout + kMargin);
        }
    }
}

// One thread reads single shots in a loop while another stops them as fast as it can: every shot
// that completes, and the next exclusive call after both, stay within their own time-out.
TEST(CancelSequences, AReaderAndAStopperThenAnExclusiveCall) {
    Device device;
    ASSERT_NE(device.handle, 0);
    std::atomic<bool> done{false};
    std::chrono::milliseconds longestCompleted{0};
    std::thread reader([&] {
        while (!done.load()) {
            const Timed t = Time([&] { return Shot(device.handle, 0); });
            if (t.code == VX640NET_OK) longestCompleted = std::max(longestCompleted, t.took);
        }
    });
    // Pauses from 0.3 to 8 ms, so that stops fall before, during and after the shots' requests.
    std::thread stopper([&] {
        for (int i = 0; !done.load(); ++i) {
            VX640_StopReading(device.handle);
            std::this_thread::sleep_for(std::chrono::microseconds(300 + (i % 16) * 500));
        }
    });
    std::this_thread::sleep_for(1500ms);
    done.store(true);
    const Timed joined = Time([&] {
        reader.join();
        return 0;
    });
    stopper.join();
    const auto lastStop = Clock::now();
    EXPECT_GT(device.sim.AcquisitionCount(), 0u);
    EXPECT_LE(longestCompleted, kShotTimeout + kMargin);
    EXPECT_LE(joined.took, kShotTimeout + kMargin);  // the reader's last shot

    const auto start = Clock::now();
    const Timed next = Time([&] { return ReadItem(device.handle); });
    EXPECT_EQ(next.code, VX640NET_OK) << LastError();
    EXPECT_LE(next.took, kItemTimeout + kMargin + Allowance(lastStop, start));
}

// Random sequences (fixed seeds) of completed, cancelled and stopped single shots and item reads,
// each end at a random moment: every completed call stays within its own first-byte time-out
// plus the margin. Eight devices run their sequences side by side.
TEST(CancelSequences, RandomSequencesNeverStallTheNextCall) {
    constexpr int kDevices = 8;
    constexpr int kSequencesPerDevice = 250;
    struct Outcome {
        int calls = 0;
        int failures = 0;
        std::string first;
    };
    std::vector<Outcome> outcomes(kDevices);
    std::vector<std::thread> workers;
    for (int d = 0; d < kDevices; ++d) {
        workers.emplace_back([d, &outcomes] {
            Outcome& outcome = outcomes[static_cast<std::size_t>(d)];
            auto fail = [&](const std::string& what) {
                if (outcome.failures++ == 0) outcome.first = what;
            };
            // A fast exposure (1 ms for the 10 ms shot), so that the random ends fall before the
            // request, during the exposure, during the reply and after it.
            Device device(0.1);
            if (device.handle == 0) return fail("no device");
            std::mt19937 random(static_cast<uint32_t>(20260101 + d));
            std::optional<Clock::time_point> lastEnded;
            // A device that failed once stops: a stall would otherwise repeat for every sequence.
            for (int sequence = 0; sequence < kSequencesPerDevice && outcome.failures == 0; ++sequence) {
                const int steps = std::uniform_int_distribution<int>(1, 4)(random);
                for (int step = 0; step <= steps; ++step) {
                    // The last step of every sequence is a completed call.
                    const int kind =
                        step == steps ? 2 + static_cast<int>(random() % 2) : static_cast<int>(random() % 4);
                    const std::string where = "sequence " + std::to_string(sequence) + " step " + std::to_string(step);
                    if (kind < 2) {
                        const End end = kind == 0 ? End::Cancel : End::Stop;
                        EndedShot shot(device, end);
                        std::this_thread::sleep_for(
                            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 8000)(random)));
                        const int32_t code = shot.Finish();
                        lastEnded = Clock::now();
                        if (code != VX640NET_CANCELLED && code != VX640NET_OK)
                            fail(where + ": ended shot gave " + std::to_string(code));
                        continue;
                    }
                    ++outcome.calls;
                    const bool shot = kind == 2;
                    const auto allowance = Allowance(lastEnded, Clock::now());
                    const Timed t = shot ? Time([&] { return Shot(device.handle, 0); })
                                         : Time([&] { return ReadItem(device.handle); });
                    const auto bound = (shot ? kShotTimeout : kItemTimeout) + kMargin + allowance;
                    if (t.code != VX640NET_OK)
                        fail(where + ": " + (shot ? "shot" : "item read") + " gave " + std::to_string(t.code));
                    else if (t.took > bound)
                        fail(where + ": " + (shot ? "shot" : "item read") + " took " + std::to_string(t.took.count()) +
                             " ms");
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    for (int d = 0; d < kDevices; ++d) {
        const Outcome& outcome = outcomes[static_cast<std::size_t>(d)];
        SCOPED_TRACE("device " + std::to_string(d));
        EXPECT_GT(outcome.calls, kSequencesPerDevice);
        EXPECT_EQ(outcome.failures, 0) << outcome.first;
    }
}

}  // namespace
