// The YMODEM sender against a scripted receiver: packet layout, the batch on the wire, retries
// with their trace lines, time-outs, CAN handling, EOT handling and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "support/rbl_builder.hpp"
#include "update/rbl_package.hpp"
#include "update/update_protocol_exception.hpp"
#include "update/ymodem_sender.hpp"

using namespace std::chrono_literals;
using corvane::ArgumentError;
using corvane::ArgumentOutOfRangeError;
using corvane::CancelledError;
using corvane::IoError;
using corvane::TimeoutError;
using corvane::update::DBUpdateStatus;
using corvane::update::IYModemChannel;
using corvane::update::RblPackageReader;
using corvane::update::UpdateProtocolException;
using corvane::update::YModemOptions;
using S = corvane::update::YModemSender;
namespace ts = corvane::testsupport;

namespace {

std::vector<uint8_t> Ascii(const std::string& s) { return {s.begin(), s.end()}; }

// What the receiver saw in one write.
struct Frame {
    enum Kind { Header, Data, Eot, End, Other } kind = Other;
    int block = -1;
    int index = 0;  // how many frames of this kind (block included for data) came before
};

// A channel whose far end is a YMODEM receiver in memory. By default the receiver behaves well
// and checks every packet; `script` may replace its answer to any frame (the receiver's state
// then does not move). Reads never wait: an empty input is a time-out.
class ScriptedReceiver : public IYModemChannel {
public:
    std::deque<int> input;
    std::vector<std::vector<uint8_t>> writes;
    std::vector<std::string> notes;
    std::vector<std::string> protocolErrors;  // packets the receiver found malformed
    std::function<std::optional<std::vector<int>>(const Frame&)> script;
    std::function<void()> onReceiverCancelled;
    int receiverCancelledCalls = 0;
    bool failWrites = false;
    std::function<void()> failReadsWith;

    // Receiver state
    std::string announcedName;
    std::string announcedLength;
    std::vector<uint8_t> received;
    std::vector<int> dataBlocks;  // wire block number of each accepted data packet
    bool ended = false;

    void Queue(std::initializer_list<int> bytes) { input.insert(input.end(), bytes); }

    int ReadByte(std::chrono::milliseconds, std::stop_token token) override {
        if (token.stop_requested()) throw CancelledError();
        if (failReadsWith) failReadsWith();
        if (input.empty()) return -1;
        const int v = input.front();
        input.pop_front();
        return v;
    }
    void Write(std::span<const uint8_t> bytes) override {
        if (failWrites) throw IoError("port gone");
        writes.emplace_back(bytes.begin(), bytes.end());
        React(writes.back());
    }
    void ReceiverCancelled() override {
        ++receiverCancelledCalls;
        if (onReceiverCancelled) onReceiverCancelled();
    }
    void Note(const std::string& message) override { notes.push_back(message); }

    std::size_t CountWrites(const std::vector<uint8_t>& packet) const {
        return static_cast<std::size_t>(std::count(writes.begin(), writes.end(), packet));
    }

private:
    bool headerDone_ = false;
    bool eotDone_ = false;
    int expected_ = 1;
    std::map<std::pair<int, int>, int> seen_;

    void React(const std::vector<uint8_t>& w) {
        Frame f = Classify(w);
        f.index = seen_[{f.kind, f.block}]++;
        if (script) {
            if (auto answer = script(f)) {
                input.insert(input.end(), answer->begin(), answer->end());
                return;
            }
        }
        switch (f.kind) {
            case Frame::Header: {
                const auto* d = w.data() + 3;
                announcedName.assign(reinterpret_cast<const char*>(d));
                announcedLength.assign(reinterpret_cast<const char*>(d) + announcedName.size() + 1);
                headerDone_ = true;
                Queue({S::ACK, S::C});
                break;
            }
            case Frame::Data: {
                if (f.block == (expected_ & 0xFF)) {
                    received.insert(received.end(), w.begin() + 3, w.end() - 2);
                    dataBlocks.push_back(f.block);
                    ++expected_;
                } else if (f.block != ((expected_ - 1) & 0xFF)) {
                    protocolErrors.push_back("unexpected block " + std::to_string(f.block));
                }
                Queue({S::ACK});
                break;
            }
            case Frame::Eot:
                eotDone_ = true;
                Queue({S::ACK, S::C});
                break;
            case Frame::End:
                ended = true;
                Queue({S::ACK});
                break;
            case Frame::Other: break;
        }
    }

