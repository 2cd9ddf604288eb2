// The wire model between a simulated device and the host: bytes take their wire time, reach the
// host in adapter packets, survive a discard while still on the wire, and an unplugged device
// hangs the host's port up. Only lower bounds on time are checked (a busy machine makes
// everything later, never earlier).
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "sim/raw_port.hpp"
#include "sim/vx640_simulator.hpp"
#include "sim/wire_relay.hpp"

namespace corvane::sim::test {
namespace {

using Clock = std::chrono::steady_clock;

Bytes Acquire(uint32_t us) { return F("01 A5 00 0A 00 00 " + wire::Hex(wire::BigEndian(us, 4)) + " 00 01"); }

Vx640Options Instant() {
    Vx640Options o;
    o.exposureTimeScale = 0;
    return o;
}

struct Wired {
    explicit Wired(WireOptions options, Vx640Options device = Instant()) : vx(device) {
        vx.Start();
        relay = std::make_unique<WireRelay>(vx.PortPath(), options);
        relay->SetPacketObserver([this](Clock::time_point, std::size_t size) {
            std::lock_guard lock(mutex);
            packets.push_back(size);
        });
        relay->Start();
    }
    std::vector<std::size_t> Packets() {
        std::lock_guard lock(mutex);
        return packets;
    }
    Vx640Simulator vx;
    std::unique_ptr<WireRelay> relay;
    std::mutex mutex;
    std::vector<std::size_t> packets;
};

TEST(WireRelay, WireTimeIsExactAtEveryScale) {
    const WireOptions o{};  // 115200 baud, 10 bits a byte
    EXPECT_EQ(WireTime(o, 0).count(), 0);
    EXPECT_EQ(WireTime(o, 1).count(), 86806);                              // 10 / 115200 s, rounded up
    EXPECT_EQ(WireTime(o, 11520).count(), 1000000000);                     // one second of bytes
    EXPECT_EQ(WireTime(o, 11520ull * 3600 * 24).count(), 86400000000000);  // a day: no drift
}

// A 4106-byte spectrum: intact, never before its wire time, and in packets of the adapter's size
// with one partial packet at the end; a native UART has no packets to keep.
TEST(WireRelay, ReplyComesAtTheWirePaceInAdapterPackets) {
    struct Case {
        int baud;
        std::size_t packet;
        std::chrono::microseconds latency;
    };
    for (const Case c : {Case{115200, 62, 16000us}, Case{230400, 510, 40000us}, Case{115200, 62, 0us}}) {
        SCOPED_TRACE(testing::Message() << c.baud << " baud, " << c.packet << " bytes, " << c.latency.count() << " us");
        const WireOptions options{c.baud, c.packet, c.latency};
        Wired w(options);
        RawPort port(w.relay->PortPath());
        const Bytes request = Acquire(1000);
        const auto sent = Clock::now();
        const Bytes reply = port.Exchange(request, 4106, 5000ms);
        const auto received = Clock::now();
        ASSERT_EQ(reply.size(), 4106u);
        EXPECT_TRUE(wire::CrcOk(reply));
        EXPECT_GE(received - sent, WireTime(options, request.size() + reply.size()) + c.latency);

        ASSERT_TRUE(w.vx.WaitForRequests(1, 1000ms));
        EXPECT_GE(w.vx.Requests()[0].receivedAt - sent, WireTime(options, request.size()));
        if (c.latency.count() == 0) continue;
        const std::vector<std::size_t> packets = w.Packets();
        ASSERT_EQ(packets.size(), (4106 + c.packet - 1) / c.packet);
        for (std::size_t i = 0; i + 1 < packets.size(); ++i) EXPECT_EQ(packets[i], c.packet) << i;
        EXPECT_EQ(packets.back(), 4106 % c.packet);
    }
}

// A discard by the host removes what it was handed, not what is still on the wire: the tail of a
// reply keeps coming after the host flushed its input.
TEST(WireRelay, TailOnTheWireSurvivesTheHostsDiscard) {
    Wired w(WireOptions{});
    RawPort port(w.relay->PortPath());
    port.Write(Acquire(1000));
    const Bytes head = port.Read(62, 2000ms);
    ASSERT_EQ(head.size(), 62u);
    std::this_thread::sleep_for(20ms);  // a few more packets reach the host, and are discarded
    ASSERT_EQ(::tcflush(port.Fd(), TCIFLUSH), 0);
    const Bytes tail = port.ReadQuiet(100ms, 3000ms);
    ASSERT_FALSE(tail.empty());
    ASSERT_LE(tail.size(), 4106u - 62u);
    ASSERT_TRUE(w.vx.WaitForRequests(1, 1000ms));
    const Bytes sentReply = w.vx.Requests()[0].reply;  // a copy: Requests() returns the record by value
    ASSERT_EQ(sentReply.size(), 4106u);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), sentReply.end() - static_cast<std::ptrdiff_t>(tail.size())));
}

TEST(WireRelay, UnpluggedDeviceHangsUpTheHostsPort) {
    Wired w(WireOptions{});
    RawPort port(w.relay->PortPath());
    w.vx.HangUp();
    pollfd hangUp{port.Fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&hangUp, 1, 5000), 1);
    EXPECT_TRUE(hangUp.revents & POLLHUP);
    EXPECT_TRUE(w.relay->DeviceHungUp());
    EXPECT_TRUE(w.relay->PortPath().empty());
}

// The self-test's packet count and its check that no byte came early (its timings are for
// people and benchmarks to read).
TEST(WireRelay, SelfTestSeesEveryPacketAndNoEarlyByte) {
    const WireOptions options{};
    const WireSelfTestResult r = RunWireSelfTest(options, 6200, 3);
    EXPECT_EQ(r.earlyBytes, 0u);
    EXPECT_EQ(r.packets, 100u);
    EXPECT_EQ(r.fullPackets, 100u);
    EXPECT_GE(r.blockSeconds, r.blockTheorySeconds - 0.001);
    EXPECT_GE(r.medianShortReplyDelay, r.shortReplyTheory - 0.001);
}

}  // namespace
}  // namespace corvane::sim::test
