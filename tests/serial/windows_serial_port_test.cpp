// The Win32 serial port against simulated devices on COM ports. scripts/run-windows-tests.sh
// serves the simulators of the host build on pseudo-terminals, maps them to COM ports in wine and
// names the ports in CORVANE_TEST_COM_* variables; without them these tests are skipped.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "link/protocol_profile.hpp"
#include "link/register_frame_reader.hpp"
#include "protocol/func_item.hpp"
#include "protocol/sender.hpp"
#include "serial/serial_options.hpp"
#include "serial/windows_serial_port.hpp"

namespace {

using namespace std::chrono_literals;
using corvane::AccessDeniedError;
using corvane::CancelledError;
using corvane::InvalidOperationError;
using corvane::IoError;
using corvane::PortAbortedError;
using corvane::serial::PortSettings;
using corvane::serial::WindowsSerialPort;
using Clock = std::chrono::steady_clock;

// Drives the Win32 port through path building, open errors, frame exchange, time-outs,
// cancellation, hang-up and exclusive access. Tests that need a device take its port name from an
// environment variable through a macro that skips them when the name is empty; an unset variable
// becomes an empty string here, since a std::string must not be built from null. The exchange test
// sends a ready-made request and collects the answer with the frame reader used for polled
// replies.
std::string PortFromEnvironment(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr ? value : "";
}

// Declares the name in the caller's scope, so it cannot be wrapped in a block, and GTEST_SKIP
// returns from the enclosing function, so it has to stand directly in the test body.
#define REQUIRE_PORT(variable, name)                                                     \
  const std::string name = PortFromEnvironment(variable);                                \
  if (name.empty())                                                                      \
  GTEST_SKIP() << variable                                                               \
               << " is not set: run scripts/run-windows-tests.sh, which maps simulated " \
                  "devices to COM ports"

// Wine's ntdll exports wine_get_version and the one in Windows does not, so looking up the symbol
// is enough.
bool UnderWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The VX640 controller's settings: driver queues of 32768 and 4096 bytes.
PortSettings ControllerSettings() {
    PortSettings s;
    s.readBufferSize = 32768;
    s.writeBufferSize = 4096;
    return s;
}

std::vector<uint8_t> SerialNumberRequest() {
    return corvane::protocol::VX640Protocol::Sender::GetReadCommand(corvane::protocol::FuncItem::SerialNumber);
}

// The request must not be empty, as its first byte is handed to the reader. The limits are 5 s for
// the first byte, 5 s for the frame and 1 s between bytes.
std::vector<uint8_t> ReadReply(WindowsSerialPort& port, const std::vector<uint8_t>& request) {
    const corvane::serial::CommunicationTimeouts timeouts(5000ms, 5000ms, 1000ms);
    return corvane::link::RegisterFrameReader::ReadPolledFrameAsync(
        port, request, request[0], 65545, timeouts, {}, corvane::link::ProtocolProfile::VX640, "响应帧", false);
}

TEST(WindowsSerialPort, DevicePathCarriesTheDeviceNamespacePrefixOnce) {
    const struct {
        const char* name;
        const char* path;
    } cases[] = {
        {"COM3", "\\\\.\\COM3"},
        {"COM21", "\\\\.\\COM21"},  // from COM10 on only the prefixed form opens
        {"\\\\.\\COM21", "\\\\.\\COM21"},
    };
    // The ports are built but not opened, so this runs without a device. The last row already has
    // the prefix and must not get a second one.
    for (const auto& c : cases) EXPECT_EQ(WindowsSerialPort(c.name, {}).DevicePath(), c.path) << c.name;
}

TEST(WindowsSerialPort, MissingPortIsAnIoErrorAndLeavesThePortClosed) {
    WindowsSerialPort port("COM199", {});
    try {
        port.Open();
        FAIL() << "COM199 opened";
    } catch (const AccessDeniedError& e) {
        // Handled in a clause of its own ahead of IoError, so an access error cannot pass for a
        // missing port even if it derives from IoError.
        FAIL() << "a missing port is no access problem: " << e.what();
    } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find("COM199"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(port.IsOpen());
    EXPECT_THROW(port.BytesToRead(), InvalidOperationError);
    EXPECT_NO_THROW(port.SetDtr(false)) << "a closed port records the line for the next Open";
    EXPECT_FALSE(port.Settings().dtr);
}

TEST(WindowsSerialPort, ExchangesFramesWithTheSimulatedSpectrometer) {
    REQUIRE_PORT("CORVANE_TEST_COM_EXCHANGE", name);
    WindowsSerialPort port(name, ControllerSettings());
    port.Open();
    ASSERT_TRUE(port.IsOpen());
    // Drops bytes that may be waiting from earlier traffic, which would otherwise be read as the
    // start of the reply.
    port.DiscardInBuffer();
    // Modem lines that a pseudo-terminal lacks are nothing to do.
    EXPECT_NO_THROW(port.SetDtr(false));
    EXPECT_NO_THROW(port.SetRts(false));
    EXPECT_NO_THROW(port.SetDtr(true));

    const auto request = SerialNumberRequest();
    port.Write(request);
    const auto reply = ReadReply(port, request);
    // Leaves out the 8 bytes before the text and the 2 that end the frame. The comparison then
    // stops at the first zero byte, or takes the whole text if there is none.
    const std::string serial(reply.begin() + 8, reply.end() - 2);
    EXPECT_EQ(serial.substr(0, serial.find('\0')), "VX640SIM0001");

    // A whole reply waits in the driver's queue: counted, then discarded, so that the next reply
    // starts clean.
    port.Write(request);
    // Bounds the polling: a device that stays silent fails the count below after 10 s instead of
    // hanging the test.
    const auto until = Clock::now() + 10s;
    while (port.BytesToRead() < reply.size() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(port.BytesToRead(), reply.size());
    port.DiscardInBuffer();
    EXPECT_EQ(port.BytesToRead(), 0u);
    port.Write(request);
    // Equality with the first reply also shows that no byte of the discarded one was left in
    // front.
    EXPECT_EQ(ReadReply(port, request), reply);

    port.Close();
    EXPECT_FALSE(port.IsOpen());
    port.Close();  // a second close is harmless
}

TEST(WindowsSerialPort, ReadOnASilentPortTimesOut) {
    REQUIRE_PORT("CORVANE_TEST_COM_SILENT", name);
    WindowsSerialPort port(name, {});
    port.Open();
    uint8_t buffer[64];
    EXPECT_EQ(port.Read(buffer, 0ms), 0u) << "a zero time-out only takes what is waiting";

    const auto start = Clock::now();
    EXPECT_EQ(port.Read(buffer, 300ms), 0u);
    const auto waited = Clock::now() - start;
    // The lower bound gives 10 ms of slack for timer granularity; the upper one is wide, so a busy
    // machine does not fail the test.
    EXPECT_GE(waited, 290ms) << "the read ended before its time-out";
    EXPECT_LT(waited, 30s);
    EXPECT_EQ(port.BytesToRead(), 0u);
}

TEST(WindowsSerialPort, CancellationEndsAPendingRead) {
    REQUIRE_PORT("CORVANE_TEST_COM_CANCEL", name);
    WindowsSerialPort port(name, {});
    port.Open();
    uint8_t buffer[64];

    // With the stop requested beforehand, the read must throw although no wait has begun.
    std::stop_source already;
    already.request_stop();
    EXPECT_THROW(port.Read(buffer, 30s, already.get_token()), CancelledError);

    std::stop_source source;
    // The 200 ms delay gives the read time to be waiting when the stop arrives. The thread joins
    // when it goes out of scope, before the source it refers to is destroyed.
    std::jthread canceller([&source] {
        std::this_thread::sleep_for(200ms);
        source.request_stop();
    });
    const auto start = Clock::now();
    EXPECT_THROW(port.Read(buffer, 30s, source.get_token()), CancelledError);
    // The bound lies below the 30 s time-out, so a read that merely ran out would not pass.
    EXPECT_LT(Clock::now() - start, 20s) << "the cancel did not end the wait";

    // No stale wake-up is left behind: the next read waits out its own time-out.
    std::stop_source fresh;
    EXPECT_EQ(port.Read(buffer, 100ms, fresh.get_token()), 0u);
}

TEST(WindowsSerialPort, UnpluggedAdapterIsAnIoError) {
    REQUIRE_PORT("CORVANE_TEST_COM_HANGUP", name);
    WindowsSerialPort port(name, {});
    port.Open();
    // This simulated device hangs up, like a pulled USB adapter, at the first request it receives.
    port.Write(SerialNumberRequest());
    uint8_t buffer[64];
    // Reads may return nothing before the hang-up shows, so the loop repeats them; after 20 s it
    // leaves without an exception, which fails the expectation.
    const auto start = Clock::now();
    EXPECT_THROW(
        {
            for (;;)
                if (port.Read(buffer, 1000ms) == 0 && Clock::now() - start > 20s) break;
        },
        PortAbortedError);
    EXPECT_THROW(port.Write(SerialNumberRequest()), IoError);
}

TEST(WindowsSerialPort, SecondOpenIsAccessDenied) {
    if (UnderWine())
        GTEST_SKIP() << "wine opens a COM port a second time without complaint; the exclusive open holds on Windows";
    REQUIRE_PORT("CORVANE_TEST_COM_EXCHANGE", name);
    WindowsSerialPort first(name, {});
    first.Open();
    WindowsSerialPort second(name, {});
    EXPECT_THROW(second.Open(), AccessDeniedError);
    EXPECT_FALSE(second.IsOpen());
}

}  // namespace