    Frame Classify(const std::vector<uint8_t>& w) {
        Frame f;
        if (w.size() == 1 && w[0] == S::EOT) {
            f.kind = Frame::Eot;
            return f;
        }
        if (w.empty() || (w[0] != S::SOH && w[0] != S::STX)) {
            protocolErrors.push_back("not a packet");
            return f;
        }
        const std::size_t n = w[0] == S::SOH ? 128 : 1024;
        if (w.size() != n + 5 || w[2] != 255 - w[1]) {
            protocolErrors.push_back("bad framing");
            return f;
        }
        const std::span<const uint8_t> data(w.data() + 3, n);
        if (S::Crc16(data) != (w[n + 3] << 8 | w[n + 4])) protocolErrors.push_back("bad CRC");
        f.block = w[1];
        if (w[1] == 0 && !headerDone_)
            f.kind = Frame::Header;
        else if (w[1] == 0 && eotDone_)
            f.kind = Frame::End;
        else
            f.kind = Frame::Data;
        return f;
    }
};

YModemOptions Quick(int32_t retries = 10, int32_t block = 1024) {
    YModemOptions o;
    o.MaxRetries = retries;
    o.DataBlockSize = block;
    return o;
}

template <class F>
UpdateProtocolException ExpectProtocolError(F&& f) {
    try {
        f();
    } catch (const UpdateProtocolException& e) {
        return e;
    }
    ADD_FAILURE() << "no UpdateProtocolException";
    return UpdateProtocolException(DBUpdateStatus::Succeeded, "");
}

TEST(YModemPacket, Crc16Vectors) {
    EXPECT_EQ(S::Crc16({}), 0u);
    EXPECT_EQ(S::Crc16(Ascii("123456789")), 0x31C3u);
    EXPECT_EQ(S::Crc16(Ascii("A")), 0x58E5u);
    EXPECT_EQ(S::Crc16(std::vector<uint8_t>(128, 0)), 0u);
}

TEST(YModemPacket, Layout) {
    const auto soh = S::Packet(1, std::vector<uint8_t>(128, 0));
    ASSERT_EQ(soh.size(), 133u);
    EXPECT_EQ(soh[0], 0x01);
    EXPECT_EQ(soh[1], 0x01);
    EXPECT_EQ(soh[2], 0xFE);
    EXPECT_EQ(std::vector<uint8_t>(soh.begin() + 3, soh.end()), std::vector<uint8_t>(130, 0));

    std::vector<uint8_t> data(1024);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    const auto stx = S::Packet(0xFF, data);
    ASSERT_EQ(stx.size(), 1029u);
    EXPECT_EQ(stx[0], 0x02);
    EXPECT_EQ(stx[1], 0xFF);
    EXPECT_EQ(stx[2], 0x00);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), stx.begin() + 3));
    EXPECT_EQ(stx[1027], 0xC2) << "CRC high byte first";
    EXPECT_EQ(stx[1028], 0xE0);

    for (std::size_t bad : {0u, 127u, 129u, 1000u, 1025u})
        EXPECT_THROW(S::Packet(1, std::vector<uint8_t>(bad)), ArgumentError) << bad;
}

TEST(YModemPacket, FileInformationBlock) {
    const auto block = S::FileInfoBlock("fw.rbl", 1025);
    ASSERT_EQ(block.size(), 128u);
    std::vector<uint8_t> expected(128, 0);
    const std::string text = std::string("fw.rbl") + '\0' + "1025";
    std::copy(text.begin(), text.end(), expected.begin());
    EXPECT_EQ(block, expected);

    struct Case {
        std::string name;
        std::size_t length;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"fw.rbl", 1025, true},
        {"", 1025, false},
        {"固件.rbl", 1025, false},
        {"a\tb.rbl", 1025, false},
        {std::string("a\x7F.rbl"), 1025, false},
        {" ~.rbl", 1025, true},
        {std::string(122, 'n'), 1025, true},   // 122 + 2 + 4 digits = 128
        {std::string(123, 'n'), 1025, false},  // one too many
        {std::string(123, 'n'), 999, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S::AnnouncedName(c.name, c.length), c.kept ? c.name : "firmware.rbl") << c.name;
        const auto b = S::FileInfoBlock(c.name, c.length);
        const std::string announced(reinterpret_cast<const char*>(b.data()));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()) + announced.size() + 1),
                  std::to_string(c.length));
    }
}

