// Identification, probe and initialisation against the simulated VX640 on a pseudo-terminal,
// through the real POSIX port.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <thread>

#include "controller/vx640_controller.hpp"
#include "serial/serial_port.hpp"
#include "sim/vx640_simulator.hpp"
#include "support/process_counts.hpp"

namespace corvane::controller {
namespace {

using namespace std::chrono_literals;
using sim::Fault;
using sim::Vx640Options;
using sim::Vx640Simulator;

using testkit::DescriptorsOn;

// Takes the fourth byte of a request as its item code and keeps the order of Requests(). Frames
// shorter than four bytes are dropped. A repeated request stays in the list as a duplicate, which
// is how the tests below notice a retry.
std::vector<uint8_t> RequestedItems(const Vx640Simulator& device) {
    std::vector<uint8_t> items;
    for (const auto& r : device.Requests())
        if (r.bytes.size() >= 4) items.push_back(r.bytes[3]);
    return items;
}

// Builds the exact request sequence of a full initialisation: 15 common items, the optional groups
// in fixed order, then 4 closing items. With no flag set that is 19 requests; with gain and TEC it
// is 15 + 1 + 8 + 4 = 28. Callers compare whole vectors, so a swapped, missing or repeated request
// fails the test.
std::vector<uint8_t> ExpectedInitialisation(bool saturation, bool gain, bool tec) {
    std::vector<uint8_t> items{0x12, 0x1C, 0x09, 0x11, 0x51, 0x00, 0x01, 0x04,
                               0x03, 0x13, 0x14, 0x05, 0x24, 0x26, 0x31};
    if (saturation) items.push_back(0x25);
    if (gain) items.push_back(0x38);
    if (tec) items.insert(items.end(), {0xC0, 0xC1, 0xC3, 0xC4, 0xC5, 0xC6, 0xD3, 0xD4});
    items.insert(items.end(), {0x2F, 0x39, 0x4E, 0x4D});
    return items;
}

// Encodes doubles as the payload for item 0x51, eight bytes per value and no length prefix, so an
// empty input gives an empty payload.
std::vector<uint8_t> BigEndianDoubles(const std::vector<double>& values) {
    std::vector<uint8_t> out;
    for (double v : values) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        // Shifting from the top byte down makes the result independent of the host's byte order:
        // 200.0 has the bits 0x4069000000000000 and comes out as 40 69 followed by six zero bytes.
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    }
    return out;
}

class ControllerSimTest : public ::testing::Test {
protected:
    // May be called repeatedly within one test. Assigning device destroys the previous simulator
    // while the previous controller still exists, so the looping tests close the controller and
    // stop the device before the next round.
    void Start(Vx640Options options = {}) {
        device = std::make_unique<Vx640Simulator>(std::move(options));
        device->Start();
        path = device->PortPath();
        controller = std::make_unique<VX640Controller>(path);
    }
    // Also runs after a failed ASSERT has left the test early, hence the null checks. The
    // controller goes first, so it is finished with the line before the simulator stops. After a
    // looping test both calls are made a second time on the same objects, so they have to tolerate
    // that.
    void TearDown() override {
        if (controller) controller->CloseManagedAsync();
        controller.reset();
        if (device) device->Stop();
    }
    // The port must be closed after every operation, however it ended.
    void ExpectPortClosed() {
        // One descriptor is expected to remain on the path even when the controller has finished;
        // a port it left open would raise the count.
        EXPECT_EQ(DescriptorsOn(path), 1) << "the controller's port is still open";
        // Opening the path through a second port shows it is usable again. The probe closes its
        // own descriptor so that a later count is not disturbed.
        auto probe = serial::CreatePlatformPort(path);
        EXPECT_NO_THROW(probe->Open());
        probe->Close();
    }

