// The frame reader against an in-memory port: length discovery in every mode, the three
// time-outs with their messages, validation failures, cancellation, and the raw collector.
#include <gtest/gtest.h>

#include <thread>

#include "common/errors.hpp"
#include "link/modbus_text_codec.hpp"
#include "link/register_frame_reader.hpp"
#include "link_test_util.hpp"
#include "support/scripted_port.hpp"

namespace corvane::link {
namespace {

using namespace corvane::linktest;
using testsupport::ScriptedPort;
using testsupport::TimelineStep;
using testsupport::Trickle;

const ProtocolProfile& QB = ProtocolProfile::QB730;
const ProtocolProfile& VX = ProtocolProfile::VX640;
constexpr uint8_t kBoard = 0x05;

struct Reading {
    std::vector<uint8_t> frame;
    std::size_t unread;
};

class ReaderTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so the port's read counters start from zero; the
    // checks on ReadSizes and ReadCalls rely on that.
    void SetUp() override { port.Open(); }

    std::vector<uint8_t> Read(const Bytes& request, uint8_t address, const ProtocolProfile& profile, bool modbus,
                              const serial::CommunicationTimeouts& t, std::size_t max = 65545,
                              std::stop_token token = {}) {
        // The label passed here is the name that appears inside the expected messages. The
        // defaults suit calls that test neither the length limit nor cancellation.
        return RegisterFrameReader::ReadPolledFrameAsync(port, request, address, max, t, token, profile, "响应帧",
                                                         modbus);
    }

    // Waits for every scheduled byte to fall due and drops them.
    void Drain() {
        // Unread also counts bytes that are scheduled but not yet due, while a discard can drop
        // only what has arrived, hence the loop. Tests that run several cases on one port call
        // this so that the tail of one reply is not taken for the start of the next.
        while (port.Line().Unread() > 0) {
            port.DiscardInBuffer();
            std::this_thread::sleep_for(milliseconds(5));
        }
    }

    ScriptedPort port;
};

// Every reply kind is cut at exactly its length, whole or byte by byte: what follows the frame
// stays unread.
TEST_F(ReaderTest, LengthDiscoveryForEveryReplyKind) {
    const Bytes qbRead = RegisterFrameCodec::Read(QB, kBoard, 0x02);
    const Bytes qbWrite = RegisterFrameCodec::Write(QB, kBoard, 0x02, Bytes{0x01, 0xF4});
    const Bytes vxRead = RegisterFrameCodec::Read(VX, 0x01, 0x0A);
    const Bytes vxWrite = RegisterFrameCodec::Write(VX, 0x01, 0x01, Bytes{0x00, 0x0A});
    const Bytes mbRead = ModbusTextCodec::CreateReadRequest(ModbusFuncItem::Grating);
    const Bytes mbWrite = ModbusTextCodec::CreateWriteRequest(ModbusFuncItem::Slit, "25um");
    // A single-register write is answered by its own echo, so this frame serves as both request
    // and reply in the table.
    const Bytes mbSingle = WithCrc({0x01, 0x06, 0x00, 0x14, 0x12, 0x34});
    struct Case {
        const char* name;
        const ProtocolProfile& profile;
        bool modbus;
        uint8_t address;
        Bytes request;
        Bytes reply;
    };
    // The Modbus rows also pass a profile, but the flag decides how the length is found. A Modbus
    // read reply is 3 + 20 + 2 = 25 bytes, a write reply 8; in the other protocol a data reply has
    // 10 bytes besides its data and a compact ack has 4 in all.
    const Case cases[] = {
        {"board data reply", QB, false, kBoard, qbRead, DataReply(QB, kBoard, 0x02, {0x01, 0xF4})},
        {"board empty data reply", QB, false, kBoard, qbRead, DataReply(QB, kBoard, 0x02, {})},
        {"board compact ack", QB, false, kBoard, qbWrite, CompactAck(QB, kBoard)},
        {"board write data reply", QB, false, kBoard, qbWrite, DataReply(QB, kBoard, 0x02, {0x01, 0xF4}, 0, true)},
        {"board read refusal", QB, false, kBoard, qbRead, StatusReply(kBoard, 0x83, 0x0002)},
        {"board write refusal", QB, false, kBoard, qbWrite, StatusReply(kBoard, 0x84, 0x0003)},
        {"spectrometer data reply", VX, false, 0x01, vxRead, DataReply(VX, 0x01, 0x0A, Pattern(16))},
        {"spectrometer 4096-byte reply", VX, false, 0x01, vxRead, DataReply(VX, 0x01, 0x0A, Pattern(4096))},
        {"spectrometer compact ack", VX, false, 0x01, vxWrite, CompactAck(VX, 0x01)},
        {"spectrometer refusal", VX, false, 0x01, vxRead, StatusReply(0x01, 0x85, 0x0101)},
        {"modbus read", QB, true, 0x01, mbRead, WithCrc(Concat({0x01, 0x03, 20}, Pattern(20)))},
        {"modbus write multiple", QB, true, 0x01, mbWrite, WithCrc({0x01, 0x10, 0x00, 0x1E, 0x00, 0x0A})},
        {"modbus write single", QB, true, 0x01, mbSingle, mbSingle},
    };
    // These bytes follow each reply at once. A reader that asked for more than the frame needs
    // would swallow some of them.
    const Bytes trailer{0xEE, 0xEE, 0xEE};
    for (const auto& c : cases) {
        for (bool trickle : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (trickle ? " (byte by byte)" : " (whole)"));
            const Bytes wire = Concat(c.reply, trailer);
            // At one byte per millisecond the 4096-byte reply would take over four seconds, close
            // to the 5000 ms frame time, so it is sent whole in both rounds.
            if (trickle && wire.size() < 100) {
                port.Line().Start(Trickle(wire, milliseconds(0), milliseconds(1)));
            } else {
                port.Line().Start({{milliseconds(0), wire}});
            }
            EXPECT_EQ(Read(c.request, c.address, c.profile, c.modbus, Timeouts(2000, 5000, 1000)), c.reply);
            // Checks that the reader stopped exactly at the frame's end. In the slow round the
            // trailer may not have arrived yet, but it is counted all the same.
            EXPECT_EQ(port.Line().Unread(), trailer.size());
            Drain();
        }
    }
}

