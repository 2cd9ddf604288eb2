// Shared pieces of the management tests: simulators on pseudo-terminals, the discovery port-list
// seam, and small wrappers around the manager exports (called directly, in this process).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "abi/abi.hpp"
#include "corvane/corvane.h"
#include "management/ports.hpp"
#include "serial/port_text.hpp"
#include "serial/serial_port.hpp"
#include "sim/qb730_simulator.hpp"
#include "sim/vx640_simulator.hpp"

namespace mgmttest {

using namespace std::chrono_literals;
using corvane::management::Ports;

// Discovery examines exactly the given ports while the object lives.
class PortListSeam {
public:
    explicit PortListSeam(std::vector<std::string> ports)
        : previous_(Ports::SetPortSource([ports] { return ports; })) {}
    ~PortListSeam() { Ports::SetPortSource(std::move(previous_)); }
    PortListSeam(const PortListSeam&) = delete;
    PortListSeam& operator=(const PortListSeam&) = delete;

private:
    Ports::PortSource previous_;
};

inline std::unique_ptr<corvane::sim::Vx640Simulator> StartVx640(const std::string& serial) {
    corvane::sim::Vx640Options options;
    options.serialNumber = serial;
    auto sim = std::make_unique<corvane::sim::Vx640Simulator>(options);
    sim->Start();
    return sim;
}

inline std::unique_ptr<corvane::sim::Qb730Simulator> StartQb730(const std::string& serial, uint8_t address = 0x51) {
    corvane::sim::Qb730Options options;
    options.serialNumber = serial;
    options.address = address;
    auto sim = std::make_unique<corvane::sim::Qb730Simulator>(options);
    sim->Start();
    return sim;
}

inline std::string LastError() { return corvane::abi::LastError(); }

struct DeviceRow {
    int32_t protocol;
    std::string port;
    std::string serial;
    std::string firmware;
};

inline DeviceRow Row(const VX640NetDeviceInfo& info) {
    return DeviceRow{info.protocol, info.port, info.serial_number, info.firmware_version};
}

// The manager's device list after a discovery.
inline std::vector<DeviceRow> ListOf(int64_t manager, size_t count) {
    std::vector<DeviceRow> rows;
    for (size_t i = 0; i < count; ++i) {
        VX640NetDeviceInfo info{};
        info.struct_size = sizeof info;
        EXPECT_EQ(VX640Net_ManagerGetDevice(manager, i, &info), VX640NET_OK) << LastError();
        rows.push_back(Row(info));
    }
    return rows;
}

// Whether this process could open the port exclusively now (no one else holds it).
inline bool PortIsFree(const std::string& path) {
    corvane::serial::PortSettings settings;
    try {
        auto port = corvane::serial::CreatePlatformPort(path, settings);
        port->Open();
        port->Close();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Ports sorted the way the registry orders its result: ordinal, ignoring case.
inline std::vector<std::string> SortedPorts(std::vector<std::string> ports) {
    std::ranges::stable_sort(ports, corvane::serial::PortNameLess{});
    return ports;
}

// Polls `condition` every 5 ms for at most `limit`.
template <class F>
bool Eventually(F&& condition, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A manager handle destroyed at the end of the scope.
class ManagerHandle {
public:
    ManagerHandle() { EXPECT_EQ(VX640Net_ManagerCreate(&handle_), VX640NET_OK); }
    ~ManagerHandle() {
        if (handle_ != 0) VX640Net_ManagerDestroy(handle_);
    }
    ManagerHandle(const ManagerHandle&) = delete;
    ManagerHandle& operator=(const ManagerHandle&) = delete;
    int64_t get() const noexcept { return handle_; }
    operator int64_t() const noexcept { return handle_; }

private:
    int64_t handle_ = 0;
};

}  // namespace mgmttest
