// The board controller against the in-memory board, through its transport factory: the bytes
// of every register read and write, replies and refusals, read-back checks, the disconnect after
// any failure, the one-slot lock, disposal, and the access code staying out of every message.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "board/qb730_controller.hpp"
#include "board/qb730_device_exception.hpp"
#include "common/errors.hpp"
#include "fake_board.hpp"

namespace corvane::board {
namespace {

using namespace corvane::boardtest;
const link::ProtocolProfile& QB = link::ProtocolProfile::QB730;
// Given both to the in-memory board and to the connection options. The board model stays silent
// for a request whose first byte is another address, so two different values would show up as
// reply time-outs.
constexpr uint8_t kAddress = 0x51;

// Builds the 8-byte read request that the tests compare against: address, command 0xA3, register
// high byte first, two zero bytes, CRC. Read(0x13) is 51 A3 00 13 00 00 plus the CRC.
Bytes Read(uint16_t reg) { return WithCrc({kAddress, 0xA3, uint8_t(reg >> 8), uint8_t(reg), 0x00, 0x00}); }
// Builds a write request: an 8-byte header whose last two bytes are the data length, high byte
// first, then the data and the CRC. Write(0x02, {0x03, 0xE8}) is 51 A4 00 02 00 00 00 02 03 E8
// plus the CRC, 12 bytes. The board model takes its data from the same place, byte 8 up to the
// CRC.
Bytes Write(uint16_t reg, const Bytes& data) {
    Bytes body{kAddress, 0xA4, uint8_t(reg >> 8),         uint8_t(reg),
               0x00,     0x00, uint8_t(data.size() >> 8), uint8_t(data.size())};
    return WithCrc(Concat(body, data));
}
// The serial number as the register holds it: 16 bytes, padded with zeros at the end. The text
// must not exceed 16 characters, because the copy does not check the size of the target.
Bytes SerialBytes(const std::string& text) {
    Bytes b(16, 0);
    std::copy(text.begin(), text.end(), b.begin());
    return b;
}

// Joins one controller to one in-memory board through the transport factory. Tests change the
// board's contents or replies, call the controller, then look at the requests the board recorded
// and at the event log of each port.
class ControllerTest : public ::testing::Test {
protected:
    serial::SerialConnectionOptions Options() const { return serial::SerialConnectionOptions("COM7", 57600, kAddress); }
    void Connect() { controller.ConnectAsync(Options()); }
    // Counts over all ports and includes the five reads made by a connect. Tests therefore note
    // the count after Connect() and check what follows relative to it.
    std::size_t RequestCount() { return board.Requests().size(); }
    // The port of the last transport made: open, closed, destroyed.
    std::shared_ptr<ScriptedLine> LastPort() { return board.Ports().back(); }
    // Released means that the transport object is gone and that each open is matched by a close;
    // either one alone could hide a leaked or unclosed port.
    bool PortReleased(const std::shared_ptr<ScriptedLine>& log) {
        return log->PortsDestroyed() &&
               log->Count(ScriptedLine::EventKind::Close) == log->Count(ScriptedLine::EventKind::Open);
    }
    // Needs at least one transport made before, since LastPort() takes the last element of the
    // list. The closing read shows that the controller does not reconnect by itself: it fails with
    // the "connect first" message.
    void ExpectDisconnected() {
        EXPECT_FALSE(controller.State());
        EXPECT_FALSE(controller.PortName());
        EXPECT_TRUE(PortReleased(LastPort()));
        EXPECT_EQ(MessageOf<InvalidOperationError>([&] { controller.ReadAsync(); }), "请先连接 QB730 主控板。");
    }

