// Protected settings, wavelength calibration and user storage through the shared library,
// against the corvane-sim tool's spectrometer.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "abi_support.hpp"
#include "corvane/corvane.h"
#include "sim_tool_process.hpp"

#ifdef CORVANE_SIM_TOOL

namespace {

using abitest::LastError;

// Sends password-protected writes to a simulated spectrometer in a separate process and reads
// values back through getters that take no password. The fixture starts that process with this
// pass phrase, asks it for its port, then creates a manager and connects. Teardown goes the other
// way, manager first and process last. Refusals are told apart by code: a bad argument, a wrong
// kind of handle, or a device error for the wrong pass phrase. The tests exist only when
// CORVANE_SIM_TOOL is defined, as it supplies the path of the program to start.
constexpr const char* kPassPhrase = "abi-Unlock-77xQ";
// Has to differ from kPassPhrase, and be unusual enough that finding it in an error text can only
// mean the text echoed it.
constexpr const char* kWrongPassPhrase = "abi-Wrong-91zK";

class ProtectedExports : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.Start(CORVANE_SIM_TOOL,
                              {"--vx640", "1", "--qb730", "0", "--exposure-scale", "0", "--pass-phrase", kPassPhrase}));
        port = sim.Port("VX640");
        ASSERT_FALSE(port.empty());
        ASSERT_EQ(VX640Net_ManagerCreate(&manager), VX640NET_OK);
        ASSERT_EQ(VX640Net_ManagerConnect(manager, VX640NET_PROTOCOL_VX640, port.c_str(), nullptr, 0, &device),
                  VX640NET_OK)
            << LastError();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when an ASSERT in SetUp failed, so the manager may not
        // exist yet; 0 marks that case.
        if (manager != 0) {
            // The device handle is not closed separately: destroying a manager that still has a
            // connected device must succeed.
            EXPECT_EQ(VX640Net_ManagerDestroy(manager), VX640NET_OK);
        }
        sim.Stop();
    }

    abitest::SimToolProcess sim;
    std::string port;
    int64_t manager = 0;
    int64_t device = 0;
};

