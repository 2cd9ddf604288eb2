// The VX640 framed exchange against a scripted in-memory port: addressing, timing, the reply
// forms, device errors, time-outs, cancellation, the note of a cancelled reply, the acquisitions, the
// pixel-segment read and every write operation with its acknowledgement rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "link/modbus_crc16.hpp"
#include "protocol/sensor_catalogue.hpp"
#include "protocol/vx640_device_exception.hpp"
#include "protocol/vx640_protocol_exchange.hpp"
#include "support/golden_frames.hpp"
#include "support/message_of.hpp"
#include "support/read_response.hpp"
#include "support/scripted_port.hpp"

namespace {

using namespace corvane;
namespace Adapter = protocol::VX640ProtocolAdapter;
using protocol::SpectrometerFactory;
using protocol::VX640DeviceException;
using std::chrono::milliseconds;
using testsupport::ScriptedPort;
using Bytes = std::vector<uint8_t>;
using PortPtr = std::shared_ptr<serial::ISerialPort>;

// Appends the two CRC bytes to a body that must not already end in a CRC; a finished frame that is
// to be altered has to lose its last two bytes first, or it would carry two checksums.
Bytes Frame(Bytes body) { return link::ModbusCrc16::Append(body); }

// A write request or a data-form write reply: address, A6, 00, item, 00 00, length, data, CRC.
Bytes WriteFrame(uint8_t item, const Bytes& data, uint8_t address = 0x01) {
    // The length field counts the data bytes alone, high byte first, so 40 bytes of data give 00
    // 28 and a frame of 8 + 40 + 2 = 50 bytes. An empty data field still carries 00 00.
    Bytes body{address,
               0xA6,
               0x00,
               item,
               0x00,
               0x00,
               static_cast<uint8_t>(data.size() >> 8),
               static_cast<uint8_t>(data.size() & 0xFF)};
    body.insert(body.end(), data.begin(), data.end());
    return Frame(body);
}

// The shortest reply a write can get: four bytes, with no item, length or data. The item it
// answers is therefore not in it, and the tests rely on the order of the exchanges to pair the
// two.
Bytes Ack(uint8_t address = 0x01) { return Frame({address, 0xA6}); }
// A plain read request has no length field: six bytes of body and the CRC. Requests with
// parameters, such as the pixel segment, put them straight after the two zero bytes and are
// written out by hand where needed.
Bytes ReadRequest(uint8_t item, uint8_t address = 0x01) { return Frame({address, 0xA5, 0x00, item, 0x00, 0x00}); }

// An unknown id is recorded as a failure, but the null pointer is still returned, so the test runs
// on with it. The fatal ASSERT form cannot be used here, because it returns without a value.
const protocol::ISpectrometerSeries* Sensor(int32_t id) {
    const auto* sensor = SpectrometerFactory::GetById(id);
    EXPECT_NE(sensor, nullptr);
    return sensor;
}
// Many bounds in the cases below follow from this sensor: 2047 is its last pixel, 2048 its longest
// segment, and two bytes per sample set the reply limit of a segment read.
const protocol::ISpectrometerSeries* S11639() { return Sensor(0x5501); }  // 2048 px, 16 bit

using testkit::MessageOf;

// An open in-memory port on a line of its own.
std::shared_ptr<ScriptedPort> OpenScriptedPort() {
    auto port = std::make_shared<ScriptedPort>();
    port->Open();
    return port;
}

// Two handles on one object: `fake` scripts replies and inspects what was written, while `port`
// has the interface type that the adapter calls take. The member order matters, since `port` is
// initialised from `fake` and members are built in the order of declaration.
struct Port {
    std::shared_ptr<ScriptedPort> fake = OpenScriptedPort();
    PortPtr port = fake;
};

// The arguments are milliseconds in the order first byte, whole frame, gap between bytes.
// Timing(10, 0) therefore has a zero frame wait and the default gap of 250.
Adapter::CommunicationTiming Timing(int first, int frame = 1000, int gap = 250) {
    return {milliseconds(first), milliseconds(frame), milliseconds(gap)};
}

// ---------------------------------------------------------------------------------------------
// Timing

TEST(VX640ExchangeTiming, BasisDerivation) {
    struct Case {
        int32_t basis;
        int64_t firstByte;
    };
    // The first-byte wait is four times the basis, held between 250 and the largest 32-bit value.
    // 62 gives 248 and is raised to 250, while 63 gives 252 and stands. 536870911 gives
    // 2147483644, but 536870912 would give 2147483648, one too many, and is capped. The extreme
    // rows would overflow if the product were taken in 32 bits.
    const Case cases[] = {
        {40, 250},
        {50, 250},
        {100, 400},
        {500, 2000},
        {0, 250},
        {-1, 250},
        {std::numeric_limits<int32_t>::min(), 250},
        {62, 250},
        {63, 252},
        {536870911, 2147483644},
        {536870912, 2147483647},
        {std::numeric_limits<int32_t>::max(), 2147483647},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.basis);
        const auto timing = Adapter::TimingFromBasis(c.basis);
        EXPECT_EQ(timing.firstByteTimeout.count(), c.firstByte);
        EXPECT_EQ(timing.frameTimeout, milliseconds(1000));
        EXPECT_EQ(timing.interByteTimeout, milliseconds(250));
        // The same numbers must survive the conversion to the port's own time-out type, including
        // the capped first-byte value, so both forms are compared within one case.
        const auto timeouts = Adapter::ToTimeouts(timing);
        EXPECT_EQ(timeouts.FirstByteTimeout().count(), c.firstByte);
        EXPECT_EQ(timeouts.FrameTimeout(), milliseconds(1000));
        EXPECT_EQ(timeouts.InterByteTimeout(), milliseconds(250));
    }
}

TEST(VX640ExchangeTiming, ToTimeoutsRejectsNonPositiveValues) {
    // The entries make one wait non-positive at a time: a zero first-byte wait, a zero frame wait,
    // a zero gap and a negative first-byte wait. A check that looked at just one field would let
    // some of them through.
    for (const auto& timing : {Timing(0), Timing(10, 0), Timing(10, 10, 0), Timing(-1, 10, 10)}) {
        EXPECT_THROW(Adapter::ToTimeouts(timing), ArgumentOutOfRangeError);
    }
}