TEST(YModemSenderOptions, RejectsValuesOutOfRange) {
    ScriptedReceiver ch;
    auto param = [&](YModemOptions o) {
        try {
            S sender(ch, o);
        } catch (const ArgumentOutOfRangeError& e) {
            return e.ParamName();
        }
        return std::string("<accepted>");
    };
    YModemOptions o;
    EXPECT_EQ(param(o), "<accepted>");
    o.DataBlockSize = 512;
    EXPECT_EQ(param(o), "DataBlockSize");
    o = {};
    o.MaxRetries = 101;
    EXPECT_EQ(param(o), "MaxRetries");
    o.MaxRetries = -1;
    EXPECT_EQ(param(o), "MaxRetries");
    o = {};
    o.AckTimeout = 0ms;
    EXPECT_EQ(param(o), "duration");
}

TEST(YModemSender, SendsAWholeBatch) {
    ts::RblBuilder builder;
    builder.payload = ts::PatternPayload(1025 - 96);
    const auto package = RblPackageReader::Parse(builder.Build(), "/tmp/fw.rbl");
    ASSERT_EQ(package.Bytes().size(), 1025u);

    ScriptedReceiver ch;
    ch.Queue({'x', S::C});
    S sender(ch, Quick());
    std::vector<int64_t> progress;
    sender.WaitForStart({});
    sender.SendData(package, [&](int64_t done) { progress.push_back(done); }, {});
    sender.Finish();

    EXPECT_TRUE(ch.protocolErrors.empty()) << ch.protocolErrors.front();
    EXPECT_EQ(ch.announcedName, "fw.rbl");
    EXPECT_EQ(ch.announcedLength, "1025");
    ASSERT_EQ(ch.received.size(), 2048u);
    EXPECT_TRUE(std::equal(package.Bytes().begin(), package.Bytes().end(), ch.received.begin()));
    EXPECT_EQ(std::vector<uint8_t>(ch.received.begin() + 1025, ch.received.end()), std::vector<uint8_t>(1023, S::SUB));
    EXPECT_EQ(progress, (std::vector<int64_t>{1024, 1025}));
    EXPECT_TRUE(ch.ended);
    EXPECT_TRUE(ch.notes.empty());

    std::vector<std::size_t> sizes;
    for (const auto& w : ch.writes) sizes.push_back(w.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{133, 1029, 1029, 1, 133}));
    EXPECT_EQ(ch.writes[1][0], S::STX);
    EXPECT_EQ(ch.writes.back(), S::Packet(0, std::vector<uint8_t>(128, 0)));
}

TEST(YModemSender, SmallBlocksWrapTheBlockNumber) {
    const auto file = ts::PatternPayload(256 * 128 + 5);
    ScriptedReceiver ch;
    ch.script = [](const Frame& f) -> std::optional<std::vector<int>> {
        if (f.kind == Frame::Data && f.block == 0 && f.index == 0) return std::vector<int>{S::NAK};
        return std::nullopt;
    };
    S sender(ch, Quick(10, 128));
    sender.SendData(file, "wrap.rbl", {}, {});
    sender.Finish();

    EXPECT_TRUE(ch.protocolErrors.empty());
    ASSERT_EQ(ch.dataBlocks.size(), 257u);
    EXPECT_EQ(ch.dataBlocks[254], 255);
    EXPECT_EQ(ch.dataBlocks[255], 0);
    EXPECT_EQ(ch.dataBlocks[256], 1);
    for (std::size_t i = 1; i < ch.writes.size() - 2; ++i) EXPECT_EQ(ch.writes[i][0], S::SOH);
    ASSERT_EQ(ch.received.size(), 257u * 128);
    EXPECT_TRUE(std::equal(file.begin(), file.end(), ch.received.begin()));
    EXPECT_EQ(ch.received.back(), S::SUB);
    EXPECT_EQ(ch.notes, (std::vector<std::string>{"数据包 0 需要重传", "重传 数据包 0，第 1 次"}))
        << "labels carry the wire block number";
}