TEST_F(ProtectedExports, WavelengthRangeBehindTheUnlock) {
    EXPECT_EQ(VX640_SetStartingWavelength(device, 420, kPassPhrase), VX640NET_OK) << LastError();
    EXPECT_EQ(VX640_SetEndWavelength(device, 910, kPassPhrase), VX640NET_OK) << LastError();
    int32_t start = 0, end = 0;
    EXPECT_EQ(VX640_GetStartingWavelength(device, &start), VX640NET_OK);
    EXPECT_EQ(VX640_GetEndWavelength(device, &end), VX640NET_OK);
    EXPECT_EQ(start, 420);
    EXPECT_EQ(end, 910);

    // Too large a value is an argument error, while the wrong pass phrase further down is a device
    // error, so the two codes must not be merged.
    EXPECT_EQ(VX640_SetStartingWavelength(device, 70000, kPassPhrase), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(VX640_SetStartingWavelength(device, 500, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing password. (Parameter 'password')");
    EXPECT_EQ(VX640_SetStartingWavelength(device, 500, kWrongPassPhrase), VX640NET_DEVICE_ERROR);
    EXPECT_EQ(LastError().find(kWrongPassPhrase), std::string::npos) << LastError();
    EXPECT_EQ(VX640_GetStartingWavelength(device, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(VX640_GetStartingWavelength(manager, &start), VX640NET_INVALID_HANDLE);
    // Reads the value again: neither the refused 70000 nor the refused 500 may have replaced 420.
    EXPECT_EQ(VX640_GetStartingWavelength(device, &start), VX640NET_OK);
    EXPECT_EQ(start, 420);
}

TEST_F(ProtectedExports, SensorSettingsBehindTheUnlock) {
    // The default simulated sensor (S11639-01) has an adjustable saturation voltage.
    EXPECT_EQ(VX640_SetCMOSSaturationVoltage(device, 1.234, kPassPhrase), VX640NET_OK) << LastError();
    double volts = 0;
    EXPECT_EQ(VX640_GetCMOSSaturationVoltage(device, &volts), VX640NET_OK) << LastError();
    // The setting keeps two decimals, so 1.234 comes back as 1.23.
    EXPECT_DOUBLE_EQ(volts, 1.23);
    EXPECT_EQ(VX640_SetCMOSSaturationVoltage(device, 700.0, kPassPhrase), VX640NET_INVALID_ARGUMENT);
    // A find result of 0 tests the start of the message, leaving room for a suffix such as the
    // parameter name.
    EXPECT_EQ(LastError().rfind("Value cannot fit in the protocol parameter width.", 0), 0u) << LastError();

    EXPECT_EQ(VX640_SetSpectrumOutputOrder(device, 1, kPassPhrase), VX640NET_OK) << LastError();
    int32_t order = -1;
    EXPECT_EQ(VX640_GetSpectrumOutputOrder(device, &order), VX640NET_OK) << LastError();
    EXPECT_EQ(order, 1);
    EXPECT_EQ(VX640_SetSpectrumOutputOrder(device, 2, kPassPhrase), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Expected 0 or 1.");

    EXPECT_EQ(VX640_SetSensorGainStatus(device, 1, kWrongPassPhrase), VX640NET_DEVICE_ERROR);
    EXPECT_EQ(LastError().find(kWrongPassPhrase), std::string::npos) << LastError();
    EXPECT_EQ(VX640_SetSensorGainStatus(manager, 1, kPassPhrase), VX640NET_INVALID_HANDLE);
}

TEST_F(ProtectedExports, CalibrationIsWrittenReadBackAndApplied) {
    // Three coefficients are sent but eight are read back; the five that were not given must read
    // as zero.
    const double written[] = {201.5, 0.42, -2e-5};
    ASSERT_EQ(VX640_SetWavelengthCalibration(device, written, 3, kPassPhrase), VX640NET_OK) << LastError();

    double coefficients[8] = {};
    size_t count = 0;
    ASSERT_EQ(VX640_GetWavelengthCalibration(device, coefficients, 8, &count), VX640NET_OK) << LastError();
    ASSERT_EQ(count, 8u);
    // Exact comparison is intended: the coefficients must survive the round trip unrounded, unlike
    // the saturation voltage.
    EXPECT_EQ(std::vector<double>(coefficients, coefficients + 8),
              (std::vector<double>{201.5, 0.42, -2e-5, 0, 0, 0, 0, 0}));

    size_t pixels = 0;
    // The first call has no buffer and fails, but stores the pixel count that sizes the vector for
    // the second.
    EXPECT_EQ(VX640_GetWavelengths(device, nullptr, 0, &pixels), VX640NET_BUFFER_ERROR);
    // Also guards the access to wavelengths[100] below.
    ASSERT_GT(pixels, 100u);
    std::vector<double> wavelengths(pixels);
    ASSERT_EQ(VX640_GetWavelengths(device, wavelengths.data(), wavelengths.size(), &pixels), VX640NET_OK);
    // The coefficients form a polynomial in the pixel index: for pixel 100 that is 201.5 + 42 -
    // 0.2 = 243.3. The new calibration applies without reconnecting.
    EXPECT_DOUBLE_EQ(wavelengths[100], 201.5 + 0.42 * 100 - 2e-5 * 100 * 100);

    EXPECT_EQ(VX640_SetWavelengthCalibration(device, written, 3, ""), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "解锁密码不能为空。 (Parameter 'password')");
    EXPECT_EQ(VX640_SetWavelengthCalibration(device, nullptr, 3, kPassPhrase), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Invalid input buffer.");
}

TEST_F(ProtectedExports, UserStorageBlocks) {
    std::vector<uint8_t> data(2048);
    // The factor 13 is odd, so 256 neighbouring bytes all differ (1, 14, 27 and so on) and swapped
    // or shifted bytes show up in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
    ASSERT_EQ(VX640_WriteUserStorage(device, 0x58, data.data(), data.size(), kPassPhrase), VX640NET_OK) << LastError();
    std::vector<uint8_t> back(2048);
    size_t required = 0;
    ASSERT_EQ(VX640_ReadUserStorage(device, 0x58, back.data(), back.size(), &required), VX640NET_OK) << LastError();
    EXPECT_EQ(required, 2048u);
    EXPECT_EQ(back, data);

    std::vector<uint8_t> small(100);
    // Reset so that the 2048 below must come from the failing call and not from the read before
    // it.
    required = 0;
    EXPECT_EQ(VX640_ReadUserStorage(device, 0x58, small.data(), small.size(), &required), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(LastError(), "Expected 2048 bytes.");
    EXPECT_EQ(required, 2048u);
    EXPECT_EQ(VX640_ReadUserStorage(device, 0x58, back.data(), back.size(), nullptr), VX640NET_INVALID_ARGUMENT);
    // 0x5A does not name a user storage block, and the call is refused although the buffer is
    // large enough.
    EXPECT_EQ(VX640_ReadUserStorage(device, 0x5A, back.data(), back.size(), &required), VX640NET_INVALID_ARGUMENT);
    // A block is written whole or not at all; 2047 bytes are refused, not padded.
    EXPECT_EQ(VX640_WriteUserStorage(device, 0x58, data.data(), 2047, kPassPhrase), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "自定义存储区必须恰好写入 2048 字节。 (Parameter 'data')");
}

TEST_F(ProtectedExports, AddressSerialNumberAndBareUnlock) {
    // This call carries no value besides the pass phrase, so it tests the unlock by itself.
    EXPECT_EQ(VX640_SetMasterMode(device, kPassPhrase), VX640NET_OK) << LastError();
    EXPECT_EQ(VX640_SetMasterMode(device, kWrongPassPhrase), VX640NET_DEVICE_ERROR);
    EXPECT_EQ(LastError().find(kWrongPassPhrase), std::string::npos) << LastError();

    EXPECT_EQ(VX640_SetDeviceAddress(device, 12, kPassPhrase), VX640NET_OK) << LastError();
    // An address is one byte at the head of a frame, so 300 cannot be expressed. The refusal must
    // leave address 12 in force.
    EXPECT_EQ(VX640_SetDeviceAddress(device, 300, kPassPhrase), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(VX640_SetSerialNumber(device, "ABI-SN-0001", kPassPhrase), VX640NET_OK) << LastError();
    VX640NetDeviceInfo info{};
    // The size field has to be filled in before the call; the braces above have zeroed it.
    info.struct_size = sizeof info;
    ASSERT_EQ(VX640Net_DeviceGetInfo(device, &info), VX640NET_OK);
    // The new serial number appears in the device info at once, without a reconnect.
    EXPECT_STREQ(info.serial_number, "ABI-SN-0001");
    EXPECT_EQ(VX640_SetSerialNumber(device, "", kPassPhrase), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Expected 1–40 ASCII characters.");
    // The device still answers at its new address.
    int32_t start = -1;
    EXPECT_EQ(VX640_GetStartingWavelength(device, &start), VX640NET_OK) << LastError();
}

}  // namespace

#endif  // CORVANE_SIM_TOOL