TEST(VX640ExchangeTiming, SpectrumTiming) {
    struct Case {
        int32_t sensorId;
        int64_t integrationTime;
        int32_t averageTimes;
        int32_t baud;
        int64_t firstByte;
        int64_t frame;
    };
    // The frame column depends on the baud rate alone and fits 2000 + 1966350000 / baud, rounded
    // up: 19069.01 becomes 19070 at 115200, and 206828.125 becomes 206829 at 9600. For long
    // exposures the first-byte wait is time x count x a sensor factor plus 1000 ms: 1 s x 10 x 4 +
    // 1000 = 41000. For short ones another term is larger, as in the first row, where 10 ms x 2 +
    // 1000 = 1020 loses to 1027.144.
    const Case cases[] = {
        {0x5501, 10000, 1, 115200, 1028, 19070},      // 2048 px, 16 bit: a = 1027.144 wins
        {0x5901, 1, 1, 115200, 1023, 19070},          // 1024 px, 24 bit: m = 22.265
        {0x5F01, 1000000, 10, 115200, 41000, 19070},  // 4096 px: factor 4, e wins
        {0x5501, 0, 1, 9600, 1018, 206829},           // slower line, longer frame
        {0x5501, -5, 0, 9600, 1018, 206829},          // negative time as 0, count as 1
        {0x5701, 1, 1, 115200, 1012, 19070},          // 256 px, 16 bit
        {0x5501, 4294967295, 128, 115200, 1099512628, 19070},
        {0x5F01, 4294967295, 500, 115200, 2199024256, 19070},  // count clamped to 128
        {0x5D01, 5000000, 500, 1, 1281000, 1966352000},        // 1 baud
    };
    for (const Case& c : cases) {
        // Several rows share a sensor, so the trace prints the time and count as well as the id;
        // the id appears in decimal, 0x5501 as 21761.
        SCOPED_TRACE(testing::Message() << c.sensorId << " " << c.integrationTime << " " << c.averageTimes);
        const auto t = Adapter::CalculateSpectrumCommunicationTiming(Sensor(c.sensorId), c.integrationTime,
                                                                     c.averageTimes, c.baud);
        EXPECT_EQ(t.firstByteTimeout.count(), c.firstByte);
        EXPECT_EQ(t.frameTimeout.count(), c.frame);
        EXPECT_EQ(t.interByteTimeout, milliseconds(1000));
    }
}