    // Declared before the controller and so destroyed after it, which matters because the
    // factory's function keeps a pointer to the board. Its public fields are not guarded by the
    // board's lock, so change them while no operation is running.
    FakeBoard board{kAddress};
    QB730Controller controller{board.Factory()};
};

TEST_F(ControllerTest, ConnectReadsSerialNumberThenTheFourDuties) {
    const Qb730DeviceState state = controller.ConnectAsync(Options());
    EXPECT_EQ(state.SerialNumber(), "QB-0001");
    EXPECT_EQ(state.Duties(), (Qb730DeviceState::DutyList{100, 200, 300, 400}));
    // Compares the complete list, so an extra, missing or reordered request during the connect
    // fails here.
    EXPECT_EQ(board.Requests(), (std::vector<Bytes>{Read(0x09), Read(0x00), Read(0x01), Read(0x02), Read(0x03)}));
    ASSERT_EQ(board.Made().size(), 1u);
    EXPECT_EQ(board.Made()[0], (std::pair<std::string, int32_t>{"COM7", 57600}));
    EXPECT_EQ(controller.State(), state);
    EXPECT_EQ(controller.PortName(), "COM7");
    EXPECT_EQ(controller.DeviceAddress(), kAddress);
    {
        auto log = LastPort();
        EXPECT_EQ(log->Count(ScriptedLine::EventKind::Open), 1);
        EXPECT_EQ(log->Count(ScriptedLine::EventKind::Close), 0);    // the port stays open while connected
        EXPECT_EQ(log->Count(ScriptedLine::EventKind::Discard), 5);  // stale input dropped before every request
    }

    // A later read sees what changed on the board and keeps it.
    board.duties = {0, 1000, 5, 6};
    // Sixteen characters fill the register completely, leaving no zero byte to end the text; the
    // reader has to stop at the field length.
    board.SetSerialNumber("0123456789ABCDEF");
    const Qb730DeviceState again = controller.ReadAsync();
    EXPECT_EQ(again.SerialNumber(), "0123456789ABCDEF");
    EXPECT_EQ(again.Duties(), (Qb730DeviceState::DutyList{0, 1000, 5, 6}));
    EXPECT_EQ(controller.State(), again);
    EXPECT_EQ(board.Made().size(), 1u);  // over the same open session

    // Connecting again replaces the session: the old port is released first.
    auto first = LastPort();
    controller.ConnectAsync(Options());
    EXPECT_TRUE(PortReleased(first));
    EXPECT_EQ(board.Made().size(), 2u);
}

TEST_F(ControllerTest, ProbeIdentifiesTheBoardAndClosesThePort) {
    // Two firmware bytes become decimal numbers joined by a dot: {2, 12} reads "2.12".
    board.firmware = {2, 12};
    const DiscoveredDevice found = controller.ProbeAsync("COM9", 115200, kAddress);
    EXPECT_EQ(found, DiscoveredDevice("COM9", "QB730", "QB-0001", "2.12"));
    // A probe reads the serial number and the firmware but no duties, and it leaves neither a
    // state nor a port name in the controller.
    EXPECT_EQ(board.Requests(), (std::vector<Bytes>{Read(0x09), Read(0x13)}));
    EXPECT_TRUE(PortReleased(LastPort()));
    EXPECT_FALSE(controller.PortName());
    EXPECT_FALSE(controller.State());

    // Failing probes release the port too: a refusal, a blank serial number (no identity), a
    // busy port, and arguments the connection options refuse (nothing is made for those).
    board.Override(To(0xA3, 0x13), [](const Bytes&) {
        return Scripted{{milliseconds(1), StatusReply(kAddress, 0x83, 7)}};
    });
    EXPECT_THROW(controller.ProbeAsync("COM9", 115200, kAddress), Qb730DeviceException);
    EXPECT_TRUE(PortReleased(LastPort()));
    // Without this the firmware read would still be refused, and the blank serial number could not
    // be told apart as the cause of the failure.
    board.ClearOverrides();
    // Sixteen 0xFF bytes count as a blank serial number here, not as non-ASCII text, so the probe
    // fails with an argument error instead of an invalid-data error.
    board.serial.fill(0xFF);
    EXPECT_EQ(MessageOf<ArgumentError>([&] { controller.ProbeAsync("COM9", 115200, kAddress); }),
              "Serial number is required. (Parameter 'serialNumber')");
    EXPECT_TRUE(PortReleased(LastPort()));
    board.Busy(true);
    EXPECT_THROW(controller.ProbeAsync("COM9", 115200, kAddress), AccessDeniedError);
    {
        auto log = LastPort();
        // PortReleased() does not fit this case: the refused open is logged as an Open, and that
        // check would ask for a matching Close. The attempt and the destruction of the transport
        // are checked instead.
        EXPECT_EQ(log->Count(ScriptedLine::EventKind::Open), 1);
        EXPECT_TRUE(log->PortsDestroyed());
    }
    // The board is still set to busy, which does not affect the calls below: they must fail before
    // a transport is made, as the unchanged count shows.
    const std::size_t made = board.Made().size();
    EXPECT_THROW(controller.ProbeAsync(" ", 115200, kAddress), ArgumentError);
    EXPECT_THROW(controller.ProbeAsync("COM9", 0, kAddress), ArgumentOutOfRangeError);
    EXPECT_THROW(controller.ProbeAsync("COM9", 115200, 0), ArgumentOutOfRangeError);
    EXPECT_EQ(board.Made().size(), made);
}

TEST_F(ControllerTest, WriteDutySendsTheValueAndReadsItBack) {
    Connect();
    const std::size_t before = RequestCount();
    // 1000 is the highest duty the board model accepts and travels as 0x03E8. The returned value
    // comes from the read that follows the write.
    EXPECT_EQ(controller.WriteDutyAsync(2, 1000), 1000);
    const auto requests = board.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before], Write(0x02, {0x03, 0xE8}));
    EXPECT_EQ(requests[before + 1], Read(0x02));
    EXPECT_EQ(board.duties[2], 1000);
    // Just the written channel changes in the kept state; the other three duties stay as the
    // connect read them, without being read again.
    EXPECT_EQ(controller.State()->Duties(), (Qb730DeviceState::DutyList{100, 200, 1000, 400}));

