// The QB730 board exports through the public header, against a simulated board.
#include <gtest/gtest.h>

#include <array>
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
using corvane::sim::Qb730Simulator;
using corvane::sim::Vx640Simulator;

namespace {

// The size check has to come first: with a tail longer than the text, the unsigned subtraction
// would wrap and compare would throw std::out_of_range instead of returning false.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Each test gets its own simulator, manager and connected handle, so register changes, faults and
// disconnects do not carry over. Members are destroyed in reverse order, so manager_ goes before
// board_ and the simulator outlives the manager that talks to it.
class BoardExports : public ::testing::Test {
protected:
    void SetUp() override {
        board_.Start();
        // Channels 0 to 3 get 100, 200, 300 and 400. Four different values make a swapped or
        // repeated channel show up in a comparison.
        for (int c = 0; c < 4; ++c) board_.SetDuty(c, static_cast<uint16_t>(100 * (c + 1)));
        device_ = manager_.Connect(VX640NET_PROTOCOL_QB730, board_.PortPath());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a
        // zero handle.
        ASSERT_NE(device_, 0);
        // Drops the requests recorded so far, so that a later RequestCount() of zero speaks only
        // for the calls made in the test body.
        board_.ClearRequests();
    }

    std::array<int32_t, 4> Duties() {
        // Prefilled with -1 because 0 is a valid duty; an element that was not written then cannot
        // pass for a real reading.
        std::array<int32_t, 4> duties{-1, -1, -1, -1};
        size_t count = 0;
        // EXPECT is used because the fatal ASSERT macros return without a value and do not compile
        // in a function that returns an array.
        EXPECT_EQ(QB730_GetLedDuty(device_, duties.data(), duties.size(), &count), VX640NET_OK) << LastError();
        EXPECT_EQ(count, 4u);
        return duties;
    }

