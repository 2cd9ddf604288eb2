// Parameter reads and writes against the simulated VX640 over a pseudo-terminal: what each read
// decodes and caches, what each write sends and caches, and how ItemWriter reports failures.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "controller/vx640_controller.hpp"
#include "protocol/vx640_protocol_exchange.hpp"
#include "sim/vx640_simulator.hpp"
#include "support/vx640_controller_test_access.hpp"

namespace corvane::controller {
namespace {

using namespace std::chrono_literals;
using sim::Fault;
using sim::Vx640Options;
using sim::Vx640Simulator;
using Bytes = std::vector<uint8_t>;
namespace Adapter = protocol::VX640ProtocolAdapter;

// The data field of a recorded write request (after the 8-byte header, before the CRC).
Bytes WriteData(const Bytes& request) {
    // A write request is an 8-byte header, the data and a 2-byte CRC, so 10 bytes is the shortest
    // frame that has both ends. The guard keeps `begin() + 8` from passing `end() - 2`. A 12-byte
    // frame gives 2 data bytes; a 10-byte one gives an empty result, the same as a frame that is
    // too short.
    if (request.size() < 10) return {};
    return Bytes(request.begin() + 8, request.end() - 2);
}

// Gives each test a simulator and a controller built directly on its port path. No connection is
// initialised, so the request log is still empty when the test body starts, and some tests count
// requests without clearing it first.
class ParameterSimTest : public ::testing::Test {
protected:
    // Can be called again with other options, but after TearDown: assigning `device` destroys the
    // previous simulator, and a controller still alive would be left with a dead port. `path` is
    // kept because tests that open a session themselves need it.
    void Start(Vx640Options options = {}) {
        device = std::make_unique<Vx640Simulator>(std::move(options));
        device->Start();
        path = device->PortPath();
        controller = std::make_unique<VX640Controller>(path);
    }
    void SetUp() override { Start(); }
    void TearDown() override {
        // The controller closes and goes away before the simulator stops, so it never outlives the
        // device at the other end of the port. The null checks cover a Start that threw before
        // both objects existed, since gtest runs TearDown after a failed SetUp too.
        if (controller) controller->CloseManagedAsync();
        controller.reset();
        if (device) device->Stop();
    }
    // The one request the last operation sent, which must be for `item`.
    Bytes OnlyRequestFor(uint8_t item) {
        // Uses EXPECT_ because ASSERT_ needs a function that returns void. A wrong count is
        // therefore recorded and execution goes on, which is why an empty log has to be caught
        // before `back()`. Counting works only if the caller cleared the log before its operation.
        const auto requests = device->Requests();
        EXPECT_EQ(requests.size(), 1u);
        if (requests.empty()) return {};
        // Byte 3 of a request frame is the item code.
        EXPECT_EQ(requests.back().bytes[3], item);
        return requests.back().bytes;
    }

