// The update console session over a pseudo-terminal: the test plays the board on the master side
// and the session opens the slave as its serial port.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/errors.hpp"
#include "support/pty_pair.hpp"
#include "support/scripted_port.hpp"
#include "update/update_port_errors.hpp"
#include "update/update_protocol_exception.hpp"
#include "update/update_regex.hpp"
#include "update/update_serial_session.hpp"
#include "update/update_serial_transport.hpp"

using namespace std::chrono_literals;
using namespace corvane::update;
using corvane::testsupport::PtyPair;
using Clock = std::chrono::steady_clock;

namespace {

// Exercises the update console session against a pseudo-terminal whose master side the test
// drives, then against in-memory ports for cases a terminal cannot time exactly. The fixture opens
// the session on the slave; tests write device output to the master and check what comes back as
// return values, exceptions and trace entries. Where a session call blocks, a second thread plays
// the board and is joined before the test ends. Rejection and acceptance are looked for in the
// reply only after StartCapture, and only as bytes are read, so the tests turn capture on first
// and then read until silence or an exception.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Declaration order matters here: the session is built from the pty's slave path and a reference
// to the trace, so both precede it. Destruction runs in reverse, which ends the session while the
// trace and the terminal still exist.
class SessionTest : public ::testing::Test {
protected:
    // The path goes in twice: the transport opens it, while the session takes it as the name that
    // appears in its OPEN and CLOSE_LOCAL messages. FeedInChunks passes a plain label in that
    // second place.
    SessionTest() : session_(std::make_unique<UpdateSerialTransport>(pty_.SlavePath()), trace_, pty_.SlavePath()) {
        session_.Open();
        // Must follow Open. On Linux a master whose last slave descriptor is closed reads an I/O
        // error, so the session has to hold the slave before anything else lets go of it.
        pty_.CloseSlaveHold();
        options_.QueryTimeout = 1000ms;
        // Kept well below the query time, so a test can tell from the elapsed time which of the
        // two limits ended a query.
        options_.IdleTimeout = 150ms;
    }

    // The command the session sent, as the board reads it.
    std::string ReadCommand(std::size_t length) {
        // The length has to count the terminator when a test wants to see it: "appswver" is 8
        // bytes, and 10 with CR LF. Tests that ask for 8 only wait for the command to arrive.
        const auto got = pty_.Read(length, 1000ms);
        return {got.begin(), got.end()};
    }

    std::vector<std::string> Notes() const {
        std::vector<std::string> out;
        // Messages are copied out in trace order, so back() is the newest note and later entries
        // do not change a list already taken.
        for (const auto& d : trace_.Diagnostics())
            if (d.Direction() == DBUpdateDiagnostic::DirectionKind::Note) out.push_back(d.Message());
        return out;
    }

    PtyPair pty_;
    UpdateTrace trace_;
    UpdateSerialSession session_;
    DBUpdateOptions options_;
};

TEST_F(SessionTest, OpenAndCommandsAreTraced) {
    options_.Terminator = "\r\n";
    session_.Command("appswver", options_);
    EXPECT_EQ(ReadCommand(10), "appswver\r\n");
    const auto& d = trace_.Diagnostics();
    // Two entries come from Open in the fixture's constructor and two from Command: a readable
    // line naming the command, then the Sent entry that carries the actual bytes.
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0].Message(), "OPEN " + pty_.SlavePath() + "，115200 / 8N1 / 无流控");
    EXPECT_EQ(d[1].Message(), "OPEN " + pty_.SlavePath() + " 成功");
    EXPECT_EQ(d[2].Message(), "TX appswver (带显式终止符)");
    EXPECT_EQ(d[3].Message(), "TX 上位机 → 设备");
    EXPECT_EQ(d[3].Bytes(), Bytes("appswver\r\n"));
    EXPECT_EQ(d[3].Direction(), DBUpdateDiagnostic::DirectionKind::Sent);
}