TEST(YModemSender, EmptyFileSendsOnlyTheInformationPacket) {
    ScriptedReceiver ch;
    S sender(ch, Quick());
    int calls = 0;
    sender.SendData(std::span<const uint8_t>{}, "e.rbl", [&](int64_t) { ++calls; }, {});
    ASSERT_EQ(ch.writes.size(), 1u);
    EXPECT_EQ(ch.announcedLength, "0");
    EXPECT_EQ(calls, 0);
}

TEST(YModemSender, NakEveryTimeUsesUpTheRetries) {
    ScriptedReceiver ch;
    ch.script = [](const Frame& f) -> std::optional<std::vector<int>> {
        if (f.kind == Frame::Data) return std::vector<int>{S::NAK};
        return std::nullopt;
    };
    S sender(ch, Quick());  // default: 10 re-sends
    const auto file = ts::PatternPayload(3000);
    const auto e = ExpectProtocolError([&] { sender.SendData(file, "n.rbl", {}, {}); });
    EXPECT_EQ(e.Status(), DBUpdateStatus::TransferFailed);
    EXPECT_STREQ(e.what(), "数据包 1 超过重试次数。");
    EXPECT_EQ(ch.writes.size(), 1u + 11u) << "the information packet and 11 sends of block 1";

    std::vector<std::string> expected;
    for (int i = 0; i <= 10; ++i) {
        if (i > 0) expected.push_back("重传 数据包 1，第 " + std::to_string(i) + " 次");
        expected.push_back("数据包 1 需要重传");
    }
    EXPECT_EQ(ch.notes, expected);
}

TEST(YModemSender, SilenceIsAnAcknowledgementTimeout) {
    ScriptedReceiver ch;
    ch.script = [](const Frame& f) -> std::optional<std::vector<int>> {
        if (f.kind == Frame::Data) return std::vector<int>{'n', 'o', 'i', 's', 'e', S::CAN};  // nothing awaited
        return std::nullopt;
    };
    S sender(ch, Quick(2));
    const auto e = ExpectProtocolError([&] { sender.SendData(ts::PatternPayload(10), "s.rbl", {}, {}); });
    EXPECT_EQ(e.Status(), DBUpdateStatus::TransferFailed);
    EXPECT_EQ(ch.notes, (std::vector<std::string>{"数据包 1 确认超时", "重传 数据包 1，第 1 次", "数据包 1 确认超时",
                                                  "重传 数据包 1，第 2 次", "数据包 1 确认超时"}));
    EXPECT_EQ(ch.receiverCancelledCalls, 0) << "CAN followed by a time-out is no cancellation";
}

TEST(YModemSender, InformationPacketNeedsAckThenC) {
    struct Case {
        std::vector<int> firstAnswer;
        const char* note;
    };
    for (const Case& c : {Case{{S::ACK, S::NAK}, "文件信息首包 需要重传"}, Case{{S::ACK}, "文件信息首包 需要重传"},
                          Case{{S::NAK}, "文件信息首包 需要重传"}, Case{{}, "文件信息首包 确认超时"},
                          Case{{S::C, S::ACK}, "文件信息首包 需要重传"}}) {
        ScriptedReceiver ch;
        ch.script = [&](const Frame& f) -> std::optional<std::vector<int>> {
            if (f.kind == Frame::Header && f.index == 0) return c.firstAnswer;
            return std::nullopt;
        };
        S sender(ch, Quick());
        sender.SendData(ts::PatternPayload(200), "i.rbl", {}, {});
        EXPECT_EQ(ch.writes.size(), 3u) << c.note;
        EXPECT_EQ(ch.writes[0], ch.writes[1]) << "the information packet again";
        EXPECT_EQ(ch.notes, (std::vector<std::string>{c.note, "重传 文件信息首包，第 1 次"}));
        EXPECT_EQ(ch.received.size(), 1024u);
    }
}