    // A board that answers the write with a data reply echoing the value is fine too.
    board.Script({{milliseconds(1), DataReply(QB, kAddress, 0x00, {0x00, 0x00}, 0, true)}});
    // The scripted reply stands in for the model, which therefore does not store the written
    // value. Setting the register by hand lets the read-back, answered by the model again, return
    // 0; it would otherwise return 100 and fail the comparison.
    board.duties[0] = 0;
    EXPECT_EQ(controller.WriteDutyAsync(0, 0), 0);
    EXPECT_EQ(controller.State()->Duties()[0], 0);
}

TEST_F(ControllerTest, WriteDutyArgumentsAreCheckedBeforeAnythingIsSent) {
    Connect();
    const std::size_t before = RequestCount();
    // -1 and 4 lie just outside the valid channels 0 to 3. The value 1001 is out of range as well,
    // so the parameter name in the error tells which check came first.
    for (int32_t channel : {-1, 4, 100}) {
        SCOPED_TRACE(channel);
        try {
            controller.WriteDutyAsync(channel, 1001);  // the channel is checked first
            ADD_FAILURE();
        } catch (const ArgumentOutOfRangeError& e) {
            EXPECT_EQ(e.ParamName(), "channel");
        }
    }
    EXPECT_EQ(MessageOf<ArgumentOutOfRangeError>([&] { controller.WriteDutyAsync(0, 1001); }),
              "LED 占空比原始值必须为 0–1000。 (Parameter 'value')");
    EXPECT_THROW(controller.WriteDutyAsync(3, -1), ArgumentOutOfRangeError);
    EXPECT_EQ(RequestCount(), before);
    EXPECT_TRUE(controller.State());  // an argument error is not a failed operation: still connected
}

TEST_F(ControllerTest, DutyReadBackMismatchDisconnects) {
    Connect();
    // The model accepts and stores 1000, but the read-back is answered with 0x03E7, which is 999.
    // The message counts LEDs from 1, so channel 0 appears as LED1.
    board.Override(To(0xA3, 0x00), [](const Bytes&) {
        return Scripted{{milliseconds(1), DataReply(link::ProtocolProfile::QB730, kAddress, 0x00, {0x03, 0xE7})}};
    });
    EXPECT_EQ(MessageOf<InvalidDataError>([&] { controller.WriteDutyAsync(0, 1000); }),
              "LED1 回读值 999 与写入值 1000 不一致。");
    ExpectDisconnected();
}

