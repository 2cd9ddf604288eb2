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
#include "support/rbl_builder.hpp"
#include "update/db_update_client.hpp"
#include "update/rbl_package.hpp"
#include "update/update_port_gate.hpp"

using namespace std::chrono_literals;
using namespace corvane::update;
using corvane::sim::FirmwareConsoleConfig;
using corvane::sim::FirmwareConsoleSim;
namespace ts = corvane::testsupport;

namespace {

std::shared_ptr<const RblPackage> MakePackage(std::size_t payloadSize, const std::string& version = "1.0.4") {
    ts::RblBuilder builder;
    builder.payload = ts::PatternPayload(payloadSize);
    builder.version = version;
    builder.name = "app";
    return std::make_shared<const RblPackage>(RblPackageReader::Parse(builder.Build(), "app_v104.rbl"));
}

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
    const auto package = MakePackage(2500);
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

}  // namespace