    // Members are destroyed in reverse order, so with `device` declared before `controller` the
    // controller would go first even without TearDown.
    std::unique_ptr<Vx640Simulator> device;
    std::unique_ptr<VX640Controller> controller;
    std::string path;
};

// ---- Reads -----------------------------------------------------------------------------------

TEST_F(ParameterSimTest, EachReadDecodesItsItemAndCachesTheValue) {
    using C = VX640Controller;
    // One table row per read. Both callbacks return double so that counts, flags, enums and
    // voltages share one comparison against `expected`; the integers used here are far below the
    // point where a double loses precision.
    struct Row {
        const char* name;
        uint8_t item;
        Bytes payload;
        std::function<double(C&)> read;
        double expected;
        std::function<double(C&)> cached;  // null: nothing is cached
    };
    // Turns a pointer to a DeviceReadings member into a `cached` callback. The cast lets the same
    // helper serve fields of different numeric types.
    const auto readings = [](auto field) { return [field](C& c) { return static_cast<double>(c.Readings().*field); }; };
    // Payloads are big-endian and some are scaled: 00 00 4E 20 is 20000, 00 FB is 251 tenths or
    // 25.1, 01 F5 is 501 hundredths or 5.01. TEC temperatures are signed hundredths, so FF 38 is
    // -200 or -2.00. For the flags and the output order a low byte of AA reads as 1. The
    // CCDOutputPixels row returns the index table's size only if the pixel count is 1024 as well,
    // so one number proves that both were updated.
    const Row rows[] = {
        {"IntegrationTime",
         0x00,
         {0x00, 0x00, 0x4E, 0x20},
         [](C& c) { return double(c.GetIntegrationTime()); },
         20000,
         [](C& c) { return double(c.GetAcquisitionParameters().IntegrationTime); }},
        {"AverageTimes",
         0x01,
         {0x00, 0x07},
         [](C& c) { return double(c.GetAverageTimes()); },
         7,
         [](C& c) { return double(c.GetAcquisitionParameters().AverageTimes); }},
        {"SmoothingCoefficient",
         0x02,
         {0x00, 0x05},
         [](C& c) { return double(c.GetSmoothingCoefficient()); },
         5,
         // the host's smoothing is not replaced by the device's
         [](C& c) { return c.GetAcquisitionParameters().SmoothingCoefficient == 0 ? 5.0 : -1.0; }},
        {"Temperature",
         0x03,
         {0x00, 0xFB},
         [](C& c) { return c.GetTemperature(); },
         25.1,
         readings(&DeviceReadings::Temperature)},
        {"Humidity",
         0x04,
         {0x01, 0xC2},
         [](C& c) { return c.GetHumidity(); },
         45.0,
         readings(&DeviceReadings::Humidity)},
        {"SupplyVoltage",
         0x05,
         {0x01, 0xF5},
         [](C& c) { return c.GetSupplyVoltage(); },
         5.01,
         readings(&DeviceReadings::SupplyVoltage)},
        {"ADReferenceVoltage",
         0x0E,
         {0x01, 0x4A},
         [](C& c) { return c.GetADReferenceVoltage(); },
         3.30,
         readings(&DeviceReadings::ADReferenceVoltage)},
        {"ADResolution",
         0x0F,
         {0x00, 0x12},
         [](C& c) { return double(c.GetADResolution()); },
         18,
         readings(&DeviceReadings::ADResolution)},
        {"CCDOutputPixels",
         0x11,
         {0x04, 0x00},
         [](C& c) { return double(c.GetCCDOutputPixels()); },
         1024,
         [](C& c) { return double(c.DeviceInfo().pixelCount == 1024 ? c.Calibration().PixelIndexTable.size() : 0); }},
        {"CMOSSaturationVoltage",
         0x25,
         {0x00, 0x87},
         [](C& c) { return c.GetCMOSSaturationVoltage(); },
         1.35,
         readings(&DeviceReadings::CMOSSaturationVoltage)},
        {"SpectrumOutputOrder",
         0x24,
         {0x00, 0xAA},
         [](C& c) { return double(c.GetSpectrumOutputOrder()); },
         1,
         [](C& c) { return c.Readings().SpectrumOutputOrder == "Reverse" ? 1.0 : 0.0; }},
        {"FilterState",
         0x26,
         {0x00, 0xAA},
         [](C& c) { return double(c.GetFilterState()); },
         1,
         readings(&DeviceReadings::FilterState)},
        {"CuterState",
         0x31,
         {0x00, 0xAA},
         [](C& c) { return double(c.GetCuterState()); },
         1,
         readings(&DeviceReadings::CutterState)},
        {"FixedDelayTriggerTime",
         0x2F,
         {0x00, 0x01, 0x00, 0x00},
         [](C& c) { return double(c.GetFixedDelayTriggerTime()); },
         65536,
         readings(&DeviceReadings::FixedDelayTriggerTime)},
        {"SensorGainStatus",
         0x38,
         {0x00, 0x03},
         [](C& c) { return double(c.GetSensorGainStatus()); },
         3,
         readings(&DeviceReadings::SensorGainStatus)},
        {"XenonLampTriggerDelay",
         0x39,
         {0x00, 0xFA},
         [](C& c) { return double(c.GetXenonLampTriggerDelay()); },
         250,
         readings(&DeviceReadings::XenonLampTriggerDelay)},
        {"StartingPixel",
         0x4D,
         {0x00, 0x0A},
         [](C& c) { return double(c.GetStartingPixelOfReadSpectrumCommand()); },
         10,
         readings(&DeviceReadings::StartingPixelOfReadSpectrumCommand)},
        {"PixelLength",
         0x4E,
         {0x01, 0xF4},
         [](C& c) { return double(c.GetPixelLengthOfReadSpectrumCommand()); },
         500,
         readings(&DeviceReadings::PixelLengthOfReadSpectrumCommand)},
        {"TECChannelCount",
         0xC0,
         {0x00, 0x02},
         [](C& c) { return double(c.GetTECChannelCount()); },
         2,
         readings(&DeviceReadings::TECChannelCount)},
        {"TECSwitchStatus",
         0xC1,
         {0x00, 0x01},
         [](C& c) { return double(c.GetTECSwitchStatus()); },
         1,
         readings(&DeviceReadings::TECSwitchStatus)},
        {"TECStatus",
         0xC3,
         {0x00, 0x04},
         [](C& c) { return double(c.GetTECStatus()); },
         4,
         readings(&DeviceReadings::TECStatus)},
        {"TEC0SetTemperature",
         0xC4,
         {0xFF, 0x38},
         [](C& c) { return c.GetTEC0SetTemperature(); },
         -2.00,
         readings(&DeviceReadings::TECSetTemperature)},
        {"TECActualTemperature",
         0xC5,
         {0x09, 0xC4},
         [](C& c) { return c.GetTECActualTemperature(); },
         25.00,
         readings(&DeviceReadings::TECActualTemperature)},
        {"TECHeatSinkTemperature",
         0xC6,
         {0xF8, 0x30},
         [](C& c) { return c.GetTECHeatSinkTemperature(); },
         -20.00,
         readings(&DeviceReadings::TECHeatSinkTemperature)},
    };
    // All rows share one controller, so state carries over: the rows after CCDOutputPixels run
    // with 1024 pixels. A new row must not depend on the earlier pixel count.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The item is staged first and the log cleared last, so OnlyRequestFor sees the traffic of
        // this read and nothing from the row before.
        device->SetItem(row.item, row.payload);
        device->ClearRequests();
        // Scaled values such as 25.1 have no exact binary form, so the comparison allows a tiny
        // tolerance instead of demanding equality.
        EXPECT_NEAR(row.read(*controller), row.expected, 1e-9);
        OnlyRequestFor(row.item);
        // An empty std::function tests false here; calling it would throw std::bad_function_call.
        if (row.cached) {
            EXPECT_NEAR(row.cached(*controller), row.expected, 1e-9);
        }
    }
}

TEST_F(ParameterSimTest, TextReadsFormatVersionsAndCacheThem) {
    // Each version is two bytes, major then minor. The minor part is padded to at least two digits
    // but not cut: 3, 7 gives "3.07", 1, 0 gives "1.00" and 10, 100 gives "10.100".
    device->SetItem(0x13, {3, 7});
    device->SetItem(0x14, {2, 15});
    device->SetItem(0xD3, {1, 0});
    device->SetItem(0xD4, {10, 100});
    device->SetSerialNumber("SN-PARAM-1");
    EXPECT_EQ(controller->GetFirmwareVersionCore(3), "3.07");
    EXPECT_EQ(controller->GetHardwareVersion(), "2.15");
    EXPECT_EQ(controller->GetTEC0FirmwareVersion(), "1.00");
    EXPECT_EQ(controller->GetTEC0HardwareVersion(), "10.100");
    EXPECT_EQ(controller->GetSerialNumberCore(3), "SN-PARAM-1");
    // Taken after all the reads, so a read that overwrote the field of another version would show
    // here. The serial number is checked through its own accessor.
    const auto r = controller->Readings();
    EXPECT_EQ(r.FirmwareVersion, "3.07");
    EXPECT_EQ(r.HardwareVersion, "2.15");
    EXPECT_EQ(r.TECFirmwareVersion, "1.00");
    EXPECT_EQ(r.TECHardwareVersion, "10.100");
    EXPECT_EQ(controller->SerialNumber(), "SN-PARAM-1");
}

TEST_F(ParameterSimTest, AddressReadBecomesTheAddressOfLaterRequests) {
    // The simulator moves to address 9 behind the controller's back; the address read that follows
    // is what teaches the controller the new value.
    device->SetAddress(9);
    EXPECT_EQ(controller->GetDeviceAddressCodeCore(3), 9);
    device->ClearRequests();
    controller->GetTemperature();
    // Byte 0 of a frame is the device address, so a 9 there shows that the value was adopted for
    // framing and not merely returned.
    EXPECT_EQ(OnlyRequestFor(0x03)[0], 9);
}

TEST_F(ParameterSimTest, ValueChecksFailAsInvalidDataAndKeepTheCache) {
    using C = VX640Controller;
    // Each row stages a well-formed reply whose value or length the controller must reject, with
    // the exact message that tells which check fired.
    struct Row {
        const char* name;
        uint8_t item;
        Bytes payload;
        std::function<void(C&)> read;
        const char* message;
    };
    // The values sit just outside the limits where that matters: 0x32 is 50, below the minimum
    // exposure of 108; 0x04000000 is 67108864, above the maximum of 65535000; 0x81 is 129, one
    // more than the 128 averages allowed.
    const Row rows[] = {
        {"integration time below the sensor's minimum",
         0x00,
         {0x00, 0x00, 0x00, 0x32},
         [](C& c) { c.GetIntegrationTime(); },
         "设备返回了超出传感器范围的积分时间。"},
        {"integration time above the maximum",
         0x00,
         {0x04, 0x00, 0x00, 0x00},
         [](C& c) { c.GetIntegrationTime(); },
         "设备返回了超出传感器范围的积分时间。"},
        {"zero averages", 0x01, {0x00, 0x00}, [](C& c) { c.GetAverageTimes(); }, "设备返回了无效的平均次数。"},
        {"129 averages", 0x01, {0x00, 0x81}, [](C& c) { c.GetAverageTimes(); }, "设备返回了无效的平均次数。"},
        {"zero pixels", 0x11, {0x00, 0x00}, [](C& c) { c.GetCCDOutputPixels(); }, "设备返回了无效的像素数量。"},
        {"TEC switch status 2", 0xC1, {0x00, 0x02}, [](C& c) { c.GetTECSwitchStatus(); }, "无效的 TEC 开关状态。"},
        {"three-byte output order",
         0x24,
         {0x00, 0xAA, 0x00},
         [](C& c) { c.GetSpectrumOutputOrder(); },
         "此寄存器必须返回 2 字节数据。"},
        {"three-byte hardware version",
         0x14,
         {1, 2, 3},
         [](C& c) { c.GetHardwareVersion(); },
         "此寄存器必须返回 2 字节数据。"},
    };
    // Puts known values in the cache before the snapshot, so that a rejected integration time or
    // average count that slipped in would differ from `before`.
    controller->SetAcquisitionParameters(5000, 4, 2);
    const auto before = controller->GetAcquisitionParameters();
    const auto readingsBefore = controller->Readings();
    const int32_t pixelsBefore = controller->DeviceInfo().pixelCount;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        device->SetItem(row.item, row.payload);
        // A try block instead of EXPECT_THROW, because the message is compared too. ADD_FAILURE
        // does not stop the test, so the remaining rows still run; an exception of another type
        // escapes and fails the test.
        try {
            row.read(*controller);
            ADD_FAILURE() << "no error";
        } catch (const InvalidDataError& e) {
            EXPECT_STREQ(e.what(), row.message);
        }
    }
    // Checked once after all rows: the cache has to survive the whole series, and a single
    // rejected value that got in would show here.
    EXPECT_EQ(controller->GetAcquisitionParameters(), before);
    const auto after = controller->Readings();
    EXPECT_EQ(after.TECSwitchStatus, readingsBefore.TECSwitchStatus);
    EXPECT_EQ(after.SpectrumOutputOrder, readingsBefore.SpectrumOutputOrder);
    EXPECT_EQ(after.HardwareVersion, readingsBefore.HardwareVersion);
    EXPECT_EQ(controller->DeviceInfo().pixelCount, pixelsBefore);
    // One entry per pixel. The reply of zero pixels must not have rebuilt the table.
    EXPECT_EQ(controller->Calibration().PixelIndexTable.size(), 2048u);
}

