// End to end: simulated devices appear to the real Linux port enumeration as USB serial adapters,
// and a discovery through the manager exports finds them there.
//
// A child process enters a private mount namespace and builds, on top of private tmpfs mounts, a
// /dev with the nodes /dev/ttyUSB0, /dev/ttyUSB1 and /dev/ttyACM0 (each a bind mount of one
// simulator's pseudo-terminal), and a /sys/class/tty and /sys/devices laid out as the kernel lists
// two usb-serial ports, one CDC-ACM port, two virtual terminals and a phantom 8250 port. The
// child then discovers through the platform's port list (no test seam) and reports the device
// list through a pipe; nothing of this is visible outside the child. Where mount namespaces are
// not permitted, the test is skipped.
//
// The simulators run in the child too: the fork happens while this process has a single
// thread, so no lock (the allocator's, a sanitizer's) can be held by a thread that the child
// does not have.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/corvane.h"
#include "sim/qb730_simulator.hpp"
#include "sim/vx640_simulator.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kNotPermitted = 77;  // exit status of a child that could not build its namespace

struct ChildFailure {
    std::string step;
};

void Check(bool ok, const std::string& step) {
    if (!ok) throw ChildFailure{step + ": " + std::strerror(errno)};
}

void Mount(const char* source, const std::string& target, const char* type, unsigned long flags) {
    Check(::mount(source, target.c_str(), type, flags, nullptr) == 0, "mount " + target);
}

void Directory(const fs::path& path) { fs::create_directories(path); }

void Link(const fs::path& link, const fs::path& target) { fs::create_symlink(target, link); }

// /sys/devices and /sys/class/tty as the kernel shows these terminals.
void BuildSysfs() {
    Mount("none", "/sys/devices", "tmpfs", 0);
    Mount("none", "/sys/class/tty", "tmpfs", 0);
    const fs::path devices = "/sys/devices";
    const fs::path klass = "/sys/class/tty";
    const fs::path usb = devices / "pci0000:00/0000:00:14.0/usb1";

    // usb-serial: the interface carries a port device ttyUSBn whose tty sits below it.
    for (const auto& [name, iface] : {std::pair{"ttyUSB0", "1-2/1-2:1.0"}, std::pair{"ttyUSB1", "1-4/1-4:1.0"}}) {
        const fs::path port = usb / iface / name;
        Directory(port / "tty" / name);
        Link(port / "tty" / name / "device", "../../../" + std::string(name));
        Link(klass / name, fs::relative(port / "tty" / name, klass));
    }
    // CDC-ACM: the tty sits directly below the interface.
    const fs::path acm = usb / "1-3/1-3:1.0";
    Directory(acm / "tty/ttyACM0");
    Link(acm / "tty/ttyACM0/device", "../../../1-3:1.0");
    Link(klass / "ttyACM0", fs::relative(acm / "tty/ttyACM0", klass));
    // Virtual terminals have no device link.
    for (const char* name : {"console", "ptmx"}) {
        Directory(devices / "virtual/tty" / name);
        Link(klass / name, fs::relative(devices / "virtual/tty" / name, klass));
    }
    // A phantom 8250 port: served by the 8250 driver, with no UART behind its node.
    const fs::path uart = devices / "platform/serial8250";
    Directory(uart / "tty/ttyS0");
    Directory(devices / "platform/drivers/serial8250");
    Link(uart / "driver", "../drivers/serial8250");
    Link(uart / "tty/ttyS0/device", "../../../serial8250");
    Link(klass / "ttyS0", fs::relative(uart / "tty/ttyS0", klass));
}

// A private /dev whose nodes are the simulators' terminals.
void BuildDev(const std::string& staging, const std::vector<std::pair<std::string, std::string>>& nodes) {
    Mount("none", staging, "tmpfs", 0);
    const std::string pts = staging + "/pts";
    Check(::mkdir(pts.c_str(), 0755) == 0, "mkdir " + pts);
    Mount("/dev/pts", pts, nullptr, MS_BIND);
    Mount("none", "/dev", "tmpfs", 0);
    for (const auto& [node, terminal] : nodes) {
        const std::string target = "/dev/" + node;
        const int fd = ::open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        Check(fd >= 0, "create " + target);
        ::close(fd);
        Mount((pts + "/" + fs::path(terminal).filename().string()).c_str(), target, nullptr, MS_BIND);
    }
    const int fd = ::open("/dev/ttyS0", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);  // a node that is no UART
    Check(fd >= 0, "create /dev/ttyS0");
    ::close(fd);
}

// The child's work; returns its exit status. Writes one line per device found, or the reason.
int RunChild(int out, const std::string& staging) {
    auto say = [out](const std::string& text) {
        const std::string line = text + "\n";
        (void)!::write(out, line.data(), line.size());
    };
    if (::unshare(CLONE_NEWNS) != 0) {
        say(std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno));
        return kNotPermitted;
    }
    // Nothing mounted from here on may propagate to the parent's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        say(std::string("making mounts private: ") + std::strerror(errno));
        return kNotPermitted;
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
    const std::vector<std::pair<std::string, std::string>> nodes = {
        {"ttyUSB0", vxA.PortPath()}, {"ttyUSB1", qb.PortPath()}, {"ttyACM0", vxB.PortPath()}};
    try {
        BuildDev(staging, nodes);
        BuildSysfs();
    } catch (const ChildFailure& f) {
        say(f.step);
        return kNotPermitted;
    } catch (const std::exception& e) {
        say(e.what());
        return kNotPermitted;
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
        say(std::to_string(info.protocol) + " " + info.port + " " + info.serial_number + " " +
            info.firmware_version);
    }
    VX640Net_ManagerDestroy(manager);
    say("requests to ttyUSB0: " + std::to_string(vxA.RequestCount()));
    return 0;
}

TEST(UsbEnumeration, SimulatedAdaptersAreDiscoveredThroughThePlatformPortList) {
    char stagingTemplate[] = "/tmp/corvane-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(stagingTemplate), nullptr);
    const std::string staging = stagingTemplate;
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        int status = 3;
        try {
            status = RunChild(pipeFds[1], staging);
        } catch (...) {
        }
        ::_exit(status);  // no destructors or test-framework teardown in the child
    }
    ::close(pipeFds[1]);

    // Read the child's report, then reap it; the discovery takes well under a minute.
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::rmdir(staging.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << report;
    if (WEXITSTATUS(status) == kNotPermitted) GTEST_SKIP() << "mount namespaces are not permitted here: " << report;
    ASSERT_EQ(WEXITSTATUS(status), 0) << report;

    std::vector<std::string> lines;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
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
