// The VX640 framed exchange against the simulated spectrometer on a pseudo-terminal, through the
// library's real POSIX port: item reads and writes, re-addressing, unlock, both acquisitions, the
// pixel segment, and the simulator's faults as the exchange reports them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "link/modbus_crc16.hpp"
#include "protocol/receiver.hpp"
#include "protocol/sensor_catalogue.hpp"
#include "protocol/vx640_device_exception.hpp"
#include "protocol/vx640_protocol_exchange.hpp"
#include "serial/serial_port.hpp"
#include "sim/vx640_simulator.hpp"

namespace {

using namespace corvane;
namespace Adapter = protocol::VX640ProtocolAdapter;
namespace Receiver = protocol::VX640Protocol::Receiver;
using Bytes = std::vector<uint8_t>;
using PortPtr = std::shared_ptr<serial::ISerialPort>;
using std::chrono::milliseconds;

// The address is fixed at 0x01 even for a session bound elsewhere; the exchange puts the session's
// address into what it sends.
Bytes ReadRequest(uint8_t item) { return link::ModbusCrc16::Append(Bytes{0x01, 0xA5, 0x00, item, 0x00, 0x00}); }

std::vector<int32_t> AsInt32(const std::vector<uint32_t>& samples) {
    return std::vector<int32_t>(samples.begin(), samples.end());
}

// Tests call Start themselves because sensor and exposure scale differ between them; until then
// session_ has no port. The session receives a raw pointer while port_ keeps ownership, so port_
// must stay alive for as long as the session is used.
class VX640ExchangeSim : public ::testing::Test {
protected:
    // With the default scale of 0 the simulated exposure takes no time, which keeps tests that do
    // not depend on timing short.
    void Start(const std::string& sensor = "S11639-01", double exposureScale = 0) {
        sim::Vx640Options options;
        options.sensor = sensor;
        options.exposureTimeScale = exposureScale;
        options.readoutTime = std::chrono::microseconds(0);
        options.triggerDelay = milliseconds(30);
        sim_ = std::make_unique<sim::Vx640Simulator>(options);
        sim_->Start();
        port_ = serial::CreatePlatformPort(sim_->PortPath());
        port_->Open();
        // Drops anything already waiting on the line, so the first reply read belongs to the first
        // request.
        port_->DiscardInBuffer();
        session_ = Adapter::SerialPortSessionContext(port_.get(), 0x01, {});
    }
    void TearDown() override {
        // port_ is still null if Start failed before creating it. The port is closed before the
        // simulator at its other end is destroyed.
        if (port_) port_->Close();
        port_.reset();
        sim_.reset();
    }

    // The reply to a read of `item`, as an integer.
    int64_t ReadItem(uint8_t item) {
        // Exceptions from the exchange pass straight through, which lets tests expect a time-out
        // from this helper.
        return Receiver::ReadInfo<int64_t>(Adapter::SendNReadData(session_, ReadRequest(item), 50, 64));
    }