TEST_F(SessionTest, ReplyEndingInLineFeedIsParsedAfterTheIdleTime) {
    // Query blocks the test thread, so the board needs its own. It reads the command before it
    // answers, which keeps the reply from arriving ahead of the question.
    std::thread board([&] {
        ReadCommand(8);
        pty_.Write(Bytes("appswver: V2.1.0\r\n"));
    });
    const auto start = Clock::now();
    const auto info = session_.Query(options_, {});
    const auto took = Clock::now() - start;
    board.join();
    EXPECT_EQ(info.FirmwareVersion(), "2.1.0");
    // A line feed alone does not finish the query. It returns after at least 150 ms of waiting,
    // yet before the full 1000 ms, which shows that silence ended it and not the deadline.
    EXPECT_GE(took, options_.IdleTimeout);
    EXPECT_LT(took, options_.QueryTimeout);
    // The parsed version loses its leading V, while the raw reply keeps every byte, line ending
    // included.
    EXPECT_EQ(info.RawReply(), Bytes("appswver: V2.1.0\r\n"));
    // Received bytes are traced as they came.
    EXPECT_TRUE(std::any_of(trace_.Diagnostics().begin(), trace_.Diagnostics().end(), [](const auto& d) {
        return d.Message() == "RX 设备 → 上位机" && d.Direction() == DBUpdateDiagnostic::DirectionKind::Received;
    }));
}

TEST_F(SessionTest, ReplyWithoutLineFeedIsAcceptedAfterSilence) {
    std::thread board([&] {
        ReadCommand(8);
        // The reply stops at a shell prompt with no line break. Silence completes it all the same,
        // and the prompt text must not leak into the version.
        pty_.Write(Bytes("appswver: 1.4 msh >"));
    });
    const auto info = session_.Query(options_, {});
    board.join();
    EXPECT_EQ(info.FirmwareVersion(), "1.4");
}

TEST_F(SessionTest, NoReplyTimesOutAfterTheQueryTime) {
    options_.QueryTimeout = 400ms;
    const auto start = Clock::now();
    try {
        // Nobody reads the master here, so the command gets no answer. FAIL returns from the test
        // instead of throwing, so the handler below sees only what Query threw.
        session_.Query(options_, {});
        FAIL() << "expected a time-out";
    } catch (const UpdateProtocolException& e) {
        EXPECT_EQ(e.Status(), DBUpdateStatus::QueryTimeout);
        EXPECT_STREQ(e.what(), "appswver 查询超时，设备未回复。");
    }
    EXPECT_GE(Clock::now() - start, 400ms);
}

// A board that talks without pause until after the query time: the reply counts only when its
// last byte is a line feed.
TEST_F(SessionTest, EndlessReplyIsCompleteOnlyWhenItEndsInALineFeed) {
    // Both rounds share one session and one terminal, so the first must leave nothing behind that
    // the second could take for its own reply.
    for (const bool lineFeed : {false, true}) {
        SCOPED_TRACE(lineFeed ? "chunks end in LF" : "no LF");
        options_.QueryTimeout = 500ms;
        std::atomic<bool> stop{false};
        std::thread board([&] {
            ReadCommand(8);
            const std::string chunk = lineFeed ? "appswver: 3.3 streaming\n" : "appswver: 3.3 streaming ";
            // Chunks follow each other every 20 ms, far inside the 150 ms idle time, so silence
            // never completes the reply. The 900 ms run outlasts the 500 ms query time, which
            // leaves the deadline to decide.
            const auto until = Clock::now() + 900ms;
            while (!stop && Clock::now() < until) {
                pty_.Write(Bytes(chunk));
                std::this_thread::sleep_for(20ms);
            }
        });
        try {
            const auto info = session_.Query(options_, {});
            EXPECT_TRUE(lineFeed) << "an unfinished reply was accepted";
            EXPECT_EQ(info.FirmwareVersion(), "3.3");
        } catch (const UpdateProtocolException& e) {
            EXPECT_FALSE(lineFeed) << e.what();
            EXPECT_EQ(e.Status(), DBUpdateStatus::QueryTimeout);
            EXPECT_STREQ(e.what(), "appswver 回复尚未完整接收，查询已超时；原始数据已保留。");
        }
        // The writer is stopped and joined before the draining starts; otherwise it could add a
        // chunk after the queues were found empty.
        stop = true;
        board.join();
        pty_.Read(1 << 20, 300ms);  // drop what is left of this round on either side
        // A negative result means no byte came in time. The first loop takes what is already there
        // without waiting, and the second allows 100 ms for stragglers.
        while (session_.ReadByte(0ms, {}) >= 0) {}
        while (session_.ReadByte(100ms, {}) >= 0) {}
    }
}

