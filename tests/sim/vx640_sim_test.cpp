// The simulated VX640 driven with raw bytes over its pseudo-terminal.
#include <gtest/gtest.h>

#include <bit>
#include <thread>

#include "sim/raw_port.hpp"
#include "sim/vx640_simulator.hpp"
#include "support/golden_frames.hpp"

namespace corvane::sim::test {
namespace {

// Checks the simulated device from both sides: raw frames go in through its port and the replies
// are compared byte by byte, then the simulator object is asked what it stored. Small builders
// make read, write and unlock frames with their CRC, and a fixture owns the simulator and the port
// opened on it. A test calls Open() before anything else, and Unlock() before it writes a
// protected item. Options made here set the exposure scale and the readout time to zero, so that
// acquisitions do not wait for real exposures.
Vx640Options Fast(const std::string& sensor = "S11639-01") {
    Vx640Options o;
    o.sensor = sensor;
    o.exposureTimeScale = 0;
    o.readoutTime = std::chrono::microseconds(0);
    return o;
}

// 17-byte unlock field: the pass phrase and zeros.
Bytes UnlockFrame(const std::string& phrase, uint8_t address = 0x01) {
    // The last two bytes are the payload length, 0x0011 = 17, and must agree with the field
    // appended below.
    Bytes body = H("00 A6 00 1F 00 00 00 11");
    body[0] = address;
    Bytes field(17, 0);
    // A longer phrase is cut at 17 characters; a shorter one keeps the zeros behind it, so 11
    // characters are followed by 6 zeros.
    std::copy_n(phrase.begin(), std::min<std::size_t>(phrase.size(), 17), field.begin());
    body.insert(body.end(), field.begin(), field.end());
    return wire::WithCrc(body);
}

// The length goes out high byte first, so 2048 data bytes give 08 00. Only 16 bits of the size are
// kept: data past 65535 bytes would carry a wrong length.
Bytes WriteFrame(uint8_t item, const Bytes& data, uint8_t address = 0x01) {
    Bytes body{address,
               0xA6,
               0x00,
               item,
               0x00,
               0x00,
               static_cast<uint8_t>(data.size() >> 8),
               static_cast<uint8_t>(data.size())};
    body.insert(body.end(), data.begin(), data.end());
    return wire::WithCrc(body);
}

// A plain read has no length or payload: six bytes, then the CRC.
Bytes ReadFrame(uint8_t item, uint8_t address = 0x01) { return wire::WithCrc({address, 0xA5, 0x00, item, 0x00, 0x00}); }

// Holds address 0x01 and its CRC, so it matches only writes sent to that address. The item is not
// echoed.
const Bytes kAck = H("01 A6 80 5A");

// Opening is left to each test, not done in SetUp(), because the options must be chosen before the
// simulator is built. The port is declared after the simulator and is therefore destroyed first.
class Vx640SimTest : public ::testing::Test {
protected:
    void Open(Vx640Options o = Fast()) {
        sim_ = std::make_unique<Vx640Simulator>(o);
        sim_->Start();
        port_ = std::make_unique<RawPort>(sim_->PortPath());
    }
    // The length counts the whole reply: 8 header bytes, payload and 2 CRC bytes for a read (4
    // data bytes make 14), 4 for an acknowledgement, 6 for an error frame.
    Bytes Ask(const Bytes& request, std::size_t replyLength) { return port_->Exchange(request, replyLength); }
    // Works only while the options keep the default pass phrase. A failed ASSERT here returns from
    // this helper alone; the calling test runs on.
    void Unlock() { ASSERT_EQ(Ask(UnlockFrame("corvane-sim"), 4), kAck); }

