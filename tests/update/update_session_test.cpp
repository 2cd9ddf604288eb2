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
#include "update/update_port_errors.hpp"
#include "update/update_protocol_exception.hpp"
#include "update/update_serial_session.hpp"

using namespace std::chrono_literals;
using namespace corvane::update;
using corvane::testsupport::PtyPair;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

class SessionTest : public ::testing::Test {
protected:
    SessionTest() : session_(std::make_unique<UpdateSerialTransport>(pty_.SlavePath()), trace_, pty_.SlavePath()) {
        session_.Open();
        pty_.CloseSlaveHold();
        options_.QueryTimeout = 1000ms;
        options_.IdleTimeout = 150ms;
    }

    // The command the session sent, as the board reads it.
    std::string ReadCommand(std::size_t length) {
        const auto got = pty_.Read(length, 1000ms);
        return {got.begin(), got.end()};
    }

    std::vector<std::string> Notes() const {
        std::vector<std::string> out;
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
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0].Message(), "OPEN " + pty_.SlavePath() + "，115200 / 8N1 / 无流控");
    EXPECT_EQ(d[1].Message(), "OPEN " + pty_.SlavePath() + " 成功");
    EXPECT_EQ(d[2].Message(), "TX appswver (带显式终止符)");
    EXPECT_EQ(d[3].Message(), "TX 上位机 → 设备");
    EXPECT_EQ(d[3].Bytes(), Bytes("appswver\r\n"));
    EXPECT_EQ(d[3].Direction(), DBUpdateDiagnostic::DirectionKind::Sent);
}

TEST_F(SessionTest, ReplyEndingInLineFeedIsParsedAfterTheIdleTime) {
    std::thread board([&] {
        ReadCommand(8);
        pty_.Write(Bytes("appswver: V2.1.0\r\n"));
    });
    const auto start = Clock::now();
    const auto info = session_.Query(options_, {});
    const auto took = Clock::now() - start;
    board.join();
    EXPECT_EQ(info.FirmwareVersion(), "2.1.0");
    EXPECT_GE(took, options_.IdleTimeout);
    EXPECT_LT(took, options_.QueryTimeout);
    EXPECT_EQ(info.RawReply(), Bytes("appswver: V2.1.0\r\n"));
    // Received bytes are traced as they came.
    EXPECT_TRUE(std::any_of(trace_.Diagnostics().begin(), trace_.Diagnostics().end(), [](const auto& d) {
        return d.Message() == "RX 设备 → 上位机" && d.Direction() == DBUpdateDiagnostic::DirectionKind::Received;
    }));
}

TEST_F(SessionTest, ReplyWithoutLineFeedIsAcceptedAfterSilence) {
    std::thread board([&] {
        ReadCommand(8);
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
    for (const bool lineFeed : {false, true}) {
        SCOPED_TRACE(lineFeed ? "chunks end in LF" : "no LF");
        options_.QueryTimeout = 500ms;
        std::atomic<bool> stop{false};
        std::thread board([&] {
            ReadCommand(8);
            const std::string chunk = lineFeed ? "appswver: 3.3 streaming\n" : "appswver: 3.3 streaming ";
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
        stop = true;
        board.join();
        pty_.Read(1 << 20, 300ms);  // drop what is left of this round on either side
        while (session_.ReadByte(0ms, {}) >= 0) {
        }
        while (session_.ReadByte(100ms, {}) >= 0) {
        }
    }
}

TEST_F(SessionTest, OverlongReplyIsUnrecognised) {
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
    while (session_.ReadByte(200ms, {}) >= 0) {
    }
    session_.StartCapture();
    pty_.Write(Bytes("Firmware CRC check failed\r\n"));
    try {
        while (session_.ReadByte(1000ms, {}) >= 0) {
        }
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
            while (s.ReadByte(300ms, {}) >= 0) {
            }
        } catch (const UpdateProtocolException& e) {
            rejected = e.Status() == DBUpdateStatus::DeviceRejected;
        }
        EXPECT_EQ(rejected, c.rejected);
    }
}

TEST_F(SessionTest, AcceptanceIsSeenInAnyLetterCaseAndSurvivesDispose) {
    session_.StartCapture();
    pty_.Write(Bytes("RT_FOTA FW Partition OK\r\n"));
    while (session_.ReadByte(300ms, {}) >= 0) {
    }
    EXPECT_TRUE(session_.Accepted());
    session_.Dispose();
    EXPECT_TRUE(session_.Accepted());
}

TEST_F(SessionTest, ClosingOutputIsCollectedUntilSilence) {
    session_.StartCapture();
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
    board.join();
    EXPECT_EQ(session_.UpdateReply(), "bye now\r\n");
    EXPECT_LT(took, 550ms);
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
    EXPECT_THROW(session_.ReadByte(10ms, {}), corvane::InvalidOperationError);
}

TEST_F(SessionTest, HangUpDuringAReadIsTheInterruptionError) {
    std::thread board([&] {
        std::this_thread::sleep_for(100ms);
        pty_.CloseMaster();
    });
    try {
        session_.ReadByte(2000ms, {});
        FAIL() << "expected the interruption";
    } catch (const UpdatePortInterruptedError& e) {
        const std::string head = "串口 " + pty_.SlavePath() + " 的读取操作被驱动终止或连接中断（PortAbortedError: ";
        EXPECT_EQ(std::string(e.what()).rfind(head, 0), 0u) << e.what();
        EXPECT_TRUE(std::string(e.what()).ends_with("）。无法据此确定关闭发起方。"));
        EXPECT_TRUE(e.Cause() != nullptr);
    }
    board.join();

    // Writing to the vanished port: traced as sent, then the failure note, then the interruption.
    const uint8_t can[] = {0x18};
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
        FAIL() << "a missing port is no interruption";
    } catch (const corvane::IoError&) {
    }
    ASSERT_EQ(trace.Diagnostics().size(), 1u);
    EXPECT_EQ(trace.Diagnostics()[0].Message(), "OPEN /dev/corvane-no-such-port，115200 / 8N1 / 无流控");
}

}  // namespace
