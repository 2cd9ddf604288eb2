// Corvane.dll through the public header against simulated devices on COM ports.
// scripts/run-windows-tests.sh serves the simulators of the host build on pseudo-terminals, maps
// them to COM ports in wine and names the ports in CORVANE_TEST_COM_* variables; without them
// these tests are skipped.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <map>
#include <string>

#include "abi_support.hpp"
#include "corvane/corvane.h"
#include "road_test.h"

namespace {

using abitest::LastError;

const char* const kPortVariables[] = {"CORVANE_TEST_COM_VX640",  "CORVANE_TEST_COM_EXCHANGE",
                                      "CORVANE_TEST_COM_SILENT", "CORVANE_TEST_COM_CANCEL",
                                      "CORVANE_TEST_COM_HANGUP", "CORVANE_TEST_COM_REPLUG"};

std::string PortFromEnvironment(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr ? value : "";
}

bool UnderWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string Text(int32_t (*get)(int64_t, char*, size_t, size_t*), int64_t device) {
    char buffer[256] = {};
    size_t required = 0;
    const int32_t code = get(device, buffer, sizeof buffer, &required);
    return code == VX640NET_OK ? std::string(buffer) : "<code " + std::to_string(code) + ": " + LastError() + ">";
}

// One test for everything on the spectrometer's port, so that no two test programs talk to it
// at once (wine does not enforce the exclusive open).
TEST(WindowsComPorts, CHostConnectsIdentifiesReadsASpectrumAndReleasesThePort) {
    const std::string port = PortFromEnvironment("CORVANE_TEST_COM_VX640");
    if (port.empty())
        GTEST_SKIP() << "CORVANE_TEST_COM_VX640 is not set: run scripts/run-windows-tests.sh, which maps "
                        "simulated devices to COM ports";

    const Parameters p{15000, 3, 2};
    RoadReport r;
    c99_road_of_one_request(port.c_str(), "VX640SIM0001", &p, &r);
    ASSERT_EQ(r.failed_step, 0) << "step " << r.failed_step << " returned " << r.code << ": " << r.message;
    EXPECT_EQ(r.info_protocol, VX640NET_PROTOCOL_VX640);
    EXPECT_EQ(std::string(r.info_port), port);
    EXPECT_EQ(std::string(r.info_serial), "VX640SIM0001");
    EXPECT_EQ(r.frame.struct_size, 184u);
    EXPECT_EQ(r.frame.integration_time, 15000);
    EXPECT_EQ(r.frame.average_times, 3);
    EXPECT_EQ(r.frame.sample_count, 2048);
    EXPECT_EQ(r.frame.ad_resolution, 16);
    EXPECT_EQ(r.frame.wavelength_calibrated, 1);
    EXPECT_EQ(std::string(r.frame.serial_number), "VX640SIM0001");
    EXPECT_GT(r.first_x, 0.0) << "calibrated wavelength of pixel 0";

    // The port was released: a second host connects, with the device namespace prefix this time,
    // and identifies the device.
    int64_t manager = 0;
    ASSERT_EQ(VX640Net_ManagerCreate(&manager), VX640NET_OK) << LastError();
    int64_t device = 0;
    const std::string prefixed = "\\\\.\\" + port;
    ASSERT_EQ(VX640Net_ManagerConnect(manager, VX640NET_PROTOCOL_VX640, prefixed.c_str(), nullptr, 0, &device),
              VX640NET_OK)
        << LastError();
    EXPECT_EQ(Text(VX640_GetSerialNumber, device), "VX640SIM0001");
    EXPECT_FALSE(Text(VX640_GetFirmwareVersion, device).empty());
    VX640NetDeviceInfo info{};
    info.struct_size = sizeof info;
    ASSERT_EQ(VX640Net_DeviceGetInfo(device, &info), VX640NET_OK) << LastError();
    EXPECT_EQ(std::string(info.port), port) << "the prefix is not part of the port name";
    EXPECT_EQ(VX640Net_DeviceClose(device), VX640NET_OK) << LastError();
    EXPECT_EQ(VX640Net_ManagerDestroy(manager), VX640NET_OK) << LastError();
}

// The spectrometer behind CORVANE_TEST_COM_REPLUG is unplugged and plugged in again every 700 ms
// (corvane-sim --replug-every), each time on a fresh terminal that the COM port follows. A
// connection made once carries on across the replugs: an operation that meets the unplug fails
// with its port's code, the next ones check the serial number (the previous session ended with an
// I/O error) and go on, and none takes the device for another one.
TEST(WindowsComPorts, AConnectionCarriesOnAcrossReplugsOfItsDevice) {
    const std::string port = PortFromEnvironment("CORVANE_TEST_COM_REPLUG");
    if (port.empty())
        GTEST_SKIP() << "CORVANE_TEST_COM_REPLUG is not set: run scripts/run-windows-tests.sh, which maps "
                        "simulated devices to COM ports";
    int64_t manager = 0;
    ASSERT_EQ(VX640Net_ManagerCreate(&manager), VX640NET_OK) << LastError();
    const auto until = [](int seconds) { return ::GetTickCount64() + 1000ull * static_cast<unsigned>(seconds); };

    // A replug may interrupt the connect itself.
    int64_t device = 0;
    int32_t code = VX640NET_IO_ERROR;
    for (const auto end = until(20); code != VX640NET_OK && ::GetTickCount64() < end; ::Sleep(50))
        code = VX640Net_ManagerConnect(manager, VX640NET_PROTOCOL_VX640, port.c_str(), "VX640SIM0001", 0, &device);
    ASSERT_EQ(code, VX640NET_OK) << LastError();

    // Calls until two failures have each been followed by a success.
    int recoveries = 0;
    bool failedBefore = false;
    for (const auto end = until(30); recoveries < 2 && ::GetTickCount64() < end; ::Sleep(20)) {
        int32_t average = 0;
        code = VX640_GetAverageTimes(device, &average);
        ASSERT_NE(code, VX640NET_NOT_FOUND) << LastError();
        if (code == VX640NET_OK) {
            if (failedBefore) ++recoveries;
            failedBefore = false;
        } else {
            failedBefore = true;
        }
    }
    EXPECT_EQ(recoveries, 2) << "last: " << code << " " << LastError();
    EXPECT_EQ(VX640Net_DeviceClose(device), VX640NET_OK) << LastError();
    EXPECT_EQ(VX640Net_ManagerDestroy(manager), VX640NET_OK) << LastError();
}

void CORVANE_CALL Collect(const char* name, const char* description, void* user) {
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = description != nullptr ? description : "<null>";
}

TEST(WindowsComPorts, EnumerationListsTheMappedPorts) {
    if (PortFromEnvironment(kPortVariables[0]).empty())
        GTEST_SKIP() << "CORVANE_TEST_COM_* are not set: run scripts/run-windows-tests.sh, which maps simulated "
                        "devices to COM ports";
    std::map<std::string, std::string> seen;
    ASSERT_EQ(DBUpdate_EnumeratePorts(Collect, &seen), VX640NET_OK) << LastError();
    for (const char* variable : kPortVariables) {
        const std::string port = PortFromEnvironment(variable);
        if (port.empty()) continue;
        const auto found = seen.find(port);
        ASSERT_NE(found, seen.end()) << port << " is not listed";
        EXPECT_NE(found->second, "<null>");
        // wine's device set carries no "PortName" values, so no description matches a port.
        if (UnderWine()) {
            EXPECT_EQ(found->second, "") << port;
        }
    }
}

}  // namespace
