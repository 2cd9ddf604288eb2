// Sessions at a real line's speed (the simulator behind corvane-sim's wire model: 115200 baud,
// 62-byte adapter packets, a 16 ms latency timer): a reply still on the wire when the next
// session starts, or when a retry starts, must not become that session's or that retry's reply.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <thread>

#include "controller/vx640_controller.hpp"
#include "sim/vx640_simulator.hpp"
#include "sim/wire_relay.hpp"

namespace corvane::controller {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kUserStorage0 = 0x52;

struct WiredSpectrometer {
    WiredSpectrometer() {
        sim.Start();
        relay = std::make_unique<sim::WireRelay>(sim.PortPath(), sim::WireOptions{});
        relay->Start();
        path = relay->PortPath();
    }
    sim::Vx640Simulator sim;
    std::unique_ptr<sim::WireRelay> relay;
    std::string path;
};

// A stream stopped at any point of its cycle (during the exposure, the reply's first packets or
// its last), then at once a new connection, as the next program makes it: every one connects
// and reads a setting. Each connection is a fresh controller, which knows nothing of the stream.
TEST(WireRecovery, ConnectionRightAfterAStreamStopsAnywhereWorks) {
    WiredSpectrometer wired;
    VX640Controller streamer(wired.path);
    ASSERT_TRUE(streamer.InitializeDeviceConnection(wired.path, {}));
    streamer.SpectrumRequestIntervalMilliseconds(0);
    int connected = 0;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        std::exception_ptr failure;
        std::thread stream([&] {
            try {
                streamer.ReadSpectraCore(10000, 1, 0, {});
            } catch (...) {
                failure = std::current_exception();
            }
        });
        // One spectrum cycle is about 0.39 s; the stop moves through it from round to round.
        std::this_thread::sleep_for(400ms + round * 19ms);
        streamer.StopAsync();
        stream.join();
        EXPECT_FALSE(failure) << "round " << round;

        VX640Controller next(wired.path);
        try {
            if (next.InitializeDeviceConnection(wired.path, {})) {
                next.GetIntegrationTime();
                ++connected;
            } else {
                ADD_FAILURE() << "round " << round << ": not identified";
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << "round " << round << ": " << e.what();
        }
        next.CloseManagedAsync();
    }
    EXPECT_EQ(connected, kRounds);
    streamer.CloseManagedAsync();
}

// The first attempt of a storage block read times out in the middle of a reply that comes too
// slowly (its rest keeps arriving); the retry gets the block.
TEST(WireRecovery, StorageReadRetriedAfterAMidReplyTimeOutGetsTheBlock) {
    WiredSpectrometer wired;
    std::vector<uint8_t> block(2048);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(0xFF - i % 7);
    wired.sim.SetUserStorage(0, block);
    VX640Controller controller(wired.path);
    ASSERT_TRUE(controller.InitializeDeviceConnection(wired.path, {}));

    // 1500 bytes, one every millisecond or so: the whole-frame time-out (1 s) ends the first
    // attempt while bytes still come.
    const sim::FaultFilter storage{.command = 0xA5, .item = kUserStorage0};
    wired.sim.AddFault(sim::Fault::Truncate(1500), 1, storage);
    wired.sim.AddFault(sim::Fault::Drip(1ms), 1, storage);
    wired.sim.ClearRequests();
    EXPECT_EQ(controller.ReadUserStorageAsync(kUserStorage0), block);
    std::size_t storageReads = 0;
    for (const auto& r : wired.sim.Requests())
        if (r.bytes.size() > 3 && r.bytes[3] == kUserStorage0) ++storageReads;
    EXPECT_EQ(storageReads, 2u);
    controller.CloseManagedAsync();
}

}  // namespace
}  // namespace corvane::controller