TEST_F(ParameterSimTest, FilterAndCutterReadOffForAnythingButAA) {
    // 0x55 is nonzero and still reads as off, so a decoder that treated any nonzero value as on
    // would fail here.
    device->SetItem(0x26, {0x00, 0x55});
    device->SetItem(0x31, {0x00, 0x00});
    EXPECT_FALSE(controller->GetFilterState());
    EXPECT_FALSE(controller->GetCuterState());
}

TEST_F(ParameterSimTest, ReadsRetryTimeOutsAndPassRefusalsThrough) {
    // Leaves the first two humidity requests unanswered. The filter gives an item but no command.
    // The third attempt gets 0x64, which is 100 tenths or 10.0, hence three requests in the log.
    device->AddFault(Fault::Silence(), 2, sim::FaultFilter{std::nullopt, uint16_t{0x04}});
    device->SetItem(0x04, {0x00, 0x64});
    EXPECT_DOUBLE_EQ(controller->GetHumidity(), 10.0);
    EXPECT_EQ(device->Requests().size(), 3u);

    device->ClearRequests();
    // A refusal is an answer, not a time-out, so the read must not be repeated: the count stays at
    // one and the device's own exception reaches the caller.
    device->RejectItem(0x05, 0x0002, sim::Access::Read);
    EXPECT_THROW(controller->GetSupplyVoltage(), protocol::VX640DeviceException);
    EXPECT_EQ(device->Requests().size(), 1u);
}

