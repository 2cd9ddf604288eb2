// Sessions at a real line's speed (the simulator behind corvane-sim's wire model: 115200 baud,
// 62-byte adapter packets, a 16 ms latency timer): a reply still on the wire when the next
// session starts, or when a retry starts, must not become that session's or that retry's reply.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <thread>

#include "controller/vx640_controller.hpp"
#include "protocol/sender.hpp"
#include "sim/vx640_simulator.hpp"
#include "sim/wire_relay.hpp"
#include "support/read_response.hpp"
#include "support/scripted_port.hpp"

namespace corvane::controller {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kUserStorage0 = 0x52;

struct WiredSpectrometer {
    WiredSpectrometer() {
        sim.Start();
        relay = std::make_unique<sim::WireRelay>(sim.PortPath(), sim::WireOptions{});
        relay->Start();
        path = relay->PortPath();
    }
    sim::Vx640Simulator sim;
    std::unique_ptr<sim::WireRelay> relay;
    std::string path;
};

// A stream stopped at any point of its cycle (during the exposure, the reply's first packets or
// its last), then at once a new connection, as the next program makes it: every one connects
// and reads a setting. Each connection is a fresh controller, which knows nothing of the stream.
TEST(WireRecovery, ConnectionRightAfterAStreamStopsAnywhereWorks) {
    WiredSpectrometer wired;
    VX640Controller streamer(wired.path);
    ASSERT_TRUE(streamer.InitializeDeviceConnection(wired.path, {}));
    streamer.SpectrumRequestIntervalMilliseconds(0);
    int connected = 0;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        std::exception_ptr failure;
        std::thread stream([&] {
            try {
                streamer.ReadSpectraCore(10000, 1, 0, {});
            } catch (...) {
                failure = std::current_exception();
            }
        });
        // One spectrum cycle is about 0.39 s; the stop moves through it from round to round.
        std::this_thread::sleep_for(400ms + round * 19ms);
        streamer.StopAsync();
        stream.join();
        EXPECT_FALSE(failure) << "round " << round;

        VX640Controller next(wired.path);
        try {
            if (next.InitializeDeviceConnection(wired.path, {})) {
                next.GetIntegrationTime();
                ++connected;
            } else {
                ADD_FAILURE() << "round " << round << ": not identified";
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << "round " << round << ": " << e.what();
        }
        next.CloseManagedAsync();
    }
    EXPECT_EQ(connected, kRounds);
    streamer.CloseManagedAsync();
}

// The first attempt of a storage block read times out in the middle of a reply that comes too
// slowly (its rest keeps arriving); the retry gets the block.
TEST(WireRecovery, StorageReadRetriedAfterAMidReplyTimeOutGetsTheBlock) {
    WiredSpectrometer wired;
    std::vector<uint8_t> block(2048);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(0xFF - i % 7);
    wired.sim.SetUserStorage(0, block);
    VX640Controller controller(wired.path);
    ASSERT_TRUE(controller.InitializeDeviceConnection(wired.path, {}));

    // 1500 bytes, one every millisecond or so: the whole-frame time-out (1 s) ends the first
    // attempt while bytes still come.
    const sim::FaultFilter storage{.command = 0xA5, .item = kUserStorage0};
    wired.sim.AddFault(sim::Fault::Truncate(1500), 1, storage);
    wired.sim.AddFault(sim::Fault::Drip(1ms), 1, storage);
    wired.sim.ClearRequests();
    EXPECT_EQ(controller.ReadUserStorageAsync(kUserStorage0), block);
    std::size_t storageReads = 0;
    for (const auto& r : wired.sim.Requests())
        if (r.bytes.size() > 3 && r.bytes[3] == kUserStorage0) ++storageReads;
    EXPECT_EQ(storageReads, 2u);
    controller.CloseManagedAsync();
}

// The same rule on an in-memory line with exact timing: the tail of another reply (62-byte
// packets of 0xFF every 10 ms for 300 ms) is already on its way when the request goes out; the
// device answers once it is over.
TEST(WireRecovery, AttemptAfterAnotherRepliesTailWaitsForTheLineToGoQuiet) {
    using testsupport::ScriptedLine;
    const auto answer = [](std::span<const uint8_t> r) -> ScriptedLine::Answer {
        const uint8_t payload[] = {0x00, 0x0A};
        return testsupport::frames::ReadReply(r, payload);
    };
    const auto request = protocol::VX640Protocol::Sender::GetReadCommand(protocol::FuncItem::AverageTimes);
    for (const int32_t attempts : {3, 1}) {
        SCOPED_TRACE(testing::Message() << attempts << " attempts");
        auto line = std::make_shared<ScriptedLine>();
        // The device reads the first request while it sends the tail and answers it afterwards.
        int requests = 0;
        line->SetTimedResponder([&](std::span<const uint8_t> r) {
            return testsupport::Timeline{{++requests == 1 ? 305ms : 0ms, *answer(r)}};
        });
        VX640Controller controller("mem0", line->Factory());
        testsupport::Timeline tail;
        for (int i = 0; i < 30; ++i) tail.push_back({i * 10ms, std::vector<uint8_t>(62, 0xFF)});
        const auto start = ScriptedLine::Clock::now();
        line->Start(tail);
        EXPECT_EQ(controller.HandleSerialData(request, 50, 64, attempts), *answer(request));
        std::vector<ScriptedLine::Clock::time_point> writes;
        for (const auto& e : line->Events())
            if (e.kind == ScriptedLine::EventKind::Write) writes.push_back(e.at);
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_GE(writes[1] - start, 290ms) << "the next attempt went out while the tail was still arriving";
    }
}

// A bad reply on a line that is quiet after it is this request's own: it is not repeated beyond
// the attempts asked for.
TEST(WireRecovery, BadReplyOnAQuietLineUsesNoExtraAttempt) {
    using testsupport::ScriptedLine;
    auto line = std::make_shared<ScriptedLine>();
    line->SetResponder([](std::span<const uint8_t> r) -> ScriptedLine::Answer {
        const uint8_t payload[] = {0x00, 0x0A};
        auto frame = testsupport::frames::ReadReply(r, payload);
        frame.back() ^= 0xFF;
        return frame;
    });
    VX640Controller controller("mem0", line->Factory());
    const auto request = protocol::VX640Protocol::Sender::GetReadCommand(protocol::FuncItem::AverageTimes);
    for (const int32_t attempts : {1, 2}) {
        const std::size_t before = line->Writes().size();
        EXPECT_THROW(controller.HandleSerialData(request, 50, 64, attempts), InvalidDataError);
        EXPECT_EQ(line->Writes().size() - before, static_cast<std::size_t>(attempts));
    }
}

// The few-wake-up read of a long reply keeps the reader's time-outs: a reply that stalls at the
// wire's speed is reported with exactly the bytes that came, no sooner than the gap allows.
TEST(WireRecovery, ReplyThatStallsAtTheWiresSpeedTimesOutWithItsCount) {
    namespace Adapter = protocol::VX640ProtocolAdapter;
    WiredSpectrometer wired;
    wired.sim.SetExposureTimeScale(0);
    wired.sim.AddFault(sim::Fault::Stall(2000, 1500ms));
    const auto port = serial::CreatePlatformPort(wired.path);
    port->Open();
    const Adapter::SerialPortSessionContext session(port.get(), 0x01, {});
    const auto request = protocol::VX640Protocol::Sender::AcquireSpectra(1000, 1);
    const Adapter::CommunicationTiming timing{2000ms, 20000ms, 1000ms};
    const auto start = std::chrono::steady_clock::now();
    try {
        Adapter::SendNReadSpectrumData(session, request, timing, 65545);
        ADD_FAILURE() << "no time-out";
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "接收光谱帧中断：已收到 2000/4106 字节，连续 1000 ms 无新数据。");
    }
    // 2000 bytes on the wire, then the gap.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms + 170ms);
}

