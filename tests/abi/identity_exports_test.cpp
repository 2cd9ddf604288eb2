// The spectrometer's port-level identification reads through the public header, against a
// simulated spectrometer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "abi_support.hpp"
#include "corvane/corvane.h"
#include "sim_devices.hpp"

using namespace std::chrono_literals;
using abitest::BackgroundCall;
using abitest::LastError;
using abitest::ManagerScope;
using abitest::TextOf;
using corvane::sim::Fault;
using corvane::sim::FaultFilter;
using corvane::sim::Vx640Simulator;

namespace {

// Runs two text reads of a simulated spectrometer through the public exports and checks the
// wording, the status codes and the refusal to overlap. For each test the fixture starts a fresh
// simulator, lets the manager connect to its port and keeps the resulting device handle for the
// calls. The tests then steer the simulator with item values or faults and compare code, text and
// last error.
class IdentityExports : public ::testing::Test {
protected:
    void SetUp() override {
        vx_.Start();
        device_ = manager_.Connect(VX640NET_PROTOCOL_VX640, vx_.PortPath());
        ASSERT_NE(device_, 0);
    }

    Vx640Simulator vx_;
    // Declared after vx_, so it is destroyed first, while the simulated port still exists.
    ManagerScope manager_;
    int64_t device_ = 0;
};

TEST_F(IdentityExports, InterfaceAndBaudRateTexts) {
    struct Case {
        uint8_t item;
        uint64_t value;
        int32_t (*get)(int64_t, char*, size_t, size_t*);
        const char* text;
    };
    // A value without a name is still a successful read: 6 gives "115200", 7 gives the fallback
    // text, and both return VX640NET_OK.
    const Case cases[] = {
        {0x18, 1, VX640_GetCurrentCommunicationInterface, "USB"},
        {0x18, 2, VX640_GetCurrentCommunicationInterface, "RS232"},
        {0x18, 7, VX640_GetCurrentCommunicationInterface, "Unknow Response"},
        {0x19, 0, VX640_GetRS232BaudRate, "2400"},
        {0x19, 3, VX640_GetRS232BaudRate, "19200"},
        {0x19, 6, VX640_GetRS232BaudRate, "115200"},
        {0x19, 7, VX640_GetRS232BaudRate, "Unknow Response"},
    };
    for (const Case& c : cases) {
        vx_.SetItemValue(c.item, c.value, 2);
        int32_t code = -1;
        EXPECT_EQ(TextOf(c.get, device_, &code), c.text) << int(c.item) << " = " << c.value;
        EXPECT_EQ(code, VX640NET_OK);
    }

    // Text output rules: the required size is stored before the capacity check.
    size_t required = 0;
    // "115200" needs six characters and a terminator, 7 bytes, so three are too few and the 'x'
    // fill must survive.
    char small[3] = {'x', 'x', 'x'};
    vx_.SetItemValue(0x19, 6, 2);
    EXPECT_EQ(VX640_GetRS232BaudRate(device_, small, sizeof small, &required), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(required, 7u);
    EXPECT_EQ(small[0], 'x');
    EXPECT_EQ(VX640_GetCurrentCommunicationInterface(device_, small, sizeof small, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");
}

TEST_F(IdentityExports, FailuresPassThroughWithTheirCodes) {
    char text[32];
    size_t required = 0;
    // The item filter ties the fault to the baud-rate read, and the count of 1 uses it up there.
    vx_.AddFault(Fault::ErrorReply(0x0001), 1, FaultFilter{.item = 0x19});
    EXPECT_EQ(VX640_GetRS232BaudRate(device_, text, sizeof text, &required), VX640NET_DEVICE_ERROR);
    vx_.AddFault(Fault::Silence(), 1, FaultFilter{.item = 0x18});
    EXPECT_EQ(VX640_GetCurrentCommunicationInterface(device_, text, sizeof text, &required), VX640NET_TIMEOUT);
    // A live handle of the wrong kind is refused just like a closed one.
    EXPECT_EQ(VX640_GetRS232BaudRate(manager_.Handle(), text, sizeof text, &required), VX640NET_INVALID_HANDLE);
    EXPECT_EQ(LastError(), "Invalid, closed or mismatched handle.");
    // Both faults are spent by now, so this shows that the failures left the connection usable.
    EXPECT_EQ(TextOf(VX640_GetRS232BaudRate, device_), "115200");
}

TEST_F(IdentityExports, OverlappingExclusiveCallsAreRefused) {
    // Connecting has already caused traffic; without this the wait below could be met by an old
    // request.
    vx_.ClearRequests();
    // The delay is the window in which the foreground calls must run; a shorter one could let the
    // first call finish before the busy check.
    vx_.AddFault(Fault::Delay(150ms), 1, FaultFilter{.item = 0x19});
    BackgroundCall first([&] {
        char text[32];
        size_t required = 0;
        return VX640_GetRS232BaudRate(device_, text, sizeof text, &required);
    });
    // The first call is inside its exchange once the device has its request (still unanswered).
    ASSERT_TRUE(vx_.WaitForReceived(1, 5s));
    char text[32];
    size_t required = 0;
    EXPECT_EQ(VX640_GetCurrentCommunicationInterface(device_, text, sizeof text, &required), VX640NET_BUSY);
    EXPECT_EQ(LastError(), "Device in use.");
    // Lease-only calls run beside it.
    int32_t interval = -1;
    EXPECT_EQ(VX640_GetSpectrumRequestInterval(device_, &interval), VX640NET_OK) << LastError();
    // The result has to be collected before the next read, which would otherwise meet the same
    // VX640NET_BUSY.
    EXPECT_EQ(first.Result().code, VX640NET_OK);
    EXPECT_EQ(TextOf(VX640_GetCurrentCommunicationInterface, device_), "USB");
}

}  // namespace
