// Parameter and raw exchange exports through the public header, against a simulated VX640 served
// by the simulator tool in a child process.
#ifdef CORVANE_SIM_TOOL

#  include <gtest/gtest.h>

#  include <string>
#  include <vector>

#  include "abi_support.hpp"
#  include "corvane/corvane.h"
#  include "sim_tool_process.hpp"

namespace {

using abitest::Hex;
using abitest::LastError;
using Bytes = std::vector<uint8_t>;

// The fixture gives each test its own simulator process and a connected device. SetUp starts the
// tool with one VX640 and no QB730, learns the serial number and port from it, then creates a
// manager and connects through it. TearDown undoes this in reverse, device before manager.
// GoogleTest runs TearDown even when a fatal assertion stops SetUp halfway, so both handles start
// at 0 and only what was opened is closed. The tests use device for their calls and serial as the
// expected identity.
class DeviceExports : public ::testing::Test {
protected:
    void SetUp() override {
        // The sensor chosen here fixes numbers used further down: the shortest exposure of 108,
        // the 2048 pixels and the refused cooler query.
        ASSERT_TRUE(sim.Start(CORVANE_SIM_TOOL,
                              {"--vx640", "1", "--qb730", "0", "--sensor", "S11639-01", "--exposure-scale", "0"}))
            << "the simulator tool did not start";
        ASSERT_EQ(sim.Count(), 1u);
        serial = sim.Serial("VX640");
        ASSERT_EQ(VX640Net_ManagerCreate(&manager), VX640NET_OK);
        ASSERT_EQ(VX640Net_ManagerConnect(manager, VX640NET_PROTOCOL_VX640, sim.Port("VX640").c_str(), serial.c_str(),
                                          0, &device),
                  VX640NET_OK)
            << LastError();
    }
    void TearDown() override {
        if (device != 0) {
            EXPECT_EQ(VX640Net_DeviceClose(device), VX640NET_OK) << LastError();
        }
        // The device check above is an EXPECT, so a failed close still reaches this point and the
        // manager is destroyed as well.
        if (manager != 0) {
            EXPECT_EQ(VX640Net_ManagerDestroy(manager), VX640NET_OK) << LastError();
        }
    }

