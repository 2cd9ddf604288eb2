// The cable pulled during a discovery: the last phase of the unplug table (tests/abi/unplug_test.cpp),
// which needs the platform's port list and so the USB layout of a private mount namespace
// (sim/usb_layout.hpp, as in usb_enumeration_test.cpp).
//
// Each case runs in a child process of its own: it enters the namespace, starts a spectrometer on
// ttyUSB0, a board on ttyUSB1 and a spectrometer on ttyACM0, arms a hang-up on one of them and
// discovers. A probe that fails is recorded for its port and the discovery goes on: the call
// succeeds, the unplugged device is left out and the others are listed. The device is then
// plugged in again under the same name; a second discovery lists it, it connects and answers, and
// once everything is closed the child holds as many descriptors and threads as before the first
// discovery (less the terminal and thread that the unplugged simulator gave up).
//
// No pseudo-terminal can be created once the layout covers /dev (its ptmx node, bound on its own,
// finds no pts directory beside it), so the device that comes back is a second simulator of the
// same kind and serial number, started beforehand and laid under the name only when it is plugged
// in. The child reports through a pipe; the fork happens while this process has a single
// thread (the simulators run in the child), so no lock can be held by a thread the child lacks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "abi/abi_support.hpp"
#include "corvane/corvane.h"
#include "sim/qb730_simulator.hpp"
#include "sim/usb_layout.hpp"
#include "sim/vx640_simulator.hpp"
#include "support/forked_child.hpp"
#include "support/process_counts.hpp"