TEST_F(SessionTest, OverlongReplyIsUnrecognised) {
    // Raised so that the 70000 bytes, which hold no line feed, run into the length limit before
    // the deadline. With a short query time the test could see a time-out instead.
    options_.QueryTimeout = 3000ms;
    std::thread board([&] {
        ReadCommand(8);
        pty_.Write(std::vector<uint8_t>(70000, 'x'));
    });
    try {
        session_.Query(options_, {});
        FAIL() << "expected a failure";
    } catch (const UpdateProtocolException& e) {
        EXPECT_EQ(e.Status(), DBUpdateStatus::UnrecognizedReply);
        EXPECT_STREQ(e.what(), "版本回复过长，无法识别。");
    }
    board.join();
}

TEST_F(SessionTest, RejectionCountsOnlyOnceCaptureIsOn) {
    pty_.Write(Bytes("Firmware CRC check failed\r\n"));
    EXPECT_EQ(session_.ReadByte(1000ms, {}), 'F') << "before the update starts the line is only traced";
    // The rest of the first line must be consumed before capture starts. Left in the queue, it
    // would be checked afterwards and cause the rejection by itself, hiding whether the second
    // line did.
    while (session_.ReadByte(200ms, {}) >= 0) {}
    session_.StartCapture();
    pty_.Write(Bytes("Firmware CRC check failed\r\n"));
    try {
        // The exception is the expected way out. If a second passes without a byte, the loop ends
        // normally and control reaches FAIL.
        while (session_.ReadByte(1000ms, {}) >= 0) {}
        FAIL() << "expected a rejection";
    } catch (const UpdateProtocolException& e) {
        EXPECT_EQ(e.Status(), DBUpdateStatus::DeviceRejected);
        EXPECT_STREQ(e.what(), "设备拒绝固件或报告处理失败，详见原始回复。");
    }
    EXPECT_NE(session_.UpdateReply().find("Firmware CRC check failed"), std::string::npos);
}

TEST_F(SessionTest, RejectionPatternTable) {
    session_.StartCapture();
    struct Case {
        const char* text;
        bool rejected;
    } const cases[] = {
        {"error: flash busy\r\n", true},
        {"ERROR! abort\r\n", true},
        {"update image verification failed\r\n", true},
        {"partition table mismatch\r\n", true},
        {"download rejected by bootloader\r\n", true},
        {"固件校验失败\r\n", true},
        {"升级被拒绝\r\n", true},
        {"rt_fota fw partition ok\r\n", false},
        {"write ok\r\n", false},
        {"noerror: 0\r\n", false},  // no word boundary before "error"
    };
    // Each text gets its own terminal, trace and session, because a session accumulates its
    // captured reply and an earlier rejection would carry over into the next row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        UpdateTrace trace;
        PtyPair pty;
        UpdateSerialSession s(std::make_unique<UpdateSerialTransport>(pty.SlavePath()), trace, pty.SlavePath());
        s.Open();
        s.StartCapture();
        pty.Write(Bytes(c.text));
        bool rejected = false;
        try {
            // For harmless rows the loop ends by 300 ms of silence and the flag stays false. A
            // rejected row throws from the read that completes the match.
            while (s.ReadByte(300ms, {}) >= 0) {}
        } catch (const UpdateProtocolException& e) {
            // A protocol exception with another status leaves the flag false, so a row that
            // expects a rejection still fails.
            rejected = e.Status() == DBUpdateStatus::DeviceRejected;
        }
        EXPECT_EQ(rejected, c.rejected);
    }
}

TEST_F(SessionTest, AcceptanceIsSeenInAnyLetterCaseAndSurvivesDispose) {
    session_.StartCapture();
    pty_.Write(Bytes("RT_FOTA FW Partition OK\r\n"));
    // Reading is what feeds the acceptance check, so the bytes must be pulled through before
    // Accepted is asked.
    while (session_.ReadByte(300ms, {}) >= 0) {}
    EXPECT_TRUE(session_.Accepted());
    session_.Dispose();
    // Acceptance belongs to the session and not to the open port, so callers may still ask for it
    // once the port is released.
    EXPECT_TRUE(session_.Accepted());
}