    std::unique_ptr<Vx640Simulator> sim_;
    std::unique_ptr<RawPort> port_;
};

TEST_F(Vx640SimTest, AnswersTheDocumentedRequestsByteForByte) {
    Open();
    // Integration time read (default 10000 us) and sensor id read.
    EXPECT_EQ(Ask(testkit::golden::kReadIntegrationTime, 14), H("01 A5 00 00 00 00 00 04 00 00 27 10 61 F3"));
    EXPECT_EQ(Ask(testkit::golden::kReadProductID, 12), H("01 A5 00 12 00 00 00 02 55 01 8B C4"));
    // Average count 10 written, acknowledged, and read back as the documented reply.
    EXPECT_EQ(Ask(testkit::golden::kWriteAverageTimes10, 4), kAck);
    EXPECT_EQ(Ask(ReadFrame(0x01), 12), H("01 A5 00 01 00 00 00 02 00 0A D7 92"));

    // Software acquisition of 10000 us, 1 spectrum: 2048 samples of 2 bytes.
    const Bytes spectrum = Ask(testkit::golden::kAcquire10000us1, 4106);
    ASSERT_EQ(spectrum.size(), 4106u);
    // The length field 0x1000 is 4096 = 2048 x 2; with 8 header and 2 CRC bytes that makes the
    // 4106 asked for.
    EXPECT_EQ(Bytes(spectrum.begin(), spectrum.begin() + 8), H("01 A5 00 0A 00 00 10 00"));
    EXPECT_TRUE(wire::CrcOk(spectrum));
    const auto samples = sim_->LastSamples();
    ASSERT_EQ(samples.size(), 2048u);
    // Samples travel high byte first: sample 0 is in bytes 8 and 9, sample 2047 in bytes 4102 and
    // 4103, just before the CRC.
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(samples[i], (spectrum[8 + 2 * i] << 8 | spectrum[9 + 2 * i])) << "sample " << i;

    // Hardware-triggered acquisition (the trigger fires after the default delay).
    const Bytes triggered = Ask(testkit::golden::kHardwareTrigger, 4106);
    ASSERT_EQ(triggered.size(), 4106u);
    EXPECT_EQ(Bytes(triggered.begin(), triggered.begin() + 8), H("01 A5 00 0B 00 00 10 00"));
    // Software and triggered acquisitions share one counter; the reads and writes before them do
    // not count.
    EXPECT_EQ(sim_->AcquisitionCount(), 2u);
}

TEST_F(Vx640SimTest, RefusesWithErrorFramesAndChosenCodes) {
    Open();
    // A rejection covers one item in one direction, which the reads of 0x02 and 0x04 further down
    // rely on.
    sim_->RejectItem(0x04, 0x0007, Access::Read);
    sim_->RejectItem(0x02, 0x0009, Access::Write);
    struct Case {
        const char* what;
        Bytes request;
        Bytes reply;
    } cases[] = {
        {"undefined item", ReadFrame(0x34), F("01 85 00 01")},
        {"item code above one byte", F("01 A5 01 00 00 00"), F("01 85 00 01")},
        {"write to a read-only item", WriteFrame(0x12, H("00 01")), F("01 86 00 01")},
        {"integration time of two bytes", WriteFrame(0x00, H("27 10")), F("01 86 00 02")},
        {"protected item while locked", WriteFrame(0x09, H("41 42")), F("01 86 00 03")},
        {"wrong pass phrase", UnlockFrame("guess"), F("01 86 00 04")},
        {"cooler item on a sensor without one", ReadFrame(0xC0), F("01 85 00 01")},
        {"gain on a sensor without adjustable gain", ReadFrame(0x38), F("01 85 00 01")},
        {"rejected read", ReadFrame(0x04), F("01 85 00 07")},
        {"rejected write", WriteFrame(0x02, H("00 03")), F("01 86 00 09")},
        {"starting pixel past the sensor", WriteFrame(0x4D, H("08 00")), F("01 86 00 02")},
    };
    // The cases share one device that is never unlocked, as the locked case needs. An error reply
    // is the function with bit 0x20 cleared (A5 to 85, A6 to 86) and a two-byte code. Starting
    // pixel 0x0800 is 2048, one past the last index of 2047.
    for (const auto& c : cases) EXPECT_EQ(Ask(c.request, c.reply.size()), c.reply) << c.what;
    // The rejected write leaves the read side alone; the rejected read leaves the item intact.
    EXPECT_EQ(Ask(ReadFrame(0x02), 12), ReadResponse(0x01, 0x02, H("00 00")));
    sim_->ClearRejections();
    EXPECT_EQ(Ask(ReadFrame(0x04), 12), ReadResponse(0x01, 0x04, H("01 C8")));

    // Only this code is replaced. A value with both bytes set shows that the high byte is sent
    // too.
    sim_->SetErrorCodes({.unsupported = 0x0101});
    EXPECT_EQ(Ask(ReadFrame(0x34), 6), F("01 85 01 01"));
}

TEST_F(Vx640SimTest, CooledAndGainSensorsAnswerTheirExtraItems) {
    Open(Fast("G11478-256WB"));
    EXPECT_EQ(Ask(ReadFrame(0x12), 12), ReadResponse(0x01, 0x12, H("5D 01")));
    // 0xFC1A is a signed count of hundredths: 64538 - 65536 = -998.
    EXPECT_EQ(Ask(ReadFrame(0xC5), 12), ReadResponse(0x01, 0xC5, H("FC 1A")));  // -9.98 degrees
    EXPECT_EQ(Ask(ReadFrame(0xD3), 12), ReadResponse(0x01, 0xD3, H("01 02")));
    EXPECT_EQ(Ask(ReadFrame(0x38), 12), ReadResponse(0x01, 0x38, H("00 00")));
    EXPECT_EQ(Ask(ReadFrame(0x25), 6), F("01 85 00 01"));  // no adjustable saturation voltage
}

TEST_F(Vx640SimTest, UnlockGatesProtectedWritesForItsDuration) {
    Vx640Options o = Fast();
    o.passPhrase = "a-phrase-of-twenty!!";  // the host sends its first 16 characters
    // Long enough for the writes below to finish while unlocked, and shorter than the 450 ms sleep
    // that must outlast it.
    o.unlockDuration = std::chrono::milliseconds(300);
    Open(o);
    EXPECT_EQ(Ask(UnlockFrame("a-phrase-of-twent"), 6), F("01 86 00 04"));  // 17 characters: not the cut phrase
    ASSERT_EQ(Ask(UnlockFrame("a-phrase-of-twen"), 4), kAck);
    EXPECT_TRUE(sim_->Unlocked());
    EXPECT_EQ(Ask(WriteFrame(0x09, H("53 4E 2D 34 32")), 4), kAck);
    EXPECT_EQ(sim_->SerialNumber(), "SN-42");
    EXPECT_EQ(Ask(ReadFrame(0x09), 15), ReadResponse(0x01, 0x09, H("53 4E 2D 34 32")));

    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    EXPECT_FALSE(sim_->Unlocked());
    EXPECT_EQ(Ask(WriteFrame(0x29, H("01 2C")), 6), F("01 86 00 03"));

    ASSERT_EQ(Ask(UnlockFrame("a-phrase-of-twen"), 4), kAck);
    // The second unlock has just begun, so the refusal that follows tests the explicit relock and
    // not the expiry.
    sim_->Relock();
    EXPECT_EQ(Ask(WriteFrame(0x29, H("01 2C")), 6), F("01 86 00 03"));
}

TEST_F(Vx640SimTest, UnlockFieldLongerThanSeventeenBytesIsRefused) {
    Open();
    // Length 0x12 = 18 agrees with the 18 bytes appended, so the frame is well formed and the
    // refusal is about the field's size: code 2, not the wrong-phrase code 4.
    Bytes body = H("01 A6 00 1F 00 00 00 12");
    body.insert(body.end(), 18, 0x41);
    EXPECT_EQ(Ask(wire::WithCrc(body), 6), F("01 86 00 02"));
}

TEST_F(Vx640SimTest, UserStorageBlocksHoldExactly2048Bytes) {
    Open();
    EXPECT_EQ(Ask(ReadFrame(0x53), 2058), ReadResponse(0x01, 0x53, Bytes(2048, 0xFF)));  // erased
    Bytes pattern(2048);
    // The values wrap at 256 (index 36 gives 255, index 37 gives 6) and repeat only every 256
    // bytes, so lost or shifted bytes show up in the comparison.
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 3);
    // The size is right here, so the lock is the only reason to refuse. The short block is sent
    // after unlocking for the same reason.
    EXPECT_EQ(Ask(WriteFrame(0x53, pattern), 6), F("01 86 00 03"));  // locked
    Unlock();
    EXPECT_EQ(Ask(WriteFrame(0x53, Bytes(2047, 0)), 6), F("01 86 00 02"));
    EXPECT_EQ(Ask(WriteFrame(0x53, pattern), 4), kAck);
    EXPECT_EQ(Ask(ReadFrame(0x53), 2058), ReadResponse(0x01, 0x53, pattern));
    EXPECT_EQ(sim_->UserStorage(1), pattern);
    // Item 0x53 is block 1; its neighbour must still be erased.
    EXPECT_EQ(sim_->UserStorage(0), Bytes(2048, 0xFF));
}

TEST_F(Vx640SimTest, CalibrationCoefficientsArePaddedToEight) {
    Open();
    Unlock();
    Bytes data;
    for (double c : {300.5, 0.25, -1e-5}) {
        // Each coefficient is sent as the 8 bytes of its double, high byte first: 300.5 starts
        // with 40 72 C8.
        const auto be = wire::BigEndian(std::bit_cast<uint64_t>(c), 8);
        data.insert(data.end(), be.begin(), be.end());
    }
    EXPECT_EQ(Ask(WriteFrame(0x51, data), 4), kAck);
    EXPECT_EQ(sim_->Calibration(), (std::vector<double>{300.5, 0.25, -1e-5, 0, 0, 0, 0, 0}));
    // Eight zero bytes are the double 0.0, so growing 24 bytes to 64 gives the five padded
    // coefficients.
    data.resize(64, 0);
    EXPECT_EQ(Ask(ReadFrame(0x51), 74), ReadResponse(0x01, 0x51, data));
    // 12 bytes are one and a half coefficients.
    EXPECT_EQ(Ask(WriteFrame(0x51, Bytes(12, 0)), 6), F("01 86 00 02"));
}

TEST_F(Vx640SimTest, PixelSegmentsCarrySamplesOfTheSensorWidth) {
    Open();
    // Source 0, 48 pixels from 2000: 96 payload bytes.
    const Bytes seg = Ask(F("01 A5 00 4F 00 00 00 00 07 D0 00 30"), 106);
    // 2000 + 48 = 2048, so the segment ends exactly on the last pixel; the reply is 8 + 96 + 2
    // bytes.
    ASSERT_EQ(seg.size(), 106u);
    EXPECT_EQ(Bytes(seg.begin(), seg.begin() + 8), H("01 A5 00 4F 00 00 00 60"));
    EXPECT_TRUE(wire::CrcOk(seg));
    const auto samples = sim_->LastSamples();
    ASSERT_EQ(samples.size(), 48u);
    EXPECT_EQ(samples[47], static_cast<uint32_t>(seg[8 + 94] << 8 | seg[8 + 95]));
    struct Case {
        const char* what;
        Bytes request;
    } refused[] = {
        {"past the last pixel", F("01 A5 00 4F 00 00 00 00 07 D0 00 64")},
        {"zero length", F("01 A5 00 4F 00 00 00 00 00 00 00 00")},
        {"source 2", F("01 A5 00 4F 00 00 00 02 00 00 00 01")},
    };
    // The first case asks for 2000 + 100 = 2100 pixels of 2048. These requests carry parameters
    // but are still reads, hence 85 and not 86.
    for (const auto& c : refused) EXPECT_EQ(Ask(c.request, 6), F("01 85 00 02")) << c.what;

    // Dark-corrected source 1 of the pixels under the black mask is close to zero.
    const Bytes dark = Ask(F("01 A5 00 4F 00 00 00 01 00 00 00 0A"), 30);
    ASSERT_EQ(dark.size(), 30u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_LT(dark[8 + 2 * i] << 8 | dark[9 + 2 * i], 60) << i;
}

TEST_F(Vx640SimTest, TwentyFourBitSegmentsUseThreeBytes) {
    Open(Fast("S10420-11XX"));
    const Bytes seg = Ask(F("01 A5 00 4F 00 00 00 00 00 10 00 03"), 19);
    ASSERT_EQ(seg.size(), 19u);
    // 3 pixels of 3 bytes give length 9 and a reply of 8 + 9 + 2 = 19 bytes.
    EXPECT_EQ(Bytes(seg.begin(), seg.begin() + 8), H("01 A5 00 4F 00 00 00 09"));
    const auto samples = sim_->LastSamples();
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0], static_cast<uint32_t>(seg[8] << 16 | seg[9] << 8 | seg[10]));
}