TEST(YModemSender, WaitForStart) {
    struct Case {
        std::vector<int> input;
        std::optional<DBUpdateStatus> failure;
    };
    const std::vector<Case> cases = {
        {{S::C}, std::nullopt},
        {{'u', 'p', 'd', 'a', 't', 'e', '\r', '\n', S::C}, std::nullopt},
        {{S::CAN, 'x', S::CAN, S::C}, std::nullopt},  // single CANs are skipped
        {{S::NAK, S::ACK}, DBUpdateStatus::HandshakeTimeout},
        {{}, DBUpdateStatus::HandshakeTimeout},
        {{'x', S::CAN, S::CAN, S::C}, DBUpdateStatus::DeviceCancelled},
    };
    for (const auto& c : cases) {
        ScriptedReceiver ch;
        ch.input.assign(c.input.begin(), c.input.end());
        S sender(ch, Quick());
        if (!c.failure) {
            EXPECT_NO_THROW(sender.WaitForStart({}));
            continue;
        }
        const auto e = ExpectProtocolError([&] { sender.WaitForStart({}); });
        EXPECT_EQ(e.Status(), *c.failure);
        if (*c.failure == DBUpdateStatus::HandshakeTimeout) {
            EXPECT_STREQ(e.what(), "等待设备进入 YMODEM 超时，未收到 C。");
        } else {
            EXPECT_STREQ(e.what(), "设备终止传输。");
            EXPECT_EQ(ch.receiverCancelledCalls, 1);
        }
    }
}

TEST(YModemSender, CanCanShowingARejectionRaisesTheRejection) {
    ScriptedReceiver ch;
    ch.script = [](const Frame& f) -> std::optional<std::vector<int>> {
        if (f.kind == Frame::Data && f.block == 2) return std::vector<int>{S::CAN, S::CAN};
        return std::nullopt;
    };
    ch.onReceiverCancelled = [] {
        throw UpdateProtocolException(DBUpdateStatus::DeviceRejected, "设备拒绝固件或报告处理失败，详见原始回复。");
    };
    S sender(ch, Quick());
    const auto e = ExpectProtocolError([&] { sender.SendData(ts::PatternPayload(5000), "r.rbl", {}, {}); });
    EXPECT_EQ(e.Status(), DBUpdateStatus::DeviceRejected);
    EXPECT_EQ(ch.writes.size(), 3u) << "no re-send after the receiver cancelled";

    ch = {};
    ch.script = [](const Frame& f) -> std::optional<std::vector<int>> {
        if (f.kind == Frame::Data && f.block == 2) return std::vector<int>{S::CAN, S::CAN};
        return std::nullopt;
    };
    S plain(ch, Quick());
    const auto cancelled = ExpectProtocolError([&] { plain.SendData(ts::PatternPayload(5000), "r.rbl", {}, {}); });
    EXPECT_EQ(cancelled.Status(), DBUpdateStatus::DeviceCancelled);
    EXPECT_EQ(ch.receiverCancelledCalls, 1);
}

TEST(YModemSender, FinishRepeatsEotOnNak) {
    ScriptedReceiver ch;
    ch.script = [](const Frame& f) -> std::optional<std::vector<int>> {
        if (f.kind == Frame::Eot && f.index == 0) return std::vector<int>{S::NAK};
        return std::nullopt;
    };
    S sender(ch, Quick());
    sender.SendData(ts::PatternPayload(100), "f.rbl", {}, {});
    ch.writes.clear();
    sender.Finish();
    ASSERT_EQ(ch.writes.size(), 3u);
    EXPECT_EQ(ch.writes[0], std::vector<uint8_t>{S::EOT});
    EXPECT_EQ(ch.writes[1], std::vector<uint8_t>{S::EOT});
    EXPECT_EQ(ch.notes, (std::vector<std::string>{"EOT 需要重传", "重传 EOT，第 1 次"}));
    EXPECT_TRUE(ch.ended);
}