    Qb730Simulator board_;
    ManagerScope manager_;
    int64_t device_ = 0;
};

TEST_F(BoardExports, DutiesAreReadAndWrittenWithReadBack) {
    EXPECT_EQ(Duties(), (std::array<int32_t, 4>{100, 200, 300, 400}));

    int32_t readBack = -1;
    ASSERT_EQ(QB730_SetLedDuty(device_, 2, 750, &readBack), VX640NET_OK) << LastError();
    EXPECT_EQ(readBack, 750);
    // The read-back comes through the export, while this looks at the simulator directly, so the
    // value must really have arrived at the board.
    EXPECT_EQ(board_.Duty(2), 750);
    ASSERT_EQ(QB730_SetLedDuty(device_, 0, 0, &readBack), VX640NET_OK) << LastError();
    EXPECT_EQ(readBack, 0);
    ASSERT_EQ(QB730_SetLedDuty(device_, 3, 1000, &readBack), VX640NET_OK) << LastError();
    // 0 and 1000 are the two ends of the accepted range. Channel 1 was never written and must
    // still hold 200.
    EXPECT_EQ(Duties(), (std::array<int32_t, 4>{0, 200, 750, 1000}));

    // A larger buffer: four values written, the rest untouched.
    int32_t wide[6] = {-7, -7, -7, -7, -7, -7};
    size_t count = 0;
    ASSERT_EQ(QB730_GetLedDuty(device_, wide, 6, &count), VX640NET_OK) << LastError();
    // The count is the number of channels, 4, not the capacity of 6 that was passed in.
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(wide[3], 1000);
    EXPECT_EQ(wide[4], -7);
}

TEST_F(BoardExports, ArgumentAndBufferFailuresLeaveTheBoardUntouched) {
    int32_t duties[4] = {};
    // 99 is a marker: seeing 4 afterwards proves that the count is written even when the call
    // fails, which tells the caller what size is needed.
    size_t count = 99;
    EXPECT_EQ(QB730_GetLedDuty(device_, duties, 3, &count), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(LastError(), "Four LED channels required.");
    EXPECT_EQ(count, 4u);
    count = 99;
    // A null buffer is reported like a short one even though the stated capacity is enough; only a
    // missing count pointer counts as an invalid argument.
    EXPECT_EQ(QB730_GetLedDuty(device_, nullptr, 4, &count), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(LastError(), "Four LED channels required.");
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(QB730_GetLedDuty(device_, duties, 4, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");

    EXPECT_EQ(QB730_SetLedDuty(device_, 0, 500, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");
    int32_t readBack = -1;
    // Channels are zero-based, so 4 is the first index past the end.
    EXPECT_EQ(QB730_SetLedDuty(device_, 4, 500, &readBack), VX640NET_INVALID_ARGUMENT);
    EXPECT_TRUE(EndsWith(LastError(), "(Parameter 'channel')")) << LastError();
    EXPECT_EQ(QB730_SetLedDuty(device_, -1, 500, &readBack), VX640NET_INVALID_ARGUMENT);
    // One above the largest accepted duty, 1000.
    EXPECT_EQ(QB730_SetLedDuty(device_, 0, 1001, &readBack), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "LED 占空比原始值必须为 0–1000。 (Parameter 'value')");

    EXPECT_EQ(QB730_SetSerialNumber(device_, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing UTF-8 string.");
    // One case for each way to break the rule: empty, a control character, 17 characters where 16
    // is the limit, and valid UTF-8 that is not ASCII.
    for (const char* bad : {"", "with\ttab", "SEVENTEEN-CHARS-X", "\xC3\xA9t\xC3\xA9"}) {
        EXPECT_EQ(QB730_SetSerialNumber(device_, bad), VX640NET_INVALID_ARGUMENT) << bad;
        EXPECT_EQ(LastError(), "序列号必须为 1–16 个可打印 ASCII 字符。 (Parameter 'value')") << bad;
    }
    EXPECT_EQ(QB730_SetSerialNumber(device_, "\xFF\xFE"), VX640NET_INVALID_ARGUMENT);  // not UTF-8
    EXPECT_EQ(QB730_GetSerialNumber(device_, nullptr, 0, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");

    // This check must stay ahead of Duties(), which itself sends a request to the board.
    EXPECT_EQ(board_.RequestCount(), 0u) << "an argument failure reached the board";
    // The board is still connected and unchanged.
    EXPECT_EQ(Duties(), (std::array<int32_t, 4>{100, 200, 300, 400}));
    EXPECT_EQ(board_.SerialNumber(), "QB730SIM0001");
}

TEST_F(BoardExports, ReadBackMismatchFailsWithItsMessageAndDisconnectsTheBoard) {
    board_.SetDuty(0, 999);
    // With the register frozen at 999, writing 1000 does not take effect and the read-back differs
    // by one, which is already enough to fail. The message counts LEDs from one, so channel 0
    // appears as LED1.
    board_.FreezeRegister(0x00);
    int32_t readBack = -1;
    EXPECT_EQ(QB730_SetLedDuty(device_, 0, 1000, &readBack), VX640NET_INVALID_DATA);
    EXPECT_EQ(LastError(), "LED1 回读值 999 与写入值 1000 不一致。");
    // The output keeps its marker: the mismatching 999 appears only in the error message.
    EXPECT_EQ(readBack, -1);

    // A failed operation leaves the board disconnected until it is connected again.
    int32_t duties[4];
    size_t count = 0;
    // The code is INVALID_STATE rather than INVALID_HANDLE: the handle itself is still recognised,
    // only its connection is gone.
    EXPECT_EQ(QB730_GetLedDuty(device_, duties, 4, &count), VX640NET_INVALID_STATE);
    EXPECT_EQ(LastError(), "请先连接 QB730 主控板。");
}

TEST_F(BoardExports, SerialNumberIsReadAndWritten) {
    int32_t code = -1;
    EXPECT_EQ(TextOf(QB730_GetSerialNumber, device_, &code), "QB730SIM0001");
    EXPECT_EQ(code, VX640NET_OK);

    size_t required = 0;
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(QB730_GetSerialNumber(device_, small, sizeof small, &required), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(LastError(), "Insufficient UTF-8 buffer.");
    // The 12 characters of QB730SIM0001 plus the terminating null.
    EXPECT_EQ(required, 13u);
    // Nothing is copied in part when the buffer is too small.
    EXPECT_EQ(small[0], 'x');

    ASSERT_EQ(QB730_SetSerialNumber(device_, "BOARD-42"), VX640NET_OK) << LastError();
    EXPECT_EQ(board_.SerialNumber(), "BOARD-42");
    EXPECT_EQ(TextOf(QB730_GetSerialNumber, device_), "BOARD-42");
    // The device information follows the board's new serial number.
    VX640NetDeviceInfo info{};
    info.struct_size = sizeof info;
    ASSERT_EQ(VX640Net_DeviceGetInfo(device_, &info), VX640NET_OK) << LastError();
    EXPECT_STREQ(info.serial_number, "BOARD-42");
    EXPECT_EQ(info.protocol, VX640NET_PROTOCOL_QB730);

    // The full 16 characters.
    ASSERT_EQ(QB730_SetSerialNumber(device_, "ABCDEFGHIJKLMNOP"), VX640NET_OK) << LastError();
    // Sixteen is the upper limit; the 17-character string in the argument test is refused.
    EXPECT_EQ(TextOf(QB730_GetSerialNumber, device_), "ABCDEFGHIJKLMNOP");
}

TEST_F(BoardExports, RefusalsAndSilencePassThroughWithTheirCodes) {
    // Only reads of the register are refused. The register 0x09 and the code 0x0002 both come back
    // in the error text below.
    board_.RejectRegister(0x09, 0x0002, corvane::sim::Access::Read);
    size_t required = 0;
    char text[32];
    EXPECT_EQ(QB730_GetSerialNumber(device_, text, sizeof text, &required), VX640NET_DEVICE_ERROR);
    EXPECT_EQ(LastError(), "QB730 设备 0x51 拒绝功能 0xA3、寄存器 0x0009，错误码 0x0002。");
    // Without this the serial number read after reconnecting would be refused again.
    board_.ClearRejections();

    // The failure disconnected the board: close the handle and connect again, then let the
    // board fall silent.
    ASSERT_EQ(VX640Net_DeviceClose(device_), VX640NET_OK) << LastError();
    device_ = manager_.Connect(VX640NET_PROTOCOL_QB730, board_.PortPath(), "QB730SIM0001");
    ASSERT_NE(device_, 0);
    // A successful read first shows that the new connection works, so the timeout that follows
    // comes from the injected silence.
    EXPECT_EQ(TextOf(QB730_GetSerialNumber, device_), "QB730SIM0001");
    board_.AddFault(Fault::Silence());
    EXPECT_EQ(QB730_GetSerialNumber(device_, text, sizeof text, &required), VX640NET_TIMEOUT);
}

TEST_F(BoardExports, HandleOfTheOtherKindIsRefusedAndLeavesTheDeviceFree) {
    Vx640Simulator spectrometer;
    spectrometer.Start();
    const int64_t vx = manager_.Connect(VX640NET_PROTOCOL_VX640, spectrometer.PortPath());
    ASSERT_NE(vx, 0);

    int32_t duties[4];
    size_t count = 0;
    int32_t readBack = 0;
    char text[32];
    size_t required = 0;
    // The buffers, sizes and values passed to these four calls are valid, so the kind of handle is
    // the only reason left to refuse them.
    EXPECT_EQ(QB730_GetLedDuty(vx, duties, 4, &count), VX640NET_INVALID_HANDLE);
    EXPECT_EQ(LastError(), "Expected QB730.");
    EXPECT_EQ(QB730_SetLedDuty(vx, 0, 10, &readBack), VX640NET_INVALID_HANDLE);
    EXPECT_EQ(LastError(), "Expected QB730.");
    EXPECT_EQ(QB730_GetSerialNumber(vx, text, sizeof text, &required), VX640NET_INVALID_HANDLE);
    EXPECT_EQ(LastError(), "Expected QB730.");
    EXPECT_EQ(QB730_SetSerialNumber(vx, "X"), VX640NET_INVALID_HANDLE);
    EXPECT_EQ(LastError(), "Expected QB730.");
    // The refusals cleared the busy flag again: an exclusive spectrometer call works.
    EXPECT_EQ(TextOf(VX640_GetRS232BaudRate, vx), "115200");

    EXPECT_EQ(VX640_GetRS232BaudRate(device_, text, sizeof text, &required), VX640NET_INVALID_HANDLE);
    EXPECT_EQ(LastError(), "Expected VX640.");
    Parameters p{10000, 1, 0};
    FrameInfo frame{};
    frame.struct_size = sizeof frame;
    int32_t raw[8], values[8];
    double x[8];
    EXPECT_EQ(VX640_ReadSpectraOnce(device_, &p, 0, &frame, raw, values, x, 8), VX640NET_INVALID_HANDLE);
    EXPECT_EQ(LastError(), "Expected VX640.");
    EXPECT_EQ(VX640_StopReading(device_), VX640NET_INVALID_HANDLE);
    EXPECT_EQ(LastError(), "Expected VX640.");
    // The board handle is still usable after the three refused spectrometer calls.
    EXPECT_EQ(Duties(), (std::array<int32_t, 4>{100, 200, 300, 400}));

    // A manager or unknown handle is no device.
    EXPECT_EQ(QB730_GetLedDuty(manager_.Handle(), duties, 4, &count), VX640NET_INVALID_HANDLE);
    EXPECT_EQ(LastError(), "Invalid, closed or mismatched handle.");
    EXPECT_EQ(QB730_SetSerialNumber(0, "X"), VX640NET_INVALID_HANDLE);
}

TEST_F(BoardExports, SecondExclusiveCallIsRefusedWhileTheFirstRuns) {
    // The delayed answer keeps the first call running long enough for the calls below to overlap
    // it.
    board_.AddFault(Fault::Delay(400ms), 1);
    // The lambda has its own buffer and count, so the two threads share no output variables.
    BackgroundCall first([&] {
        int32_t duties[4];
        size_t count = 0;
        return QB730_GetLedDuty(device_, duties, 4, &count);
    });
    // The first call is inside its exchange once the board has its request (still unanswered).
    ASSERT_TRUE(board_.WaitForReceived(1, 5s));
    int32_t readBack = 0;
    EXPECT_EQ(QB730_SetLedDuty(device_, 1, 5, &readBack), VX640NET_BUSY);
    EXPECT_EQ(LastError(), "Device in use.");
    // Device information takes only a lease.
    VX640NetDeviceInfo info{};
    info.struct_size = sizeof info;
    EXPECT_EQ(VX640Net_DeviceGetInfo(device_, &info), VX640NET_OK) << LastError();
    // The first call's result is collected before the last write, which needs the device to be
    // free again.
    EXPECT_EQ(first.Result().code, VX640NET_OK);
    // The refused write never changed the duty, which is still the 200 from SetUp; the same write
    // succeeds once the read has finished.
    EXPECT_EQ(board_.Duty(1), 200);
    ASSERT_EQ(QB730_SetLedDuty(device_, 1, 5, &readBack), VX640NET_OK) << LastError();
}

}  // namespace