TEST(VX640ExchangeTiming, SpectrumTimingBoundsAndErrors) {
    // Integration times no request can carry still give a wait that a deadline can hold.
    const auto huge =
        Adapter::CalculateSpectrumCommunicationTiming(S11639(), std::numeric_limits<int64_t>::max(), 128, 115200);
    EXPECT_EQ(huge.firstByteTimeout, Adapter::kLongestSpectrumTimeout);
    // The capped wait must also pass the conversion that the exchange performs on its timing,
    // otherwise the cap would only move the failure to a later step.
    EXPECT_NO_THROW(Adapter::ToTimeouts(huge));

    EXPECT_NE(MessageOf<ArgumentNullError>([] {
                  Adapter::CalculateSpectrumCommunicationTiming(nullptr, 1, 1, 115200);
              }).find("'sensor'"),
              std::string::npos);
    // The frame wait shrinks in proportion to the baud rate, so zero and negative rates have no
    // meaningful result. They are refused with the name of the parameter instead of being clamped,
    // unlike negative integration times and counts.
    for (int32_t baud : {0, -9600}) {
        EXPECT_NE(MessageOf<ArgumentOutOfRangeError>([&] {
                      Adapter::CalculateSpectrumCommunicationTiming(S11639(), 1, 1, baud);
                  }).find("'baudRate'"),
                  std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------------
// One exchange

TEST(VX640Exchange, SendsWithTheSessionAddressAndAcceptsTheReply) {
    Port p;
    Adapter::SerialPortSessionContext session(p.port.get(), 0x03, {});
    // The reply is built for address 01 and then moved to 03. Changing the first byte makes the
    // old CRC stale, so the last two bytes are cut off and the checksum is computed afresh.
    const Bytes reply = testsupport::MakeReadResponse(std::initializer_list<uint8_t>{0x00, 0x0A}, 0x01);
    Bytes addressed = reply;
    addressed[0] = 0x03;
    addressed = Frame(Bytes(addressed.begin(), addressed.end() - 2));
    p.fake->Line().QueueReply(addressed);

    // The caller gets the whole frame back, header and CRC included, not just the two data bytes.
    EXPECT_EQ(Adapter::SendNReadData(session, ReadRequest(0x01), 50, 64), addressed);
    ASSERT_EQ(p.fake->Line().Writes().size(), 1u);
    // The request was built for address 01 but went out with 03 and a CRC that matches: the
    // session address replaces the first byte, and the checksum is recomputed after that. Sending
    // the old CRC would fail this comparison.
    EXPECT_EQ(p.fake->Line().Writes()[0], ReadRequest(0x01, 0x03));

    // Re-configuring replaces the address; a reply from the old address no longer matches.
    session = Adapter::SerialPortSessionContext(p.port.get(), 0x04, {});
    p.fake->Line().QueueReply(addressed);
    EXPECT_EQ(MessageOf<InvalidDataError>([&] { Adapter::SendNReadData(session, ReadRequest(0x01), 50, 64); }),
              "响应地址与请求不一致。");
    // The second request was written with the new address even though its reply was then refused;
    // the address check concerns the reply and comes after the write.
    EXPECT_EQ(p.fake->Line().Writes()[1], ReadRequest(0x01, 0x04));
}

TEST(VX640Exchange, WithoutContextTheCommandKeepsItsAddress) {
    Port p;
    p.fake->Line().QueueReply(Ack(0x07));
    // A bare port carries no session address, so the first byte of the command decides both where
    // the request goes and which reply address is accepted, here 07.
    EXPECT_EQ(Adapter::SendNReadData(p.port, WriteFrame(0x02, {0x00, 0x01}, 0x07), 50, 64), Ack(0x07));
    EXPECT_EQ(p.fake->Line().Writes()[0], WriteFrame(0x02, {0x00, 0x01}, 0x07));
}

// Bad arguments have to fail before the write, because a request already sent would make the
// device act and leave a reply on the line that nobody reads.
TEST(VX640Exchange, ArgumentsAreCheckedBeforeAnythingIsWritten) {
    Port p;
    Adapter::SerialPortSessionContext session(p.port.get(), 0x01, {});
    const Bytes request = ReadRequest(0x00);
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* parameter;
    };
    // The calls cover the basis form, the general form with explicit timing and the spectrum form,
    // since each has its own parameter names: the same limit is `responseBufferLength` in two of
    // them and `maximumFrameLength` in the third. A limit of 9 is one byte short of a read reply
    // without data, which takes 8 bytes of header and 2 of CRC. An empty command and one too short
    // to be a request are reported under different names as well.
    const Case cases[] = {
        {"null port", [&] { Adapter::SendNReadData(nullptr, request, 50, 64); }, "serialPort"},
        {"null port, general", [&] { Adapter::SendNReadData(nullptr, request, 64, Timing(10), false); }, "serialPort"},
        {"null port, spectrum", [&] { Adapter::SendNReadSpectrumData(nullptr, request, Timing(10), 64); },
         "serialPort"},
        {"empty command", [&] { Adapter::SendNReadData(session, {}, 50, 64); }, "sendBuffer"},
        {"limit 9", [&] { Adapter::SendNReadData(session, request, 50, 9); }, "responseBufferLength"},
        {"limit 9, general", [&] { Adapter::SendNReadData(session, request, 9, Timing(10), true); },
         "responseBufferLength"},
        {"limit 9, spectrum", [&] { Adapter::SendNReadSpectrumData(session, request, Timing(10), 9); },
         "maximumFrameLength"},
        {"3-byte command",
         [&] {
             Adapter::SendNReadData(session, Bytes{0x01, 0xA5, 0x00}, 50, 64);
         },
         "command"},
        {"zero timing", [&] { Adapter::SendNReadData(session, request, 64, Timing(0), true); }, "firstByteTimeout"},
        {"null port in a session",
         [&] { Adapter::SendNReadData(Adapter::SerialPortSessionContext(nullptr, 1, {}), request, 50, 64); },
         "serialPort"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = MessageOf<ArgumentError>(c.call);
        // The name is matched together with its brackets and quotes, so a message that merely
        // contains the word elsewhere does not pass. On a mismatch the full message is printed.
        EXPECT_NE(message.find(std::string("(Parameter '") + c.parameter + "')"), std::string::npos) << message;
    }
    EXPECT_TRUE(p.fake->Line().Writes().empty());
}

TEST(VX640Exchange, DeviceErrorRaisedOrReturnedPerForm) {
    Port p;
    Adapter::SerialPortSessionContext session(p.port.get(), 0x02, {});
    // A refusal repeats the request's function code with bit 20 hex cleared, so A5 becomes 85 and
    // A6 becomes 86. A two-byte error code follows, high byte first: 00 03 is error 3.
    const Bytes refusal = Frame({0x02, 0x85, 0x00, 0x03});
    const Bytes request = ReadRequest(0x00);

    p.fake->Line().QueueReply(refusal);
    try {
        Adapter::SendNReadData(session, request, 50, 64);
        ADD_FAILURE() << "no device error";
    } catch (const VX640DeviceException& e) {
        EXPECT_EQ(e.DeviceAddress(), 0x02);
        EXPECT_EQ(e.FunctionCode(), 0x85);
        EXPECT_EQ(e.ErrorCode(), 3);
        EXPECT_STREQ(e.what(), "VX640 设备 0x02 拒绝命令：功能码 0x85，错误码 0x0003。");
    }

    p.fake->Line().QueueReply(refusal);
    // With the last argument false the general form hands the refusal back as an ordinary frame,
    // and the caller has to look at the function code itself. With true, the same bytes raise the
    // exception.
    EXPECT_EQ(Adapter::SendNReadData(session, request, 64, Timing(100), false), refusal);
    p.fake->Line().QueueReply(refusal);
    EXPECT_THROW(Adapter::SendNReadData(session, request, 64, Timing(100), true), VX640DeviceException);
    p.fake->Line().QueueReply(refusal);
    EXPECT_THROW(Adapter::SendNReadSpectrumData(session, request, Timing(100), 64), VX640DeviceException);
    // A refusal comes after the request has gone out, so the four exchanges leave four writes
    // whether they raised or returned.
    EXPECT_EQ(p.fake->Line().Writes().size(), 4u);
}

TEST(VX640Exchange, MismatchingRepliesAreInvalidData) {
    Port p;
    const Bytes request = ReadRequest(0x01);
    struct Case {
        Bytes reply;
        const char* message;
    };
    Bytes badCrc = testsupport::MakeReadResponse(std::initializer_list<uint8_t>{0x00, 0x0A}, 0x01);
    // Flipping one bit of the last byte leaves address, function, item and length intact, so the
    // checksum is the only thing that can stop this reply.
    badCrc.back() ^= 0x01;
    // The last row holds 60 data bytes, which with the 10 bytes of framing declare 70, above the
    // limit of 64. The third row is a well-formed refusal with a correct CRC, yet 86 belongs to
    // writes and the request was a read, so it counts as invalid data and not as a device error.
    const Case cases[] = {
        {testsupport::MakeReadResponse(std::initializer_list<uint8_t>{0x00, 0x0A}, 0x02), "响应项目码与请求不一致。"},
        {badCrc, "响应帧 CRC 校验失败。"},
        {Frame({0x01, 0x86, 0x00, 0x01}), "异常响应功能码与请求类型不一致。"},  // a write's refusal to a read
        {testsupport::MakeReadResponse(Bytes(60, 0)), "设备声明的响应长度 70 超过允许上限 64。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        p.fake->DiscardInBuffer();  // what the caller does before each exchange
        p.fake->Line().QueueReply(c.reply);
        EXPECT_EQ(MessageOf<InvalidDataError>([&] { Adapter::SendNReadData(p.port, request, 50, 64); }), c.message);
    }
}

TEST(VX640Exchange, PortFailurePropagates) {
    Port p;
    const Adapter::SerialPortSessionContext session(p.port.get(), 0x05, {});
    p.fake->Line().FailNextWrite("unplugged");
    // The port's own error must reach the caller with its type and text unchanged, not be turned
    // into a time-out or a reply error.
    EXPECT_EQ(MessageOf<IoError>([&] { Adapter::SendNReadData(session, ReadRequest(0x00), 50, 64); }), "unplugged");
}

TEST(VX640Exchange, TimeOutsCarryTheDescriptionAndTheLimit) {
    Port p;
    // Silence: the first-byte wait follows the basis (100 -> 400 ms).
    p.fake->Line().QueueSilence();
    EXPECT_EQ(MessageOf<TimeoutError>([&] { Adapter::SendNReadData(p.port, ReadRequest(0x00), 100, 64); }),
              "等待设备响应帧首字节超时（400 ms）。");

    // A reply that breaks off after 5 bytes, before its length is known.
    p.fake->Line().QueueStalledReply(testsupport::MakeReadResponse(std::initializer_list<uint8_t>{0x00, 0x0A}, 0x00),
                                     5);
    // The complete reply would be 12 bytes, but the length field sits in bytes 7 and 8. After 5
    // bytes the reader can only be waiting for the 8-byte header, hence 5/8. The 250 ms is the gap
    // wait that a basis of 50 gives.
    EXPECT_EQ(MessageOf<TimeoutError>([&] { Adapter::SendNReadData(p.port, ReadRequest(0x00), 50, 64); }),
              "接收设备响应帧中断：已收到 5/8 字节，连续 250 ms 无新数据。");

    // The spectrum form names the spectrum frame and uses the given timing.
    p.fake->Line().QueueSilence();
    EXPECT_EQ(MessageOf<TimeoutError>(
                  [&] { Adapter::SendNReadSpectrumData(p.port, ReadRequest(0x0A), Timing(40, 1000, 30), 65545); }),
              "等待光谱帧首字节超时（40 ms）。");
    // Here the break comes after the header, so the full length is known: 20 data bytes and 10 of
    // framing make 30, and the message says 12/30. The limit of 65545 passed below is the largest
    // value of a two-byte length, 65535, plus the same 10.
    p.fake->Line().QueueStalledReply(testsupport::MakeReadResponse(Bytes(20, 1)), 12);
    EXPECT_EQ(MessageOf<TimeoutError>(
                  [&] { Adapter::SendNReadSpectrumData(p.port, ReadRequest(0x0A), Timing(40, 1000, 30), 65545); }),
              "接收光谱帧中断：已收到 12/30 字节，连续 30 ms 无新数据。");
}

TEST(VX640Exchange, CancelledTokenStopsBeforeTheWrite) {
    Port p;
    std::stop_source source;
    source.request_stop();
    Adapter::SerialPortSessionContext session(p.port.get(), 0x01, source.get_token());
    p.fake->Line().QueueReply(Ack());
    EXPECT_THROW(Adapter::SendNReadData(session, WriteFrame(0x01, {0x00, 0x01}), 50, 64), CancelledError);
    // The operations built on the exchange honour the token as well, not just the raw send and
    // read.
    EXPECT_THROW(Adapter::SetAverageTimes(session, 1), CancelledError);
    EXPECT_TRUE(p.fake->Line().Writes().empty());

    // A fresh context with a live token lets the exchange through again.
    session = Adapter::SerialPortSessionContext(p.port.get(), 0x01, {});
    // The acknowledgement queued at the start is still there, since neither cancelled call wrote
    // or read, and it answers this write. Had one of them used it up, no reply would be left for
    // this call.
    EXPECT_TRUE(Adapter::SetAverageTimes(session, 1));
}

TEST(VX640Exchange, CancellationDuringTheReadEndsTheWait) {
    Port p;
    std::stop_source source;
    Adapter::SerialPortSessionContext session(p.port.get(), 0x01, source.get_token());
    p.fake->Line().QueueSilence();
    // Basis 500: a 2000 ms first-byte wait that the cancellation must cut short.
    auto pending = std::async(std::launch::async, [&] {
        return MessageOf<CancelledError>([&] { Adapter::SendNReadData(session, ReadRequest(0x00), 500, 64); });
    });
    // The stop must not be requested before the exchange is reading, or it would be caught ahead
    // of the write and test the wrong path. The ten-second bound keeps the loop from spinning for
    // ever if no read takes place.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (p.fake->Line().ReadCalls() == 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(milliseconds(1));
    source.request_stop();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The kind of error shows that the wait was cut short: a wait that ran its full 2000 ms would
    // end in a time-out instead of a cancellation.
    EXPECT_EQ(pending.get(), "The operation was canceled.");
    // The request had already gone out when the stop came, so the device may still answer it. This
    // is the situation the outstanding-reply note is there for.
    EXPECT_EQ(p.fake->Line().Writes().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The reply a cancelled exchange leaves on its way

TEST(VX640Exchange, ACancelledReadNotesTheReplyStillDue) {
    struct Case {
        const char* name;
        bool withNote;
    };
    for (const Case c : {Case{"session with a note", true}, Case{"no note", false}}) {
        SCOPED_TRACE(c.name);
        Port p;
        std::stop_source source;
        // The session holds a plain pointer to the note, so the note is declared first and
        // outlives it. A null pointer means that nothing is recorded, and the cancellation itself
        // works the same way.
        Adapter::OutstandingReplyNote note;
        const Adapter::SerialPortSessionContext session(p.port.get(), 0x01, source.get_token(),
                                                        c.withNote ? &note : nullptr);
        p.fake->Line().QueueSilence();
        // Taken before the exchange starts, this is a lower bound for the moment the write ends;
        // `after` below is the upper bound. The exact moment is not visible from here, so the
        // deadline is checked against the two limits.
        const auto before = std::chrono::steady_clock::now();
        auto pending = std::async(std::launch::async, [&] {
            return MessageOf<CancelledError>(
                [&] { Adapter::SendNReadData(session, ReadRequest(0x00), 64, Timing(3000, 5000, 200), true); });
        });
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (p.fake->Line().ReadCalls() == 0 && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(milliseconds(1));
        source.request_stop();
        ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(pending.get(), "The operation was canceled.");

        const auto reply = note.Take();
        // Without a note in the session the object stays empty, and the loop goes on to the next
        // case. The fatal check ensures that the optional holds a value before the lines below
        // read it.
        ASSERT_EQ(reply.has_value(), c.withNote);
        if (!reply) continue;
        // Its first byte due by the end of the write plus the first-byte wait, the whole reply
        // by that plus the whole-frame wait; nothing of it has come.
        const auto after = std::chrono::steady_clock::now();
        EXPECT_GE(reply->firstByteDueBy, before + milliseconds(3000));
        EXPECT_LE(reply->firstByteDueBy, after + milliseconds(3000));
        // This difference is exact, unlike the two limits above, because both deadlines start from
        // the same instant: first byte at +3000 ms, whole reply at +3000 + 5000 ms.
        EXPECT_EQ(reply->dueBy - reply->firstByteDueBy, milliseconds(5000));
        EXPECT_FALSE(reply->started);
        EXPECT_EQ(reply->interByteTimeout, milliseconds(200));
        // Taking the note also clears it, so one outstanding reply is waited out once and not
        // again by a later exchange.
        EXPECT_FALSE(note.Take().has_value());
    }
}

TEST(VX640Exchange, TheNoteKeepsTheReplyDueLast) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    Adapter::OutstandingReplyNote note;
    // Entries are compared by their second value, the time the whole reply is due, and not by the
    // order of arrival. 500 is kept, 200 is dropped, 900 replaces 500 and 100 is dropped.
    note.Note({now, now + milliseconds(500), milliseconds(10)});
    note.Note({now, now + milliseconds(200), milliseconds(20)});
    note.Note({now, now + milliseconds(900), milliseconds(30)});
    note.Note({now, now + milliseconds(100), milliseconds(40)});
    const auto reply = note.Take();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->dueBy, now + milliseconds(900));
    // The gap of 30 ms belongs to the 900 ms entry, which shows that the winning entry is kept
    // whole and not merged field by field with the others.
    EXPECT_EQ(reply->interByteTimeout, milliseconds(30));
    EXPECT_FALSE(note.Take().has_value());
}

// ---------------------------------------------------------------------------------------------
// Acquisitions and the pixel segment

Bytes SpectrumReply(uint8_t item, const std::vector<int32_t>& samples, int bytesPerSample, uint8_t address = 0x01) {
    // The sample width is set by the caller and not taken from a sensor, so a test can also build
    // a reply whose width does not suit the sensor it asks with.
    const Bytes payload = testsupport::EncodeSamples(samples, bytesPerSample);
    return testsupport::MakeReadResponse(payload, item, address);
}

std::vector<int32_t> Ramp(int n, int step = 1) {
    std::vector<int32_t> samples(static_cast<std::size_t>(n));
    // The remainder keeps the values within 16 bits so that they survive two-byte encoding. With
    // 2048 samples and a step of 31 the largest is 2047 x 31 = 63457, so they rise without
    // wrapping and a shifted or swapped sample shows up.
    for (int i = 0; i < n; ++i) samples[static_cast<std::size_t>(i)] = (i * step) % 65536;
    return samples;
}

TEST(VX640Acquisition, SoftwareAndHardwareTriggeredSpectra) {
    Port p;
    const auto samples = Ramp(2048, 31);

    p.fake->Line().QueueReply(SpectrumReply(0x0A, samples, 2));
    const auto spectrum = Adapter::GetSpectra(p.port, S11639(), 10000, 1, 0);
    EXPECT_EQ(p.fake->Line().Writes()[0], testkit::golden::kAcquire10000us1);
    EXPECT_EQ(spectrum.rawPixels, samples);
    // A full read from offset 0 includes the sensor's leading dark pixels, which are also given
    // out on their own: ten for this sensor. They are not removed from the raw pixels, which still
    // equal all the samples sent.
    EXPECT_EQ(spectrum.leadingBlackPixels.size(), 10u);

    Adapter::SerialPortSessionContext session(p.port.get(), 0x04, {});
    const auto window = Ramp(100);
    p.fake->Line().QueueReply(SpectrumReply(0x0B, window, 2, 0x04));
    // The hardware-triggered request carries neither the time nor the count; both go into the
    // call, but the frame holds item 0B and no parameters. The reply may be shorter than the
    // sensor: 100 samples are accepted, and the offset of 1000 is handed on to the result.
    const auto triggered = Adapter::SetHardwareTriggerSpectra(session, S11639(), 10000, 3, 1000);
    EXPECT_EQ(p.fake->Line().Writes()[1], Frame({0x04, 0xA5, 0x00, 0x0B, 0x00, 0x00}));
    EXPECT_EQ(triggered.rawPixels, window);
    EXPECT_EQ(triggered.pixelOffset, 1000);

    // A refusal of the acquisition is the device error.
    p.fake->Line().QueueReply(Frame({0x04, 0x85, 0x00, 0x07}));
    EXPECT_THROW(Adapter::GetSpectra(session, S11639(), 10000, 1, 0), VX640DeviceException);
}

TEST(VX640Acquisition, SpectrumWaitFollowsTheSensorTiming) {
    Port p;
    p.fake->Line().QueueSilence();
    // G9494 (256 px, 16 bit), 1 us, 1 spectrum: first byte 1012 ms.
    EXPECT_EQ(MessageOf<TimeoutError>([&] { Adapter::GetSpectra(p.port, Sensor(0x5701), 1, 1, 0); }),
              "等待光谱帧首字节超时（1012 ms）。");
}

TEST(VX640Acquisition, ArgumentsAreCheckedBeforeTheDeviceExposes) {
    Port p;
    const auto* sensor = S11639();
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* parameter;
    };
    // The limits are tried one step outside: 4294967296 is the first value above 32 bits, 65536
    // the first above 16, and 2049 one more than the sensor's pixels. Start 2000 and length 100
    // are each valid alone, but end at 2100, past 2048. A negative integration time is refused
    // here, although the timing calculation would treat it as 0. Parameter names are matched as
    // the code spells them.
    const Case cases[] = {
        {"null port", [&] { Adapter::GetSpectra(nullptr, sensor, 1000, 1, 0); }, "serialPort"},
        {"null sensor", [&] { Adapter::GetSpectra(p.port, nullptr, 1000, 1, 0); }, "sensor"},
        {"negative time", [&] { Adapter::GetSpectra(p.port, sensor, -1, 1, 0); }, "integrationTime"},
        {"time above 32 bits", [&] { Adapter::GetSpectra(p.port, sensor, 4294967296, 1, 0); }, "integrationTime"},
        {"offset 65536", [&] { Adapter::GetSpectra(p.port, sensor, 1000, 1, 65536); }, "pixeloffset"},
        {"offset -1, hardware", [&] { Adapter::SetHardwareTriggerSpectra(p.port, sensor, 1000, 1, -1); },
         "pixeloffset"},
        {"null sensor, hardware", [&] { Adapter::SetHardwareTriggerSpectra(p.port, nullptr, 1000, 1, 0); }, "sensor"},
        {"segment null sensor", [&] { Adapter::GetSignalOfSpecifiedPixelSegment(p.port, nullptr, 0, 0, 1); }, "sensor"},
        {"segment length 0", [&] { Adapter::GetSignalOfSpecifiedPixelSegment(p.port, sensor, 0, 0, 0); }, "length"},
        {"segment length 2049", [&] { Adapter::GetSignalOfSpecifiedPixelSegment(p.port, sensor, 0, 0, 2049); },
         "length"},
        {"segment source 2", [&] { Adapter::GetSignalOfSpecifiedPixelSegment(p.port, sensor, 2, 0, 10); },
         "singalSouurce"},
        {"segment start 2000 + 100", [&] { Adapter::GetSignalOfSpecifiedPixelSegment(p.port, sensor, 0, 2000, 100); },
         "startPixel"},
        {"segment start -1", [&] { Adapter::GetSignalOfSpecifiedPixelSegment(p.port, sensor, 0, -1, 100); },
         "startPixel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = MessageOf<ArgumentError>(c.call);
        EXPECT_NE(message.find(std::string("(Parameter '") + c.parameter + "')"), std::string::npos) << message;
    }
    EXPECT_TRUE(p.fake->Line().Writes().empty());
}

TEST(VX640Acquisition, PixelSegment) {
    Port p;
    const auto samples = Ramp(100, 7);
    p.fake->Line().QueueReply(SpectrumReply(0x4F, samples, 2));
    // The segment ends exactly at the last pixel, 1948 + 100 = 2048, the longest reach allowed.
    // The request carries three two-byte values, high byte first: source 00 01, start 1948 as 07
    // 9C and length 100 as 00 64.
    EXPECT_EQ(Adapter::GetSignalOfSpecifiedPixelSegment(p.port, S11639(), 1, 1948, 100), samples);
    EXPECT_EQ(p.fake->Line().Writes()[0],
              Frame({0x01, 0xA5, 0x00, 0x4F, 0x00, 0x00, 0x00, 0x01, 0x07, 0x9C, 0x00, 0x64}));

    // The reply limit is the sensor's sample width: 24-bit samples from a 16-bit sensor are too long.
    p.fake->Line().QueueReply(SpectrumReply(0x4F, samples, 3));
    // With 10 bytes of framing, 100 samples of two bytes allow 210 bytes, while three bytes each
    // declare 310. The reply is turned down on its declared length, so part of it can remain in
    // the input.
    EXPECT_EQ(
        MessageOf<InvalidDataError>([&] { Adapter::GetSignalOfSpecifiedPixelSegment(p.port, S11639(), 0, 0, 100); }),
        "设备声明的响应长度 310 超过允许上限 210。");

    // A 24-bit sensor allows them.
    p.fake->DiscardInBuffer();
    p.fake->Line().QueueReply(SpectrumReply(0x4F, samples, 3));
    // This sensor has 1024 pixels, so the segment again ends on the last one: 924 + 100.
    EXPECT_EQ(Adapter::GetSignalOfSpecifiedPixelSegment(p.port, Sensor(0x5901), 0, 924, 100), samples);
}

// ---------------------------------------------------------------------------------------------
// Write operations

struct WriteCase {
    const char* name;
    std::function<bool(const Adapter::SerialPortSessionContext&)> write;
    uint8_t item;
    Bytes data;  // the data field the request must carry
    // The longest reply the operation accepts, in bytes and with framing and CRC included; it is
    // 64 or 128 in the cases below.
    int32_t limit;
};

Bytes Text(const std::string& text, std::size_t width) {
    Bytes out(text.begin(), text.end());
    // Resizing both pads short text with zero bytes and cuts long text, so the result has exactly
    // `width` bytes.
    out.resize(width, 0);
    return out;
}

std::vector<WriteCase> WriteCases() {
    using A = Adapter::SerialPortSessionContext;
    const auto* s = S11639();
    // Five characters over the 40 that are sent. The lambda captures the string by value because
    // the cases outlive this function.
    const std::string serial45(45, 'Z');
    // Out-of-range settings are clamped and sent, not refused: 70 s becomes 65535000, which is 03
    // E7 FC 18. Voltages go out as hundredths, so -1.5 is -150, or FF 6A in two's complement.
    // 0.125 and 0.375 are exact in binary, so 12.5 and 37.5 are true ties and go to the even
    // neighbours 12 and 38. Switches send 00 AA for on and 00 00 for off. A short serial number is
    // not padded, whereas the unlock text is filled up to 17 bytes.
    return {
        {"integration 0 -> 1", [](const A& p) { return Adapter::SetIntegrationTime(p, 0); }, 0x00, {0, 0, 0, 1}, 64},
        {"integration 70 s -> 65535000",
         [](const A& p) { return Adapter::SetIntegrationTime(p, 70000000); },
         0x00,
         {0x03, 0xE7, 0xFC, 0x18},
         64},
        {"average 0 -> 1", [](const A& p) { return Adapter::SetAverageTimes(p, 0); }, 0x01, {0, 1}, 64},
        {"average 500 -> 128", [](const A& p) { return Adapter::SetAverageTimes(p, 500); }, 0x01, {0, 0x80}, 64},
        {"smoothing 300 -> 256", [](const A& p) { return Adapter::SetSmoothingCoefficient(p, 300); }, 0x02, {1, 0}, 64},
        {"smoothing -1 -> 0", [](const A& p) { return Adapter::SetSmoothingCoefficient(p, -1); }, 0x02, {0, 0}, 64},
        {"saturation 1.234 -> 123",
         [](const A& p) { return Adapter::SetCMOSSaturationVoltage(p, 1.234); },
         0x25,
         {0, 123},
         64},
        {"saturation 0.125 -> 12 (ties to even)",
         [](const A& p) { return Adapter::SetCMOSSaturationVoltage(p, 0.125); },
         0x25,
         {0, 12},
         64},
        {"saturation 0.375 -> 38 (ties to even)",
         [](const A& p) { return Adapter::SetCMOSSaturationVoltage(p, 0.375); },
         0x25,
         {0, 38},
         64},
        {"saturation NaN -> 0",
         [](const A& p) { return Adapter::SetCMOSSaturationVoltage(p, std::numeric_limits<double>::quiet_NaN()); },
         0x25,
         {0, 0},
         64},
        {"saturation -1.5 -> -150",
         [](const A& p) { return Adapter::SetCMOSSaturationVoltage(p, -1.5); },
         0x25,
         {0xFF, 0x6A},
         64},
        {"serial number",
         [](const A& p) { return Adapter::WriteSerialNumber(p, "SN-01"); },
         0x09,
         {'S', 'N', '-', '0', '1'},
         64},
        {"serial number cut to 40", [serial45](const A& p) { return Adapter::WriteSerialNumber(p, serial45); }, 0x09,
         Text(std::string(40, 'Z'), 40), 64},
        {"device address", [](const A& p) { return Adapter::SetDeviceAddress(p, 5); }, 0x1C, {0, 5}, 64},
        {"output lines",
         [](const A& p) {
             // The states are packed into a single 16-bit value, one bit for each line: 1, 0, 1 is
             // binary 101, sent as 00 05.
             return Adapter::SetUserOutputIO(p, std::vector<int32_t>{1, 0, 1});
         },
         0x07,
         {0, 5},
         128},
        {"filter on", [](const A& p) { return Adapter::SetFilterState(p, true); }, 0x26, {0, 0xAA}, 128},
        {"cutter off", [](const A& p) { return Adapter::SetCuterState(p, false); }, 0x31, {0, 0}, 128},
        {"output order on", [](const A& p) { return Adapter::SetSpectrumOutputOrder(p, true); }, 0x24, {0, 0xAA}, 128},
        {"unlock", [](const A& p) { return Adapter::UnlockMasterMode(p, "abc"); }, 0x1F, Text("abc", 17), 128},
        {"gain", [](const A& p) { return Adapter::SetSensorGainStatus(p, 3); }, 0x38, {0, 3}, 128},
        {"start pixel 5000 -> 2047",
         [s](const A& p) { return Adapter::SetStartingPixelOfReadSpectrumCommand(p, s, 5000); },
         0x4D,
         {0x07, 0xFF},
         128},
        {"start pixel -3 -> 0",
         [s](const A& p) { return Adapter::SetStartingPixelOfReadSpectrumCommand(p, s, -3); },
         0x4D,
         {0, 0},
         128},
        {"pixel length 5000 -> 2048",
         [s](const A& p) { return Adapter::SetPixelLengthOfReadSpectrumCommand(p, s, 5000); },
         0x4E,
         {0x08, 0x00},
         128},
        {"pixel length -3 -> 0",
         [s](const A& p) { return Adapter::SetPixelLengthOfReadSpectrumCommand(p, s, -3); },
         0x4E,
         {0, 0},
         128},
        {"fixed delay",
         [](const A& p) { return Adapter::SetFixedDelayTriggerTime(p, 100000); },
         0x2F,
         {0x00, 0x01, 0x86, 0xA0},
         128},
        {"xenon delay", [](const A& p) { return Adapter::SetXenonLampTriggerDelay(p, 10); }, 0x39, {0, 10}, 128},
    };
}

TEST(VX640Writes, RequestsAcknowledgementsAndReplyLimits) {
    for (const WriteCase& c : WriteCases()) {
        SCOPED_TRACE(c.name);
        // A fresh port for each case keeps replies and writes apart, so the write count at the end
        // covers this operation alone.
        Port p;
        Adapter::SerialPortSessionContext session(p.port.get(), 0x01, {});

        // The compact acknowledgement satisfies both rules.
        p.fake->Line().QueueReply(Ack());
        EXPECT_TRUE(c.write(session));
        ASSERT_EQ(p.fake->Line().Writes().size(), 1u);
        EXPECT_EQ(p.fake->Line().Writes()[0], WriteFrame(c.item, c.data));

        // A 4-byte reply of address and A6 is taken as the acknowledgement before its CRC is
        // checked, so a damaged one is invalid data under either rule.
        p.fake->Line().QueueReply({0x01, 0xA6, 0x00, 0x00});
        EXPECT_EQ(MessageOf<InvalidDataError>([&] { c.write(session); }), "响应帧 CRC 校验失败。");

        // The operation's reply limit: a reply of another kind declaring one byte more is refused
        // as soon as its length is in; one that fits is read whole and then refused for its command.
        p.fake->DiscardInBuffer();
        // limit - 9 data bytes plus 10 of framing declare limit + 1: with 64 that is 55 data bytes
        // and 65 in total.
        p.fake->Line().QueueReply(
            testsupport::MakeReadResponse(Bytes(static_cast<std::size_t>(c.limit - 9), 0), c.item));
        EXPECT_EQ(
            MessageOf<InvalidDataError>([&] { c.write(session); }),
            "设备声明的响应长度 " + std::to_string(c.limit + 1) + " 超过允许上限 " + std::to_string(c.limit) + "。");
        p.fake->DiscardInBuffer();
        // One data byte fewer gives exactly the limit, so the reply is read to its end. It is a
        // valid read reply with function code A5, where a write expects A6.
        p.fake->Line().QueueReply(
            testsupport::MakeReadResponse(Bytes(static_cast<std::size_t>(c.limit - 10), 0), c.item));
        EXPECT_EQ(MessageOf<InvalidDataError>([&] { c.write(session); }), "响应功能码与请求不一致。");

        // A refusal is the device error, not a false result.
        p.fake->DiscardInBuffer();
        p.fake->Line().QueueReply(Frame({0x01, 0x86, 0x00, 0x09}));
        try {
            c.write(session);
            ADD_FAILURE() << "no device error";
        } catch (const VX640DeviceException& e) {
            EXPECT_EQ(e.FunctionCode(), 0x86);
            EXPECT_EQ(e.ErrorCode(), 9);
        }
        // Five exchanges, five requests: the acknowledgement, the damaged one, the reply that is
        // too long, the one of the wrong kind and the refusal. None of the failures causes a
        // repeat or suppresses the write.
        EXPECT_EQ(p.fake->Line().Writes().size(), 5u);
    }
}

TEST(VX640Writes, ValuesThatCannotBeSentFailBeforeTheWrite) {
    Port p;
    const std::string fit = "Value cannot fit in the protocol parameter width.";
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    // These settings are refused where others are clamped. 700 V is 70000 hundredths, above the
    // 65535 a two-byte field can hold; -40000 lies below the smallest signed value, -32768; 2^32
    // needs a 33rd bit. Infinity is converted to the largest 32-bit integer and then fails the
    // same width check.
    const Case cases[] = {
        {"saturation 700 V", [&] { Adapter::SetCMOSSaturationVoltage(p.port, 700); }, fit},
        {"saturation +inf", [&] { Adapter::SetCMOSSaturationVoltage(p.port, std::numeric_limits<double>::infinity()); },
         fit},
        {"gain 70000", [&] { Adapter::SetSensorGainStatus(p.port, 70000); }, fit},
        {"xenon -40000", [&] { Adapter::SetXenonLampTriggerDelay(p.port, -40000); }, fit},
        {"fixed delay 2^32", [&] { Adapter::SetFixedDelayTriggerTime(p.port, int64_t{1} << 32); }, fit},
        {"serial number with a degree sign",
         [&] {
             // The literal is split because C is a hexadecimal digit: written together, the
             // compiler would read B0C as one escape. The two bytes before it are the degree sign
             // in UTF-8, and both lie outside ASCII.
             Adapter::WriteSerialNumber(p.port,
                                        "25\xC2\xB0"
                                        "C");
         },
         "Serial numbers must be ASCII."},
        {"output line 2",
         [&] {
             // Two entries are well within the 16 allowed; it is the value 2, neither 0 nor 1,
             // that is refused.
             Adapter::SetUserOutputIO(p.port, std::vector<int32_t>{0, 2});
         },
         "IO states must contain at most 16 binary values."},
        {"start pixel without sensor", [&] { Adapter::SetStartingPixelOfReadSpectrumCommand(p.port, nullptr, 1); },
         "Value cannot be null."},
        {"pixel length without sensor", [&] { Adapter::SetPixelLengthOfReadSpectrumCommand(p.port, nullptr, 1); },
         "Value cannot be null."},
        {"null port", [&] { Adapter::SetFilterState(nullptr, true); }, "Value cannot be null."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = MessageOf<ArgumentError>(c.call);
        // A search that may match only at position 0 is a prefix test. The expected text has to
        // open the message, and a suffix such as the parameter name may follow it.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    }
    EXPECT_TRUE(p.fake->Line().Writes().empty());
}

TEST(VX640Writes, EdgeValuesThatFitAreSent) {
    Port p;
    // Acknowledges whatever is written, using the address byte of the request, so the five calls
    // need no replies queued beforehand.
    p.fake->Line().SetResponder([](std::span<const uint8_t> request) { return Ack(request[0]); });
    EXPECT_TRUE(Adapter::SetSensorGainStatus(p.port, -32768));
    EXPECT_TRUE(Adapter::SetXenonLampTriggerDelay(p.port, 65535));
    EXPECT_TRUE(Adapter::SetFixedDelayTriggerTime(p.port, 4294967295));
    EXPECT_TRUE(Adapter::SetCMOSSaturationVoltage(p.port, 655.35));
    EXPECT_TRUE(Adapter::WriteSerialNumber(p.port, ""));
    const auto writes = p.fake->Line().Writes();
    ASSERT_EQ(writes.size(), 5u);
    // A two-byte field accepts the signed and the unsigned range together, from -32768 to 65535.
    // The smallest goes out as 80 00 and the largest as FF FF, so the same bytes can stand for two
    // different arguments, -1 and 65535.
    EXPECT_EQ(writes[0], WriteFrame(0x38, {0x80, 0x00}));
    EXPECT_EQ(writes[1], WriteFrame(0x39, {0xFF, 0xFF}));
    EXPECT_EQ(writes[2], WriteFrame(0x2F, {0xFF, 0xFF, 0xFF, 0xFF}));
    // 655.35 V is the highest voltage that fits: 65535 hundredths. The product is rounded, not
    // truncated, so a small binary error in 655.35 does not turn it into 65534.
    EXPECT_EQ(writes[3], WriteFrame(0x25, {0xFF, 0xFF}));
    // An empty serial number is not an error; it is sent as a frame with length 00 00 and no data.
    EXPECT_EQ(writes[4], WriteFrame(0x09, {}));
}

TEST(VX640Writes, SaturationVoltageRounding) {
    struct Case {
        double volts;
        int32_t wire;
    };
    // Ties go to the even neighbour on the negative side too, so -12.5 becomes -12. Values beyond
    // the 32-bit range stop at its ends and NaN becomes 0, since converting such doubles to an
    // integer directly is undefined in C++. Whether the result fits the two-byte field is not
    // decided here but when the write is built.
    const Case cases[] = {
        {1.234, 123},
        {0.125, 12},
        {0.375, 38},
        {2.5, 250},
        {-0.125, -12},
        {0.0, 0},
        {1e300, std::numeric_limits<int32_t>::max()},
        {-1e300, std::numeric_limits<int32_t>::min()},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volts);
        EXPECT_EQ(Adapter::SaturationVoltageToWire(c.volts), c.wire);
    }
}

}  // namespace