TEST_F(Vx640SimTest, UserOutputLinesAreRecordedAndInputLinesRead) {
    Open();
    EXPECT_EQ(Ask(WriteFrame(0x07, H("00 05")), 4), kAck);
    EXPECT_EQ(Ask(WriteFrame(0x07, H("00 00")), 4), kAck);
    EXPECT_EQ(sim_->OutputLines(), 0);
    const auto history = sim_->OutputLineHistory();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].second, 0x0005);
    EXPECT_EQ(history[1].second, 0x0000);
    // Equal times are allowed, since two quick writes may get the same clock reading.
    EXPECT_LE(history[0].first, history[1].first);
    // The highest and the lowest line are set, so swapped bytes would read back as 01 80.
    sim_->SetInputLines(0x8001);
    EXPECT_EQ(Ask(ReadFrame(0x08), 12), ReadResponse(0x01, 0x08, H("80 01")));
    EXPECT_EQ(Ask(WriteFrame(0x08, H("00 01")), 6), F("01 86 00 01"));  // inputs cannot be written
}

TEST_F(Vx640SimTest, ModbusTextItemsReadAndWrite) {
    Open();
    // Read ProductClass: 10 registers, 20 bytes of text padded with zeros.
    Bytes expected = H("01 03 14");
    const std::string cls = "TV8/TV6/Nano";
    expected.insert(expected.end(), cls.begin(), cls.end());
    // 3 header bytes and 20 of text; the 12 characters leave 8 zeros. The CRC brings the reply to
    // 25.
    expected.resize(23, 0);
    EXPECT_EQ(Ask(F("01 03 00 00 00 0A"), 25), wire::WithCrc(expected));

    // Write CustomerName with 0x10; the reply echoes address, function, register and count.
    Bytes write = H("01 10 00 0A 00 0A 14");
    const std::string name = "ACME Optics";
    write.insert(write.end(), name.begin(), name.end());
    write.resize(27, 0);
    EXPECT_EQ(Ask(wire::WithCrc(write), 8), F("01 10 00 0A 00 0A"));
    // The text comes back without its padding zeros, or it would not equal the 11-character name.
    EXPECT_EQ(sim_->ModbusText(ModbusTextItem::CustomerName), name);

    // Write one register with 0x06: the reply is the request itself.
    const Bytes single = F("01 06 00 14 41 42");
    // Register 0x14 = 20 is the first of the Grating text and holds two characters, 41 42 = "AB".
    EXPECT_EQ(Ask(single, 8), single);
    EXPECT_EQ(sim_->ModbusText(ModbusTextItem::Grating).substr(0, 2), "AB");

    // Modbus allows at most 125 registers in one read. Its exceptions set bit 0x80 of the function
    // (03 to 83, 10 to 90) and carry a one-byte code.
    EXPECT_EQ(Ask(F("01 03 00 00 00 7E"), 5), F("01 83 03"));              // 126 registers
    EXPECT_EQ(Ask(F("01 03 00 32 00 0B"), 5), F("01 83 02"));              // past the last item
    EXPECT_EQ(Ask(F("01 10 00 00 00 02 03 41 42 43"), 5), F("01 90 03"));  // byte count not 2 x count

    sim_->SetModbusText(ModbusTextItem::Slit, "10 um");
    Bytes slit = H("01 03 14 31 30 20 75 6D");
    slit.resize(23, 0);
    EXPECT_EQ(Ask(F("01 03 00 1E 00 0A"), 25), wire::WithCrc(slit));
}

