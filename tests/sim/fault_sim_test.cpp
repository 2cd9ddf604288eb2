// Fault knobs, hang-up, the pseudo-terminal's life across port sessions, request recording.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <future>
#include <thread>

#include "sim/raw_port.hpp"
#include "sim/vx640_simulator.hpp"
#include "support/golden_frames.hpp"

namespace corvane::sim::test {
namespace {

const Bytes kReadTime = testkit::golden::kReadIntegrationTime;
const Bytes kTimeReply = H("01 A5 00 00 00 00 00 04 00 00 27 10 61 F3");
const Bytes kReadHumidity = F("01 A5 00 04 00 00");

class FaultSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        Vx640Options o;
        o.exposureTimeScale = 0;
        sim_ = std::make_unique<Vx640Simulator>(o);
        sim_->Start();
        port_ = std::make_unique<RawPort>(sim_->PortPath());
    }
    // True when the request gets the normal reply; false when nothing comes within 250 ms.
    bool Answered(const Bytes& request = kReadTime, const Bytes& reply = kTimeReply) {
        port_->Write(request);
        const Bytes got = port_->Read(reply.size(), 250ms);
        if (got.empty()) return false;
        EXPECT_EQ(got, reply);
        return true;
    }

    std::unique_ptr<Vx640Simulator> sim_;
    std::unique_ptr<RawPort> port_;
};

TEST_F(FaultSimTest, SilenceIsOneShotCountedOrPersistent) {
    sim_->AddFault(Fault::Silence());
    EXPECT_FALSE(Answered());
    EXPECT_TRUE(Answered());

    sim_->AddFault(Fault::Silence(), 2);
    EXPECT_FALSE(Answered());
    EXPECT_FALSE(Answered());
    EXPECT_TRUE(Answered());
    EXPECT_EQ(sim_->PendingFaults(), 0u);

    sim_->AddFault(Fault::Silence(), kPersistent);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Answered());
    EXPECT_EQ(sim_->PendingFaults(), 1u);
    sim_->ClearFaults();
    EXPECT_TRUE(Answered());
}

TEST_F(FaultSimTest, FaultsCanBeLimitedToAnItemOrCommand) {
    sim_->AddFault(Fault::Silence(), kPersistent, {.item = 0x04});
    sim_->AddFault(Fault::ErrorReply(0x0011), kPersistent, {.command = 0xA6});
    EXPECT_TRUE(Answered());
    EXPECT_FALSE(Answered(kReadHumidity, {}));
    EXPECT_EQ(port_->Exchange(testkit::golden::kWriteAverageTimes10, 6), F("01 86 00 11"));
    EXPECT_EQ(sim_->ItemValue(0x01), 1u);  // the refused write was not applied
}

TEST_F(FaultSimTest, ReplyDamageKnobs) {
    // Corrupt CRC: same frame, last byte inverted.
    sim_->AddFault(Fault::CorruptCrc());
    Bytes damaged = kTimeReply;
    damaged.back() ^= 0xFF;
    EXPECT_EQ(port_->Exchange(kReadTime, 14), damaged);

    // Truncate: the first 5 bytes, then nothing.
    sim_->AddFault(Fault::Truncate(5));
    port_->Write(kReadTime);
    EXPECT_EQ(port_->ReadQuiet(250ms), Bytes(kTimeReply.begin(), kTimeReply.begin() + 5));

    // Leading garbage before an intact reply.
    sim_->AddFault(Fault::LeadingGarbage({0xFF, 0x00, 0x7E}));
    Bytes prefixed = H("FF 00 7E");
    prefixed.insert(prefixed.end(), kTimeReply.begin(), kTimeReply.end());
    EXPECT_EQ(port_->Exchange(kReadTime, 17), prefixed);

    // Error reply with a chosen code, for the register protocol and for Modbus.
    sim_->AddFault(Fault::ErrorReply(0x0042), 2);
    EXPECT_EQ(port_->Exchange(kReadTime, 6), F("01 85 00 42"));
    EXPECT_EQ(port_->Exchange(F("01 03 00 00 00 0A"), 5), F("01 83 42"));

    // Faults combine: garbage and a corrupt CRC on the same reply.
    sim_->AddFault(Fault::LeadingGarbage({0x13}));
    sim_->AddFault(Fault::CorruptCrc());
    Bytes both{0x13};
    both.insert(both.end(), damaged.begin(), damaged.end());
    EXPECT_EQ(port_->Exchange(kReadTime, 15), both);
    EXPECT_TRUE(Answered());
}

TEST_F(FaultSimTest, DelayAndStallHoldTheReplyBack) {
    sim_->AddFault(Fault::Delay(400ms));
    port_->Write(kReadTime);
    EXPECT_TRUE(port_->Read(1, 200ms).empty());
    EXPECT_EQ(port_->Read(14, 2000ms), kTimeReply);

    sim_->AddFault(Fault::Stall(6, 400ms));
    port_->Write(kReadTime);
    EXPECT_EQ(port_->Read(14, 200ms), Bytes(kTimeReply.begin(), kTimeReply.begin() + 6));
    EXPECT_EQ(port_->Read(8, 2000ms), Bytes(kTimeReply.begin() + 6, kTimeReply.end()));
}