TEST_F(SessionTest, ClosingOutputIsCollectedUntilSilence) {
    session_.StartCapture();
    // The gaps bracket the silence limit: 30 ms between the first two pieces must be bridged, and
    // 300 ms before the third must end the collection. The last piece is written about 330 ms
    // after the start.
    std::thread board([&] {
        pty_.Write(Bytes("bye "));
        std::this_thread::sleep_for(30ms);
        pty_.Write(Bytes("now\r\n"));
        std::this_thread::sleep_for(300ms);
        pty_.Write(Bytes("too late\r\n"));
    });
    const auto start = Clock::now();
    session_.CaptureTerminalReply();
    const auto took = Clock::now() - start;
    // The board may still be writing when the capture returns, so the join comes before the checks
    // and before the terminal is destroyed.
    board.join();
    EXPECT_EQ(session_.UpdateReply(), "bye now\r\n");
    EXPECT_LT(took, 550ms);
    // Only received entries must carry the closing-reply wording; notes and sent entries pass this
    // check whatever they say.
    EXPECT_TRUE(std::all_of(trace_.Diagnostics().begin(), trace_.Diagnostics().end(), [](const auto& d) {
        return d.Direction() != DBUpdateDiagnostic::DirectionKind::Received ||
               d.Message() == "RX 设备 → 上位机（设备结束回复）";
    }));
}

TEST_F(SessionTest, DisposeTwiceClosesOnce) {
    session_.Dispose();
    session_.Dispose();
    const auto notes = Notes();
    EXPECT_EQ(std::count(notes.begin(), notes.end(),
                         "CLOSE_LOCAL " + pty_.SlavePath() + "：程序释放本机串口资源，不代表下位机主动关闭。"),
              1);
    // A read after disposal is a misuse error and not the interruption error, so callers can tell
    // their own close from a lost line.
    EXPECT_THROW(session_.ReadByte(10ms, {}), corvane::InvalidOperationError);
}

TEST_F(SessionTest, HangUpDuringAReadIsTheInterruptionError) {
    std::thread board([&] {
        std::this_thread::sleep_for(100ms);
        pty_.CloseMaster();
    });
    try {
        // The timeout is far longer than the 100 ms before the hang-up, so the read is already
        // waiting when the line goes away and a plain time-out cannot end it first.
        session_.ReadByte(2000ms, {});
        FAIL() << "expected the interruption";
    } catch (const UpdatePortInterruptedError& e) {
        const std::string head = "串口 " + pty_.SlavePath() + " 的读取操作被驱动终止或连接中断（PortAbortedError: ";
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        // The text between head and tail comes from the underlying failure and is left open.
        EXPECT_EQ(std::string(e.what()).rfind(head, 0), 0u) << e.what();
        EXPECT_TRUE(std::string(e.what()).ends_with("）。无法据此确定关闭发起方。"));
        EXPECT_TRUE(e.Cause() != nullptr);
    }
    board.join();

    // Writing to the vanished port: traced as sent, then the failure note, then the interruption.
    const uint8_t can[] = {0x18};
    // The join above guarantees that the master is closed by now, so this write cannot still
    // succeed.
    EXPECT_THROW(session_.Write(can), UpdatePortInterruptedError);
    const auto notes = Notes();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back().rfind("TX 写入失败，上条记录为请求发送的字节，实际可能仅写入一部分：", 0), 0u);
}

TEST_F(SessionTest, CancellationEndsAReadAtOnce) {
    std::stop_source cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancel.request_stop();
    });
    const auto start = Clock::now();
    // Cancelled after 100 ms against a 5000 ms timeout. The 2000 ms bound below leaves room for a
    // slow machine and still excludes the timeout as the cause.
    EXPECT_THROW(session_.ReadByte(5000ms, cancel.get_token()), corvane::CancelledError);
    EXPECT_LT(Clock::now() - start, 2000ms);
    canceller.join();
}