// A cancellation in the middle of a reply (a stop, Ctrl-C) gives up the wait only once the reply
// has run out, or, when the device stops sending, once the line has been quiet for a while; the
// next user of the port meets none of it.
TEST(WireRecovery, CancelledReplyRunsOutBeforeTheExchangeEnds) {
    using testsupport::ScriptedLine;
    namespace Adapter = protocol::VX640ProtocolAdapter;
    const auto request = protocol::VX640Protocol::Sender::GetReadCommand(protocol::FuncItem::AverageTimes);
    std::vector<uint8_t> payload(4096, 0x11);
    const std::vector<uint8_t> reply = testsupport::frames::ReadReply(request, payload);
    struct Case {
        const char* name;
        std::size_t sent;  // bytes of the reply the device sends, 62 every 5 ms
    };
    for (const Case c : {Case{"whole reply", reply.size()}, Case{"device stops midway", 1240}}) {
        SCOPED_TRACE(c.name);
        testsupport::Timeline packets;
        for (std::size_t at = 0, i = 0; at < c.sent; at += 62, ++i)
            packets.push_back(
                {std::chrono::milliseconds(5 * i),
                 std::vector<uint8_t>(reply.begin() + static_cast<std::ptrdiff_t>(at),
                                      reply.begin() + static_cast<std::ptrdiff_t>(std::min(at + 62, c.sent)))});
        auto port = std::make_shared<testsupport::ScriptedPort>();
        port->Open();
        port->Line().QueueTimeline(packets);
        std::stop_source stop;
        const Adapter::SerialPortSessionContext session(port.get(), 0x01, stop.get_token());
        auto exchange = std::async(std::launch::async, [&] {
            EXPECT_THROW(Adapter::SendNReadData(session, request, 50, 5000), CancelledError);
        });
        std::this_thread::sleep_for(60ms);
        stop.request_stop();
        ASSERT_EQ(exchange.wait_for(10s), std::future_status::ready);
        exchange.get();
        EXPECT_EQ(port->Line().Unread(), 0u) << "bytes of the reply were left for the next exchange";
    }
}

}  // namespace
}  // namespace corvane::controller
