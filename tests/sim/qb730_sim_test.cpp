// The simulated QB730 board driven with raw bytes.
#include <gtest/gtest.h>

#include "sim/qb730_simulator.hpp"
#include "sim/raw_port.hpp"

namespace corvane::sim::test {
namespace {

// Builds an 8-byte read request: address, 0xA3, a zero byte, the register, a two-byte offset fixed
// at 0, then the two CRC bytes that WithCrc appends.
Bytes Read(uint8_t reg, uint8_t address = 0x51) { return wire::WithCrc({address, 0xA3, 0x00, reg, 0x00, 0x00}); }

// Same header as a read, followed by a data length and the data. The length is cast to one byte,
// so data must stay below 256 bytes.
Bytes Write(uint8_t reg, const Bytes& data, uint8_t address = 0x51) {
    Bytes body{address, 0xA4, 0x00, reg, 0x00, 0x00, 0x00, static_cast<uint8_t>(data.size())};
    body.insert(body.end(), data.begin(), data.end());
    return wire::WithCrc(body);
}

// A read reply mirrors the layout of a write request under 0xA3, so two data bytes give 8 + 2 + 2
// = 12 bytes.
Bytes DataReply(uint8_t reg, const Bytes& data) {
    Bytes body{0x51, 0xA3, 0x00, reg, 0x00, 0x00, 0x00, static_cast<uint8_t>(data.size())};
    body.insert(body.end(), data.begin(), data.end());
    return wire::WithCrc(body);
}

// Fills with zero bytes up to size; text longer than size would be cut.
Bytes Padded(const std::string& text, std::size_t size) {
    Bytes b(text.begin(), text.end());
    b.resize(size, 0);
    return b;
}

// The compact acknowledgement is just address, command and CRC, with no register or data.
const Bytes kAck = H("51 A4 3D 9B");

class Qb730SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_.Start();
        port_ = std::make_unique<RawPort>(sim_.PortPath());
    }
    // The length counts the whole reply including CRC: 4 for a compact acknowledgement, 6 for a
    // refusal, 12 for two data bytes, 26 for sixteen.
    Bytes Ask(const Bytes& request, std::size_t length) { return port_->Exchange(request, length); }

    Qb730Simulator sim_;
    // Declared after sim_, so it is destroyed first and the port goes before the simulator behind
    // it.
    std::unique_ptr<RawPort> port_;
};

TEST_F(Qb730SimTest, ReadsRegistersByteForByte) {
    EXPECT_EQ(Ask(H("51 A3 00 09 00 00 19 81"), 26),
              H("51 A3 00 09 00 00 00 10 51 42 37 33 30 53 49 4D 30 30 30 31 00 00 00 00 19 31"));
    // 750 is 0x02EE, sent high byte first.
    sim_.SetDuty(2, 750);
    EXPECT_EQ(Ask(Read(0x02), 12), DataReply(0x02, H("02 EE")));
    EXPECT_EQ(Ask(Read(0x13), 12), DataReply(0x13, H("01 05")));
    // The offset of the request comes back in the reply.
    EXPECT_EQ(Ask(F("51 A3 00 00 00 07"), 12), F("51 A3 00 00 00 07 00 02 00 00"));
}

TEST_F(Qb730SimTest, DutyWritesAreAcknowledgedCompactlyAndChecked) {
    // 0x03E8 is 1000, the highest duty accepted; the first case below tries 1001. A refusal
    // carries the command with bit 0x20 cleared (A4 becomes 84, A3 becomes 83) and a two-byte
    // status.
    EXPECT_EQ(Ask(Write(0x00, H("03 E8")), 4), kAck);
    EXPECT_EQ(sim_.Duty(0), 1000);
    struct Case {
        const char* what;
        Bytes request;
        Bytes reply;
    } refused[] = {
        {"duty above 1000", Write(0x01, H("03 E9")), F("51 84 00 02")},
        {"duty of one byte", Write(0x01, H("05")), F("51 84 00 02")},
        {"firmware register", Write(0x13, H("01 00")), F("51 84 00 01")},
        {"unknown register read", Read(0x20), F("51 83 00 01")},
    };
    for (const auto& c : refused) EXPECT_EQ(Ask(c.request, 6), c.reply) << c.what;
    EXPECT_EQ(sim_.Duty(1), 0);

    // The long form echoes the write's header and data, hence 12 bytes instead of 4.
    sim_.SetCompactAcknowledgement(false);
    EXPECT_EQ(Ask(Write(0x03, H("00 64")), 12), F("51 A4 00 03 00 00 00 02 00 64"));
    EXPECT_EQ(sim_.Duty(3), 100);
}