TEST_F(Vx640SimTest, AddressChangeTakesEffectAfterTheAcknowledgement) {
    Open();
    Unlock();
    EXPECT_EQ(Ask(WriteFrame(0x1C, H("00 05")), 4), kAck);  // acknowledged with the old address
    EXPECT_EQ(sim_->Address(), 5);
    EXPECT_EQ(Ask(ReadFrame(0x1C, 0x05), 12), ReadResponse(0x05, 0x1C, H("00 05")));
    // Another address is not answered; the factory address still is (and is echoed).
    sim_->ClearRequests();
    port_->Write(ReadFrame(0x1C, 0x03));
    EXPECT_TRUE(port_->ReadQuiet(200ms).empty());
    ASSERT_TRUE(sim_->WaitForRequests(1, 1000ms));
    // A request for another address is still recorded, only marked as not addressed to this
    // device.
    EXPECT_FALSE(sim_->Requests()[0].addressed);
    EXPECT_EQ(Ask(ReadFrame(0x1C, 0x01), 12), ReadResponse(0x01, 0x1C, H("00 05")));
    sim_->SetAddressPolicy(AddressPolicy::OwnOnly);
    port_->Write(ReadFrame(0x1C, 0x01));
    EXPECT_TRUE(port_->ReadQuiet(200ms).empty());
    // Sent to address 5, the only one answered now. The device is still unlocked, so the refusal
    // concerns the value.
    EXPECT_EQ(Ask(WriteFrame(0x1C, H("00 00"), 0x05), 6), F("05 86 00 02"));  // address 0 is refused
    EXPECT_EQ(sim_->Address(), 5);
}

