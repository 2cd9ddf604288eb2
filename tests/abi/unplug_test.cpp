// The cable pulled in every phase of a device's or a board update's life: the call ends with its
// specified code, the port is free again (the same path connects once the device is back), and
// the process holds as many descriptors and threads as before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "abi_support.hpp"
#include "corvane/corvane.h"
#include "sim/firmware_console_sim.hpp"
#include "sim/qb730_simulator.hpp"
#include "sim/vx640_simulator.hpp"
#include "sim_devices.hpp"
#include "support/process_counts.hpp"
#include "support/rbl_builder.hpp"

namespace {

using namespace std::chrono_literals;
using abitest::LastError;
using abitest::ReadOneSpectrum;
using corvane::sim::Fault;
using corvane::sim::FaultFilter;
using corvane::sim::FirmwareConsoleConfig;
using corvane::sim::FirmwareConsoleSim;
using corvane::sim::Qb730Simulator;
using corvane::sim::Simulator;
using corvane::sim::Vx640Simulator;

// A fixed path for a device whose terminal changes when it is plugged in again.
class Link {
public:
    // The process id keeps test processes running side by side apart: process 4711 with name vx
    // gets /tmp/corvane-unplug-4711-vx.
    explicit Link(const std::string& name) : path_("/tmp/corvane-unplug-" + std::to_string(::getpid()) + "-" + name) {}
    // Removes the link itself and not the terminal it points to, since std::filesystem::remove
    // does not follow symbolic links.
    ~Link() { std::filesystem::remove(path_); }
    void To(const std::string& target) const {
        // create_symlink fails on an existing path, so the old link goes first. On the first call
        // there is nothing to remove, which is not an error.
        std::filesystem::remove(path_);
        std::filesystem::create_symlink(target, path_);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

using Counts = testkit::ProcessCounts;
using testkit::CountsNow;
using testkit::CountsSettleAt;

// Callback for the continuous reading. user must point to a std::atomic<int>, because the test
// polls the counter while the reading is still running.
void CORVANE_CALL Count(const FrameInfo*, int32_t*, int32_t*, double*, void* user) {
    ++*static_cast<std::atomic<int>*>(user);
}

// One phase in which the cable is pulled. board selects the simulator and the protocol, and code
// is what run must return.
struct DeviceCase {
    const char* phase;
    bool board;
    // Arms the unplug (a fault on the request of that phase) or pulls the cable itself, and runs
    // the phase; returns its code. `device` is 0 for the phases that connect.
    std::function<int32_t(Simulator& sim, abitest::ManagerScope& manager, const Link& link, int64_t device)> run;
    int32_t code;
};

// Hands back only the code and drops the device handle, so it suits just the phases where
// connecting is expected to fail.
int32_t Connect(abitest::ManagerScope& manager, int32_t protocol, const Link& link) {
    int64_t device = -1;
    return VX640Net_ManagerConnect(manager.Handle(), protocol, link.Path().c_str(), nullptr, 0, &device);
}

TEST(Unplug, EveryDevicePhaseEndsWithItsCodeAndLeavesThePortFree) {
    const DeviceCase cases[] = {
        {"probe", false,
         [](Simulator& sim, abitest::ManagerScope& m, const Link& link, int64_t) {
             sim.AddFault(Fault::HangUp(), 1);
             return Connect(m, VX640NET_PROTOCOL_VX640, link);
         },
         VX640NET_IO_ERROR},
        {"initialisation (calibration)", false,
         [](Simulator& sim, abitest::ManagerScope& m, const Link& link, int64_t) {
             // The filter ties the hang-up to a request for item 0x51. Requests for other items do
             // not trigger it, unlike in the probe case, which sets no filter.
             sim.AddFault(Fault::HangUp(), 1, FaultFilter{.item = 0x51});
             return Connect(m, VX640NET_PROTOCOL_VX640, link);
         },
         VX640NET_IO_ERROR},
        {"single reading", false,
         [](Simulator& sim, abitest::ManagerScope&, const Link&, int64_t device) {
             sim.AddFault(Fault::HangUp(), 1, FaultFilter{.item = 0x0A});
             return ReadOneSpectrum(device);
         },
         VX640NET_IO_ERROR},
        {"continuous reading", false,
         [](Simulator& sim, abitest::ManagerScope&, const Link&, int64_t device) {
             // spectra and p are used by reference in the background call. They are declared
             // before stream, so they are destroyed after it.
             std::atomic<int> spectra{0};
             const Parameters p{1000, 1, 0};
             abitest::BackgroundCall stream([&] { return VX640_ReadSpectra(device, &p, 0, Count, &spectra); },
                                            [device] { VX640_StopReading(device); });
             // Waits for three spectra so that the cable is pulled from a stream that is really
             // running; the five seconds keep a stalled stream from blocking the test.
             const auto until = std::chrono::steady_clock::now() + 5s;
             while (spectra < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
             // Pulled directly and not through a queued fault, since the moment depends on the
             // spectra counted and not on a particular request.
             sim.HangUp();
             return stream.Result().code;
         },
         VX640NET_IO_ERROR},
        {"parameter write", false,
         [](Simulator& sim, abitest::ManagerScope&, const Link&, int64_t device) {
             sim.AddFault(Fault::HangUp(), 1, FaultFilter{.item = 0x01});
             return VX640_SetAverageTimes(device, 4);
         },
         VX640NET_IO_ERROR},
        {"protected write (after the unlock)", false,
         [](Simulator& sim, abitest::ManagerScope&, const Link&, int64_t device) {
             sim.AddFault(Fault::HangUp(), 1, FaultFilter{.item = 0x09});
             return VX640_SetSerialNumber(device, "VX640NEW0001", "corvane-sim");
         },
         VX640NET_IO_ERROR},
        {"board probe", true,
         [](Simulator& sim, abitest::ManagerScope& m, const Link& link, int64_t) {
             sim.AddFault(Fault::HangUp(), 1);
             return Connect(m, VX640NET_PROTOCOL_QB730, link);
         },
         VX640NET_IO_ERROR},
        {"board write", true,
         [](Simulator& sim, abitest::ManagerScope&, const Link&, int64_t device) {
             // Board requests are picked by command, where the device cases above pick by item.
             sim.AddFault(Fault::HangUp(), 1, FaultFilter{.command = 0xA4});
             int32_t readBack = 0;
             return QB730_SetLedDuty(device, 1, 300, &readBack);
         },
         VX640NET_IO_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        // Counted with no simulator running, whose threads come and go with its faults.
        const Counts start = CountsNow();
        {
            std::unique_ptr<Simulator> sim;
            if (c.board)
                sim = std::make_unique<Qb730Simulator>();
            else
                sim = std::make_unique<Vx640Simulator>();
            sim->Start();
            Link link(c.board ? "qb" : "vx");
            link.To(sim->PortPath());
            const int32_t protocol = c.board ? VX640NET_PROTOCOL_QB730 : VX640NET_PROTOCOL_VX640;
            // Declared after the simulator and the link, so it is destroyed before them, while the
            // terminal and its path still exist.
            abitest::ManagerScope manager;
            int64_t device = 0;
            // Phases that connect by themselves are recognised by their name. A new case of that
            // kind must have probe or initialisation in its phase text, or the device gets
            // connected here first and run starts with the port already in use.
            const bool connects = std::string(c.phase).find("probe") != std::string::npos ||
                                  std::string(c.phase).find("initialisation") != std::string::npos;
            if (!connects) {
                device = manager.Connect(protocol, link.Path());
                ASSERT_NE(device, 0);
            }
            EXPECT_EQ(c.run(*sim, manager, link, device), c.code) << LastError();
            // A fault still pending would mean that the expected code came from something other
            // than the hang-up.
            EXPECT_EQ(sim->PendingFaults(), 0u) << "the cable was not pulled in this phase";
            sim->ClearFaults();

            // The device comes back under the same path: it connects again, and works.
            if (device != 0) {
                // The handle outlives the cable: closing must still succeed on a port that is
                // gone, and it has to happen before the same path is connected again.
                EXPECT_EQ(VX640Net_DeviceClose(device), VX640NET_OK) << LastError();
            }
            sim->Stop();
            sim->Start();
            // The restarted simulator may sit on another terminal, so its path is read again while
            // the library keeps seeing the same link.
            link.To(sim->PortPath());
            const int64_t again = manager.Connect(protocol, link.Path());
            ASSERT_NE(again, 0) << "the port was not free again";
            if (c.board) {
                int32_t duties[4];
                size_t count = 0;
                EXPECT_EQ(QB730_GetLedDuty(again, duties, 4, &count), VX640NET_OK) << LastError();
            } else {
                // One real exchange, because a successful connect alone would not show that the
                // device can be used again.
                EXPECT_EQ(ReadOneSpectrum(again), VX640NET_OK) << LastError();
            }
            EXPECT_EQ(VX640Net_DeviceClose(again), VX640NET_OK) << LastError();
        }
        // By now the block above has destroyed the manager, the link and the simulator, so what
        // they held no longer counts. The numbers in the message are taken anew and can differ
        // from those that failed the check.
        EXPECT_TRUE(CountsSettleAt(start)) << "descriptors " << start.descriptors << " -> " << CountsNow().descriptors
                                           << ", threads " << start.threads << " -> " << CountsNow().threads;
    }
}

// One hang-up during a board update or query, with the status the report must carry.
struct UpdateCase {
    const char* phase;
    FirmwareConsoleConfig config;
    bool update;  // else a query
    int32_t status;
};

// Builds a default configuration with one change, so that a case fits on one line of the table.
// The parameter is a plain function pointer, so the lambdas passed in cannot capture anything.
FirmwareConsoleConfig HangUpAt(void (*set)(FirmwareConsoleConfig&)) {
    FirmwareConsoleConfig c;
    set(c);
    return c;
}

TEST(Unplug, EveryUpdatePhaseEndsWithItsStatusAndLeavesThePortFree) {
    // The same hang-up on the query reads differently by job: port unavailable for a plain query,
    // transfer failed inside an update. From the end of the transfer onwards a hang-up is no
    // longer a failure, and the update is left for manual verification.
    const UpdateCase cases[] = {
        {"query", HangUpAt([](FirmwareConsoleConfig& c) { c.hangUpOnQuery = true; }), false,
         DBUPDATE_STATUS_PORT_UNAVAILABLE},
        {"query before an update", HangUpAt([](FirmwareConsoleConfig& c) { c.hangUpOnQuery = true; }), true,
         DBUPDATE_STATUS_TRANSFER_FAILED},
        {"transfer", HangUpAt([](FirmwareConsoleConfig& c) { c.hangUpAfterPackets = 1; }), true,
         DBUPDATE_STATUS_TRANSFER_FAILED},
        {"end of the transfer", HangUpAt([](FirmwareConsoleConfig& c) { c.hangUpAtBatchEnd = true; }), true,
         DBUPDATE_STATUS_AWAITING_MANUAL_VERIFICATION},
        {"listening", HangUpAt([](FirmwareConsoleConfig& c) { c.hangUpAfterClosing = true; }), true,
         DBUPDATE_STATUS_AWAITING_MANUAL_VERIFICATION},
    };
    corvane::testsupport::RblBuilder builder;
    // 3000 bytes of payload and the 96-byte header make 3096 bytes, which is four blocks of up to
    // 1024, so a hang-up after one packet leaves data unsent.
    builder.payload = corvane::testsupport::PatternPayload(3000);
    const std::vector<uint8_t> file = builder.Build();
    int64_t package = 0;
    // Parsed once and used by all the cases; an update does not use up the package handle.
    ASSERT_EQ(DBUpdate_ParsePackage(file.data(), file.size(), "app.rbl", &package), VX640NET_OK) << LastError();
    const DBUpdateOptions options = abitest::FastUpdateOptions();
    // A helper that returns a value cannot end the test with ASSERT, so a failure recorded so far
    // is picked up here.
    ASSERT_FALSE(HasFailure()) << "no default update options";

    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        Link link("console");
        const Counts start = CountsNow();
        {
            FirmwareConsoleSim board(c.config);
            link.To(board.PortPath());
            int64_t report = 0;
            const int32_t code =
                c.update ? DBUpdate_Update(link.Path().c_str(), package, &options, 0, nullptr, nullptr, &report)
                         : DBUpdate_Query(link.Path().c_str(), &options, 0, &report);
            // The call succeeds although the cable was pulled. The outcome of the job is in the
            // report's status, and a report exists that has to be destroyed.
            ASSERT_EQ(code, VX640NET_OK) << LastError();
            DBUpdateResultInfo info{};
            // Must be set before the call, because the library checks the size before it fills the
            // struct.
            info.struct_size = sizeof info;
            ASSERT_EQ(DBUpdate_GetResultInfo(report, &info), VX640NET_OK);
            EXPECT_EQ(info.status, c.status);
            // Confirms that the hang-up really happened, so the status above belongs to this
            // phase.
            EXPECT_TRUE(board.HungUp());
            EXPECT_EQ(DBUpdate_ResultDestroy(report), VX640NET_OK);
        }
        {
            // A board back under the same path answers the next query.
            FirmwareConsoleSim board;
            link.To(board.PortPath());
            int64_t report = 0;
            ASSERT_EQ(DBUpdate_Query(link.Path().c_str(), &options, 0, &report), VX640NET_OK) << LastError();
            DBUpdateResultInfo info{};
            info.struct_size = sizeof info;
            ASSERT_EQ(DBUpdate_GetResultInfo(report, &info), VX640NET_OK);
            // Only a released port can be opened for this query, so success here shows that the
            // interrupted job let go of it.
            EXPECT_EQ(info.status, DBUPDATE_STATUS_SUCCEEDED) << "the port was not free again";
            EXPECT_EQ(DBUpdate_ResultDestroy(report), VX640NET_OK);
        }
        EXPECT_TRUE(CountsSettleAt(start)) << "descriptors " << start.descriptors << " -> " << CountsNow().descriptors
                                           << ", threads " << start.threads << " -> " << CountsNow().threads;
    }
    EXPECT_EQ(DBUpdate_PackageDestroy(package), VX640NET_OK);
}

}  // namespace