// One row of the time-out and malformed-reply tables. Both loops pass the request's first byte as
// the expected address, so a row needs no address field, and the request must not be empty.
struct FailureCase {
    const char* name;
    const ProtocolProfile& profile;
    bool modbus;
    Bytes request;
    std::vector<TimelineStep> reply;
    std::size_t max;
    std::string message;  // exact, or prefix + "*" + suffix
};

// Only the first star is a wildcard. The size test must come first: it keeps the subtraction from
// wrapping round and stops prefix and suffix from sharing characters, so "ab*bc" does not match
// "abc".
bool MatchesMessage(const std::string& actual, const std::string& expected) {
    const auto star = expected.find('*');
    if (star == std::string::npos) return actual == expected;
    const std::string head = expected.substr(0, star), tail = expected.substr(star + 1);
    return actual.size() >= head.size() + tail.size() && actual.compare(0, head.size(), head) == 0 &&
           actual.compare(actual.size() - tail.size(), tail.size(), tail) == 0;
}

// Time-outs: first byte 150 ms, whole frame 400 ms, gap 100 ms.
TEST_F(ReaderTest, TimeoutsCarryTheirCountsAndLimits) {
    const Bytes qbRead = RegisterFrameCodec::Read(QB, kBoard, 0x02);
    const Bytes qbWrite = RegisterFrameCodec::Write(QB, kBoard, 0x02, Bytes{0x01, 0xF4});
    // Ten bytes of framing and two of data. The total is known once the first eight bytes are in,
    // which is why the messages below say "/8" before that point and "/12" after it.
    const Bytes reply12 = DataReply(QB, kBoard, 0x02, {0x01, 0xF4});
    Bytes badAck = CompactAck(QB, kBoard);
    // With this profile four bytes are taken as a compact ack only if their CRC fits. Otherwise
    // the reader goes on waiting for eight, so the damage shows up as a time-out and not as a CRC
    // error.
    badAck[3] ^= 0x01;
    const Bytes mbWrite = ModbusTextCodec::CreateWriteRequest(ModbusFuncItem::Slit, "x");
    // The first row runs into the first-byte limit. In the others the bytes arrive at 10 ms and
    // the line then goes quiet, so the 100 ms gap ends the wait at about 110 ms, long before the
    // frame time.
    const FailureCase cases[] = {
        {"silence", QB, false, qbRead, {}, 74, "等待响应帧首字节超时（150 ms）。"},
        {"stops after 9 of 12",
         QB,
         false,
         qbRead,
         {{milliseconds(10), Bytes(reply12.begin(), reply12.begin() + 9)}},
         74,
         "接收响应帧中断：已收到 9/12 字节，连续 100 ms 无新数据。"},
        {"stops after 5: length not known yet",
         QB,
         false,
         qbRead,
         {{milliseconds(10), Bytes(reply12.begin(), reply12.begin() + 5)}},
         74,
         "接收响应帧中断：已收到 5/8 字节，连续 100 ms 无新数据。"},
        {"board ack with a bad CRC is not compact",
         QB,
         false,
         qbWrite,
         {{milliseconds(10), badAck}},
         74,
         "接收响应帧中断：已收到 4/8 字节，连续 100 ms 无新数据。"},
        {"modbus write exception reply is not recognised",
         QB,
         true,
         mbWrite,
         {{milliseconds(10), WithCrc({0x01, 0x90, 0x02})}},
         65545,
         "接收响应帧中断：已收到 5/8 字节，连续 100 ms 无新数据。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port.Line().Start(c.reply);
        const auto start = Clock::now();
        // MessageOf names the expected type, so a reply rejected as invalid data would not satisfy
        // these rows.
        const std::string message = MessageOf<TimeoutError>(
            [&] { Read(c.request, c.request[0], c.profile, c.modbus, Timeouts(150, 400, 100), c.max); });
        const auto elapsed = Since(start);
        EXPECT_TRUE(MatchesMessage(message, c.message)) << message;
        // One bound serves all rows: the shortest wait is the 100 ms gap, less 1 ms for clock
        // rounding. The upper bound is wide so that a busy machine does not fail the test.
        EXPECT_GE(elapsed, milliseconds(99));
        EXPECT_LT(elapsed, milliseconds(3000));
        Drain();
    }
}

// Bytes that keep coming, but too slowly for the whole frame: 80 ms apart against a 200 ms gap
// and a 400 ms frame time, so the frame time ends it while only 8 bytes are expected.
TEST_F(ReaderTest, WholeFrameTimeout) {
    const Bytes reply = DataReply(QB, kBoard, 0x02, {0x01, 0xF4});
    // Bytes fall due at 10, 90, 170, 250, 330 and 410 ms, and the frame time runs out at 10 + 400
    // = 410 ms. The sixth byte may or may not be counted, hence the star in the message.
    port.Line().Start(Trickle(reply, milliseconds(10), milliseconds(80)));
    const auto start = Clock::now();
    const std::string message = MessageOf<TimeoutError>(
        [&] { Read(RegisterFrameCodec::Read(QB, kBoard, 0x02), kBoard, QB, false, Timeouts(150, 400, 200), 74); });
    EXPECT_TRUE(MatchesMessage(message, "接收完整响应帧超时：已收到 */8 字节（400 ms）。")) << message;
    // The frame time counts from the first byte, not from the call: 10 + 400 ms, less 1 ms of
    // tolerance. Counting from the call would end the wait near 400 ms and fail here.
    EXPECT_GE(Since(start), milliseconds(409));
    Drain();

    // Gap and frame time fall due together: the gap is reported.
    port.Line().Start({{milliseconds(0), Bytes(reply.begin(), reply.begin() + 5)}});
    // All five bytes arrive in one step, so both 100 ms clocks start from the same moment.
    EXPECT_EQ(MessageOf<TimeoutError>([&] {
                  Read(RegisterFrameCodec::Read(QB, kBoard, 0x02), kBoard, QB, false, Timeouts(150, 100, 100), 74);
              }),
              "接收响应帧中断：已收到 5/8 字节，连续 100 ms 无新数据。");
}

// The gap clock restarts with every byte: bytes 60 ms apart never trip a 100 ms gap.
TEST_F(ReaderTest, SlowButSteadyReplyCompletes) {
    const Bytes request = RegisterFrameCodec::Read(QB, kBoard, 0x09);
    const Bytes reply = DataReply(QB, kBoard, 0x09, Pattern(4));
    // The first byte comes at 120 ms, inside the 150 ms limit. The reply has 14 bytes, so the last
    // one is due at 120 + 13 * 60 = 900 ms, far beyond both the first-byte limit and the gap.
    port.Line().Start(Trickle(reply, milliseconds(120), milliseconds(60)));
    EXPECT_EQ(Read(request, kBoard, QB, false, Timeouts(150, 5000, 100), 74), reply);
}

TEST_F(ReaderTest, MalformedRepliesAreInvalidData) {
    const Bytes qbRead = RegisterFrameCodec::Read(QB, kBoard, 0x02);
    Bytes badCrc = DataReply(QB, kBoard, 0x02, {0x01, 0xF4});
    // One flipped bit leaves the length as it was, so the frame is read in full and fails only at
    // the CRC.
    badCrc[9] ^= 0x40;
    Bytes vxAck = CompactAck(VX, 0x01);
    // The same kind of damage as to the board ack in the time-out test, with another outcome: for
    // this profile the frame is complete at four bytes whatever its CRC, and the check follows.
    vxAck[2] ^= 0xFF;
    const Bytes mbRead = ModbusTextCodec::CreateReadRequest(ModbusFuncItem::ProductClass);
    const Bytes mbWrite = ModbusTextCodec::CreateWriteRequest(ModbusFuncItem::Slit, "x");
    // Each message shows which check comes first. The exception reply 01 83 02 fails on its third
    // byte, read as a count of 2 where 20 is due, before its function code is looked at; the 0x04
    // reply has the right count and so gets as far as the function check. For 0x7D registers the
    // length is 3 + 250 + 2 = 255.
    const FailureCase cases[] = {
        {"data reply with a bad CRC", QB, false, qbRead, {{milliseconds(0), badCrc}}, 74, "响应帧 CRC 校验失败。"},
        {"spectrometer ack taken at 4 bytes, CRC checked after",
         VX,
         false,
         RegisterFrameCodec::Write(VX, 0x01, 0x01, Bytes{0x00, 0x0A}),
         {{milliseconds(0), vxAck}},
         64,
         "响应帧 CRC 校验失败。"},
        {"another device answers",
         QB,
         false,
         qbRead,
         {{milliseconds(0), DataReply(QB, 0x06, 0x02, {0x01, 0xF4})}},
         74,
         "响应地址与请求不一致。"},
        {"leading garbage shifts the frame",
         QB,
         false,
         qbRead,
         {{milliseconds(0), Concat({0x00}, DataReply(QB, kBoard, 0x02, {0x01, 0xF4}))}},
         74,
         "响应地址与请求不一致。"},
        {"declared length above the limit",
         QB,
         false,
         qbRead,
         {{milliseconds(0), DataReply(QB, kBoard, 0x02, Pattern(100))}},
         74,
         "设备声明的响应长度 110 超过允许上限 74。"},
        {"modbus byte count does not fit",
         QB,
         true,
         mbRead,
         {{milliseconds(0), WithCrc(Concat({0x01, 0x03, 18}, Pattern(18)))}},
         65545,
         "Modbus 响应的数据字节数与请求的寄存器数量不一致。"},
        {"modbus read exception reply read as a byte count",
         QB,
         true,
         mbRead,
         {{milliseconds(0), WithCrc({0x01, 0x83, 0x02})}},
         65545,
         "Modbus 响应的数据字节数与请求的寄存器数量不一致。"},
        {"modbus read count beyond the limit",
         QB,
         true,
         WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x7D}),
         {{milliseconds(0), WithCrc(Concat({0x01, 0x03, 250}, Pattern(250)))}},
         100,
         "设备声明的响应长度 255 超过允许上限 100。"},
        {"modbus write echo with another count",
         QB,
         true,
         mbWrite,
         {{milliseconds(0), WithCrc({0x01, 0x10, 0x00, 0x1E, 0x00, 0x09})}},
         65545,
         "写入确认的寄存器地址或数量与请求不一致。"},
        {"modbus reply from another function",
         QB,
         true,
         mbRead,
         {{milliseconds(0), WithCrc(Concat({0x01, 0x04, 20}, Pattern(20)))}},
         65545,
         "响应命令码与请求不一致。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port.Line().Start(c.reply);
        // The limits are generous and every reply is due at once, so a time-out here would mean
        // that the reader waited for bytes it should not need.
        const std::string message = MessageOf<InvalidDataError>(
            [&] { Read(c.request, c.request[0], c.profile, c.modbus, Timeouts(1000, 5000, 1000), c.max); });
        EXPECT_EQ(message, c.message);
        // Some rows fail before the reply is fully read; the 110-byte one leaves 102 bytes on the
        // line.
        Drain();
    }
}