TEST(UpdateSession, OpeningAMissingPortPassesItsFailureOn) {
    UpdateTrace trace;
    UpdateSerialSession s(std::make_unique<UpdateSerialTransport>("/dev/corvane-no-such-port"), trace,
                          "/dev/corvane-no-such-port");
    try {
        s.Open();
        FAIL() << "opened";
    } catch (const UpdatePortInterruptedError&) {
        // Handlers are tried in order, so an interruption is caught here even if the IoError
        // handler below would match it as well.
        FAIL() << "a missing port is no interruption";
    } catch (const corvane::IoError&) {}
    // The attempt is traced before the port is opened, and a failed open adds no success entry.
    ASSERT_EQ(trace.Diagnostics().size(), 1u);
    EXPECT_EQ(trace.Diagnostics()[0].Message(), "OPEN /dev/corvane-no-such-port，115200 / 8N1 / 无流控");
}

// ---- the rejection and acceptance checks as the reply grows chunk by chunk ----

// Hands out a text in chunks of a fixed size, at once; then fails as a vanished port would.
class ChunkTransport final : public IUpdateTransport {
public:
    // The piece size must be at least 1, since with 0 each read would return nothing and the text
    // would never run out.
    ChunkTransport(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
    void Open() override {}
    std::size_t Read(std::span<uint8_t> buffer, std::size_t offset, std::size_t count, std::chrono::milliseconds,
                     std::stop_token) override {
        // Running out is an error, not a time-out, which gives the endless read loop in
        // FeedInChunks a definite end without any waiting.
        if (pos_ >= text_.size()) throw corvane::IoError("no more text");
        // The smallest of the room asked for, the chunk size and the text left: 7 bytes in pieces
        // of 3 come out as 3, 3 and 1, and the next read throws.
        const std::size_t n = std::min({count, piece_, text_.size() - pos_});
        std::copy_n(text_.begin() + static_cast<std::ptrdiff_t>(pos_), n,
                    buffer.begin() + static_cast<std::ptrdiff_t>(offset));
        pos_ += n;
        return n;
    }
    void Write(std::span<const uint8_t>) override {}
    void Dispose() override {}

private:
    std::string text_;
    std::size_t piece_;
    std::size_t pos_ = 0;
};

struct Outcome {
    bool rejected;
    bool accepted;
};

// Feeds `text` to a capturing session `piece` bytes at a time until it is rejected or runs out.
Outcome FeedInChunks(const std::string& text, std::size_t piece) {
    UpdateTrace trace;
    UpdateSerialSession s(std::make_unique<ChunkTransport>(text, piece), trace, "chunks");
    s.Open();
    s.StartCapture();
    Outcome out{false, false};
    try {
        // Only an exception leaves this loop: the rejection, or the transport's IoError at the end
        // of the text. The bytes themselves are dropped because the session checks them while
        // reading.
        for (;;) (void)s.ReadByte(1000ms, {});
    } catch (const UpdateProtocolException& e) {
        EXPECT_EQ(e.Status(), DBUpdateStatus::DeviceRejected);
        out.rejected = true;
    } catch (const corvane::IoError&) {}
    // Read after either ending. After a rejection the rest of the text was never delivered, so
    // this flag then says nothing about the whole text.
    out.accepted = s.Accepted();
    return out;
}

// About 600 KB of console text without a rejection or the acceptance.
std::string Flood() {
    // Whole lines are appended, so the result is at least 614400 bytes and ends in a line break.
    // The lines are full of words such as update and verify that can begin a rejection, but no
    // failure word follows them.
    std::string t;
    while (t.size() < 600 * 1024) t += "[D/OTA] update check write crc download partition verify ... 0x20001000\r\n";
    return t;
}

// Each text is checked as it grows, whatever the chunk boundaries; the outcome must be the one
// of the rule applied to the whole text at once.
TEST(UpdateSessionGrowingReply, ChunkBoundariesNeverChangeTheOutcome) {
    // Far longer than the 60 characters allowed between a subject word and its failure word in the
    // rows below. White space between "error" and its colon has no such limit, so a check that
    // looks back only a fixed distance would miss these rows.
    const std::string blanks(300, ' ');
    struct Case {
        const char* name;
        std::string text;
        bool rejected;
        bool accepted;
    } const cases[] = {
        {"plain rejection", "[E/OTA] Firmware CRC check failed\r\n", true, false},
        {"acceptance", "[I/OTA] verifying\r\nrt_fota fw partition ok\r\n", false, true},
        {"acceptance in capitals", "RT_FOTA FW PARTITION OK", false, true},
        {"error, blanks, colon", "error" + blanks + ":", true, false},
        {"error, blanks and line breaks, bang", "ERROR" + blanks + "\r\n\t" + blanks + "!", true, false},
        {"error, blanks, other character", "error" + blanks + "x: fine\r\n", false, false},
        {"error, blanks, then a later failure", "error" + blanks + "x\r\nupdate failed\r\n", true, false},
        {"no word boundary across a chunk", "xerror: 0\r\nnoerror! 1\r\n", false, false},
        {"failure word just in reach", "update" + std::string(60, '.') + "failed", true, false},
        {"failure word out of reach", "update" + std::string(61, '.') + "failed", false, false},
        {"line break between the words", "update\r\nfailed", false, false},
        {"split Chinese characters", "固件\xff校验失败", true, false},
        {"broken character before a failure word", "升级\xe5\x9b失败", true, false},
        {"long talk, no rejection",
         [] {
             std::string t;
             // Each line ends in a break, and a match may not cross one, so the many subject words
             // stay harmless however long the talk gets.
             for (int i = 0; i < 200; ++i) t += "[D/FAL] write partition app offset " + std::to_string(i) + "\r\n";
             return t;
         }(),
         false, false},
        {"long talk, then a rejection",
         [] {
             // One unbroken line of 200 times 33, or 6600, characters that keeps offering new
             // starts for a match. The rejection lies wholly in the last line.
             std::string t;
             for (int i = 0; i < 200; ++i) t += "update update check crc download ";
             return t + "\r\nverify mismatch";
         }(),
         true, false},
        // Far more than the session keeps of the reply: the checks still see what follows.
        {"flood, then a rejection", Flood() + "\r\nFirmware CRC check failed\r\n", true, false},
        {"flood, then the acceptance", Flood() + "rt_fota fw partition ok\r\n", false, true},
        {"flood, no rejection", Flood(), false, false},
        {"error, a flood of blanks, colon", "error" + std::string(600 * 1024, ' ') + ":", true, false},
    };
    for (const auto& c : cases) {
        // Checks the table itself against the rule applied to the complete decoded text. A wrong
        // row stops the test here and is not blamed on the chunking.
        ASSERT_EQ(UpdateSerialSession::ShowsRejection(DecodeUtf8Lossy(Bytes(c.text))), c.rejected) << c.name;
        const bool large = c.text.size() > 100 * 1024;
        // One-byte chunks over the flood texts would take more than 614400 reads a row, so those
        // get two sizes only. On short texts, sizes 1 and 2 cut through the three-byte Chinese
        // characters.
        for (std::size_t piece :
             large ? std::vector<std::size_t>{61, 1024} : std::vector<std::size_t>{1, 2, 3, 7, 64, 1024}) {
            SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(piece));
            const auto out = FeedInChunks(c.text, piece);
            EXPECT_EQ(out.rejected, c.rejected);
            // Acceptance is compared only when the whole text was read; a rejection stops the
            // feeding early.
            if (!c.rejected) {
                EXPECT_EQ(out.accepted, c.accepted);
            }
        }
    }
}