    // Declared before controller, so if TearDown has not released them the controller is still
    // destroyed first.
    std::unique_ptr<Vx640Simulator> device;
    std::unique_ptr<VX640Controller> controller;
    std::string path;
};

TEST_F(ControllerSimTest, InitialisesEachKindOfSensorInOrder) {
    struct Case {
        const char* sensor;
        int bits;
        int pixels;
        // These flags choose the optional requests as well as the readings expected from them, so
        // the two stay in step.
        bool saturation, gain, tec;
    };
    const Case cases[] = {
        {"S11639-01", 16, 2048, true, false, false},
        {"L972150M1-B", 16, 256, false, true, true},
        {"S10420-11XX", 24, 2048, false, false, false},
        {"S703X-100X", 24, 1024, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sensor);
        Vx640Options options;
        options.sensor = c.sensor;
        options.serialNumber = std::string("SN-") + c.sensor;
        Start(options);

        ASSERT_TRUE(controller->InitializeDeviceConnection(path, {}));
        EXPECT_EQ(RequestedItems(*device), ExpectedInitialisation(c.saturation, c.gain, c.tec));
        EXPECT_TRUE(controller->IsIdentified());
        EXPECT_EQ(controller->SensorSpec().SensorName(), c.sensor);
        const auto info = controller->DeviceInfo();
        EXPECT_EQ(info.serialNumber, options.serialNumber);
        EXPECT_EQ(info.sensorName, c.sensor);
        EXPECT_EQ(info.pixelCount, c.pixels);
        EXPECT_EQ(info.adResolution, c.bits);
        EXPECT_TRUE(info.identified);

        const auto readings = controller->Readings();
        EXPECT_EQ(readings.ADResolution, c.bits);
        EXPECT_EQ(readings.FirmwareVersion, "2.15");
        EXPECT_EQ(readings.HardwareVersion, "1.03");
        EXPECT_DOUBLE_EQ(readings.Temperature, 25.3);
        EXPECT_DOUBLE_EQ(readings.Humidity, 45.6);
        EXPECT_DOUBLE_EQ(readings.SupplyVoltage, 5.02);
        EXPECT_EQ(readings.SpectrumOutputOrder, "Normal");
        EXPECT_EQ(readings.PixelLengthOfReadSpectrumCommand, c.pixels);
        // Where the optional item is not requested, the reading must hold its fallback: 2.0 here,
        // -1 for the gain, and empty or zero values for the TEC fields.
        EXPECT_EQ(readings.CMOSSaturationVoltage, c.saturation ? 1.8 : 2.0);
        EXPECT_EQ(readings.SensorGainStatus, c.gain ? 0 : -1);
        EXPECT_EQ(readings.TECFirmwareVersion, c.tec ? "1.02" : "");
        EXPECT_EQ(readings.TECHardwareVersion, c.tec ? "1.00" : "");
        EXPECT_DOUBLE_EQ(readings.TECSetTemperature, c.tec ? -10.0 : 0.0);
        EXPECT_DOUBLE_EQ(readings.TECActualTemperature, c.tec ? -9.98 : 0.0);
        EXPECT_EQ(readings.TECSwitchStatus, c.tec ? 1 : 0);

        const auto calibration = controller->Calibration();
        EXPECT_TRUE(calibration.HasReadCalibration);
        ASSERT_EQ(calibration.PixelIndexTable.size(), static_cast<std::size_t>(c.pixels));
        ASSERT_EQ(calibration.CalibratedWavelengths.size(), static_cast<std::size_t>(c.pixels));
        EXPECT_DOUBLE_EQ(calibration.CalibratedWavelengths.front(), 200.0);
        // The integration time starts at the sensor's minimum exposure, but never below 10000.
        EXPECT_EQ(controller->GetAcquisitionParameters().IntegrationTime,
                  std::max<int64_t>(10000, controller->SensorSpec().MiniExposureTime()));
        // Compares addresses, not contents: both accessors must return a reference to the same
        // object.
        EXPECT_EQ(&controller->GetAcquisitionSensor(), &controller->SensorSpec());
        // Checked before CloseManagedAsync, so it proves that the initialisation itself released
        // the port.
        ExpectPortClosed();

        controller->CloseManagedAsync();
        device->Stop();
    }
}

TEST_F(ControllerSimTest, OptionalItemsRefusedAsUnsupportedAreSkipped) {
    Start();
    device->RejectItem(0x04, 1);  // humidity
    device->RejectItem(0x2F, 1);  // fixed delay trigger time
    ASSERT_TRUE(controller->InitializeDeviceConnection(path, {}));
    EXPECT_TRUE(controller->IsIdentified());
    // A skipped item leaves a fallback value behind, -1.0 for humidity and 0 for the trigger time,
    // and does not prevent identification.
    EXPECT_EQ(controller->Readings().Humidity, -1.0);
    EXPECT_EQ(controller->Readings().FixedDelayTriggerTime, 0);
    // Every step still ran, and a refusal was asked once.
    EXPECT_EQ(RequestedItems(*device), ExpectedInitialisation(true, false, false));
    ExpectPortClosed();
}

TEST_F(ControllerSimTest, OtherRefusalsAndMandatoryRefusalsFailTheInitialisation) {
    struct Case {
        uint8_t item;
        uint16_t code;
    };
    // Item 0x04 is skipped when refused with code 1, as the previous test shows, but code 2 must
    // stop the run. Items 0x11 and 0x01 are mandatory, so even code 1 stops it.
    for (const Case c : {Case{0x04, 2}, Case{0x11, 1}, Case{0x01, 1}}) {
        SCOPED_TRACE(testing::Message() << "item " << int(c.item) << " code " << c.code);
        Start();
        device->RejectItem(c.item, c.code);
        try {
            controller->InitializeDeviceConnection(path, {});
            ADD_FAILURE() << "initialised";
        } catch (const protocol::VX640DeviceException& e) {
            EXPECT_EQ(e.ErrorCode(), c.code);
        }
        EXPECT_FALSE(controller->IsIdentified());
        EXPECT_FALSE(controller->IsBusy());
        const auto items = RequestedItems(*device);
        // Must be fatal, since back() on an empty vector is undefined.
        ASSERT_FALSE(items.empty());
        // For item 0x11, for example, the list must end as 0x12, 0x1C, 0x09, 0x11.
        EXPECT_EQ(items.back(), c.item) << "nothing is read after the failing step";
        EXPECT_EQ(std::count(items.begin(), items.end(), c.item), 1) << "a refusal is never retried";
        ExpectPortClosed();
        controller->CloseManagedAsync();
        device->Stop();
    }
}

TEST_F(ControllerSimTest, ThreeByteFirmwareVersionFailsAnInitialisationButNotAProbe) {
    Start();
    // The altered item stays in place for both halves of the test: the same three bytes make the
    // initialisation throw and leave the probe with an empty firmware version.
    device->SetItem(0x13, {2, 15, 0});
    try {
        controller->InitializeDeviceConnection(path, {});
        ADD_FAILURE() << "initialised";
    } catch (const InvalidDataError& e) {
        EXPECT_STREQ(e.what(), "此寄存器必须返回 2 字节数据。");
    }
    EXPECT_FALSE(controller->IsIdentified());
    ExpectPortClosed();

    // Without this the list below would also contain the requests of the failed initialisation.
    device->ClearRequests();
    ASSERT_TRUE(controller->ProbeAsync(path, {}));
    EXPECT_EQ(RequestedItems(*device), (std::vector<uint8_t>{0x12, 0x1C, 0x09, 0x13}));
    EXPECT_EQ(controller->FirmwareVersion(), "");
    EXPECT_EQ(controller->SerialNumber(), "VX640SIM0001");
    EXPECT_FALSE(controller->IsIdentified());
    ExpectPortClosed();
}

TEST_F(ControllerSimTest, ProbeIdentifiesTheDeviceButLeavesTheControllerUnidentified) {
    Vx640Options options;
    options.sensor = "S703X-100X";
    Start(options);
    // Initialising first makes the later check meaningful: the probe has to withdraw an
    // identification that already existed.
    ASSERT_TRUE(controller->InitializeDeviceConnection(path, {}));
    ASSERT_TRUE(controller->IsIdentified());

    device->ClearRequests();
    ASSERT_TRUE(controller->ProbeAsync(path, {}));
    EXPECT_EQ(RequestedItems(*device), (std::vector<uint8_t>{0x12, 0x1C, 0x09, 0x13}));
    EXPECT_FALSE(controller->IsIdentified());
    EXPECT_EQ(controller->FirmwareVersion(), "2.15");
    EXPECT_EQ(controller->SensorSpec().SensorName(), "S703X-100X");
    // The probe withdraws the identified state, yet the sensor description and its TEC flag remain
    // readable.
    EXPECT_TRUE(controller->Readings().HasTEC);
    try {
        controller->GetAcquisitionSensor();
        ADD_FAILURE() << "a probed controller gave its sensor for an acquisition";
    } catch (const InvalidOperationError& e) {
        EXPECT_STREQ(e.what(), "设备尚未初始化或通信已失败，请重新初始化设备。");
    }
    ExpectPortClosed();
}

TEST_F(ControllerSimTest, UnknownSensorIsNotAVX640AndNothingElseIsRead) {
    Start();
    device->SetItemValue(0x12, 0x1234);
    EXPECT_FALSE(controller->InitializeDeviceConnection(path, {}));
    EXPECT_FALSE(controller->ProbeAsync(path, {}));
    // One sensor-id request from each of the two calls. An unknown id is reported by returning
    // false, not by an exception, and ends the sequence there.
    EXPECT_EQ(RequestedItems(*device), (std::vector<uint8_t>{0x12, 0x12}));
    EXPECT_FALSE(controller->IsIdentified());
    ExpectPortClosed();
}

TEST_F(ControllerSimTest, AddressReadMakesEveryLaterRequestCarryIt) {
    Vx640Options options;
    options.address = 7;  // answers its own address and the factory address 1
    Start(options);
    ASSERT_TRUE(controller->InitializeDeviceConnection(path, {}));
    EXPECT_EQ(controller->DeviceAddress(), 7);
    const auto requests = device->Requests();
    // Guards the indexing below and ensures that the loop from index 2 has something to check.
    ASSERT_GT(requests.size(), 3u);
    EXPECT_EQ(requests[0].bytes[0], 1);  // sensor id
    EXPECT_EQ(requests[1].bytes[0], 1);  // device address
    // The address is learned from the reply to request 1, so request 2 is the first that can carry
    // it.
    for (std::size_t i = 2; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].bytes[0], 7) << "request " << i;
        EXPECT_TRUE(requests[i].crcValid) << "request " << i;
    }

    // A later operation on the same port keeps the address; the session starts with it.
    device->ClearRequests();
    EXPECT_DOUBLE_EQ(controller->GetTemperature(), 25.3);
    // A single request means the address was remembered and not read again.
    ASSERT_EQ(device->Requests().size(), 1u);
    EXPECT_EQ(device->Requests()[0].bytes[0], 7);
    ExpectPortClosed();
}

