// The diagnostic trace: entry kinds, the printed form the host reads, and callback failures.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "update/round_trip_time.hpp"
#include "update/update_trace.hpp"

using namespace corvane::update;

namespace {

// Checks the diagnostic trace without any port: entries are added to an UpdateTrace and read back
// from its stored list, its callback or their printed form. An entry takes its stage and time when
// it is added, is stored, and is handed to the callback if there is one. The last test drives the
// trace past its size limits, where received data is dropped but counted and a closing note
// reports the loss.
TEST(UpdateTrace, EntriesTakeTheStageAndDirectionOfTheirMoment) {
    UpdateTrace trace;
    const uint8_t bytes[] = {0x43};
    trace.Note("first");
    // Affects only entries added from here on; the first note keeps Querying, the stage a new
    // trace starts in.
    trace.SetStage(DBUpdateStage::Transferring);
    trace.Add("out", bytes, true);
    trace.Add("in", bytes, false);
    // The flag alone decides the direction, so an entry without bytes still counts as Sent and
    // does not turn into a note.
    trace.Add("sent nothing", {}, true);
    const auto& d = trace.Diagnostics();
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0].Stage(), DBUpdateStage::Querying);
    EXPECT_EQ(d[0].Direction(), DBUpdateDiagnostic::DirectionKind::Note);
    EXPECT_EQ(d[1].Stage(), DBUpdateStage::Transferring);
    EXPECT_EQ(d[1].Direction(), DBUpdateDiagnostic::DirectionKind::Sent);
    EXPECT_EQ(d[2].Direction(), DBUpdateDiagnostic::DirectionKind::Received);
    EXPECT_EQ(d[3].Direction(), DBUpdateDiagnostic::DirectionKind::Sent);
    EXPECT_EQ(d[2].Bytes(), std::vector<uint8_t>{0x43});
    // Not strictly less, because entries added this quickly can share one clock reading.
    EXPECT_LE(d[0].Time(), d[3].Time());
}

TEST(UpdateTrace, PrintedFormOfNotesAndBytes) {
    // 08:30 plus 1.234567 s is 08:30:01.234567. The printed form has seven decimals, so a zero
    // follows the microseconds.
    const auto time = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(8) +
                      std::chrono::minutes(30) + std::chrono::microseconds(1234567);
    const DBUpdateDiagnostic note(time, DBUpdateStage::WaitingForDevice, "设备已接受",
                                  DBUpdateDiagnostic::DirectionKind::Note, {});
    // A note prints on one line, without the byte count or the HEX and TEXT lines.
    EXPECT_EQ(note.ToString(), "2024-05-01T08:30:01.2345670+00:00 [WaitingForDevice] 设备已接受");

    const DBUpdateDiagnostic rx(time, DBUpdateStage::Querying, "RX 设备 → 上位机",
                                DBUpdateDiagnostic::DirectionKind::Received, {0x61, 0x0D, 0x0A, 0x00});
    EXPECT_EQ(rx.ToString(),
              "2024-05-01T08:30:01.2345670+00:00 [Querying] RX 设备 → 上位机 (4 bytes)\r\n"
              "HEX: 61 0D 0A 00\r\n"
              "TEXT: a\\r\\n<00>");

    // Picks the edges of the printable range: 20 and 7E appear as themselves, while 7F, 1F and FF
    // appear as hex in angle brackets. The second space after "TEXT:" below is the byte 20 itself.
    const DBUpdateDiagnostic mixed(time, DBUpdateStage::AwaitingManualVerification, "x",
                                   DBUpdateDiagnostic::DirectionKind::Sent, {0x20, 0x7E, 0x7F, 0x1F, 0xFF, 0x5C});
    EXPECT_EQ(mixed.ToString(),
              "2024-05-01T08:30:01.2345670+00:00 [AwaitingManualVerification] x (6 bytes)\r\n"
              "HEX: 20 7E 7F 1F FF 5C\r\n"
              "TEXT:  ~<7F><1F><FF>\\");
}