// A declared length above the limit fails as soon as the first 8 bytes are in: the rest of
// the reply is neither awaited nor read.
TEST_F(ReaderTest, OverlongDeclarationFailsAfterEightBytes) {
    const Bytes reply = DataReply(QB, kBoard, 0x02, Pattern(100));
    // Both steps are due at once, so the other 102 bytes are there for the taking. That they are
    // still unread afterwards shows that the reader left them alone, not that they came late.
    port.Line().Start(
        {{milliseconds(0), Bytes(reply.begin(), reply.begin() + 8)}, {milliseconds(0), Bytes(102, 0xAA)}});
    EXPECT_THROW(Read(RegisterFrameCodec::Read(QB, kBoard, 0x02), kBoard, QB, false, Timeouts(1000, 5000, 1000), 74),
                 InvalidDataError);
    EXPECT_EQ(port.Line().Unread(), 102u);
}

TEST_F(ReaderTest, ArgumentChecks) {
    const Bytes request = RegisterFrameCodec::Read(QB, kBoard, 0x02);
    const auto t = Timeouts(100, 100, 100);
    try {
        // An empty ByteReader in place of the port: the missing function must be reported by name
        // before anything tries to call it.
        RegisterFrameReader::ReadPolledFrameAsync(ByteReader{}, request, kBoard, 74, t, {}, QB, "响应帧", false);
        ADD_FAILURE();
    } catch (const ArgumentNullError& e) {
        EXPECT_EQ(e.ParamName(), "read");
    }
    const std::string shortRequest = "请求帧长度不足。 (Parameter 'request')";
    // Both modes refuse a request that is too short: three bytes here, five in Modbus mode below.
    EXPECT_EQ(MessageOf<ArgumentError>([&] { Read(Bytes{0x05, 0xA3, 0x00}, kBoard, QB, false, t); }), shortRequest);
    EXPECT_EQ(MessageOf<ArgumentError>([&] {
                  Read(Bytes{0x01, 0x03, 0x00, 0x00, 0x00}, 1, QB, true, t);
              }),
              shortRequest);
    try {
        // Nine is less than even a data reply without data needs, which is 10 bytes.
        Read(request, kBoard, QB, false, t, 9);
        ADD_FAILURE();
    } catch (const ArgumentOutOfRangeError& e) {
        EXPECT_EQ(e.ParamName(), "maximumFrameLength");
    }
    EXPECT_TRUE(port.Line().ReadSizes().empty());  // nothing was read for a bad call
}