TEST_F(ControllerSimTest, AnotherPortClearsTheIdentification) {
    Vx640Options options;
    options.address = 7;
    Start(options);

    // Same port in another letter case: identity kept.
    ASSERT_TRUE(controller->InitializeDeviceConnection(path, {}));
    std::string upper = path;
    // The cast matters because toupper is undefined for a negative char.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    controller->_devicePortName(upper);
    EXPECT_TRUE(controller->IsIdentified());
    EXPECT_EQ(controller->_devicePortName(), upper);

    // Selecting another port.
    controller->_devicePortName(std::string("/dev/corvane-no-such-port"));
    EXPECT_FALSE(controller->IsIdentified());
    EXPECT_EQ(controller->DeviceAddress(), 1);
    EXPECT_EQ(controller->DeviceInfo().sensorName, "");

    // A session on another port does the same, even when that port cannot be opened.
    ASSERT_TRUE(controller->InitializeDeviceConnection(path, {}));
    // The open fails, but the port name has already changed by then, so the old identity and
    // address must be gone as well.
    EXPECT_THROW(controller->RunSerialSessionAsync(
                     "/dev/corvane-no-such-port", [] {}, {}, false),
                 IoError);
    EXPECT_FALSE(controller->IsIdentified());
    EXPECT_EQ(controller->DeviceAddress(), 1);
    EXPECT_EQ(controller->_devicePortName(), "/dev/corvane-no-such-port");
    EXPECT_FALSE(controller->IsBusy());
    ExpectPortClosed();
}