// Feeds one faulty reply at a time to a serial number read and expects the matching error, a
// released port and an empty state after each.
TEST_F(ControllerTest, FailuresOfAnExchangeDisconnect) {
    struct Case {
        const char* name;
        Scripted reply;
        std::string message;  // empty: a device refusal
    };
    // Flipping bits in the last byte damages the CRC alone; the rest of the frame stays valid.
    Bytes badCrc = DataReply(QB, kAddress, 0x09, SerialBytes("X"));
    badCrc.back() ^= 0x5A;
    // The bad character is put in before the frame is built, so the frame itself is in order and
    // the failure comes from decoding the text.
    Bytes badSerial = SerialBytes("A");
    badSerial[1] = 0x80;
    // A data reply is 10 bytes longer than its data. The last case declares 65 data bytes, hence
    // 75 against the limit of 74, while the short one is a well-formed frame with 2 data bytes
    // where 16 are required.
    const Case cases[] = {
        {"refusal", {{milliseconds(1), StatusReply(kAddress, 0x83, 0x0002)}}, ""},
        {"crc", {{milliseconds(1), badCrc}}, "响应帧 CRC 校验失败。"},
        {"other address", {{milliseconds(1), DataReply(QB, 0x52, 0x09, SerialBytes("X"))}}, "响应地址与请求不一致。"},
        {"other register",
         {{milliseconds(1), DataReply(QB, kAddress, 0x0A, SerialBytes("X"))}},
         "响应项目码与请求不一致。"},
        {"short data",
         {{milliseconds(1), DataReply(QB, kAddress, 0x09, {'A', 'B'})}},
         "序列号应答数据长度不是 16 字节。"},
        {"non-ASCII", {{milliseconds(1), DataReply(QB, kAddress, 0x09, badSerial)}}, "序列号包含非 ASCII 字符。"},
        {"too long",
         {{milliseconds(1), DataReply(QB, kAddress, 0x09, Bytes(65, 'A'))}},
         "设备声明的响应长度 75 超过允许上限 74。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new connection because the one before ended disconnected. The reply is
        // scripted after connecting; otherwise the connect's own serial number read would use it
        // up.
        Connect();
        board.Script(c.reply);
        if (c.message.empty()) {
            // The message names the function that was requested, 0xA3, not the code 0x83 found in
            // the refusal.
            EXPECT_EQ(MessageOf<Qb730DeviceException>([&] { controller.ReadSerialNumberAsync(); }),
                      "QB730 设备 0x51 拒绝功能 0xA3、寄存器 0x0009，错误码 0x0002。");
        } else {
            EXPECT_EQ(MessageOf<InvalidDataError>([&] { controller.ReadSerialNumberAsync(); }), c.message);
        }
        ExpectDisconnected();
    }
}

// The three reply time-outs of the board are 1.5 s each.
TEST_F(ControllerTest, ReplyTimeouts) {
    // 16 data bytes make a frame of 26. The messages below can name this total after 8 or 9 bytes
    // because the length is already known by then.
    const Bytes reply = DataReply(QB, kAddress, 0x09, SerialBytes("QB-0002"));
    struct Case {
        const char* name;
        Scripted steps;
        const char* message;
    };
    // One case for each limit: no first byte at all, a pause after some bytes, and a frame that
    // keeps arriving but takes too long. An empty step list means silence.
    const Case cases[] = {
        {"silence", {}, "等待响应帧首字节超时（1500 ms）。"},
        {"stops after 9 of 26",
         {{milliseconds(1), Bytes(reply.begin(), reply.begin() + 9)}},
         "接收响应帧中断：已收到 9/26 字节，连续 1500 ms 无新数据。"},
        // One byte every 200 ms: the gap never falls due, the whole frame does (between the 8th
        // byte at 1400 ms and the 9th at 1600 ms).
        {"too slow", Trickle(reply, milliseconds(0), milliseconds(200)),
         "接收完整响应帧超时：已收到 8/26 字节（1500 ms）。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connect();
        board.Script(c.steps);
        const auto start = Clock::now();
        EXPECT_EQ(MessageOf<TimeoutError>([&] { controller.ReadSerialNumberAsync(); }), c.message);
        // The bound lies 10 ms under the nominal 1500 ms. There is no upper bound, so a slow
        // machine does not fail the test.
        EXPECT_GE(Since(start), milliseconds(1490));
        ExpectDisconnected();
    }
}

// The board's serial number changes behind the controller's back. Reading it replaces that part of
// the state and keeps the duties from the connect.
TEST_F(ControllerTest, ReadSerialNumberUpdatesTheState) {
    Connect();
    board.SetSerialNumber("NEW-42");
    EXPECT_EQ(controller.ReadSerialNumberAsync(), "NEW-42");
    EXPECT_EQ(controller.State()->SerialNumber(), "NEW-42");
    EXPECT_EQ(controller.State()->Duties(), (Qb730DeviceState::DutyList{100, 200, 300, 400}));
    EXPECT_EQ(board.Requests().back(), Read(0x09));
}

// Expects three requests in a fixed order: unlock, write, read back. The board model locks itself
// again after an accepted serial number write, so each write needs its own unlock.
TEST_F(ControllerTest, WriteSerialNumberUnlocksWritesAndReadsBack) {
    Connect();
    const std::size_t before = RequestCount();
    EXPECT_EQ(controller.WriteSerialNumberAsync("SN-2024-0007"), "SN-2024-0007");
    const auto requests = board.Requests();
    ASSERT_EQ(requests.size(), before + 3);
    EXPECT_EQ(requests[before], Write(0x1F, Qb730Protocol::UnlockSerialNumber()));  // the code, unchanged
    // The 12 characters go out padded with four zero bytes, and the padding is gone again from the
    // returned text.
    EXPECT_EQ(requests[before + 1], Write(0x09, SerialBytes("SN-2024-0007")));
    EXPECT_EQ(requests[before + 2], Read(0x09));
    EXPECT_EQ(controller.State()->SerialNumber(), "SN-2024-0007");

    // Checked before anything is sent; a text the board does not keep whole fails the read-back.
    EXPECT_EQ(MessageOf<ArgumentError>([&] { controller.WriteSerialNumberAsync("SN\t1"); }),
              "序列号必须为 1–16 个可打印 ASCII 字符。 (Parameter 'value')");
    EXPECT_THROW(controller.WriteSerialNumberAsync(std::nullopt), ArgumentError);
    EXPECT_EQ(RequestCount(), before + 3);
    // The board now acknowledges the write but keeps "ABCDEFGH" of "ABCDEFGHIJ". The
    // acknowledgement looks like success, so the loss shows in the read-back.
    board.serialCapacity = 8;
    EXPECT_EQ(MessageOf<InvalidDataError>([&] { controller.WriteSerialNumberAsync("ABCDEFGHIJ"); }),
              "序列号写入后的回读不一致。");
    ExpectDisconnected();
}

TEST_F(ControllerTest, RefusedUnlockNeverTouchesTheSerialNumber) {
    Connect();
    board.unlockCode = Bytes(17, 'x');  // a board with another code
    const std::size_t before = RequestCount();
    EXPECT_EQ(MessageOf<Qb730DeviceException>([&] { controller.WriteSerialNumberAsync("SN-1"); }),
              "QB730 设备 0x51 拒绝功能 0xA4、寄存器 0x001F，错误码 0x0005。");
    const auto requests = board.Requests();
    // One request means that the refusal ended the operation before the serial number write was
    // sent.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back()[3], 0x1F);
    // The initializer names seven characters and the remaining nine elements are zero, the same as
    // the board's padding.
    EXPECT_EQ(board.serial, (std::array<uint8_t, 16>{'Q', 'B', '-', '0', '0', '0', '1'}));
    ExpectDisconnected();
}

// Whatever goes wrong while the unlock request is out, no message carries the access code.
TEST_F(ControllerTest, AccessCodeNeverAppearsInAMessage) {
    const Bytes unlock = Qb730Protocol::UnlockSerialNumber();
    // The first eight bytes of the unlock data serve as the text to search for in each message.
    const std::string code(unlock.begin(), unlock.begin() + 8);
    Bytes badCrc = CompactAck(QB, kAddress);
    badCrc[3] ^= 0xFF;  // not an acknowledgement: the reader waits for 8 bytes
    // A board that echoes the whole unlock request back as its "reply", code included.
    const Bytes echo = Write(0x1F, unlock);
    Bytes echoBadCrc = echo;
    echoBadCrc.back() ^= 0x01;
    // Covers refusals with the write and the read error code, an altered acknowledgement, the echo
    // with a damaged CRC and cut off after 12 bytes, data replies carrying the code for the right
    // and for a wrong register, and silence.
    const Scripted faults[] = {
        {{milliseconds(1), StatusReply(kAddress, 0x84, 0x0005)}},
        {{milliseconds(1), StatusReply(kAddress, 0x83, 0x0005)}},
        {{milliseconds(1), Concat(badCrc, Bytes(4, 0))}},
        {{milliseconds(1), echoBadCrc}},
        {{milliseconds(1), Bytes(echo.begin(), echo.begin() + 12)}},
        {{milliseconds(1), DataReply(QB, kAddress, 0x1F, unlock, 3, true)}},
        {{milliseconds(1), DataReply(QB, kAddress, 0x1E, unlock, 0, true)}},
        {},
    };
    int n = 0;
    for (const Scripted& fault : faults) {
        SCOPED_TRACE(n++);
        Connect();
        board.Script(fault);
        try {
            controller.WriteSerialNumberAsync("SN-1");
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& e) {
            // The type of the error does not matter here, just its text, which is why the handler
            // takes every standard exception.
            EXPECT_EQ(std::string(e.what()).find(code), std::string::npos) << e.what();
        }
        EXPECT_EQ(board.Requests().back(), echo);  // the failure came from the unlock exchange
    }
}

TEST_F(ControllerTest, CancellationStopsAnExchangeAndDisconnects) {
    Connect();
    board.Script({});  // silence
    std::stop_source stop;
    // Declared after the stop source it uses, so it is joined before that source is destroyed.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(milliseconds(100));
        stop.request_stop();
    });
    const auto start = Clock::now();
    EXPECT_THROW(controller.ReadAsync(stop.get_token()), CancelledError);
    // Silence alone would end in a time-out after 1500 ms. Finishing within 1000 ms shows that the
    // stop request ended the wait.
    EXPECT_LT(Since(start), milliseconds(1000));
    ExpectDisconnected();

    // With a token stopped beforehand, the write must fail before its first request goes out.
    std::stop_source already;
    already.request_stop();
    Connect();
    const std::size_t before = RequestCount();
    EXPECT_THROW(controller.WriteDutyAsync(0, 1, already.get_token()), CancelledError);
    EXPECT_EQ(RequestCount(), before);
}