// The stable length is the front part that later bytes cannot change. For 'a' E5 9B it is 1,
// because BA may still complete the character; with BA present it is 4. Bytes that can no longer
// form a character count as stable, since waiting for more would not mend them.
TEST(UpdateSessionGrowingReply, StableUtf8LengthHoldsBackOnlyAnUnfinishedCharacter) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::size_t stable;
    } const cases[] = {
        {{}, 0},
        {{'a', 'b'}, 2},
        {{'a', 0xE5}, 1},              // lead byte of three
        {{'a', 0xE5, 0x9B}, 1},        // two of three
        {{'a', 0xE5, 0x9B, 0xBA}, 4},  // complete
        {{0xF0, 0x9F, 0x98}, 0},       // three of four
        {{0xF0, 0x8F}, 2},             // overlong start: already broken
        {{0xE0, 0x80}, 2},             // overlong start: already broken
        {{0xED, 0xA0}, 2},             // surrogate: already broken
        {{0xE5, 'a'}, 2},              // broken by an ASCII byte
        {{0x80}, 1},                   // stray continuation byte
        {{0xC3}, 0},
        {{0xC0}, 1},  // never a lead byte
        {{0xF5, 0x80}, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StableUtf8Length(c.bytes), c.stable) << ::testing::PrintToString(c.bytes);
        // Decoding the stable front and then the rest equals decoding the whole.
        const std::span<const uint8_t> all(c.bytes);
        // This equality is what lets a growing reply be decoded piece by piece. A cut inside an
        // unfinished character would turn its halves into replacement characters that the whole
        // text does not contain.
        EXPECT_EQ(DecodeUtf8Lossy(all.first(c.stable)) + DecodeUtf8Lossy(all.subspan(c.stable)), DecodeUtf8Lossy(all));
    }
}