TEST_F(ReaderTest, CancellationEndsTheWait) {
    const Bytes request = RegisterFrameCodec::Read(QB, kBoard, 0x02);
    std::stop_source already;
    already.request_stop();
    // The line is silent and every limit is 5 s, so only the stop request can end these calls. A
    // token that is already stopped must work as well as one stopped during the wait.
    EXPECT_THROW(Read(request, kBoard, QB, false, Timeouts(5000, 5000, 5000), 74, already.get_token()), CancelledError);
    EXPECT_THROW(RegisterFrameReader::ReadRawBytesAsync(port, Timeouts(5000, 5000, 5000), 1 << 20, already.get_token()),
                 CancelledError);

    std::stop_source source;
    // The thread uses `source` by reference and is declared after it, so it is joined before
    // `source` goes away.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(milliseconds(50));
        source.request_stop();
    });
    const auto start = Clock::now();
    // Mid-frame: 5 bytes in, then silence until the cancel.
    const Bytes reply = DataReply(QB, kBoard, 0x02, {0x01, 0xF4});
    // Five bytes are too few to know the length, so the reader is inside its second wait, with the
    // gap and frame clocks running, when the stop comes.
    port.Line().Start({{milliseconds(0), Bytes(reply.begin(), reply.begin() + 5)}});
    EXPECT_THROW(Read(request, kBoard, QB, false, Timeouts(5000, 5000, 5000), 74, source.get_token()), CancelledError);
    // Well below the 5000 ms limits, so the wait was cut short and did not merely run out.
    EXPECT_LT(Since(start), milliseconds(3000));
}