namespace {

using namespace std::chrono_literals;
using corvane::sim::Fault;
using corvane::sim::FaultFilter;

struct DiscoveryCase {
    const char* phase;
    std::size_t unplugged;  // 0 ttyUSB0 (spectrometer), 1 ttyUSB1 (board), 2 ttyACM0 (spectrometer)
    FaultFilter filter;     // the request the device hangs up on
    std::vector<std::string> found;
};

const std::vector<std::string> kAll = {
    "found 1 /dev/ttyACM0 VX-ACM0 2.15",
    "found 1 /dev/ttyUSB0 VX-USB0 2.15",
    "found 2 /dev/ttyUSB1 QB-USB1 ",
};

std::string LastError() {
    char message[512] = {};
    size_t required = 0;
    VX640Net_GetLastError(message, sizeof message, &required);
    return message;
}

// A code, with the library's message when it is not 0.
std::string Outcome(const char* what, int32_t code) {
    return std::string(what) + " " + std::to_string(code) + (code == VX640NET_OK ? "" : " " + LastError());
}

// One discovery over every kind; its code, then one line per device.
void Discover(int64_t manager, std::vector<std::string>& report) {
    size_t count = 0;
    report.push_back(Outcome("discover", VX640Net_ManagerDiscover(manager, VX640NET_PROTOCOL_ANY, 0, &count)));
    for (size_t i = 0; i < count; ++i) {
        VX640NetDeviceInfo info{};
        info.struct_size = sizeof info;
        if (VX640Net_ManagerGetDevice(manager, i, &info) != VX640NET_OK) {
            report.push_back(Outcome("entry", 1));
            continue;
        }
        report.push_back("found " + std::to_string(info.protocol) + " " + info.port + " " + info.serial_number + " " +
                         info.firmware_version);
    }
}

using Counts = testkit::ProcessCounts;
using testkit::CountsNow;
using testkit::CountsSettleAt;

// The child's work; returns its exit status and fills `report`, or names the reason in it.
int RunChild(const DiscoveryCase& c, std::vector<std::string>& report) {
    try {
        corvane::sim::EnterPrivateMountNamespace();
    } catch (const corvane::sim::NamespaceRefused& e) {
        report.push_back(e.what());
        return testkit::kNamespaceRefusedStatus;
    }
    // A sanitizer runtime may start a helper thread with the first thread of the process.
    std::thread([] {}).join();
    corvane::sim::Vx640Options a;
    a.serialNumber = "VX-USB0";
    corvane::sim::Vx640Options b;
    b.serialNumber = "VX-ACM0";
    corvane::sim::Qb730Options board;
    board.serialNumber = "QB-USB1";
    std::vector<std::unique_ptr<corvane::sim::Simulator>> sims;
    sims.push_back(std::make_unique<corvane::sim::Vx640Simulator>(a));
    sims.push_back(std::make_unique<corvane::sim::Qb730Simulator>(board));
    sims.push_back(std::make_unique<corvane::sim::Vx640Simulator>(b));
    // The same device, plugged in again later.
    std::unique_ptr<corvane::sim::Simulator> replugged;
    if (c.unplugged == 1)
        replugged = std::make_unique<corvane::sim::Qb730Simulator>(board);
    else
        replugged = std::make_unique<corvane::sim::Vx640Simulator>(c.unplugged == 0 ? a : b);
    std::vector<corvane::sim::UsbPort> ports(3);
    Counts share{};
    try {
        for (std::size_t i = 0; i < sims.size(); ++i) {
            sims[i]->Start();
            ports[i].terminal = sims[i]->PortPath();
        }
        // What one running simulator holds: the unplugged one gives it up, its replacement holds it.
        const Counts before = CountsNow();
        replugged->Start();
        share = {CountsNow().descriptors - before.descriptors, CountsNow().threads - before.threads};
    } catch (const std::exception& e) {
        report.push_back(std::string("simulators: ") + e.what());
        return 4;
    }
    ports[2].bus = corvane::sim::UsbBus::CdcAcm;
    corvane::sim::AssignUsbNames(ports);
    try {
        corvane::sim::BuildUsbLayout(ports, corvane::sim::HostTerminals::Replace);
    } catch (const std::exception& e) {
        report.push_back(std::string("layout: ") + e.what());
        return 5;
    }
    corvane::sim::Simulator& unplugged = *sims[c.unplugged];
    unplugged.AddFault(Fault::HangUp(), 1, c.filter);

    const Counts start = CountsNow();
    int64_t manager = 0;
    if (VX640Net_ManagerCreate(&manager) != VX640NET_OK) {
        report.push_back(Outcome("manager", 1));
        return 1;
    }
    Discover(manager, report);
    report.push_back("faults left " + std::to_string(unplugged.PendingFaults()));

    // Plugged in again: a fresh terminal behind the same node.
    unplugged.Stop();
    ports[c.unplugged].terminal = replugged->PortPath();
    try {
        corvane::sim::BuildUsbLayout(ports, corvane::sim::HostTerminals::Replace);
    } catch (const std::exception& e) {
        report.push_back(std::string("layout again: ") + e.what());
        return 5;
    }
    Discover(manager, report);

    const bool isBoard = c.unplugged == 1;
    const std::string path = "/dev/" + ports[c.unplugged].name;
    int64_t device = 0;
    report.push_back(
        Outcome("connect", VX640Net_ManagerConnect(manager, isBoard ? VX640NET_PROTOCOL_QB730 : VX640NET_PROTOCOL_VX640,
                                                   path.c_str(), nullptr, 0, &device)));
    if (device != 0) {
        if (isBoard) {
            int32_t duties[4];
            size_t count = 0;
            report.push_back(Outcome("use", QB730_GetLedDuty(device, duties, 4, &count)));
        } else {
            report.push_back(Outcome("use", abitest::ReadOneSpectrum(device)));
        }
        report.push_back(Outcome("close", VX640Net_DeviceClose(device)));
    }
    report.push_back(Outcome("destroy", VX640Net_ManagerDestroy(manager)));
    const Counts expected{start.descriptors - share.descriptors, start.threads - share.threads};
    if (CountsSettleAt(expected)) {
        report.push_back("counts as before");
    } else {
        const Counts end = CountsNow();
        report.push_back("descriptors " + std::to_string(expected.descriptors) + " -> " +
                         std::to_string(end.descriptors) + ", threads " + std::to_string(expected.threads) + " -> " +
                         std::to_string(end.threads));
    }
    return 0;
}

TEST(Unplug, DiscoveryRecordsTheUnpluggedPortGoesOnAndLeavesItFree) {
    const DiscoveryCase cases[] = {
        {"spectrometer probe, first request",
         0,
         {},
         {"found 1 /dev/ttyACM0 VX-ACM0 2.15", "found 2 /dev/ttyUSB1 QB-USB1 "}},
        {"spectrometer probe, serial number",
         0,
         FaultFilter{.item = 0x09},
         {"found 1 /dev/ttyACM0 VX-ACM0 2.15", "found 2 /dev/ttyUSB1 QB-USB1 "}},
        {"board probe",
         1,
         FaultFilter{.command = 0xA3},
         {"found 1 /dev/ttyACM0 VX-ACM0 2.15", "found 1 /dev/ttyUSB0 VX-USB0 2.15"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        const testkit::ChildResult child =
            testkit::RunInForkedChild([&](std::vector<std::string>& report) { return RunChild(c, report); });
        ASSERT_TRUE(child.exited) << child.text;
        if (child.status == testkit::kNamespaceRefusedStatus)
            GTEST_SKIP() << "mount namespaces are not permitted here: " << child.text;
        ASSERT_EQ(child.status, 0) << child.text;

        const std::vector<std::string>& report = child.lines;
        std::vector<std::string> expected = {"discover 0"};
        expected.insert(expected.end(), c.found.begin(), c.found.end());
        expected.push_back("faults left 0");  // the cable was pulled in this phase
        expected.push_back("discover 0");
        expected.insert(expected.end(), kAll.begin(), kAll.end());
        for (const char* step : {"connect 0", "use 0", "close 0", "destroy 0", "counts as before"})
            expected.push_back(step);
        EXPECT_EQ(report, expected);
    }
}

}  // namespace