// A simulator that serves for hours keeps only the most recent requests (each with its reply),
// while the count and the waits go on counting every request.
TEST_F(Vx640SimTest, RecordKeepsTheMostRecentRequestsAndCountsAll) {
    Open();
    constexpr std::size_t kLimit = Simulator::kRequestRecordLimit;
    // Five more than the record holds, so the five oldest must be dropped.
    constexpr std::size_t kSent = kLimit + 5;
    // Even requests read the integration time, odd ones the product id.
    for (std::size_t i = 0; i < kSent; ++i) {
        // Alternating two requests makes neighbours differ, so a record that is off by one fails
        // the checks of its ends.
        if (i % 2 == 0)
            ASSERT_EQ(Ask(testkit::golden::kReadIntegrationTime, 14).size(), 14u) << "request " << i;
        else
            ASSERT_EQ(Ask(testkit::golden::kReadProductID, 12).size(), 12u) << "request " << i;
    }
    ASSERT_TRUE(sim_->WaitForRequests(kSent, 1000ms));
    // With no time to wait, this passes only if the count already includes the requests dropped
    // from the record.
    EXPECT_TRUE(sim_->WaitForReceived(kSent, 0ms));
    EXPECT_EQ(sim_->RequestCount(), kSent);
    const auto kept = sim_->Requests();
    ASSERT_EQ(kept.size(), kLimit);
    // The first kept request is number kSent - kLimit = 5 (odd), the last number kSent - 1 (even).
    EXPECT_EQ(kept.front().bytes, testkit::golden::kReadProductID);
    EXPECT_EQ(kept.front().reply.size(), 12u);
    // The last number is kLimit + 4, which is even only while kLimit is even; an odd limit would
    // swap the request expected here.
    EXPECT_EQ(kept.back().bytes, testkit::golden::kReadIntegrationTime);
    EXPECT_EQ(kept.back().reply, H("01 A5 00 00 00 00 00 04 00 00 27 10 61 F3"));
    for (const auto& r : kept) ASSERT_TRUE(r.completed);

    sim_->ClearRequests();
    // Clearing resets the count as well as the record, so later waits start again from one.
    EXPECT_EQ(sim_->RequestCount(), 0u);
    EXPECT_EQ(Ask(testkit::golden::kReadProductID, 12).size(), 12u);
    ASSERT_TRUE(sim_->WaitForRequests(1, 1000ms));
    ASSERT_EQ(sim_->Requests().size(), 1u);
    EXPECT_EQ(sim_->Requests()[0].reply.size(), 12u);
}

}  // namespace
}  // namespace corvane::sim::test
