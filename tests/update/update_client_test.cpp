// The update client against the firmware-console simulator on a pseudo-terminal: the library's
// real POSIX port code, console session, YMODEM sender and client stages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "firmware_console_sim.hpp"
#include "support/app_package.hpp"
#include "update/db_update_client.hpp"
#include "update/port_claim.hpp"
#include "update/rbl_package.hpp"

using namespace std::chrono_literals;
using namespace corvane::update;
using corvane::sim::FirmwareConsoleConfig;
using corvane::sim::FirmwareConsoleSim;
namespace ts = corvane::testsupport;

namespace {

// Short waits so that every failure path ends quickly; the simulator answers at once.
DBUpdateOptions FastOptions() {
    DBUpdateOptions o;
    o.QueryTimeout = 2000ms;
    o.IdleTimeout = 150ms;
    o.StartTimeout = 1500ms;
    o.AckTimeout = 800ms;
    o.DeviceWaitTime = 600ms;
    return o;
}

std::vector<std::string> Messages(const std::vector<DBUpdateDiagnostic>& diagnostics) {
    std::vector<std::string> out;
    for (const auto& d : diagnostics) out.push_back(d.Message());
    return out;
}

bool HasMessage(const std::vector<DBUpdateDiagnostic>& diagnostics, const std::string& text) {
    return std::any_of(diagnostics.begin(), diagnostics.end(), [&](const auto& d) { return d.Message() == text; });
}

int CountMessage(const std::vector<DBUpdateDiagnostic>& diagnostics, const std::string& text) {
    return static_cast<int>(
        std::count_if(diagnostics.begin(), diagnostics.end(), [&](const auto& d) { return d.Message() == text; }));
}

// Eight CAN bytes in one write from the host, as the abort sends them.
bool SentCancel(const std::vector<DBUpdateDiagnostic>& diagnostics) {
    const std::vector<uint8_t> cancel(8, 0x18);
    return std::any_of(diagnostics.begin(), diagnostics.end(), [&](const auto& d) {
        return d.Direction() == DBUpdateDiagnostic::DirectionKind::Sent && d.Bytes() == cancel;
    });
}

TEST(UpdateClient, CompleteUpdateRunsEveryStageAndEndsAwaitingManualVerification) {
    FirmwareConsoleSim sim;
    const auto package = ts::AppPackage(2500);
    DBUpdateClient client(FastOptions());
    std::vector<DBUpdateProgress> progress;
    std::vector<std::string> streamed;
    const auto result = client.UpdateAsync(
        sim.PortPath(), package, [&](const DBUpdateProgress& p) { progress.push_back(p); }, {},
        [&](const DBUpdateDiagnostic& d) { streamed.push_back(d.Message()); });

    EXPECT_EQ(result.Status, DBUpdateStatus::AwaitingManualVerification) << result.Message;
    EXPECT_TRUE(result.TransferConfirmed);
    EXPECT_TRUE(result.DeviceAccepted);
    EXPECT_FALSE(result.Interruption.has_value());
    EXPECT_EQ(result.Stage, DBUpdateStage::AwaitingManualVerification);
    EXPECT_EQ(result.Port, sim.PortPath());
    ASSERT_TRUE(result.DeviceInfo.has_value());
    EXPECT_EQ(result.DeviceInfo->FirmwareVersion(), "1.0.3");
    EXPECT_EQ(result.Operation(), FirmwareOperation::Upgrade);
    EXPECT_EQ(result.Message,
              "固件包传输完成。已收到设备接受回复 rt_fota fw partition ok。设备处理监听已结束，程序已释放本机串口。"
              "请保持设备供电，等待重启后手动刷新串口、选择目标端口，再查询 appswver 核对目标版本 1.0.4。"
              "当前尚未确认写入结果。");

    // The board received exactly the file, announced with its name and length.
    EXPECT_EQ(sim.ReceivedFile(), package->Bytes());
    EXPECT_EQ(sim.AnnouncedName(), "app_v104.rbl");
    EXPECT_EQ(sim.AnnouncedLength(), static_cast<int64_t>(package->Bytes().size()));
    EXPECT_EQ(sim.Commands(), (std::vector<std::string>{"appswver", "updateapp"}));

    // Progress: stages in order, bytes acknowledged per packet, cancellable only up to Transferring.
    const int64_t total = static_cast<int64_t>(package->Bytes().size());  // 2596
    std::vector<std::pair<DBUpdateStage, int64_t>> seen;
    for (const auto& p : progress) {
        seen.emplace_back(p.Stage, p.BytesDone);
        EXPECT_EQ(p.BytesTotal, total);
        EXPECT_EQ(p.CanCancel, static_cast<int32_t>(p.Stage) <= 2) << p.Message;
    }
    const std::vector<std::pair<DBUpdateStage, int64_t>> expected = {
        {DBUpdateStage::Querying, 0},
        {DBUpdateStage::EnteringUpdate, 0},
        {DBUpdateStage::Transferring, 0},
        {DBUpdateStage::Transferring, 1024},
        {DBUpdateStage::Transferring, 2048},
        {DBUpdateStage::Transferring, total},
        {DBUpdateStage::FinishingTransfer, total},
        {DBUpdateStage::WaitingForDevice, total},
        {DBUpdateStage::WaitingForDevice, total},  // acceptance
        {DBUpdateStage::AwaitingManualVerification, total},
    };
    EXPECT_EQ(seen, expected);
    ASSERT_EQ(progress.size(), expected.size());
    EXPECT_EQ(progress[3].Message, "已确认 1,024 / 2,596 字节");
    EXPECT_EQ(progress[5].Message, "已确认 2,596 / 2,596 字节");

    // The trace: progress steps are not traced; every decision is, in order.
    const auto& d = result.Diagnostics;
    EXPECT_EQ(Messages(d), streamed);
    EXPECT_FALSE(HasMessage(d, "已确认 1,024 / 2,596 字节"));
    EXPECT_TRUE(HasMessage(d, "操作性质：Upgrade"));
    EXPECT_TRUE(HasMessage(d, "TX appswver (无终止符)"));
    EXPECT_TRUE(HasMessage(d, "TX updateapp (无终止符)"));
    EXPECT_TRUE(HasMessage(d, "已收到 rt_fota fw partition ok；监听本次通讯结束，随后等待用户手动查询版本。"));
    EXPECT_TRUE(HasMessage(d, "设备处理回复监听时间已结束；即将由程序释放本机串口，不代表下位机主动关闭。"));
    EXPECT_EQ(CountMessage(d, "CLOSE_LOCAL " + sim.PortPath() + "：程序释放本机串口资源，不代表下位机主动关闭。"), 1);
    EXPECT_EQ(d.back().Message(), "AwaitingManualVerification: " + result.Message);
    EXPECT_EQ(d.front().Message(), "正在现场查询当前固件版本…");
    EXPECT_EQ(d.front().Stage(), DBUpdateStage::Querying);
}

// ---- failure paths, one per fault of the board ----

struct FaultCase {
    const char* name;
    FirmwareConsoleConfig config;
    DBUpdateStatus status;
    std::string message;  // exact, or the beginning when `prefixOnly`
    DBUpdateStage stage;
    bool abortSent;  // the host tried to send CAN x 8
    bool prefixOnly = false;
};

std::vector<FaultCase> FaultCases() {
    std::vector<FaultCase> cases;
    {
        FirmwareConsoleConfig c;
        c.neverSendC = true;
        cases.push_back({"never sends C", c, DBUpdateStatus::HandshakeTimeout, "等待设备进入 YMODEM 超时，未收到 C。",
                         DBUpdateStage::EnteringUpdate, true});
    }
    {
        FirmwareConsoleConfig c;
        c.nakEveryPacket = true;
        cases.push_back({"NAKs every packet", c, DBUpdateStatus::TransferFailed, "数据包 1 超过重试次数。",
                         DBUpdateStage::Transferring, true});
    }
    {
        FirmwareConsoleConfig c;
        c.cancelAfterPackets = 2;
        cases.push_back(
            {"CAN CAN", c, DBUpdateStatus::DeviceCancelled, "设备终止传输。", DBUpdateStage::Transferring, false});
    }
    {
        FirmwareConsoleConfig c;
        c.cancelAfterPackets = 1;
        c.cancelText = "\r\nfirmware header check failed: incompatible board\r\n";
        cases.push_back({"CAN CAN with a rejection", c, DBUpdateStatus::DeviceRejected,
                         "设备拒绝固件或报告处理失败，详见原始回复。", DBUpdateStage::Transferring, false});
    }
    {
        FirmwareConsoleConfig c;
        c.rejectionLine = "[E/OTA] Firmware CRC check failed\r\n";
        cases.push_back({"prints a rejection line", c, DBUpdateStatus::DeviceRejected,
                         "设备拒绝固件或报告处理失败，详见原始回复。", DBUpdateStage::WaitingForDevice, false});
    }
    {
        FirmwareConsoleConfig c;
        c.hangUpAfterPackets = 1;
        cases.push_back({"hangs up mid-transfer", c, DBUpdateStatus::TransferFailed, "串口通信失败：串口 ",
                         DBUpdateStage::Transferring, true, true});
    }
    return cases;
}

TEST(UpdateClient, EveryBoardFaultEndsWithItsStatusAndMessage) {
    for (const auto& fc : FaultCases()) {
        SCOPED_TRACE(fc.name);
        FirmwareConsoleSim sim(fc.config);
        DBUpdateClient client(FastOptions());
        const auto result = client.UpdateAsync(sim.PortPath(), ts::AppPackage(3000), {}, {});
        EXPECT_EQ(result.Status, fc.status) << result.Message;
        if (fc.prefixOnly)
            EXPECT_EQ(result.Message.rfind(fc.message, 0), 0u) << result.Message;
        else
            EXPECT_EQ(result.Message, fc.message);
        EXPECT_EQ(result.Stage, fc.stage);
        EXPECT_FALSE(result.DeviceAccepted);
        EXPECT_EQ(SentCancel(result.Diagnostics), fc.abortSent);
        if (fc.abortSent && !sim.HungUp()) {
            EXPECT_TRUE(HasMessage(result.Diagnostics, "TX CAN × 8，取消本次传输"));
            EXPECT_TRUE(sim.WaitForRun(0x18, 8, 2000ms)) << "the board saw the abort";
        }
        // The result's note, then this side closing the port, end the trace.
        const auto& d = result.Diagnostics;
        ASSERT_GE(d.size(), 2u);
        EXPECT_EQ(d[d.size() - 2].Message(), std::string(StatusName(fc.status)) + ": " + result.Message);
        EXPECT_EQ(d.back().Message(),
                  "CLOSE_LOCAL " + sim.PortPath() + "：程序释放本机串口资源，不代表下位机主动关闭。");
        EXPECT_EQ(CountMessage(d, d.back().Message()), 1);
    }
}

TEST(UpdateClient, NakedPacketIsSentElevenTimesWithATraceLinePerResend) {
    FirmwareConsoleConfig c;
    c.nakEveryPacket = true;
    FirmwareConsoleSim sim(c);
    DBUpdateClient client(FastOptions());
    const auto result = client.UpdateAsync(sim.PortPath(), ts::AppPackage(100), {}, {});
    ASSERT_EQ(result.Status, DBUpdateStatus::TransferFailed);
    EXPECT_EQ(sim.NaksSent(), 11);
    for (int i = 1; i <= 10; ++i)
        EXPECT_TRUE(HasMessage(result.Diagnostics, "重传 数据包 1，第 " + std::to_string(i) + " 次"));
    EXPECT_FALSE(HasMessage(result.Diagnostics, "重传 数据包 1，第 11 次"));
    EXPECT_EQ(CountMessage(result.Diagnostics, "数据包 1 需要重传"), 11);
}

TEST(UpdateClient, HangUpIsReportedAsAnInterruptionOfTheRead) {
    FirmwareConsoleConfig c;
    c.hangUpAfterPackets = 1;
    FirmwareConsoleSim sim(c);
    DBUpdateClient client(FastOptions());
    const auto result = client.UpdateAsync(sim.PortPath(), ts::AppPackage(3000), {}, {});
    ASSERT_EQ(result.Status, DBUpdateStatus::TransferFailed);
    const std::string head =
        "串口通信失败：串口 " + sim.PortPath() + " 的读取操作被驱动终止或连接中断（PortAbortedError: ";
    EXPECT_EQ(result.Message.rfind(head, 0), 0u) << result.Message;
    EXPECT_NE(result.Message.find("）。无法据此确定关闭发起方。"), std::string::npos);
    // The abort could not be written to a port that is gone; that is traced, not raised.
    EXPECT_TRUE(std::any_of(result.Diagnostics.begin(), result.Diagnostics.end(),
                            [](const auto& d) { return d.Message().rfind("发送取消信号失败：", 0) == 0; }));
    EXPECT_TRUE(sim.HungUp());
}

TEST(UpdateClient, CancelDuringTransferAbortsTheBoard) {
    FirmwareConsoleSim sim;
    DBUpdateClient client(FastOptions());
    std::stop_source cancel;
    const auto result = client.UpdateAsync(
        sim.PortPath(), ts::AppPackage(5000),
        [&](const DBUpdateProgress& p) {
            if (p.Stage == DBUpdateStage::Transferring && p.BytesDone >= 1024) cancel.request_stop();
        },
        cancel.get_token());
    EXPECT_EQ(result.Status, DBUpdateStatus::Cancelled);
    EXPECT_EQ(result.Message, "传输已取消，已请求设备退出 YMODEM。");
    EXPECT_TRUE(SentCancel(result.Diagnostics));
    EXPECT_TRUE(sim.WaitForRun(0x18, 8, 2000ms));
    EXPECT_FALSE(sim.BatchEnded());
}

TEST(UpdateClient, CancelBeforeTheUpdateCommandNeverOpensThePort) {
    FirmwareConsoleSim sim;
    DBUpdateClient client(FastOptions());
    std::stop_source cancel;
    cancel.request_stop();
    const auto result = client.UpdateAsync(sim.PortPath(), ts::AppPackage(100), {}, cancel.get_token());
    EXPECT_EQ(result.Status, DBUpdateStatus::Cancelled);
    EXPECT_EQ(result.Message, "刷写已取消，尚未发送升级命令。");
    EXPECT_FALSE(SentCancel(result.Diagnostics));
    EXPECT_FALSE(HasMessage(result.Diagnostics, "OPEN " + sim.PortPath() + " 成功"));
    EXPECT_TRUE(sim.Commands().empty());
}

TEST(UpdateClient, CancelAfterTheTransferFinishesHasNoEffect) {
    FirmwareConsoleSim sim;
    DBUpdateClient client(FastOptions());
    std::stop_source cancel;
    const auto result = client.UpdateAsync(
        sim.PortPath(), ts::AppPackage(1500),
        [&](const DBUpdateProgress& p) {
            if (p.Stage == DBUpdateStage::FinishingTransfer) cancel.request_stop();
        },
        cancel.get_token());
    EXPECT_EQ(result.Status, DBUpdateStatus::AwaitingManualVerification) << result.Message;
    EXPECT_TRUE(result.TransferConfirmed);
    EXPECT_TRUE(result.DeviceAccepted);
}

TEST(UpdateClient, SecondJobOnTheSamePortIsBusyAtOnceInAnyLetterCase) {
    FirmwareConsoleSim sim;
    DBUpdateClient client(FastOptions());
    std::optional<DBDeviceQueryResult> during;
    std::string upper = sim.PortPath();
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const auto result = client.UpdateAsync(sim.PortPath(), ts::AppPackage(1500),
                                           [&](const DBUpdateProgress& p) {
                                               if (p.Stage == DBUpdateStage::Transferring && !during)
                                                   during = client.QueryAsync(upper, {});
                                           },
                                           {});
    ASSERT_TRUE(during.has_value());
    EXPECT_EQ(during->Status, DBUpdateStatus::Busy);
    EXPECT_EQ(during->Message, "所选端口正在查询或刷写。");
    EXPECT_TRUE(during->Diagnostics.empty());
    EXPECT_EQ(result.Status, DBUpdateStatus::AwaitingManualVerification);
    EXPECT_EQ(sim.Commands(), (std::vector<std::string>{"appswver", "updateapp"}))
        << "the busy query never touched the port";

    // After the job the port is free again.
    EXPECT_EQ(client.QueryAsync(sim.PortPath(), {}).Status, DBUpdateStatus::Succeeded);
}

TEST(UpdateClient, AFailingProgressCallbackIsTracedAndTheUpdateGoesOn) {
    FirmwareConsoleSim sim;
    DBUpdateClient client(FastOptions());
    const auto result = client.UpdateAsync(sim.PortPath(), ts::AppPackage(1500),
                                           [](const DBUpdateProgress&) { throw std::runtime_error("host bug"); }, {});
    EXPECT_EQ(result.Status, DBUpdateStatus::AwaitingManualVerification);
    EXPECT_TRUE(HasMessage(result.Diagnostics, "进度回调异常：host bug"));
}

TEST(UpdateClient, FirstEotRefusedIsSentAgainAndSmallBlocksWork) {
    FirmwareConsoleConfig c;
    c.nakFirstEot = true;
    FirmwareConsoleSim sim(c);
    auto options = FastOptions();
    options.DataBlockSize = 128;
    DBUpdateClient client(options);
    const auto package = ts::AppPackage(300);
    const auto result = client.UpdateAsync(sim.PortPath(), package, {}, {});
    EXPECT_EQ(result.Status, DBUpdateStatus::AwaitingManualVerification) << result.Message;
    EXPECT_TRUE(result.TransferConfirmed);
    EXPECT_TRUE(HasMessage(result.Diagnostics, "EOT 需要重传"));
    EXPECT_TRUE(HasMessage(result.Diagnostics, "重传 EOT，第 1 次"));
    EXPECT_EQ(sim.ReceivedFile(), package->Bytes());
    EXPECT_EQ(sim.DataPacketsAccepted(), 4);  // 396 bytes in 128-byte packets
}

TEST(UpdateClient, SilentBoardFailsTheUpdateAtTheQueryWithoutSendingTheCommand) {
    FirmwareConsoleConfig c;
    c.versionReply.clear();
    FirmwareConsoleSim sim(c);
    auto options = FastOptions();
    options.QueryTimeout = 400ms;
    DBUpdateClient client(options);
    const auto result = client.UpdateAsync(sim.PortPath(), ts::AppPackage(100), {}, {});
    EXPECT_EQ(result.Status, DBUpdateStatus::QueryTimeout);
    EXPECT_EQ(result.Message, "appswver 查询超时，设备未回复。");
    EXPECT_FALSE(SentCancel(result.Diagnostics));
    EXPECT_EQ(sim.Commands(), (std::vector<std::string>{"appswver"}));
}

TEST(UpdateClient, MissingPortIsUnavailableForBothJobs) {
    DBUpdateClient client(FastOptions());
    const auto query = client.QueryAsync("/dev/corvane-no-such-port", {});
    EXPECT_EQ(query.Status, DBUpdateStatus::PortUnavailable);
    EXPECT_EQ(query.Message.rfind("无法使用所选串口：", 0), 0u) << query.Message;
    const auto update = client.UpdateAsync("/dev/corvane-no-such-port", ts::AppPackage(100), {}, {});
    EXPECT_EQ(update.Status, DBUpdateStatus::PortUnavailable);
    EXPECT_EQ(update.Message.rfind("串口通信失败：", 0), 0u) << update.Message;
}

TEST(UpdateClient, QueryReadsTheBoardAndReportsUnrecognisedReplies) {
    {
        FirmwareConsoleSim sim;
        DBUpdateClient client(FastOptions());
        std::vector<std::string> streamed;
        const auto r = client.QueryAsync(sim.PortPath(), {},
                                         [&](const DBUpdateDiagnostic& d) { streamed.push_back(d.Message()); });
        EXPECT_EQ(r.Status, DBUpdateStatus::Succeeded);
        EXPECT_EQ(r.Message, "已读取设备信息。");
        ASSERT_TRUE(r.DeviceInfo.has_value());
        EXPECT_EQ(r.DeviceInfo->FirmwareVersion(), "1.0.3");
        EXPECT_EQ(r.DeviceInfo->Board(), "DB-7");
        EXPECT_EQ(r.DeviceInfo->HardwareVersion(), "2");
        EXPECT_EQ(r.DeviceInfo->AdChip(), "ADS1256");
        EXPECT_EQ(Messages(r.Diagnostics), streamed);
        EXPECT_EQ(r.Diagnostics.front().Message(), "OPEN " + sim.PortPath() + "，115200 / 8N1 / 无流控");
    }
    {
        FirmwareConsoleConfig c;
        c.versionReply = "msh: command not found\r\n";
        FirmwareConsoleSim sim(c);
        DBUpdateClient client(FastOptions());
        const auto r = client.QueryAsync(sim.PortPath(), {});
        EXPECT_EQ(r.Status, DBUpdateStatus::UnrecognizedReply);
        EXPECT_EQ(r.Message, "已收到回复，但未识别固件版本；请查看原始回复。");
        ASSERT_TRUE(r.DeviceInfo.has_value());
        EXPECT_EQ(r.DeviceInfo->Text(), "msh: command not found\r\n");
    }
    {
        FirmwareConsoleSim sim;
        DBUpdateClient client(FastOptions());
        std::stop_source cancel;
        cancel.request_stop();
        const auto r = client.QueryAsync(sim.PortPath(), cancel.get_token());
        EXPECT_EQ(r.Status, DBUpdateStatus::Cancelled);
        EXPECT_EQ(r.Message, "查询已取消。");
    }
}

TEST(UpdateClient, APortClaimExcludesOthersInAnyLetterCaseUntilItEnds) {
    {
        const PortClaim first("COM7");
        ASSERT_TRUE(first.Held());
        const PortClaim overlapping("com7");
        EXPECT_FALSE(overlapping.Held());
        EXPECT_TRUE(PortClaim("COM8").Held()) << "another port is free";
    }
    EXPECT_TRUE(PortClaim("com7").Held()) << "the claim ends with its scope";
}

TEST(UpdateClient, PortNamesAndOptionsAreChecked) {
    EXPECT_EQ(DBUpdateClient::Port("  COM3 "), "COM3");
    for (const char* bad : {"", "   ",
                            "COM\x01"
                            "3",
                            "CO\tM3"}) {
        SCOPED_TRACE(bad);
        try {
            DBUpdateClient::Port(bad);
            ADD_FAILURE() << "accepted";
        } catch (const corvane::ArgumentError& e) {
            EXPECT_STREQ(e.what(), "请选择串口。 (Parameter 'value')");
        }
    }

    const auto rejects = [](DBUpdateOptions o, const std::string& param) {
        try {
            DBUpdateClient client(o);
            ADD_FAILURE() << "accepted, expected " << param;
        } catch (const corvane::ArgumentOutOfRangeError& e) {
            EXPECT_EQ(e.ParamName(), param);
        }
    };
    DBUpdateOptions o;
    o.DataBlockSize = 512;
    rejects(o, "DataBlockSize");
    o = {};
    o.MaxRetries = 101;
    rejects(o, "MaxRetries");
    o = {};
    o.AckTimeout = 0ms;
    rejects(o, "duration");
    o = {};
    o.DeviceWaitTime = std::chrono::milliseconds(2147483648LL);
    rejects(o, "duration");
    o = {};
    o.Terminator = "\n\r";
    EXPECT_THROW(DBUpdateClient{o}, corvane::ArgumentError);
    o.MaxRetries = 100;
    o.Terminator = "\r\n";
    EXPECT_NO_THROW(DBUpdateClient{o});

    DBUpdateClient client;
    EXPECT_THROW(client.UpdateAsync("COM3", nullptr, {}, {}), corvane::ArgumentNullError);
}

TEST(UpdateClient, PortErrorsAreTheKindsThatMeanThePortCannotBeUsed) {
    EXPECT_TRUE(DBUpdateClient::IsPortError(corvane::IoError("x")));
    EXPECT_TRUE(DBUpdateClient::IsPortError(corvane::PortAbortedError("x")));
    EXPECT_TRUE(DBUpdateClient::IsPortError(corvane::AccessDeniedError("x")));
    EXPECT_TRUE(DBUpdateClient::IsPortError(corvane::InvalidOperationError("x")));
    EXPECT_TRUE(DBUpdateClient::IsPortError(corvane::TimeoutError()));
    EXPECT_TRUE(DBUpdateClient::IsPortError(corvane::CancelledError()));
    EXPECT_FALSE(DBUpdateClient::IsPortError(corvane::ArgumentError("x")));
    EXPECT_FALSE(DBUpdateClient::IsPortError(corvane::InvalidDataError("x")));
}

}  // namespace