    std::unique_ptr<sim::Vx640Simulator> sim_;
    PortPtr port_;
    Adapter::SerialPortSessionContext session_{nullptr};
};

TEST_F(VX640ExchangeSim, ReadsAndClampedWrites) {
    Start();
    EXPECT_EQ(ReadItem(0x12), 0x5501);  // ProductID
    EXPECT_EQ(ReadItem(0x00), 10000);   // IntegrationTime

    EXPECT_TRUE(Adapter::SetIntegrationTime(session_, 20000));
    EXPECT_EQ(ReadItem(0x00), 20000);
    // Out-of-range arguments are clamped, not refused: 0 averages become 1, a coefficient of 300
    // becomes 256, and start pixel 5000 becomes 2047, the last pixel of a 2048-pixel sensor. The
    // simulator's stored items are checked, so the clamped value is what reached the device.
    EXPECT_TRUE(Adapter::SetAverageTimes(session_, 0));
    EXPECT_EQ(sim_->ItemValue(0x01), 1u);
    EXPECT_TRUE(Adapter::SetSmoothingCoefficient(session_, 300));
    EXPECT_EQ(sim_->ItemValue(0x02), 256u);
    EXPECT_TRUE(
        Adapter::SetStartingPixelOfReadSpectrumCommand(session_, protocol::SpectrometerFactory::GetById(0x5501), 5000));
    EXPECT_EQ(sim_->ItemValue(0x4D), 2047u);
    EXPECT_TRUE(Adapter::SetFilterState(session_, true));
    EXPECT_EQ(sim_->ItemValue(0x26), 0xAAu);
    // Entries 0 and 2 are on, giving bits 1 + 4 = 5.
    EXPECT_TRUE(Adapter::SetUserOutputIO(session_, std::vector<int32_t>{1, 0, 1}));
    EXPECT_EQ(sim_->OutputLines(), 0x0005);
    EXPECT_TRUE(Adapter::UnlockMasterMode(session_, "corvane-sim"));  // the serial number is protected
    EXPECT_TRUE(Adapter::WriteSerialNumber(session_, "VX640-TEST-42"));
    EXPECT_EQ(sim_->SerialNumber(), "VX640-TEST-42");
}

TEST_F(VX640ExchangeSim, NewAddressAppliesOnceTheSessionIsRebound) {
    Start();
    // Makes the simulator ignore requests for other addresses; the time-out expected below depends
    // on it.
    sim_->SetAddressPolicy(sim::AddressPolicy::OwnOnly);
    ASSERT_TRUE(Adapter::UnlockMasterMode(session_, "corvane-sim"));  // the address is protected
    EXPECT_TRUE(Adapter::SetDeviceAddress(session_, 0x05));
    EXPECT_EQ(sim_->Address(), 0x05);

    // The old address is no longer answered; the session at the new address reaches the device.
    EXPECT_THROW(ReadItem(0x12), TimeoutError);
    port_->DiscardInBuffer();
    // Changing this field is enough to rebind; the open port is kept.
    session_.deviceAddress = 0x05;
    EXPECT_EQ(ReadItem(0x12), 0x5501);
    // ReadItem builds its request with 0x01, so seeing 0x05 here proves that the session's address
    // replaced it.
    EXPECT_EQ(sim_->Requests().back().bytes[0], 0x05);
}

TEST_F(VX640ExchangeSim, UnlockAndProtectedWrite) {
    Start();
    // The saturation voltage is protected on this sensor.
    try {
        Adapter::SetCMOSSaturationVoltage(session_, 1.5);
        ADD_FAILURE() << "a locked write was accepted";
    } catch (const protocol::VX640DeviceException& e) {
        // Refused writes carry function code 0x86, refused reads 0x85.
        EXPECT_EQ(e.FunctionCode(), 0x86);
        EXPECT_EQ(e.ErrorCode(), 3);
    }
    // A wrong phrase is reported as a device exception, not as a false return, and does not block
    // the correct one that follows.
    EXPECT_THROW(Adapter::UnlockMasterMode(session_, "not-the-phrase"), protocol::VX640DeviceException);
    EXPECT_TRUE(Adapter::UnlockMasterMode(session_, "corvane-sim"));
    EXPECT_TRUE(Adapter::SetCMOSSaturationVoltage(session_, 1.5));
    // The voltage is stored in hundredths: 1.5 becomes 150.
    EXPECT_EQ(sim_->ItemValue(0x25), 150u);
}

TEST_F(VX640ExchangeSim, SpectraAndPixelSegment) {
    Start("S13496");  // 4096 pixels: an 8202-byte reply
    const auto* sensor = protocol::SpectrometerFactory::GetById(0x5F01);

    const auto spectrum = Adapter::GetSpectra(session_, sensor, 2000, 2, 0);
    // Compare before the next acquisition, because LastSamples then refers to the newer one.
    EXPECT_EQ(spectrum.rawPixels, AsInt32(sim_->LastSamples()));
    EXPECT_EQ(spectrum.rawPixels.size(), 4096u);
    EXPECT_EQ(spectrum.leadingBlackPixels.size(), 20u);

    const auto triggered = Adapter::SetHardwareTriggerSpectra(session_, sensor, 2000, 1, 0);
    EXPECT_EQ(triggered.rawPixels, AsInt32(sim_->LastSamples()));

    // 4000 + 96 = 4096, so the segment ends exactly on the sensor's last pixel.
    const auto segment = Adapter::GetSignalOfSpecifiedPixelSegment(session_, sensor, 0, 4000, 96);
    EXPECT_EQ(segment, AsInt32(sim_->LastSamples()));
    EXPECT_EQ(segment.size(), 96u);
}

TEST_F(VX640ExchangeSim, ExposureTimeFitsInTheSpectrumTiming) {
    Start("S11639-01", 1.0);  // the device really waits integration time × averages
    // The simulated exposure lasts 150000 * 3 = 450000 in integration-time units. The exchange
    // must allow for all of it before the first reply byte, or this call ends in a time-out.
    const auto spectrum = Adapter::GetSpectra(session_, protocol::SpectrometerFactory::GetById(0x5501), 150000, 3, 0);
    EXPECT_EQ(spectrum.rawPixels.size(), 2048u);
}

// Each added fault affects one request, so it is queued again for every exchange that needs it,
// and a plain read works afterwards.
TEST_F(VX640ExchangeSim, FaultsAsTheExchangeReportsThem) {
    Start();
    const Bytes request = ReadRequest(0x00);

    sim_->AddFault(sim::Fault::ErrorReply(0x0007));
    EXPECT_THROW(Adapter::SendNReadData(session_, request, 50, 64), protocol::VX640DeviceException);
    sim_->AddFault(sim::Fault::ErrorReply(0x0007));
    // The final false turns off the exception for refusals: the same fault now comes back as the
    // raw error frame, CRC included.
    const Bytes refusal = Adapter::SendNReadData(session_, request, 64, Adapter::TimingFromBasis(50), false);
    EXPECT_EQ(refusal, link::ModbusCrc16::Append(Bytes{0x01, 0x85, 0x00, 0x07}));

    sim_->AddFault(sim::Fault::CorruptCrc());
    try {
        Adapter::SendNReadData(session_, request, 50, 64);
        ADD_FAILURE() << "corrupt reply accepted";
    } catch (const InvalidDataError& e) {
        EXPECT_STREQ(e.what(), "响应帧 CRC 校验失败。");
    }

    sim_->AddFault(sim::Fault::Silence());
    try {
        // A basis of 0 still leaves 250 ms for the first byte.
        Adapter::SendNReadData(session_, request, 0, 64);
        ADD_FAILURE() << "no time-out";
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "等待设备响应帧首字节超时（250 ms）。");
    }

    // Five bytes arrive, then the line pauses for 600 ms. That exceeds the 250 ms allowed between
    // bytes, so the error names the 5 of 8 bytes received and differs from the first-byte time-out
    // above.
    sim_->AddFault(sim::Fault::Stall(5, milliseconds(600)));
    try {
        Adapter::SendNReadData(session_, request, 50, 64);
        ADD_FAILURE() << "no time-out";
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "接收设备响应帧中断：已收到 5/8 字节，连续 250 ms 无新数据。");
    }
    // Five requests so far: two refusals, the corrupt reply, the silence and the stall.
    ASSERT_TRUE(sim_->WaitForRequests(5, std::chrono::seconds(5)));
    port_->DiscardInBuffer();  // the rest of the stalled reply, as the caller would before retrying
    EXPECT_EQ(ReadItem(0x00), 10000);

    sim_->AddFault(sim::Fault::HangUp());
    // A hang-up must surface as IoError, distinct from the TimeoutError of a device that is merely
    // silent.
    EXPECT_THROW(Adapter::SendNReadData(session_, request, 50, 64), IoError);
}

}  // namespace