// A second operation waits for the first instead of interleaving its requests with it; a
// waiting operation can be cancelled and then sends nothing.
TEST_F(ControllerTest, OneOperationAtATime) {
    Connect();
    const std::size_t before = RequestCount();
    board.delay = milliseconds(60);  // a read of all registers takes about 300 ms
    auto first = std::async(std::launch::async, [&] { return controller.ReadAsync(); });
    while (RequestCount() == before) std::this_thread::sleep_for(milliseconds(1));

    // The first read has reached the board by now and holds the slot, so both writes started below
    // have to wait for it.
    std::stop_source giveUp;
    auto cancelled = std::async(std::launch::async, [&] { controller.WriteDutyAsync(1, 7, giveUp.get_token()); });
    auto second = std::async(std::launch::async, [&] { return controller.WriteDutyAsync(3, 33); });
    // Gives both writes time to start waiting while the read, about 300 ms long, is still running.
    std::this_thread::sleep_for(milliseconds(50));
    giveUp.request_stop();
    EXPECT_THROW(cancelled.get(), CancelledError);

    EXPECT_EQ(first.get().Duties()[3], 400);
    EXPECT_EQ(second.get(), 33);
    const auto requests = board.Requests();
    // The five reads stay together, followed by the write to register 3 and its read-back. Nothing
    // for register 1 appears between them beyond the read's own request.
    const std::vector<Bytes> expected{Read(0x09), Read(0x00),           Read(0x01), Read(0x02),
                                      Read(0x03), Write(0x03, {0, 33}), Read(0x03)};
    EXPECT_EQ(std::vector<Bytes>(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end()), expected);
    EXPECT_EQ(controller.State()->Duties()[1], 200);  // the cancelled write never happened
}