TEST(YModemSender, LostEndOfBatchAcknowledgementFailsTheFinish) {
    ScriptedReceiver ch;
    ch.script = [](const Frame& f) -> std::optional<std::vector<int>> {
        if (f.kind == Frame::End) return std::vector<int>{};
        return std::nullopt;
    };
    S sender(ch, Quick(1));
    sender.SendData(ts::PatternPayload(100), "f.rbl", {}, {});
    const auto e = ExpectProtocolError([&] { sender.Finish(); });
    EXPECT_EQ(e.Status(), DBUpdateStatus::TransferFailed);
    EXPECT_STREQ(e.what(), "批次结束空包 超过重试次数。");
    EXPECT_EQ(ch.CountWrites(S::Packet(0, std::vector<uint8_t>(128, 0))), 2u);
    EXPECT_EQ(ch.notes, (std::vector<std::string>{"批次结束空包 确认超时", "重传 批次结束空包，第 1 次",
                                                  "批次结束空包 确认超时"}));
}

TEST(YModemSender, Cancellation) {
    {
        ScriptedReceiver ch;
        S sender(ch, Quick());
        std::stop_source stop;
        stop.request_stop();
        EXPECT_THROW(sender.SendData(ts::PatternPayload(10), "c.rbl", {}, stop.get_token()), CancelledError);
        EXPECT_TRUE(ch.writes.empty());
        EXPECT_THROW(sender.WaitForStart(stop.get_token()), CancelledError);
    }
    {
        ScriptedReceiver ch;
        S sender(ch, Quick());
        std::stop_source stop;
        EXPECT_THROW(sender.SendData(
                         ts::PatternPayload(5000), "c.rbl", [&](int64_t) { stop.request_stop(); }, stop.get_token()),
                     CancelledError);
        EXPECT_EQ(ch.writes.size(), 2u) << "no data packet after the cancellation";
    }
}

TEST(YModemSender, ChannelFailuresPassThroughUnchanged) {
    ScriptedReceiver ch;
    ch.failWrites = true;
    S sender(ch, Quick());
    try {
        sender.SendData(ts::PatternPayload(10), "w.rbl", {}, {});
        ADD_FAILURE();
    } catch (const UpdateProtocolException&) {
        ADD_FAILURE() << "a port failure is not a protocol failure";
    } catch (const IoError& e) {
        EXPECT_STREQ(e.what(), "port gone");
    }

    ScriptedReceiver reads;
    reads.failReadsWith = [] { throw TimeoutError(); };
    S other(reads, Quick());
    EXPECT_THROW(other.WaitForStart({}), TimeoutError);
}

TEST(YModemSender, AbortSendsEightCanAndNeverFails) {
    ScriptedReceiver ch;
    S sender(ch, Quick());
    sender.Abort();
    ASSERT_EQ(ch.writes.size(), 1u);
    EXPECT_EQ(ch.writes[0], std::vector<uint8_t>(8, S::CAN));
    EXPECT_EQ(ch.notes, std::vector<std::string>{"TX CAN × 8，取消本次传输"});

    ch = {};
    ch.failWrites = true;
    EXPECT_NO_THROW(sender.Abort());
    EXPECT_EQ(ch.notes, std::vector<std::string>{"发送取消信号失败：port gone"});
}

// A receiver that never stops talking: WaitControl must still end at its time-out.
class ChattyChannel : public IYModemChannel {
public:
    std::chrono::milliseconds longestWait{0};
    int ReadByte(std::chrono::milliseconds timeout, std::stop_token) override {
        longestWait = std::max(longestWait, timeout);
        std::this_thread::sleep_for(2ms);
        return 'z';
    }
    void Write(std::span<const uint8_t>) override {}
};

TEST(YModemSender, WaitControlEndsAtItsTimeoutWhileBytesKeepComing) {
    ChattyChannel ch;
    S sender(ch, Quick());
    EXPECT_EQ(sender.WaitControl(40ms, {}, {S::ACK}), -1);
    EXPECT_LE(ch.longestWait, 40ms) << "each read waits at most the time left";
    EXPECT_GT(ch.longestWait, 0ms);
}

}  // namespace