// ---- Writes ----------------------------------------------------------------------------------

TEST_F(ParameterSimTest, EachWriteClampsAndSendsExactlyTheValue) {
    using C = VX640Controller;
    // `sent` is used twice, for the bytes on the wire and for what the simulator stored, and it
    // holds the value after clamping.
    struct Row {
        const char* name;
        std::function<bool(C&)> write;
        uint8_t item;
        Bytes sent;
    };
    // S11639-01: 2048 pixels, exposure 108 .. 65535000 µs.
    const Row rows[] = {
        {"integration time 0 -> sensor minimum", [](C& c) { return c.WriteIntegrationTime(0); }, 0x00, {0, 0, 0, 108}},
        {"integration time 20000", [](C& c) { return c.WriteIntegrationTime(20000); }, 0x00, {0, 0, 0x4E, 0x20}},
        {"integration time beyond the maximum",
         [](C& c) { return c.WriteIntegrationTime(int64_t{1} << 40); },
         0x00,
         {0x03, 0xE7, 0xFC, 0x18}},
        {"averages 0 -> 1", [](C& c) { return c.WriteAverageTimes(0); }, 0x01, {0, 1}},
        {"averages 1000 -> 128", [](C& c) { return c.WriteAverageTimes(1000); }, 0x01, {0, 128}},
        {"smoothing 300 -> 256", [](C& c) { return c.WriteSmoothingCoefficient(300); }, 0x02, {0x01, 0x00}},
        {"smoothing -4 -> 0", [](C& c) { return c.WriteSmoothingCoefficient(-4); }, 0x02, {0, 0}},
        {"filter on", [](C& c) { return c.WriteFilterState(true); }, 0x26, {0x00, 0xAA}},
        {"filter off", [](C& c) { return c.WriteFilterState(false); }, 0x26, {0x00, 0x00}},
        {"cutter on", [](C& c) { return c.WriteCuterState(true); }, 0x31, {0x00, 0xAA}},
        {"fixed delay", [](C& c) { return c.WriteFixedDelayTriggerTime(70000); }, 0x2F, {0x00, 0x01, 0x11, 0x70}},
        {"xenon delay", [](C& c) { return c.WriteXenonLampTriggerDelay(300); }, 0x39, {0x01, 0x2C}},
        {"starting pixel -5 -> 0", [](C& c) { return c.WriteStartingPixelOfReadSpectrumCommand(-5); }, 0x4D, {0, 0}},
        {"starting pixel 5000 -> last pixel",
         [](C& c) { return c.WriteStartingPixelOfReadSpectrumCommand(5000); },
         0x4D,
         {0x07, 0xFF}},
        {"pixel length 0 -> 1", [](C& c) { return c.WritePixelLengthOfReadSpectrumCommand(0); }, 0x4E, {0, 1}},
        {"pixel length 5000 -> pixel count",
         [](C& c) { return c.WritePixelLengthOfReadSpectrumCommand(5000); },
         0x4E,
         {0x08, 0x00}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        device->ClearRequests();
        EXPECT_TRUE(row.write(*controller));
        // Compares the frame as well as the stored item, so an acknowledgement alone does not pass
        // the row.
        EXPECT_EQ(WriteData(OnlyRequestFor(row.item)), row.sent);
        EXPECT_EQ(device->Item(row.item), row.sent) << "the device did not store the value";
    }
}

TEST_F(ParameterSimTest, AcknowledgedWritesCacheTheValueSent) {
    // Integration time and averages start at values the writes below replace, so a missed cache
    // update shows. The smoothing of 3 must survive the write of 9.
    controller->SetAcquisitionParameters(5000, 4, 3);
    ASSERT_TRUE(controller->WriteIntegrationTime(50));
    ASSERT_TRUE(controller->WriteAverageTimes(1000));
    ASSERT_TRUE(controller->WriteSmoothingCoefficient(9));
    const auto p = controller->GetAcquisitionParameters();
    // The cache holds what was sent, not what was asked for: 50 became 108 and 1000 became 128.
    EXPECT_EQ(p.IntegrationTime, 108);
    EXPECT_EQ(p.AverageTimes, 128);
    EXPECT_EQ(p.SmoothingCoefficient, 3) << "the device's smoothing is not the host's";

    // Out-of-range arguments again: 4000 is sent and cached as 2047, and -1 as 1.
    ASSERT_TRUE(controller->WriteStartingPixelOfReadSpectrumCommand(4000));
    ASSERT_TRUE(controller->WritePixelLengthOfReadSpectrumCommand(-1));
    ASSERT_TRUE(controller->WriteFixedDelayTriggerTime(70000));
    ASSERT_TRUE(controller->WriteXenonLampTriggerDelay(300));
    ASSERT_TRUE(controller->WriteFilterState(true));
    ASSERT_TRUE(controller->WriteCuterState(true));
    const auto r = controller->Readings();
    EXPECT_EQ(r.StartingPixelOfReadSpectrumCommand, 2047);
    EXPECT_EQ(r.PixelLengthOfReadSpectrumCommand, 1);
    EXPECT_EQ(r.FixedDelayTriggerTime, 70000);
    EXPECT_EQ(r.XenonLampTriggerDelay, 300);
    EXPECT_EQ(r.FilterState, 1);
    EXPECT_EQ(r.CutterState, 1);
}

TEST_F(ParameterSimTest, ProtectedWritesRunOnTheAuthorizedSessionAndCache) {
    Vx640Options options;
    options.sensor = "S11639-01";  // adjustable saturation voltage
    options.passPhrase = "unit-pass";
    // SetUp has already started a default device, so that pair is torn down by hand before another
    // sensor and pass phrase are used. The TearDown that gtest runs at the end then handles the
    // second pair.
    TearDown();
    Start(options);
    device->SetItem(0x38, {0x00, 0x00});  // gain, which this sensor lacks, so the write has a target

    // Outside an unlocked session the device refuses the protected item.
    controller->SetPropagateItemErrors(true);
    // With propagation on, the refusal arrives as an exception, and the cached order must stay as
    // it was.
    EXPECT_THROW(controller->WriteSpectrumOutputOrder(true), protocol::VX640DeviceException);
    EXPECT_EQ(controller->Readings().SpectrumOutputOrder, "");

    // Drops the refused write, so that in the log checked below index 0 is the unlock and 1 to 3
    // are the three writes in order.
    device->ClearRequests();
    controller->RunSerialSessionAsync(
        path,
        [&] {
            // The unlock is sent by hand on the session's own port, and the `Authorized` mark then
            // lets the item writes run on that session. An ASSERT_ failure leaves this lambda
            // only, but the request count checked afterwards would then be wrong and stop the
            // test.
            SerialSession* session = VX640ControllerTestAccess::CurrentSession(*controller);
            ASSERT_TRUE(Adapter::UnlockMasterMode(session->Port, "unit-pass"));
            session->Authorized = true;
            EXPECT_TRUE(controller->WriteSensorGainStatus(2));
            EXPECT_TRUE(controller->WriteSpectrumOutputOrder(true));
            EXPECT_TRUE(controller->WriteCMOSSaturationVoltage(1.234));
            // The mark is taken off before the session ends, so it covers just these three writes.
            session->Authorized = false;
        },
        {}, false);
    const auto requests = device->Requests();
    // Fatal, because the checks below index the log up to 3.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(WriteData(requests[1].bytes), (Bytes{0x00, 0x02}));
    EXPECT_EQ(WriteData(requests[2].bytes), (Bytes{0x00, 0xAA}));
    EXPECT_EQ(requests[3].bytes[3], 0x25);
    // The voltage travels in hundredths: 1.234 becomes 123. The cache then holds 1.23, the value
    // sent, not the argument.
    EXPECT_EQ(WriteData(requests[3].bytes), (Bytes{0x00, 123}));
    const auto r = controller->Readings();
    EXPECT_EQ(r.SensorGainStatus, 2);
    EXPECT_EQ(r.SpectrumOutputOrder, "Reverse");
    EXPECT_DOUBLE_EQ(r.CMOSSaturationVoltage, 1.23);
}

TEST_F(ParameterSimTest, FailedWriteIsReportedOrPropagated) {
    std::vector<std::string> reports;
    controller->SubscribeErrorInfosUpdated(
        [&](VX640Controller&, const ErrorInfoEventArgs& e) { reports.push_back(e.ErrorInformation); });
    // 4 is the average count that must survive each failed write below.
    controller->SetAcquisitionParameters(5000, 4, 0);

    // A fresh controller reports the refusal and returns false, as for a write the device did
    // not acknowledge; nothing is cached.
    device->AddFault(Fault::ErrorReply(0x0002), 1);
    // The fault lasts for one request, so a retry would have succeeded and returned true. The
    // false result shows that a refused write is not repeated.
    EXPECT_FALSE(controller->WriteAverageTimes(9));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("DeviceSN:"), std::string::npos);
    EXPECT_EQ(controller->GetAcquisitionParameters().AverageTimes, 4);

    // Owned by a connection, the real error comes out.
    controller->SetPropagateItemErrors(true);
    device->AddFault(Fault::ErrorReply(0x0002), 1);
    EXPECT_THROW(controller->WriteAverageTimes(9), protocol::VX640DeviceException);
    // A single unanswered request is enough to fail the write, whereas a read tries again after a
    // time-out.
    device->AddFault(Fault::Silence(), 1);
    EXPECT_THROW(controller->WriteAverageTimes(9), TimeoutError);
    // Still one report: an error that is thrown is not also sent to the subscribers.
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(controller->GetAcquisitionParameters().AverageTimes, 4);
}