TEST_F(ControllerTest, DisconnectAndDispose) {
    Connect();
    controller.DisconnectAsync();
    ExpectDisconnected();
    EXPECT_NO_THROW(controller.DisconnectAsync());  // nothing to close

    Connect();
    auto port = LastPort();
    controller.Dispose();
    EXPECT_TRUE(PortReleased(port));
    EXPECT_TRUE(controller.IsDisposed());
    EXPECT_FALSE(controller.State());
    // A second disposal is allowed and must not throw.
    controller.Dispose();
    const std::size_t made = board.Made().size();
    // All arguments are valid, so the disposed controller is the sole reason for each failure. The
    // probe is included although it needs no existing connection.
    for (const auto& op : std::vector<std::function<void()>>{
             [&] { controller.ConnectAsync(Options()); }, [&] { controller.ReadAsync(); },
             [&] { controller.ProbeAsync("COM7", 115200, kAddress); }, [&] { controller.WriteDutyAsync(0, 1); },
             [&] { controller.WriteSerialNumberAsync("A"); }, [&] { controller.ReadSerialNumberAsync(); }}) {
        try {
            op();
            ADD_FAILURE();
        } catch (const ObjectDisposedError& e) {
            EXPECT_EQ(e.ObjectName(), "QB730Controller");
        }
    }
    // The calls failed before asking the factory for a transport.
    EXPECT_EQ(board.Made().size(), made);
}

