// The register session: opening and releasing its port, one exchange (discard, write, read),
// the replies it hands up, disposal (also while an exchange waits) and a vanished port. First
// against the in-memory port, then over a pseudo-terminal with the platform port.
#include <gtest/gtest.h>

#include <thread>

#include "common/errors.hpp"
#include "link/register_frame_codec.hpp"
#include "link/register_session.hpp"
#include "link/response_frame_validator.hpp"
#include "link_test_util.hpp"
#include "serial/serial_transport.hpp"
#include "support/pty_pair.hpp"
#include "support/scripted_port.hpp"

namespace corvane::link {
namespace {

using namespace corvane::linktest;
using testsupport::ScriptedLine;
using Event = ScriptedLine::EventKind;

const ProtocolProfile& QB = ProtocolProfile::QB730;
constexpr uint8_t kBoard = 0x07;
constexpr std::size_t kBoardMax = 74;

serial::CommunicationTimeouts BoardTimeouts() { return Timeouts(1500, 1500, 1500); }

TEST(RegisterSession, OpensItsPortAndReleasesItOnFailure) {
    EXPECT_THROW(RegisterSession(nullptr, QB, kBoard, BoardTimeouts()), ArgumentNullError);

    auto line = std::make_shared<ScriptedLine>();
    auto transport = line->MakeTransport();
    line->FailOpenWith("busy");
    EXPECT_THROW(RegisterSession(std::move(transport), QB, kBoard, BoardTimeouts()), AccessDeniedError);
    EXPECT_EQ(line->Count(Event::Open), 1);
    EXPECT_TRUE(line->PortsDestroyed());
}

class SessionOnFakePort : public ::testing::Test {
protected:
    void SetUp() override {
        session = std::make_unique<RegisterSession>(line->MakeTransport(), QB, kBoard, BoardTimeouts());
    }
    std::shared_ptr<ScriptedLine> line = std::make_shared<ScriptedLine>();
    std::unique_ptr<RegisterSession> session;
};

// Stale input is dropped before the request goes out; the reply kinds reach the caller as
// validated frames (a refusal too: turning it into a device error is the board's).
TEST_F(SessionOnFakePort, ExchangeReturnsEachReplyKind) {
    const Bytes read = RegisterFrameCodec::Read(QB, kBoard, 0x01);
    const Bytes write = RegisterFrameCodec::Write(QB, kBoard, 0x01, Bytes{0x03, 0xE8});
    struct Case {
        const char* name;
        Bytes request;
        Bytes reply;
        Bytes payload;
    };
    const Case cases[] = {
        {"read", read, DataReply(QB, kBoard, 0x01, {0x03, 0xE8}), {0x03, 0xE8}},
        {"write, compact ack", write, CompactAck(QB, kBoard), {}},
        {"write, data reply", write, DataReply(QB, kBoard, 0x01, {0x03, 0xE8}, 0, true), {0x03, 0xE8}},
        {"read refused", read, StatusReply(kBoard, 0x83, 0x0005), {}},
        {"write refused", write, StatusReply(kBoard, 0x84, 0x0006), {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        line->Inject({0x55, 0xAA, 0x55});  // a stale partial frame from before
        line->QueueTimeline({{milliseconds(5), Concat(c.reply, Bytes{0x99})}});
        const Bytes frame = session->ExchangeAsync(c.request, kBoardMax);
        EXPECT_EQ(frame, c.reply);
        EXPECT_EQ(RegisterFrameCodec::Payload(frame), c.payload);
        ++n;
        EXPECT_EQ(line->Count(Event::Discard), n);
        EXPECT_EQ(line->Writes().back(), c.request);
    }
}

TEST_F(SessionOnFakePort, FailuresOfOneExchange) {
    const Bytes read = RegisterFrameCodec::Read(QB, kBoard, 0x01);
    // A refusal whose code does not fit the request's kind.
    line->QueueTimeline({{milliseconds(0), StatusReply(kBoard, 0x84, 0x0001)}});
    EXPECT_EQ(MessageOf<InvalidDataError>([&] { session->ExchangeAsync(read, kBoardMax); }),
              "异常响应功能码与请求类型不一致。");
    // Already cancelled, or arguments the reader would refuse: nothing is written.
    std::stop_source cancelled;
    cancelled.request_stop();
    EXPECT_THROW(session->ExchangeAsync(read, kBoardMax, cancelled.get_token()), CancelledError);
    EXPECT_EQ(MessageOf<ArgumentError>([&] {
                  session->ExchangeAsync(Bytes{kBoard, 0xA3, 0, 1, 0}, kBoardMax);
              }),
              "请求帧长度不足。 (Parameter 'request')");
    EXPECT_THROW(session->ExchangeAsync(read, 9), ArgumentOutOfRangeError);
    { EXPECT_EQ(line->Writes().size(), 1u); }
    // The port goes away in the middle of a reply.
    line->QueueTimeline({{milliseconds(0), Bytes{kBoard, 0xA3, 0x00}}});
    line->HangUpWhenDone();
    EXPECT_EQ(MessageOf<EndOfStreamError>([&] { session->ExchangeAsync(read, kBoardMax); }), "串口已关闭。");
}

TEST_F(SessionOnFakePort, DisposeReleasesThePortOnce) {
    session->Dispose();
    session->Dispose();
    {
        EXPECT_EQ(line->Count(Event::Close), 1);
        EXPECT_TRUE(line->PortsDestroyed());
    }
    try {
        session->ExchangeAsync(RegisterFrameCodec::Read(QB, kBoard, 0x01), kBoardMax);
        ADD_FAILURE();
    } catch (const ObjectDisposedError& e) {
        EXPECT_EQ(e.ObjectName(), "RegisterSession");
    }
}

// Disposing from another thread stops an exchange that waits for its reply, and the port is
// released only after the exchange has let go of it.
TEST_F(SessionOnFakePort, DisposeDuringAnExchange) {
    std::jthread disposer([&] {
        std::this_thread::sleep_for(milliseconds(100));
        session->Dispose();
    });
    const auto start = Clock::now();
    EXPECT_THROW(session->ExchangeAsync(RegisterFrameCodec::Read(QB, kBoard, 0x01), kBoardMax), ObjectDisposedError);
    EXPECT_LT(Since(start), milliseconds(1400));  // well before the 1.5 s first-byte time-out
    disposer.join();
    EXPECT_TRUE(line->PortsDestroyed());
}

// Over a pseudo-terminal with the platform port, the device played on the master side.
class SessionOnPty : public ::testing::Test {
protected:
    std::unique_ptr<RegisterSession> Open() {
        auto s = std::make_unique<RegisterSession>(
            std::make_unique<serial::SerialPortTransport>(pty.SlavePath(), 115200), QB, kBoard, BoardTimeouts());
        pty.CloseSlaveHold();
        return s;
    }
    testsupport::PtyPair pty;
};

TEST_F(SessionOnPty, ExchangesWithADeviceOnTheLine) {
    auto session = Open();
    const Bytes request = RegisterFrameCodec::Read(QB, kBoard, 0x09);
    const Bytes reply = DataReply(QB, kBoard, 0x09, Pattern(16));
    for (int round = 0; round < 3; ++round) {
        pty.Write({0x13, 0x37});  // stale bytes before the request
        std::this_thread::sleep_for(milliseconds(20));
        std::jthread device([&] {
            if (pty.Read(request.size(), milliseconds(3000)) != request) return;
            pty.Write(Bytes(reply.begin(), reply.begin() + 7));  // in two pieces
            std::this_thread::sleep_for(milliseconds(30));
            pty.Write(Bytes(reply.begin() + 7, reply.end()));
        });
        EXPECT_EQ(session->ExchangeAsync(request, kBoardMax), reply);
    }
}

TEST_F(SessionOnPty, SilenceEndsWithTheFirstByteTimeout) {
    auto session = Open();
    const auto start = Clock::now();
    EXPECT_EQ(
        MessageOf<TimeoutError>([&] { session->ExchangeAsync(RegisterFrameCodec::Read(QB, kBoard, 0), kBoardMax); }),
        "等待响应帧首字节超时（1500 ms）。");
    EXPECT_GE(Since(start), milliseconds(1499));
    EXPECT_EQ(pty.Read(8, milliseconds(500)).size(), 8u);  // the request did go out
}

TEST_F(SessionOnPty, UnpluggedDeviceIsAClosedPort) {
    auto session = Open();
    std::jthread device([&] {
        pty.Read(8, milliseconds(3000));
        pty.Write({kBoard, 0xA3, 0x00});
        std::this_thread::sleep_for(milliseconds(50));
        pty.CloseMaster();
    });
    EXPECT_EQ(MessageOf<EndOfStreamError>(
                  [&] { session->ExchangeAsync(RegisterFrameCodec::Read(QB, kBoard, 0), kBoardMax); }),
              "串口已关闭。");
}

TEST_F(SessionOnPty, DisposeLetsAnotherOwnerOpenThePort) {
    auto session = Open();
    auto other = serial::CreatePlatformPort(pty.SlavePath());
    EXPECT_ANY_THROW(other->Open());  // held exclusively by the session
    session->Dispose();
    EXPECT_NO_THROW(other->Open());
    other->Close();
}

}  // namespace
}  // namespace corvane::link
