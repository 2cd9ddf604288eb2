// Boards that never stop talking or never agree: console floods in each phase, CAN storms and a
// receiver that refuses every packet. Each job ends with its specified status and message by its
// own time-out, and what it keeps (trace, reply) stays bounded however much the board sends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "firmware_console_sim.hpp"
#include "support/app_package.hpp"
#include "support/process_counts.hpp"
#include "update/db_update_client.hpp"
#include "update/rbl_package.hpp"

using namespace std::chrono_literals;
using namespace corvane::update;
using corvane::sim::FirmwareConsoleConfig;
using corvane::sim::FirmwareConsoleSim;
using FloodAt = FirmwareConsoleConfig::FloodAt;
namespace ts = corvane::testsupport;

namespace {

DBUpdateOptions Options() {
    DBUpdateOptions o;
    o.QueryTimeout = 2000ms;
    o.IdleTimeout = 150ms;
    o.StartTimeout = 3000ms;
    o.AckTimeout = 500ms;
    o.DeviceWaitTime = 3000ms;
    return o;
}

// Far more than the job needs (its own time-outs), far less than a wait that restarts with every
// chunk of a flood would take.
constexpr auto kMargin = 4000ms;
// Growth of the peak resident size allowed for one job: the trace's own limits and the copies of
// it in the result, with room for the allocator.
constexpr long kMemoryBoundKiB = 12 * 1024;

struct HostileCase {
    const char* name;
    FloodAt floodAt;
    std::string floodText;
    bool nakEverything;
    bool queryOnly;
    DBUpdateStatus status;
    std::string message;
    std::chrono::milliseconds expectedLength;  // the time-outs that end the job
};

TEST(HostileConsole, EachJobEndsByItsDeadlineWithItsOutcomeAndBoundedMemory) {
    const std::string text = "[D/OTA] waiting for data, buffer 0x20001000 ready\r\n";
    const std::string manual = "固件包传输完成。";
    const HostileCase cases[] = {
        {"flood instead of the version reply", FloodAt::Query, text, false, true, DBUpdateStatus::UnrecognizedReply,
         "版本回复过长，无法识别。", 2000ms},
        {"flood instead of the version reply, update", FloodAt::Query, text, false, false,
         DBUpdateStatus::UnrecognizedReply, "版本回复过长，无法识别。", 2000ms},
        {"flood while waiting for the YMODEM start", FloodAt::Start, text, false, false,
         DBUpdateStatus::HandshakeTimeout, "等待设备进入 YMODEM 超时，未收到 C。", 3000ms},
        {"CAN storm", FloodAt::Start, std::string(1, '\x18'), false, false, DBUpdateStatus::DeviceCancelled,
         "设备终止传输。", 1000ms},
        {"single CANs between text", FloodAt::Start, "\x18.", false, false, DBUpdateStatus::HandshakeTimeout,
         "等待设备进入 YMODEM 超时，未收到 C。", 3000ms},
        {"flood while listening", FloodAt::Listening, text, false, false, DBUpdateStatus::AwaitingManualVerification,
         manual, 3000ms},
        {"receiver refuses every packet", FloodAt::Never, text, true, false, DBUpdateStatus::TransferFailed,
         "文件信息首包 超过重试次数。", 1000ms},
    };
    const auto package = ts::AppPackage(3000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FirmwareConsoleConfig config;
        config.floodAt = c.floodAt;
        config.floodText = c.floodText;
        config.nakEverything = c.nakEverything;
        FirmwareConsoleSim sim(config);
        DBUpdateClient client(Options());

        const long before = testkit::ResidentKiB();
        const bool peakReset = testkit::kResidentSizeMeaningful && testkit::ResetPeak();
        const auto start = std::chrono::steady_clock::now();
        DBUpdateStatus status;
        std::string message;
        std::size_t lines = 0;
        std::string last;
        if (c.queryOnly) {
            const auto result = client.QueryAsync(sim.PortPath(), {});
            status = result.Status;
            message = result.Message;
            lines = result.Diagnostics.size();
            last = result.Diagnostics.back().Message();
        } else {
            const auto result = client.UpdateAsync(sim.PortPath(), package, {}, {});
            status = result.Status;
            message = result.Message;
            lines = result.Diagnostics.size();
            last = result.Diagnostics.back().Message();
        }
        const auto took = std::chrono::steady_clock::now() - start;
        const long peak = testkit::PeakKiB();

        std::printf("%-45s %6lld ms, peak +%ld KiB, %zu lines\n", c.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                    peak - before, lines);
        EXPECT_EQ(status, c.status) << message;
        if (c.status == DBUpdateStatus::AwaitingManualVerification) {
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_LT(took, c.expectedLength + kMargin)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_LE(lines, UpdateTrace::MaxLines + UpdateTrace::NoteReserve + 1);
        // A trace that reached its limit ends with the note on what it left out.
        if (lines > UpdateTrace::MaxLines) {
            EXPECT_EQ(last.rfind("诊断记录已达上限：另有 ", 0), 0u) << last;
        }
        if (peakReset) {
            EXPECT_LT(peak - before, kMemoryBoundKiB) << "peak " << peak << " KiB, before " << before << " KiB";
        }
    }
}

}  // namespace
