// The manager exports through the shared library: argument rules, handle kinds and the
// order in which outputs are cleared, none of which needs a device.
#include <gtest/gtest.h>

#include <cstring>

#include "abi_support.hpp"
#include "corvane/corvane.h"

namespace {

using abitest::LastError;

// Takes one manager and one cancellation handle through the manager exports and checks how bad
// arguments and handles of the wrong kind are refused. Both handles stay open until the end, so
// later steps also show that earlier refusals did no harm to them. The last error is read straight
// after the call it belongs to, since a later call replaces it. Destruction comes last, because
// the checks after it rely on the manager handle being dead.
TEST(ManagerExports, ArgumentsAndHandleKinds) {
    EXPECT_EQ(VX640Net_ManagerCreate(nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");
    int64_t manager = 0;
    ASSERT_EQ(VX640Net_ManagerCreate(&manager), VX640NET_OK);
    int64_t cancel = 0;
    ASSERT_EQ(VX640Net_CancelCreate(&cancel), VX640NET_OK);
    EXPECT_EQ(cancel, manager + 1);  // one sequence for all kinds; the failed create added nothing

    VX640NetDeviceInfo info;
    // The 0xAB fill lets the check below prove that a refused call leaves the struct alone. The
    // size is set afterwards because the fill would overwrite it.
    std::memset(&info, 0xAB, sizeof info);
    info.struct_size = sizeof info;
    EXPECT_EQ(VX640Net_ManagerGetDevice(manager, 0, &info), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Invalid device index.");
    EXPECT_EQ(static_cast<unsigned char>(info.port[0]), 0xABu);

    // A nonzero start makes the clearing visible: unlike the info struct above, the count is set
    // to 0 even when the call is refused.
    size_t count = 5;
    EXPECT_EQ(VX640Net_ManagerDiscover(manager, 3, 0, &count), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Unknown device protocol.");
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(VX640Net_ManagerDiscover(manager, VX640NET_PROTOCOL_ANY, 0, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");
    // Primed again, as the earlier refusal has already zeroed it.
    count = 5;
    EXPECT_EQ(VX640Net_ManagerDiscover(cancel, VX640NET_PROTOCOL_ANY, 0, &count), VX640NET_INVALID_HANDLE);
    EXPECT_EQ(count, 0u);
    // A manager handle is not a cancellation handle.
    EXPECT_EQ(VX640Net_ManagerDiscover(manager, VX640NET_PROTOCOL_ANY, manager, &count), VX640NET_INVALID_HANDLE);

    struct Connect {
        int32_t protocol;
        const char* port;
        int32_t code;
        const char* message;
    };
    // VX640NET_PROTOCOL_ANY is accepted by discovery but not here. In the last row 0xC3 opens a
    // two-byte UTF-8 sequence and 0x28 cannot continue it; its null message skips the text check.
    const Connect connects[] = {
        {VX640NET_PROTOCOL_ANY, "COM3", VX640NET_INVALID_ARGUMENT, "Unknown device protocol."},
        {7, "COM3", VX640NET_INVALID_ARGUMENT, "Unknown device protocol."},
        {VX640NET_PROTOCOL_VX640, nullptr, VX640NET_INVALID_ARGUMENT, "Missing UTF-8 string."},
        {VX640NET_PROTOCOL_VX640, "  ", VX640NET_INVALID_ARGUMENT, "Missing port name."},
        {VX640NET_PROTOCOL_QB730, "\xC3\x28", VX640NET_INVALID_ARGUMENT, nullptr},
    };
    for (const Connect& c : connects) {
        // Any nonzero start will do: a refused connect must reset the handle to 0.
        int64_t device = 42;
        EXPECT_EQ(VX640Net_ManagerConnect(manager, c.protocol, c.port, nullptr, 0, &device), c.code)
            << c.protocol << " " << (c.port ? c.port : "(null)");
        if (c.message) {
            EXPECT_EQ(LastError(), c.message);
        }
        EXPECT_EQ(device, 0);
    }
    EXPECT_EQ(VX640Net_ManagerConnect(manager, VX640NET_PROTOCOL_VX640, "COM3", nullptr, 0, nullptr),
              VX640NET_INVALID_ARGUMENT);

    EXPECT_EQ(VX640Net_ManagerSetQB730Options(manager, 0, 0x51), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Invalid QB730 baud rate or address.");
    EXPECT_EQ(VX640Net_ManagerSetQB730Options(manager, 115200, 0), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(VX640Net_ManagerSetQB730Options(manager, -9600, 1), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(VX640Net_ManagerSetQB730Options(manager, 9600, 1), VX640NET_OK);
    EXPECT_EQ(VX640Net_ManagerSetQB730Options(cancel, 9600, 1), VX640NET_INVALID_HANDLE);

    // Device exports refuse managers and cancellation handles; the manager keeps working.
    EXPECT_EQ(VX640Net_DeviceClose(manager), VX640NET_INVALID_HANDLE);
    EXPECT_EQ(LastError(), "Invalid, closed or mismatched handle.");
    EXPECT_EQ(VX640Net_DeviceGetInfo(manager, &info), VX640NET_INVALID_HANDLE);
    EXPECT_EQ(VX640Net_DeviceClose(cancel), VX640NET_INVALID_HANDLE);
    EXPECT_EQ(VX640Net_ManagerSetQB730Options(manager, 19200, 2), VX640NET_OK);

    // The refusal must not destroy the cancellation handle, which is still closed successfully at
    // the end.
    EXPECT_EQ(VX640Net_ManagerDestroy(cancel), VX640NET_INVALID_HANDLE);
    EXPECT_EQ(VX640Net_ManagerDestroy(manager), VX640NET_OK);
    // A destroyed handle stays invalid, so a second destroy is an error code and not a double
    // release.
    EXPECT_EQ(VX640Net_ManagerDestroy(manager), VX640NET_INVALID_HANDLE);
    EXPECT_EQ(VX640Net_ManagerGetDevice(manager, 0, &info), VX640NET_INVALID_HANDLE);
    EXPECT_EQ(VX640Net_CancelDestroy(cancel), VX640NET_OK);
}

}  // namespace