TEST(UpdateTrace, EveryStageHasItsName) {
    const char* names[] = {"Querying",          "EnteringUpdate",   "Transferring",
                           "FinishingTransfer", "WaitingForDevice", "Reconnecting",
                           "Verifying",         "Completed",        "AwaitingManualVerification"};
    // The index is cast straight to the stage, so the names must stand in the order of the enum's
    // values, 0 to 8.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(StageName(static_cast<DBUpdateStage>(i)), names[i]);
}

TEST(UpdateTrace, CallbackSeesEachEntryAndItsFailureBecomesANote) {
    std::vector<std::string> seen;
    UpdateTrace trace([&](const DBUpdateDiagnostic& d) {
        // Recorded before the throw, so the failing entry still counts as seen.
        seen.push_back(d.Message());
        if (d.Message() == "boom") throw std::runtime_error("host failed");
    });
    trace.Note("one");
    EXPECT_NO_THROW(trace.Note("boom"));
    trace.Note("two");
    const auto& d = trace.Diagnostics();
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[1].Message(), "boom");
    EXPECT_EQ(d[2].Message(), "诊断回调异常：host failed");
    // Four entries are stored but three were seen: the note about the failure does not go back to
    // the callback, where a host that always throws would set off note after note.
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "boom", "two"}));
}

TEST(UpdateTrace, TimesAreTheCurrentUtcTimeInRoundTripForm) {
    UpdateTrace trace;
    trace.Note("now");
    // Fixes seven decimals and a zero offset, whatever the time zone of the machine.
    const std::regex form(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{7}\+00:00 \[Querying\] now$)");
    EXPECT_TRUE(std::regex_match(trace.Diagnostics()[0].ToString(), form)) << trace.Diagnostics()[0].ToString();
    const auto age = std::chrono::system_clock::now() - trace.Diagnostics()[0].Time();
    EXPECT_LT(age, std::chrono::minutes(1));
}

TEST(UpdateTrace, FloodIsCutAtTheLimitsWithOneClosingNoteAndLaterNotesKept) {
    const std::vector<uint8_t> chunk(1000, 0x41);
    // keptChunks must not exceed chunks, or the unsigned subtraction below wraps. An entry costs
    // its bytes plus its message, so "RX" with 1000 bytes counts as 1002.
    struct Case {
        const char* name;
        std::size_t chunks;  // received entries of `chunk`
        std::size_t keptChunks;
    } cases[] = {
        {"within both limits", 100, 100},
        {"bytes limit", 3000, UpdateTrace::MaxBytes / (chunk.size() + 2)},
        {"lines limit, one byte each", UpdateTrace::MaxLines + 500, UpdateTrace::MaxLines},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t streamed = 0;
        UpdateTrace counted([&](const DBUpdateDiagnostic&) { ++streamed; });
        // One byte per entry, a cost of 3, lets the line limit be reached before the byte limit.
        const bool small = c.chunks > UpdateTrace::MaxLines;
        for (std::size_t i = 0; i < c.chunks; ++i)
            counted.Add("RX", small ? std::span<const uint8_t>(chunk).first(1) : std::span<const uint8_t>(chunk),
                        false);
        // Added after the limit is reached in the flooded cases, and it must still be kept.
        counted.Note("outcome");
        const auto& d = counted.Diagnostics();
        const std::size_t left = c.chunks - c.keptChunks;
        EXPECT_EQ(counted.OmittedLines(), left);
        // The callback gets the kept entries and the outcome, but neither the dropped entries nor
        // the closing note.
        EXPECT_EQ(streamed, c.keptChunks + 1);
        if (left == 0) {
            ASSERT_EQ(d.size(), c.chunks + 1);
            EXPECT_EQ(d.back().Message(), "outcome");
            continue;
        }
        ASSERT_EQ(d.size(), c.keptChunks + 2);
        EXPECT_EQ(d[d.size() - 2].Message(), "outcome");
        // In the line-limit case 500 entries are left out at 3 bytes each, so the note reports
        // 1500 bytes.
        const std::size_t bytes = left * ((small ? 1 : chunk.size()) + 2);
        EXPECT_EQ(d.back().Message(), "诊断记录已达上限：另有 " + std::to_string(left) + " 条记录（共 " +
                                          std::to_string(bytes) + " 字节）未保留。");
        EXPECT_EQ(d.back().Direction(), DBUpdateDiagnostic::DirectionKind::Note);
    }
}

}  // namespace
