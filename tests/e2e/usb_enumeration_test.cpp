// End to end: simulated devices appear to the real Linux port enumeration as USB serial adapters,
// and a discovery through the manager exports finds them there.
//
// A child process enters a private mount namespace and builds there, with the layout code that
// `corvane-sim run` uses (sim/usb_layout.hpp), a /dev with the nodes /dev/ttyUSB0, /dev/ttyUSB1
// and /dev/ttyACM0 (each a bind mount of one simulator's pseudo-terminal), and a /sys/class/tty
// and /sys/devices laid out as the kernel lists two usb-serial ports, one CDC-ACM port, two
// virtual terminals and a phantom 8250 port (nothing of the machine's own). The child then
// discovers through the platform's port list (no test seam) and reports the device
// list through a pipe; nothing of this is visible outside the child. Where mount namespaces are
// not permitted, the test is skipped.
//
// The simulators run in the child too: the fork happens while this process has a single
// thread, so no lock (the allocator's, a sanitizer's) can be held by a thread that the child
// does not have.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/corvane.h"
#include "sim/qb730_simulator.hpp"
#include "sim/usb_layout.hpp"
#include "sim/vx640_simulator.hpp"
#include "support/forked_child.hpp"

namespace {

namespace fs = std::filesystem;

// The child's work; returns its exit status. Reports one line per device found, or the reason.
int RunChild(std::vector<std::string>& report) {
    auto say = [&report](const std::string& text) { report.push_back(text); };
    try {
        corvane::sim::EnterPrivateMountNamespace();
    } catch (const corvane::sim::NamespaceRefused& e) {
        say(e.what());
        return testkit::kNamespaceRefusedStatus;
    }
    // The simulators' terminals are created through the real /dev before it is covered.
    corvane::sim::Vx640Options a;
    a.serialNumber = "VX-USB0";
    corvane::sim::Vx640Options b;
    b.serialNumber = "VX-ACM0";
    corvane::sim::Qb730Options board;
    board.serialNumber = "QB-USB1";
    corvane::sim::Vx640Simulator vxA(a), vxB(b);
    corvane::sim::Qb730Simulator qb(board);
    try {
        vxA.Start();
        vxB.Start();
        qb.Start();
    } catch (const std::exception& e) {
        say(std::string("simulators: ") + e.what());
        return 4;
    }
    // The names follow the buses: usb-serial ports count ttyUSB0, ttyUSB1, CDC-ACM ones ttyACM0.
    using corvane::sim::UsbBus;
    std::vector<corvane::sim::UsbPort> ports(3);
    ports[0].terminal = vxA.PortPath();
    ports[1].terminal = qb.PortPath();
    ports[2].terminal = vxB.PortPath();
    ports[2].bus = UsbBus::CdcAcm;
    corvane::sim::AssignUsbNames(ports);
    try {
        corvane::sim::BuildUsbLayout(ports, corvane::sim::HostTerminals::Replace);
    } catch (const std::exception& e) {
        say(std::string("layout: ") + e.what());
        return 5;
    }

    int64_t manager = 0;
    size_t count = 0;
    if (VX640Net_ManagerCreate(&manager) != VX640NET_OK ||
        VX640Net_ManagerDiscover(manager, VX640NET_PROTOCOL_ANY, 0, &count) != VX640NET_OK) {
        char message[512] = {};
        size_t required = 0;
        VX640Net_GetLastError(message, sizeof message, &required);
        say(std::string("discovery failed: ") + message);
        return 1;
    }
    for (size_t i = 0; i < count; ++i) {
        VX640NetDeviceInfo info{};
        info.struct_size = sizeof info;
        if (VX640Net_ManagerGetDevice(manager, i, &info) != VX640NET_OK) return 2;
        say(std::to_string(info.protocol) + " " + info.port + " " + info.serial_number + " " + info.firmware_version);
    }
    VX640Net_ManagerDestroy(manager);
    say("requests to ttyUSB0: " + std::to_string(vxA.RequestCount()));
    return 0;
}

TEST(UsbEnumeration, SimulatedAdaptersAreDiscoveredThroughThePlatformPortList) {
    // The discovery takes well under a minute.
    const testkit::ChildResult child = testkit::RunInForkedChild(RunChild);
    ASSERT_TRUE(child.exited) << child.text;
    if (child.status == testkit::kNamespaceRefusedStatus)
        GTEST_SKIP() << "mount namespaces are not permitted here: " << child.text;
    ASSERT_EQ(child.status, 0) << child.text;

    std::vector<std::string> lines = child.lines;
    ASSERT_FALSE(lines.empty());
    const std::string requests = lines.back();
    lines.pop_back();
    const std::vector<std::string> expected = {
        "1 /dev/ttyACM0 VX-ACM0 2.15",
        "1 /dev/ttyUSB0 VX-USB0 2.15",
        "2 /dev/ttyUSB1 QB-USB1 ",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(requests.rfind("requests to ttyUSB0: ", 0), 0u) << requests;
    EXPECT_NE(requests, "requests to ttyUSB0: 0");
    EXPECT_FALSE(fs::exists("/dev/ttyUSB0")) << "the child's nodes leaked into this namespace";
}

}  // namespace