TEST_F(ControllerSimTest, TimeOutsAreRetriedOverTheRealPortAndRefusalsAreNot) {
    Start();
    // Two silent replies use up the fault and the third attempt is answered, which gives three
    // requests for one successful call.
    device->AddFault(Fault::Silence(), 2, sim::FaultFilter{std::nullopt, uint16_t{0x01}});
    EXPECT_EQ(controller->GetAverageTimes(), 1);
    EXPECT_EQ(device->RequestCount(), 3u);
    ExpectPortClosed();

    device->ClearRequests();
    // The refusal is armed for one request only. A retry would therefore succeed, and both the
    // missing exception and a count of two would reveal it.
    device->AddFault(Fault::ErrorReply(3), 1, sim::FaultFilter{std::nullopt, uint16_t{0x01}});
    EXPECT_THROW(controller->GetAverageTimes(), protocol::VX640DeviceException);
    EXPECT_EQ(device->RequestCount(), 1u);
    ExpectPortClosed();
}

TEST_F(ControllerSimTest, SilentDeviceFailsTheInitialisationAsATimeOut) {
    Start();
    // The fault never runs out, so the count of one below reflects the controller giving up, not
    // the simulator starting to answer.
    device->AddFault(Fault::Silence(), sim::kPersistent);
    EXPECT_THROW(controller->InitializeDeviceConnection(path, {}), TimeoutError);
    EXPECT_EQ(device->RequestCount(), 1u) << "the sensor-id read makes one attempt";
    EXPECT_FALSE(controller->IsIdentified());
    EXPECT_FALSE(controller->IsBusy());
    ExpectPortClosed();
}