TEST_F(Qb730SimTest, SerialNumberWriteNeedsTheUnlockRightBefore) {
    const Bytes serial = Padded("BOARD-0042", 16);
    const Bytes unlock = Padded("QB730KEY", 17);
    // Status 3 means the register is still locked, while status 4 below answers a wrong code.
    EXPECT_EQ(Ask(Write(0x09, serial), 6), F("51 84 00 03"));
    EXPECT_EQ(Ask(Write(0x1F, Padded("WRONGKEY", 17)), 6), F("51 84 00 04"));
    EXPECT_EQ(Ask(Write(0x1F, unlock), 4), kAck);
    // Even an unrelated read between unlock and write uses up the unlock, so the same serial write
    // is refused again.
    EXPECT_EQ(Ask(Read(0x00), 12), DataReply(0x00, H("00 00")));  // the unlock lapses
    EXPECT_EQ(Ask(Write(0x09, serial), 6), F("51 84 00 03"));
    EXPECT_EQ(Ask(Write(0x1F, unlock), 4), kAck);
    // The unlock is in force here, so status 2 comes from the tab character in the text.
    EXPECT_EQ(Ask(Write(0x09, Padded("TAB\there", 16)), 6), F("51 84 00 02"));
    EXPECT_EQ(Ask(Write(0x1F, unlock), 4), kAck);
    EXPECT_EQ(Ask(Write(0x09, serial), 4), kAck);
    EXPECT_EQ(sim_.SerialNumber(), "BOARD-0042");
    EXPECT_EQ(Ask(Read(0x09), 26), DataReply(0x09, serial));

    sim_.SetAccessCode("ABCDEFGH");
    EXPECT_EQ(Ask(Write(0x1F, unlock), 6), F("51 84 00 04"));
}

TEST_F(Qb730SimTest, StatusRepliesFrozenRegistersAndAddressing) {
    sim_.RejectRegister(0x09, 0x0002, Access::Read);
    EXPECT_EQ(Ask(H("51 A3 00 09 00 00 19 81"), 6), H("51 83 00 02 60 F1"));
    sim_.ClearRejections();

    sim_.FreezeRegister(0x00);
    // SetDuty still changes a frozen register. The write of 1000 is acknowledged but has no
    // effect, so the read returns 999 (0x03E7).
    sim_.SetDuty(0, 999);
    EXPECT_EQ(Ask(Write(0x00, H("03 E8")), 4), kAck);
    EXPECT_EQ(Ask(Read(0x00), 12), DataReply(0x00, H("03 E7")));

    sim_.SetSerialBytes(
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    // Sixteen 0xFF bytes give an empty text, yet the register read still returns them raw.
    EXPECT_EQ(sim_.SerialNumber(), "");
    EXPECT_EQ(Ask(Read(0x09), 26), DataReply(0x09, Bytes(16, 0xFF)));

    port_->Write(Read(0x00, 0x01));  // another address
    EXPECT_TRUE(port_->ReadQuiet(200ms).empty());

    sim_.AddFault(Fault::ErrorReply(0x0005), 1, {.command = 0xA4});
    EXPECT_EQ(Ask(Write(0x01, H("00 01")), 6), F("51 84 00 05"));
    EXPECT_EQ(sim_.Duty(1), 0);
}

// A request may reach the board in pieces (a host's write split by the driver, or a busy host):
// the board waits for the whole frame while the pauses stay below its inter-frame gap.
TEST_F(Qb730SimTest, RequestsArrivingInPiecesAreAnsweredOnceWhole) {
    const Bytes write = Write(0x02, H("01 F4"));
    // The write is 12 bytes long, so the cuts run from after the first byte to before the last; 8
    // falls exactly between header and data.
    for (const std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{8}, write.size() - 1}) {
        port_->Write(Bytes(write.begin(), write.begin() + static_cast<std::ptrdiff_t>(cut)));
        EXPECT_TRUE(port_->ReadQuiet(30ms).empty()) << "answered a partial request cut at " << cut;
        port_->Write(Bytes(write.begin() + static_cast<std::ptrdiff_t>(cut), write.end()));
        EXPECT_EQ(port_->Read(4), kAck) << "cut at " << cut;
    }
    EXPECT_EQ(sim_.Duty(2), 500);
    const Bytes read = Read(0x02);
    port_->Write(Bytes(read.begin(), read.begin() + 3));
    EXPECT_TRUE(port_->ReadQuiet(30ms).empty());
    port_->Write(Bytes(read.begin() + 3, read.end()));
    EXPECT_EQ(port_->Read(12), DataReply(0x02, H("01 F4")));
    // No piece was dropped as noise along the way.
    EXPECT_TRUE(sim_.DiscardedInput().empty());
}

}  // namespace
}  // namespace corvane::sim::test