// A silent line costs a handful of reads, not one per millisecond.
TEST_F(ReaderTest, WaitsInTheByteSourceInsteadOfPolling) {
    EXPECT_THROW(Read(RegisterFrameCodec::Read(QB, kBoard, 0x02), kBoard, QB, false, Timeouts(300, 300, 300), 74),
                 TimeoutError);
    // One read per millisecond would make about 300 calls in this time. The bound leaves room for
    // a few early returns.
    EXPECT_LE(port.Line().ReadCalls(), 3u);
}

TEST_F(ReaderTest, ByteSourceFailuresPropagate) {
    // Nothing is scheduled, so the port hangs up at once. The reader must pass the port's own
    // error on and not turn it into a time-out.
    port.Line().HangUpWhenDone();
    EXPECT_THROW(Read(RegisterFrameCodec::Read(QB, kBoard, 0x02), kBoard, QB, false, Timeouts(300, 300, 300), 74),
                 IoError);
}

// Raw collection: silence, a burst larger than one read chunk, a stream cut by the frame time.
TEST_F(ReaderTest, RawBytesUntilTheLineFallsSilent) {
    {
        const auto start = Clock::now();
        // Unlike the frame reader, the raw collector treats silence as a valid result: an empty
        // buffer after the first-byte limit, with no exception.
        EXPECT_TRUE(RegisterFrameReader::ReadRawBytesAsync(port, Timeouts(120, 1000, 50), 1 << 20, {}).empty());
        EXPECT_GE(Since(start), milliseconds(119));
    }
    {
        const Bytes burst = Pattern(10000);
        // The pause of about 30 ms between the two parts is shorter than the 100 ms gap, so they
        // are collected as one; the silence after the second part ends the call.
        port.Line().Start({{milliseconds(30), Bytes(burst.begin(), burst.begin() + 6000)},
                           {milliseconds(60), Bytes(burst.begin() + 6000, burst.end())}});
        EXPECT_EQ(RegisterFrameReader::ReadRawBytesAsync(port, Timeouts(500, 2000, 100), 1 << 20, {}), burst);
    }
    {
        // The limit: a burst of exactly that many bytes is returned, one byte more fails.
        const Bytes burst = Pattern(10000);
        // Reaching the limit is not an error, going past it is. The second pass sends the same
        // 10000 bytes against a limit of 9999.
        for (const std::size_t limit : {std::size_t{10000}, std::size_t{9999}}) {
            port.Line().Start({{milliseconds(10), burst}});
            if (limit == burst.size()) {
                EXPECT_EQ(RegisterFrameReader::ReadRawBytesAsync(port, Timeouts(500, 2000, 100), limit, {}), burst);
            } else {
                try {
                    (void)RegisterFrameReader::ReadRawBytesAsync(port, Timeouts(500, 2000, 100), limit, {});
                    ADD_FAILURE() << "more than the limit was collected";
                } catch (const InvalidDataError& e) {
                    EXPECT_STREQ(e.what(), "设备持续发送超过 9999 字节，已停止接收。");
                }
            }
        }
    }
    {
        // One byte every 20 ms for 2 s; the frame time (200 ms) counts from the first byte,
        // which comes 150 ms after the start. The clock starts before the timeline does, so the
        // lower bound holds however late the read begins.
        const Bytes stream = Pattern(100);
        const auto start = Clock::now();
        port.Line().Start(Trickle(stream, milliseconds(150), milliseconds(20)));
        const auto got = RegisterFrameReader::ReadRawBytesAsync(port, Timeouts(300, 200, 100), 1 << 20, {});
        const auto elapsed = Since(start);
        // 150 ms until the first byte and 200 ms of frame time, less 1 ms. Bytes 20 ms apart never
        // trip the 100 ms gap, so only the frame time can end this.
        EXPECT_GE(elapsed, milliseconds(349));
        // The last byte is due at 150 + 99 * 20 = 2130 ms, so returning before 1500 ms proves that
        // the stream was cut and not read to its end.
        EXPECT_LT(elapsed, milliseconds(1500));
        // About 11 bytes fall due within the 200 ms. The wide range allows for scheduling delays,
        // yet still shows that collection began and stopped early.
        EXPECT_GE(got.size(), 5u);
        EXPECT_LT(got.size(), 60u);
        // Whatever the count, the result must be an unbroken start of the stream, with no byte
        // lost, repeated or out of order. Running into the frame time returns what has arrived
        // instead of throwing.
        EXPECT_EQ(got, Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(got.size())));
    }
}

}  // namespace
}  // namespace corvane::link