TEST_F(ControllerSimTest, CancelledProbeStopsWaitingForTheDevice) {
    Start();
    device->AddFault(Fault::Delay(2000ms), sim::kPersistent);
    std::stop_source stop;
    // ProbeAsync blocks and returns its result directly despite its name, so it needs its own
    // thread for the cancellation to arrive while it waits.
    auto probe = std::async(std::launch::async, [&] { return controller->ProbeAsync(path, stop.get_token()); });
    // Cancel as soon as the sensor-id request is in, well inside its 250 ms first-byte wait.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (device->RequestCount() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    stop.request_stop();
    ASSERT_EQ(probe.wait_for(5s), std::future_status::ready);
    // Cancellation must surface as its own error type, distinct from a timeout or a false result.
    EXPECT_THROW(probe.get(), CancelledError);
    EXPECT_FALSE(controller->IsBusy());
    ExpectPortClosed();
}

TEST_F(ControllerSimTest, CalibrationBlocksWithoutUsableCoefficients) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // All zeros, one NaN beside a plausible value, and no coefficients at all: payloads of 64, 64
    // and 0 bytes.
    const std::vector<double> blocks[] = {
        {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
        {200.0, nan, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
        {},
    };
    for (const auto& block : blocks) {
        SCOPED_TRACE(block.size());
        Start();
        device->SetItem(0x51, BigEndianDoubles(block));
        ASSERT_TRUE(controller->InitializeDeviceConnection(path, {}));
        const auto calibration = controller->Calibration();
        EXPECT_FALSE(calibration.HasReadCalibration);
        EXPECT_TRUE(calibration.CalibratedWavelengths.empty());
        // The coefficients are kept as read even when unusable; an empty block gives an engaged
        // optional holding an empty vector.
        ASSERT_TRUE(calibration.ReadCoefficients.has_value());
        EXPECT_EQ(calibration.ReadCoefficients->size(), block.size());
        controller->CloseManagedAsync();
        device->Stop();
    }
    // This controller has never talked to a device, so it holds no coefficients and the
    // calculation must throw. The message is carried in the exception's parameter name.
    VX640Controller fresh;
    const double pixels[] = {0.0, 1.0};
    try {
        fresh.CalculateCalibratedWavelengths(pixels);
        ADD_FAILURE() << "computed wavelengths without coefficients";
    } catch (const ArgumentNullError& e) {
        EXPECT_EQ(e.ParamName(), "未获取到波长校准系数");
    }
}

TEST_F(ControllerSimTest, CommunicationInterfaceAndBaudRate) {
    Start();
    EXPECT_EQ(controller->GetCurrentCommunicationInterface(), "USB");
    EXPECT_EQ(controller->GetRS232BaudRate(), "115200");
    // Values outside the known ones, such as 0 and 9, yield a placeholder text and not an
    // exception.
    const std::pair<uint8_t, const char*> interfaces[] = {
        {1, "USB"}, {2, "RS232"}, {0, "Unknow Response"}, {9, "Unknow Response"}};
    for (const auto& [value, text] : interfaces) {
        device->SetItemValue(0x18, value);
        EXPECT_EQ(controller->GetCurrentCommunicationInterface(), text);
    }
    const std::pair<uint8_t, const char*> rates[] = {{0, "2400"}, {3, "19200"}, {5, "57600"}, {7, "Unknow Response"}};
    for (const auto& [value, text] : rates) {
        device->SetItemValue(0x19, value);
        EXPECT_EQ(controller->GetRS232BaudRate(), text);
    }
    // Refusal code 1 is skipped for optional items during initialisation, but a direct getter
    // passes it on to the caller.
    device->RejectItem(0x19, 1);
    EXPECT_THROW(controller->GetRS232BaudRate(), protocol::VX640DeviceException);
    ExpectPortClosed();
}

}  // namespace
}  // namespace corvane::controller