TEST_F(FaultSimTest, HangUpLooksLikeAnUnpluggedAdapter) {
    sim_->AddFault(Fault::HangUp());
    port_->Write(kReadTime);
    pollfd p{port_->Fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    uint8_t byte = 0;
    EXPECT_EQ(::write(port_->Fd(), &byte, 1), -1);
    EXPECT_EQ(errno, EIO);
    ASSERT_TRUE(sim_->WaitForRequests(1, 1000ms));
    EXPECT_EQ(sim_->Requests().back().faults, std::vector<Fault::Kind>{Fault::Kind::HangUp});
    EXPECT_TRUE(sim_->PortPath().empty());
    // The old path itself is not checked: the kernel hands the freed terminal number to the next
    // pseudo-terminal at once, and a test running beside this one may take it.

    // Plugged in again: a new terminal, same device state.
    port_.reset();
    const std::string again = sim_->Replug();
    ASSERT_FALSE(again.empty());
    port_ = std::make_unique<RawPort>(again);
    EXPECT_TRUE(Answered());

    // HangUp() from outside, while a host holds the port open.
    sim_->HangUp();
    p = {port_->Fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    EXPECT_FALSE(sim_->Running());
}

TEST_F(FaultSimTest, SurvivesPortSessionsWithoutSpinning) {
    for (int i = 0; i < 5; ++i) {
        port_ = std::make_unique<RawPort>(sim_->PortPath());
        EXPECT_TRUE(Answered()) << "session " << i;
        port_->Close();
    }
    // With no host on the slave side the serving thread must sleep in the kernel.
    timespec a{}, b{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
    std::this_thread::sleep_for(500ms);
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
    const double cpu = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
    EXPECT_LT(cpu, 0.1);
    port_ = std::make_unique<RawPort>(sim_->PortPath());
    EXPECT_TRUE(Answered());
}

TEST_F(FaultSimTest, RecordsEveryRequestWithItsFate) {
    sim_->AddFault(Fault::CorruptCrc());
    port_->Exchange(kReadTime, 14);
    Bytes badCrc = kReadTime;
    badCrc.back() ^= 0x01;
    port_->Write(badCrc);                  // ignored: bad CRC
    port_->Write(F("07 A5 00 00 00 00"));  // ignored: another address
    port_->Write(H("EE EE"));              // no request starts with these
    EXPECT_TRUE(Answered());
    ASSERT_TRUE(sim_->WaitForRequests(4, 2000ms));
    const auto r = sim_->Requests();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].bytes, kReadTime);
    EXPECT_TRUE(r[0].crcValid && r[0].addressed && r[0].completed);
    EXPECT_EQ(r[0].faults, std::vector<Fault::Kind>{Fault::Kind::CorruptCrc});
    EXPECT_NE(r[0].reply, kTimeReply);
    EXPECT_EQ(r[0].reply.size(), 14u);
    EXPECT_FALSE(r[1].crcValid);
    EXPECT_TRUE(r[1].reply.empty());
    EXPECT_TRUE(r[2].crcValid);
    EXPECT_FALSE(r[2].addressed);
    EXPECT_EQ(r[3].reply, kTimeReply);
    EXPECT_LE(r[0].receivedAt, r[3].receivedAt);
    // Under load the noise may be dropped in more than one piece; what matters is every byte.
    Bytes discarded;
    for (const auto& piece : sim_->DiscardedInput()) discarded.insert(discarded.end(), piece.begin(), piece.end());
    EXPECT_EQ(discarded, H("EE EE"));

    // A fragment is dropped after the inter-frame pause and does not swallow the next request.
    sim_->ClearRequests();
    sim_->SetInterFrameGap(100ms);
    port_->Write(H("01 A5 00"));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(Answered());
    EXPECT_EQ(sim_->DiscardedInput(), std::vector<Bytes>{H("01 A5 00")});
    EXPECT_EQ(sim_->RequestCount(), 1u);
}

TEST_F(FaultSimTest, RecordingIsSafeWhileServing) {
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            for (const auto& r : sim_->Requests()) ASSERT_FALSE(r.bytes.empty());
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(Answered());
    done = true;
    reader.join();
    EXPECT_EQ(sim_->RequestCount(), 50u);
}

TEST_F(FaultSimTest, StopEndsAPendingTriggerWait) {
    sim_->SetTriggerDelay(std::nullopt);
    port_->Write(testkit::golden::kHardwareTrigger);
    std::this_thread::sleep_for(100ms);
    auto stopped = std::async(std::launch::async, [&] { sim_->Stop(); });
    EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(sim_->Running());
}

}  // namespace
}  // namespace corvane::sim::test