TEST_F(ParameterSimTest, WriteFailsAsBusyWhileAnotherOperationHoldsTheDevice) {
    controller->SetPropagateItemErrors(true);
    // `inside` tells this thread that the session is open and `release` lets it end. Both are
    // declared before `running`, whose destructor waits for the thread, so they outlive the code
    // that uses them. The 5 s limits keep a failure from hanging the run.
    std::promise<void> inside, release;
    auto running = std::async(std::launch::async, [&] {
        controller->RunSerialSessionAsync(
            path,
            [&] {
                inside.set_value();
                release.get_future().wait_for(5s);
            },
            {}, false);
    });
    ASSERT_EQ(inside.get_future().wait_for(5s), std::future_status::ready);
    // The exact message distinguishes the busy gate from other invalid operations. The write is
    // refused at once and is not queued behind the running session.
    try {
        controller->WriteFilterState(true);
        ADD_FAILURE() << "the write ran";
    } catch (const InvalidOperationError& e) {
        EXPECT_STREQ(e.what(), "设备正忙，请等待当前操作完成。");
    }
    // Must come before `get()`, which would otherwise wait until the session's own 5 s limit ran
    // out.
    release.set_value();
    running.get();
    // The session holding the device sends nothing, so an empty log proves that the refused write
    // never reached the port.
    EXPECT_TRUE(device->Requests().empty());
}

}  // namespace
}  // namespace corvane::controller