// Disposing while an operation runs waits for it, then releases the port.
TEST_F(ControllerTest, DisposeWaitsForTheRunningOperation) {
    Connect();
    board.delay = milliseconds(80);
    const std::size_t before = RequestCount();
    auto reading = std::async(std::launch::async, [&] { return controller.ReadAsync(); });
    while (RequestCount() == before) std::this_thread::sleep_for(milliseconds(1));
    // Taken before the disposal, while the running read still uses this port, so that its release
    // can be checked afterwards.
    auto port = LastPort();
    controller.Dispose();
    // Five reads at 80 ms each take about 400 ms. Finding all five recorded as soon as Dispose()
    // returns shows that it waited, and the read still delivers its result below.
    EXPECT_EQ(RequestCount(), before + 5);  // the read ran to its end first
    EXPECT_EQ(reading.get().SerialNumber(), "QB-0001");
    EXPECT_TRUE(PortReleased(port));
}

// Uses no fixture because the controller has to end before the checks while the board lives on.
// The shared log outlives the port and tells what happened to it.
TEST(Qb730ControllerDestruction, DestroyingTheControllerReleasesThePort) {
    FakeBoard board{kAddress};
    std::shared_ptr<ScriptedLine> log;
    {
        QB730Controller controller(board.Factory());
        controller.ConnectAsync(serial::SerialConnectionOptions("COM1", 115200, kAddress));
        log = board.Ports().back();
    }
    EXPECT_TRUE(log->PortsDestroyed());
    // Exactly one close: destruction must neither leave the port open nor close it twice.
    EXPECT_EQ(log->Count(ScriptedLine::EventKind::Close), 1);
}

}  // namespace
}  // namespace corvane::board