    // Members are destroyed after TearDown has run, so this object still exists while the handles
    // are closed.
    abitest::SimToolProcess sim;
    std::string serial;
    int64_t manager = 0;
    int64_t device = 0;
};

// A setter that clamps still returns VX640NET_OK and does not report the value it used, so each
// check goes through the getter: 1000 averages become 128, an integration time of 0 becomes 108
// and a length of 0 becomes 1.
TEST_F(DeviceExports, SettersClampAndGettersReadBack) {
    ASSERT_EQ(VX640_SetAverageTimes(device, 1000), VX640NET_OK) << LastError();
    int32_t averages = 0;
    ASSERT_EQ(VX640_GetAverageTimes(device, &averages), VX640NET_OK) << LastError();
    EXPECT_EQ(averages, 128);

    ASSERT_EQ(VX640_SetIntegrationTime(device, 0), VX640NET_OK) << LastError();
    int64_t integration = 0;
    ASSERT_EQ(VX640_GetIntegrationTime(device, &integration), VX640NET_OK) << LastError();
    EXPECT_EQ(integration, 108);  // the sensor's shortest exposure

    ASSERT_EQ(VX640_SetPixelLengthOfReadSpectrumCommand(device, 0), VX640NET_OK) << LastError();
    int32_t length = 0;
    ASSERT_EQ(VX640_GetPixelLengthOfReadSpectrumCommand(device, &length), VX640NET_OK) << LastError();
    EXPECT_EQ(length, 1);

    ASSERT_EQ(VX640_SetFilterState(device, 1), VX640NET_OK) << LastError();
    // Starting at -1 means a getter that returned OK without writing could not pass the check for
    // 1.
    int32_t filter = -1;
    ASSERT_EQ(VX640_GetFilterState(device, &filter), VX640NET_OK) << LastError();
    EXPECT_EQ(filter, 1);
    // The filter state is the exception to clamping: 2 is refused, not lowered to 1.
    EXPECT_EQ(VX640_SetFilterState(device, 2), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Expected 0 or 1.");

    // The start value lies outside the accepted range of -40 to 100, so an output left unwritten
    // fails.
    double temperature = -100;
    ASSERT_EQ(VX640_GetTemperature(device, &temperature), VX640NET_OK) << LastError();
    EXPECT_GT(temperature, -40.0);
    EXPECT_LT(temperature, 100.0);
}

TEST_F(DeviceExports, TextAndStructureOutputsFollowTheBoundaryRules) {
    size_t required = 0;
    // A null buffer with capacity 0 is a size query. It returns the buffer code yet still stores
    // the size, counting the NUL, so a serial number of 12 characters would need 13.
    EXPECT_EQ(VX640_GetSerialNumber(device, nullptr, 0, &required), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(required, serial.size() + 1);
    std::string serial(required, '\0');
    ASSERT_EQ(VX640_GetSerialNumber(device, serial.data(), serial.size(), &required), VX640NET_OK) << LastError();
    EXPECT_STREQ(serial.c_str(), serial.c_str());
    // The size output is mandatory even when the buffer is large enough.
    EXPECT_EQ(VX640_GetSerialNumber(device, serial.data(), serial.size(), nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");

    VX640SensorInfo info{};
    // The caller fills in struct_size before the call; the value initialisation above leaves it at
    // 0.
    info.struct_size = sizeof info;
    ASSERT_EQ(VX640_GetSensorInfo(device, &info), VX640NET_OK) << LastError();
    EXPECT_STREQ(info.sensor_name, "S11639-01");
    EXPECT_EQ(info.pixel_count, 2048);

    uint8_t address = 0;
    ASSERT_EQ(VX640_GetDeviceAddressCode(device, &address), VX640NET_OK) << LastError();
    EXPECT_EQ(address, 1);
}

TEST_F(DeviceExports, RefusalsAndBadHandlesHaveTheirCodes) {
    // This sensor has no cooler: the device refuses the item as unsupported.
    int32_t channels = -1;
    EXPECT_EQ(VX640_GetTECChannelCount(device, &channels), VX640NET_DEVICE_ERROR);
    EXPECT_EQ(channels, -1) << "a failed getter leaves the output alone";

    double value = 0;
    // The manager handle is live but of another kind, and it gets the same code as a number that
    // names no open device.
    EXPECT_EQ(VX640_GetTemperature(manager, &value), VX640NET_INVALID_HANDLE);
    EXPECT_EQ(LastError(), "Invalid, closed or mismatched handle.");
    EXPECT_EQ(VX640_SetAverageTimes(device + 1000, 1), VX640NET_INVALID_HANDLE);
    // With a valid handle the null output is what fails, so the code is the argument one.
    EXPECT_EQ(VX640_GetTemperature(device, nullptr), VX640NET_INVALID_ARGUMENT);
}

// An error reply still counts as a completed exchange: the call returns VX640NET_OK and hands over
// the frame, whereas the typed getter for the same item turns the refusal into
// VX640NET_DEVICE_ERROR.
TEST_F(DeviceExports, FrameExchangeReturnsTheDeviceErrorReply) {
    // Read of the cooler's channel count, which this sensor refuses; address 9 and CRC are replaced.
    const Bytes request = Hex("09 A5 00 C0 00 00 00 00");
    uint8_t reply[64];
    size_t received = 99;
    ASSERT_EQ(VX640_ExchangeFrame(device, request.data(), request.size(), 500, 0, reply, sizeof reply, &received),
              VX640NET_OK)
        << LastError();
    ASSERT_EQ(received, 6u);
    // The request carried address 9; a reply from address 1 shows that the device's own address
    // was put in.
    EXPECT_EQ(reply[0], 0x01);
    EXPECT_EQ(reply[1], 0x85);

    // A reply larger than the buffer: code 3 with the size stored.
    const Bytes serialRead = Hex("01 A5 00 09 00 00 00 00");
    EXPECT_EQ(VX640_ExchangeFrame(device, serialRead.data(), serialRead.size(), 500, 0, reply, 4, &received),
              VX640NET_BUFFER_ERROR);
    // The stored size is that of the whole reply, not of the 4 bytes offered: a 12-character
    // serial number would give 22.
    EXPECT_EQ(received, 10u + serial.size());
}

TEST_F(DeviceExports, ExchangeRequestChecksFailBeforeSending) {
    uint8_t reply[16];
    size_t received = 99;
    // The register count is 0x007E, which is 126 and one above the limit of 125.
    const Bytes read126 = Hex("01 03 00 00 00 7E 00 00");
    EXPECT_EQ(VX640_ExchangeFrame(device, read126.data(), read126.size(), 500, 0, reply, sizeof reply, &received),
              VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "03 请求的寄存器数量须为 1 至 125。 (Parameter 'request')");
    // The count held 99 before the call, so a refused exchange resets it to 0.
    EXPECT_EQ(received, 0u);

    // Unlike in the text getters, null with capacity 0 is no size query here; it is an argument
    // error.
    EXPECT_EQ(VX640_ExchangeRawBytes(device, read126.data(), read126.size(), 500, 0, nullptr, 0, &received),
              VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Provide a response buffer before sending.");
    EXPECT_EQ(VX640_ExchangeRawBytes(device, nullptr, 3, 500, 0, reply, sizeof reply, &received),
              VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Invalid input buffer.");

    int64_t cancel = 0;
    ASSERT_EQ(VX640Net_CancelCreate(&cancel), VX640NET_OK);
    // Cancellation is requested before the exchange begins, so the call has to notice a request
    // that is already set.
    ASSERT_EQ(VX640Net_CancelRequest(cancel), VX640NET_OK);
    const Bytes raw = Hex("01 A5 00 03 00 00 00 00");
    EXPECT_EQ(VX640_ExchangeRawBytes(device, raw.data(), raw.size(), 500, cancel, reply, sizeof reply, &received),
              VX640NET_CANCELLED);
    EXPECT_EQ(VX640Net_CancelDestroy(cancel), VX640NET_OK);
}

TEST_F(DeviceExports, UserLinesSegmentsAndTextItems) {
    int32_t states[16] = {};
    states[1] = states[15] = 1;
    ASSERT_EQ(VX640_SetUserOutputIO(device, states), VX640NET_OK) << LastError();
    uint8_t lines[8];
    size_t count = 0;
    ASSERT_EQ(VX640_GetUserOutputIO(device, lines, sizeof lines, &count), VX640NET_OK) << LastError();
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(lines[0], 0x80);
    EXPECT_EQ(lines[1], 0x02);
    EXPECT_EQ(VX640_SetUserOutputIO(device, nullptr), VX640NET_INVALID_ARGUMENT);

    std::vector<int32_t> segment(100);
    // 1948 + 100 = 2048 ends exactly at the last pixel, while 2000 + 100 = 2100 below runs past it
    // and is refused.
    ASSERT_EQ(VX640_ReadPixelSegment(device, 1948, 100, 0, segment.data(), segment.size(), &count), VX640NET_OK)
        << LastError();
    EXPECT_EQ(count, 100u);
    EXPECT_EQ(VX640_ReadPixelSegment(device, 2000, 100, 0, segment.data(), segment.size(), &count),
              VX640NET_INVALID_ARGUMENT);

    ASSERT_EQ(VX640_WriteModbusText(device, VX640_MODBUS_ITEM_GRATING, "600 l/mm"), VX640NET_OK) << LastError();
    char text[32];
    size_t required = 0;
    ASSERT_EQ(VX640_ReadModbusText(device, VX640_MODBUS_ITEM_GRATING, text, sizeof text, &required), VX640NET_OK)
        << LastError();
    EXPECT_STREQ(text, "600 l/mm");
    EXPECT_EQ(VX640_ReadModbusText(device, 0x05, text, sizeof text, &required), VX640NET_INVALID_ARGUMENT);
}

}  // namespace

#endif  // CORVANE_SIM_TOOL