// The growing check decides "error" followed by white space by itself; its idea of white space
// must cover everything the pattern's \s takes.
TEST(UpdateSessionGrowingReply, WhiteSpaceSetCoversThePatternsWhiteSpace) {
    std::string others;
    for (char32_t c = 1; c <= 0x10FFFF; ++c) {
        // Surrogates have no valid UTF-8 form, and the loop starts at 1, so NUL stays out too.
        // Everything else that the set does not claim as white space goes into one long string.
        if ((c >= 0xD800 && c <= 0xDFFF) || IsPatternWhiteSpace(c)) continue;
        if (c < 0x80) {
            others.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // Two bytes: U+00E9 becomes C3 A9, the upper bits in the lead byte and the low six in
            // the continuation byte.
            others.push_back(static_cast<char>(0xC0 | (c >> 6)));
            others.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // Three bytes: U+56FA gives E5 from its top four bits, then 9B and BA from the next
            // two groups of six.
            others.push_back(static_cast<char>(0xE0 | (c >> 12)));
            others.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            others.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            // Four bytes: U+1F600 gives F0 9F 98 80.
            others.push_back(static_cast<char>(0xF0 | (c >> 18)));
            others.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            others.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            others.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    const ConsoleRegex space(R"(\s)");
    // A single match anywhere would be a character that \s takes and the set lacks. The reverse is
    // not tested, so the set may be wider than the pattern.
    EXPECT_FALSE(space.IsMatch(others));
    // Shows that the expression does match white space, beyond ASCII too; without this, a pattern
    // that never matched would pass the check above.
    for (const char* one : {"\t", " ", "\u00A0", "\u2028", "\u3000"}) EXPECT_TRUE(space.IsMatch(one)) << one;
}

// Closing waits for the last write's bytes to leave the port, unless the port has failed: a port
// that hung up sends nothing more, so an unplug is reported without that wait.
TEST(UpdateTransport, ClosingWaitsForTheLastBytesOnlyOnAWorkingPort) {
    struct Case {
        const char* name;
        bool failRead;
        bool failWrite;
        bool waits;
    } const cases[] = {
        {"after a write", false, false, true},
        {"after a read on a port that hung up", true, false, false},
        {"after a write that failed", false, true, false},
    };
    // At 115200 baud with ten bits on the line per byte, 4096 bytes take about 0.36 s, enough for
    // a pending wait to be clearly above zero.
    const std::vector<uint8_t> block(4096, 0x1A);  // half a second of line time at most
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto owned = std::make_unique<corvane::testsupport::ScriptedPort>();
        // Taken before the move empties the pointer. Moving a unique_ptr leaves the port object
        // where it is, so the reference stays usable while the transport owns it.
        auto& line = owned->Line();
        UpdateSerialTransport transport(std::move(owned));
        transport.Open();
        // This write succeeds in all three cases, so each has bytes to wait for before any
        // failure; the failing cases show that the wait is then given up.
        transport.Write(block);
        if (c.failWrite) {
            line.FailNextWrite("unplugged");
            EXPECT_THROW(transport.Write(block), corvane::IoError);
        }
        if (c.failRead) {
            line.HangUpWhenDone();
            std::vector<uint8_t> buffer(16);
            EXPECT_THROW(transport.Read(buffer, 0, buffer.size(), 100ms), corvane::IoError);
        }
        // Asked before Dispose, so the planned wait is checked directly instead of timing the
        // close.
        EXPECT_EQ(transport.PendingDrain() > 0ms, c.waits);
        transport.Dispose();
    }
}

}  // namespace
