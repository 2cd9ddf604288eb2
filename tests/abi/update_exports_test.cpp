// Package, query and update exports through the public header, against the firmware-console
// simulator (which runs in this process but uses nothing of the library).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "abi_support.hpp"
#include "corvane/corvane.h"
#include "sim/firmware_console_sim.hpp"
#include "support/rbl_builder.hpp"

using namespace std::chrono_literals;
using abitest::FastUpdateOptions;
using abitest::LastError;
using corvane::sim::FirmwareConsoleConfig;
using corvane::sim::FirmwareConsoleSim;
namespace ts = corvane::testsupport;

namespace {

// Exercises firmware packages, update options, queries and complete updates through handles and
// return codes. Small helpers build a package image, parse it into a handle and read texts and
// trace lines back from a report. In the simulator tests a FirmwareConsoleConfig sets how the
// board behaves, one library call runs the whole job, and the report is then compared with what
// the board received. A job that ran returns VX640NET_OK even when the board failed, so the
// outcome has to be read from the report's status. Argument errors and a reserved port fail the
// call itself.
std::vector<uint8_t> PackageBytes(std::size_t payload, const char* version = "1.0.4") {
    ts::RblBuilder b;
    b.payload = ts::PatternPayload(payload);
    b.version = version;
    b.name = "db-app";
    b.buildTime = 1714552200;  // 2024-05-01T08:30:00Z
    return b.Build();
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the test goes on with the handle the library wrote, or with -1 if it wrote none.
int64_t Parse(const std::vector<uint8_t>& bytes, const char* name = "db_app.rbl") {
    int64_t handle = -1;
    EXPECT_EQ(DBUpdate_ParsePackage(bytes.data(), bytes.size(), name, &handle), VX640NET_OK) << LastError();
    return handle;
}

// Reads a text in two calls: the first, without a buffer, asks for the size, the second fetches
// the text. The size includes the closing zero, so 1.0.4 needs 6 bytes and is cut to 5 characters.
// A failure is returned as text, so the comparison in the test prints the library's error.
std::string Text(int32_t (*get)(int64_t, int32_t, char*, size_t, size_t*), int64_t h, int32_t field) {
    size_t required = 0;
    get(h, field, nullptr, 0, &required);
    std::string s(required, '\0');
    // Only the second call's code is checked. It must have succeeded before required - 1 is taken
    // below, because a size of 0 would wrap around.
    if (get(h, field, s.data(), s.size(), &required) != VX640NET_OK) return "<failed: " + LastError() + ">";
    s.resize(required - 1);
    return s;
}

std::string ResultText(int64_t report, int32_t field) { return Text(DBUpdate_GetResultText, report, field); }
std::string Diagnostic(int64_t report, int32_t index) { return Text(DBUpdate_GetDiagnostic, report, index); }

// Sets struct_size, which the library insists on. A failed call is recorded as a test failure, but
// the test continues with whatever the struct then holds.
DBUpdateResultInfo Info(int64_t report) {
    DBUpdateResultInfo info{};
    info.struct_size = sizeof info;
    EXPECT_EQ(DBUpdate_GetResultInfo(report, &info), VX640NET_OK) << LastError();
    return info;
}

// Keeps the order of the trace, so front() is the first line of the job and back() the last.
std::vector<std::string> Diagnostics(int64_t report) {
    std::vector<std::string> out;
    const auto info = Info(report);
    for (int32_t i = 0; i < info.diagnostic_count; ++i) out.push_back(Diagnostic(report, i));
    return out;
}

// A trace line whose message (after the stage) is `text` or, with `prefix`, begins with it.
bool HasLine(const std::vector<std::string>& lines, const std::string& text, bool prefix = false) {
    for (const auto& line : lines) {
        // The search includes the bracket that closes the stage name, so text is found only where
        // the message begins and not somewhere inside it.
        const auto at = line.find("] " + text);
        if (at == std::string::npos) continue;
        // Without prefix nothing may follow the text. In "T [Querying] abc" the bracket is at 11,
        // and 11 + 2 + 3 gives the length 16, so abc matches and ab does not.
        if (prefix || line.size() == at + 2 + text.size()) return true;
    }
    return false;
}

// Counts the lines that end in exactly this message, for messages that may repeat. The length test
// has to come first: for a shorter line the subtraction would wrap and compare() would throw.
int CountLines(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const auto& line : lines)
        if (line.size() >= text.size() + 2 &&
            line.compare(line.size() - text.size() - 2, std::string::npos, "] " + text) == 0)
            ++n;
    return n;
}

// One call of the progress callback, kept so that the whole sequence can be checked after the
// update has returned.
struct ProgressStep {
    int32_t stage;
    int64_t done, total;
    int32_t canCancel;
    std::string message;
};

// user must be a vector of ProgressStep. The message is copied into a string, so the record does
// not depend on the pointer once the callback has returned.
void CORVANE_CALL RecordProgress(int32_t stage, int64_t done, int64_t total, int32_t canCancel, const char* message,
                                 void* user) {
    static_cast<std::vector<ProgressStep>*>(user)->push_back({stage, done, total, canCancel, message});
}

// ---- packages ----

TEST(UpdatePackageExports, ParseLoadInfoTextsAndBytes) {
    const auto bytes = PackageBytes(100);
    // The directories in this name are dropped: the file name field further down reads back as
    // db_app.rbl.
    const int64_t p = Parse(bytes, "dir/sub/db_app.rbl");
    ASSERT_GT(p, 0);
    DBUpdatePackageInfo info{};
    // A struct larger than the library knows is accepted, and the library writes its own size, 20,
    // back into struct_size. A smaller one, 16 below, is refused.
    info.struct_size = sizeof info + 4;
    ASSERT_EQ(DBUpdate_GetPackageInfo(p, &info), VX640NET_OK);
    EXPECT_EQ(info.struct_size, 20u);
    // Both sizes count the payload alone, 100 bytes, and not the 96-byte header in front of it.
    EXPECT_EQ(info.raw_size, 100u);
    EXPECT_EQ(info.package_size, 100u);
    // The expected checksums are read from the package image itself, at offset 92, the last four
    // bytes of the header, and at offset 76.
    EXPECT_EQ(info.header_crc, ts::GetUInt32(bytes, 92));
    EXPECT_EQ(info.body_crc, ts::GetUInt32(bytes, 76));
    info.struct_size = 16;
    EXPECT_EQ(DBUpdate_GetPackageInfo(p, &info), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Initialize struct_size with sizeof(struct).");
    EXPECT_EQ(DBUpdate_GetPackageInfo(p, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");

    EXPECT_EQ(Text(DBUpdate_GetPackageText, p, DBUPDATE_PACKAGE_FIELD_VERSION), "1.0.4");
    EXPECT_EQ(Text(DBUpdate_GetPackageText, p, DBUPDATE_PACKAGE_FIELD_NAME), "db-app");
    EXPECT_EQ(Text(DBUpdate_GetPackageText, p, DBUPDATE_PACKAGE_FIELD_FILE_NAME), "db_app.rbl");
    EXPECT_EQ(Text(DBUpdate_GetPackageText, p, DBUPDATE_PACKAGE_FIELD_BUILD_TIME), "2024-05-01T08:30:00.0000000+00:00");
    size_t required = 0;
    char buf[8];
    EXPECT_EQ(DBUpdate_GetPackageText(p, 4, buf, sizeof buf, &required), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Unknown package field.");

    size_t count = 0;
    // Asking without a buffer is reported as a buffer error, yet the needed size is delivered, so
    // the caller can allocate and call again.
    EXPECT_EQ(DBUpdate_GetPackageBytes(p, nullptr, 0, &count), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(count, bytes.size());
    std::vector<uint8_t> out(count);
    EXPECT_EQ(DBUpdate_GetPackageBytes(p, out.data(), out.size(), &count), VX640NET_OK);
    EXPECT_EQ(out, bytes);

    EXPECT_EQ(DBUpdate_PackageDestroy(p), VX640NET_OK);
    // A destroyed handle stays invalid: both a second destroy and a later read are refused.
    EXPECT_EQ(DBUpdate_PackageDestroy(p), VX640NET_INVALID_HANDLE);
    EXPECT_EQ(DBUpdate_GetPackageInfo(p, &info), VX640NET_INVALID_HANDLE);
}

TEST(UpdatePackageExports, FailuresLeaveNoHandle) {
    auto bad = PackageBytes(10);
    // Spoils the identifying mark at the start of the file; the rest of the image stays as built.
    bad[3] = 1;
    // Preset to a value other than 0, so the check below proves that a failed call writes 0 into
    // the handle.
    int64_t p = -1;
    EXPECT_EQ(DBUpdate_ParsePackage(bad.data(), bad.size(), "x.rbl", &p), VX640NET_INVALID_DATA);
    EXPECT_EQ(p, 0);
    EXPECT_EQ(LastError(), "RBL 文件标识无效。");
    // The same broken bytes now give an argument error: a missing name is noticed before the
    // content is judged.
    EXPECT_EQ(DBUpdate_ParsePackage(bad.data(), bad.size(), nullptr, &p), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(DBUpdate_ParsePackage(bad.data(), bad.size(), "x.rbl", nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");

    p = -1;
    // The test creates no such file, and still the error is about the extension and not about
    // opening it.
    EXPECT_EQ(DBUpdate_LoadPackage("/tmp/firmware.bin", &p), VX640NET_INVALID_DATA);
    EXPECT_EQ(p, 0);
    EXPECT_EQ(LastError(), "请选择 .rbl 固件包。");

    // Loading from a path, extension in capitals.
    const auto good = PackageBytes(33);
    const auto path = std::filesystem::temp_directory_path() / ("corvane_abi_" + std::to_string(::getpid()) + ".RBL");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the package is loaded from the path.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(good.size()));
    ASSERT_EQ(DBUpdate_LoadPackage(path.c_str(), &p), VX640NET_OK) << LastError();
    EXPECT_EQ(Text(DBUpdate_GetPackageText, p, DBUPDATE_PACKAGE_FIELD_FILE_NAME), path.filename().string());
    EXPECT_EQ(DBUpdate_PackageDestroy(p), VX640NET_OK);
    std::filesystem::remove(path);

    // A report handle is no package.
    int64_t report = 0;
    // Parsing an empty reply is allowed and gives a report, which serves here as a live handle of
    // the wrong kind.
    ASSERT_EQ(DBUpdate_ParseDeviceInfo(nullptr, 0, &report), VX640NET_OK);
    EXPECT_EQ(DBUpdate_PackageDestroy(report), VX640NET_INVALID_HANDLE);
    EXPECT_EQ(DBUpdate_ResultDestroy(report), VX640NET_OK);
}

TEST(UpdatePackageExports, EdgeCasesOfTheFile) {
    // Builds a package with a single payload byte, 97 bytes in all, so that only the version and
    // the build time vary between the cases.
    const auto build = [](std::string version, uint32_t buildTime = 1714552200) {
        ts::RblBuilder b;
        b.payload = {0x5A};
        b.version = std::move(version);
        b.buildTime = buildTime;
        return b.Build();
    };
    auto exactlyHeader = build("1.0.0");
    // Cuts the 97 bytes down to the bare header. A file that ends there is refused, because at
    // least one payload byte must follow.
    exactlyHeader.resize(96);
    // The version ends at the first zero byte, so a zero followed by 9.9.9 reads as empty. Blanks
    // and tabs around it are trimmed, and 24 characters come back whole. A build time of 0 is
    // valid and means the start of 1970.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* error;  // nullptr: loads
        std::string version;
        const char* buildTime;
    } const cases[] = {
        {"exactly 96 bytes", exactlyHeader, "RBL 文件不包含完整的 96 字节包头和载荷。", "", ""},
        {"one payload byte", build("1.0.0"), nullptr, "1.0.0", "2024-05-01T08:30:00.0000000+00:00"},
        {"24-character version", build("V1.2.3-release-candidate"), nullptr, "V1.2.3-release-candidate",
         "2024-05-01T08:30:00.0000000+00:00"},
        {"version starting with a zero byte",
         build(std::string("\0"
                           "9.9.9",
                           6)),
         nullptr, "", "2024-05-01T08:30:00.0000000+00:00"},
        {"version with blanks around it", build(" \t2.0.1  "), nullptr, "2.0.1", "2024-05-01T08:30:00.0000000+00:00"},
        {"build time 0", build("1.0.0", 0), nullptr, "1.0.0", "1970-01-01T00:00:00.0000000+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t p = -1;
        const int32_t code = DBUpdate_ParsePackage(c.bytes.data(), c.bytes.size(), "edge.rbl", &p);
        if (c.error) {
            EXPECT_EQ(code, VX640NET_INVALID_DATA);
            EXPECT_EQ(LastError(), c.error);
            EXPECT_EQ(p, 0);
            // A refused package left no handle, so there is nothing to read or destroy.
            continue;
        }
        ASSERT_EQ(code, VX640NET_OK) << LastError();
        DBUpdatePackageInfo info{};
        info.struct_size = sizeof info;
        ASSERT_EQ(DBUpdate_GetPackageInfo(p, &info), VX640NET_OK);
        EXPECT_EQ(info.package_size, c.bytes.size() - 96);
        EXPECT_EQ(Text(DBUpdate_GetPackageText, p, DBUPDATE_PACKAGE_FIELD_VERSION), c.version);
        EXPECT_EQ(Text(DBUpdate_GetPackageText, p, DBUPDATE_PACKAGE_FIELD_BUILD_TIME), c.buildTime);
        EXPECT_EQ(DBUpdate_PackageDestroy(p), VX640NET_OK);
    }
}

// ---- options, versions, device information ----

TEST(UpdateExports, DefaultOptionsAndTheirChecks) {
    DBUpdateOptions o{};
    // One byte less than the 36 that the library reports as its own size further down, and already
    // refused.
    o.struct_size = 35;
    EXPECT_EQ(DBUpdate_GetDefaultOptions(&o), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Initialize struct_size with sizeof(struct).");
    EXPECT_EQ(DBUpdate_GetDefaultOptions(nullptr), VX640NET_INVALID_ARGUMENT);
    // Fills the struct with a pattern, so each default checked below must really have been written
    // by the library.
    std::memset(&o, 0x7F, sizeof o);
    // Larger than the library's struct, which is accepted; the call returns with 36 in its place.
    o.struct_size = 40;
    ASSERT_EQ(DBUpdate_GetDefaultOptions(&o), VX640NET_OK);
    EXPECT_EQ(o.struct_size, 36u);
    EXPECT_EQ(o.terminator, DBUPDATE_TERMINATOR_NONE);
    EXPECT_EQ(o.query_timeout_ms, 3000);
    EXPECT_EQ(o.idle_timeout_ms, 350);
    EXPECT_EQ(o.start_timeout_ms, 15000);
    EXPECT_EQ(o.ack_timeout_ms, 3000);
    EXPECT_EQ(o.max_retries, 10);
    EXPECT_EQ(o.data_block_size, 1024);
    EXPECT_EQ(o.device_wait_ms, 15000);

    // Options are checked before the port is touched.
    int64_t report = -1;
    // Each check starts again from the valid defaults, so just one field is wrong at a time and
    // the error can only come from that field.
    auto bad = o;
    bad.terminator = 4;
    EXPECT_EQ(DBUpdate_Query("/dev/corvane-none", &bad, 0, &report), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Invalid terminator.");
    EXPECT_EQ(report, 0);
    bad = o;
    bad.data_block_size = 512;
    EXPECT_EQ(DBUpdate_Query("/dev/corvane-none", &bad, 0, &report), VX640NET_INVALID_ARGUMENT);
    // Only the part naming the parameter is compared; the wording around it may change without
    // failing the test.
    EXPECT_NE(LastError().find("(Parameter 'DataBlockSize')"), std::string::npos) << LastError();
    bad = o;
    bad.idle_timeout_ms = 0;
    EXPECT_EQ(DBUpdate_Query("/dev/corvane-none", &bad, 0, &report), VX640NET_INVALID_ARGUMENT);
    EXPECT_NE(LastError().find("(Parameter 'duration')"), std::string::npos) << LastError();
    bad = o;
    bad.struct_size = 20;
    EXPECT_EQ(DBUpdate_Query("/dev/corvane-none", &bad, 0, &report), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Initialize struct_size with sizeof(struct).");
    // A name made of blanks counts as missing, just like an empty one would be of no use as a
    // port.
    EXPECT_EQ(DBUpdate_Query("   ", nullptr, 0, &report), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing port name.");
    EXPECT_EQ(DBUpdate_Query("COM3", nullptr, 0, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");
}

TEST(UpdateExports, CompareVersions) {
    // Parts are compared as numbers, so 1.2 to 1.10 is an upgrade, and missing parts count as 0,
    // so V1.2 equals 1.2.0.0. The leading V is ignored. A suffix such as -beta, an empty text or
    // null gives UNKNOWN, and the call still succeeds.
    struct Case {
        const char* device;
        const char* package;
        int32_t op;
    } const cases[] = {
        {"V1.2", "1.2.0.0", DBUPDATE_OPERATION_REFLASH}, {"1.2", "1.10", DBUPDATE_OPERATION_UPGRADE},
        {"2.0", "1.9.9", DBUPDATE_OPERATION_DOWNGRADE},  {"1.2-beta", "1.3", DBUPDATE_OPERATION_UNKNOWN},
        {"", "1.2", DBUPDATE_OPERATION_UNKNOWN},         {nullptr, "1.2", DBUPDATE_OPERATION_UNKNOWN},
        {"1.2", nullptr, DBUPDATE_OPERATION_UNKNOWN},    {nullptr, nullptr, DBUPDATE_OPERATION_UNKNOWN},
    };
    for (const auto& c : cases) {
        int32_t op = -1;
        EXPECT_EQ(DBUpdate_CompareVersions(c.device, c.package, &op), VX640NET_OK);
        EXPECT_EQ(op, c.op) << (c.device ? c.device : "<null>") << " -> " << (c.package ? c.package : "<null>");
    }
    EXPECT_EQ(DBUpdate_CompareVersions("1.0", "1.1", nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");
}

TEST(UpdateExports, ParseDeviceInfoReport) {
    const std::string reply = "Board: X7, HW Version = 2\r\nappswver: v1.0.4 demo\r\nADC: AD7190\r\n";
    int64_t report = -1;
    ASSERT_EQ(DBUpdate_ParseDeviceInfo(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), &report),
              VX640NET_OK);
    const auto info = Info(report);
    EXPECT_EQ(info.status, DBUPDATE_STATUS_SUCCEEDED);
    // No port was used and no package compared, so stage, operation and trace stay at zero.
    EXPECT_EQ(info.stage, 0);
    EXPECT_EQ(info.operation, 0);
    EXPECT_EQ(info.manual_verification, 0);
    EXPECT_EQ(info.diagnostic_count, 0);
    EXPECT_EQ(ResultText(report, DBUPDATE_RESULT_FIELD_MESSAGE), "");
    EXPECT_EQ(ResultText(report, DBUPDATE_RESULT_FIELD_FIRMWARE_VERSION), "1.0.4");
    EXPECT_EQ(ResultText(report, DBUPDATE_RESULT_FIELD_HARDWARE_VERSION), "2");
    // The Board line wins here over the word demo behind the version. Without a Board line that
    // word is taken as the board, as the examples in the next test show.
    EXPECT_EQ(ResultText(report, DBUPDATE_RESULT_FIELD_BOARD), "X7");
    EXPECT_EQ(ResultText(report, DBUPDATE_RESULT_FIELD_AD_CHIP), "AD7190");
    EXPECT_EQ(ResultText(report, DBUPDATE_RESULT_FIELD_INTERRUPTION), "");
    size_t required = 0;
    EXPECT_EQ(DBUpdate_GetResultText(report, 6, nullptr, 0, &required), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Unknown result field.");
    size_t count = 0;
    std::vector<uint8_t> raw(reply.size());
    // The reply is kept byte for byte, line ends included, next to the fields parsed from it.
    EXPECT_EQ(DBUpdate_GetRawReply(report, raw.data(), raw.size(), &count), VX640NET_OK);
    EXPECT_EQ(std::string(raw.begin(), raw.end()), reply);
    // The report has no trace lines, so even index 0 is out of range.
    EXPECT_EQ(DBUpdate_GetDiagnostic(report, 0, nullptr, 0, &required), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Invalid diagnostic index.");
    DBUpdateResultInfo small{};
    small.struct_size = 28;
    EXPECT_EQ(DBUpdate_GetResultInfo(report, &small), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Initialize struct_size with sizeof(struct).");
    EXPECT_EQ(DBUpdate_ResultDestroy(report), VX640NET_OK);
    // struct_size was set to 28, which was refused above, but the answer is now about the handle:
    // a dead handle is reported ahead of the size.
    EXPECT_EQ(DBUpdate_GetResultInfo(report, &small), VX640NET_INVALID_HANDLE);

    const std::string unknown = "what?\r\n";
    ASSERT_EQ(DBUpdate_ParseDeviceInfo(reinterpret_cast<const uint8_t*>(unknown.data()), unknown.size(), &report),
              VX640NET_OK);
    // A reply that cannot be understood is no failure of the call. It still gives a report, which
    // has to be destroyed like any other.
    EXPECT_EQ(Info(report).status, DBUPDATE_STATUS_UNRECOGNIZED_REPLY);
    EXPECT_EQ(ResultText(report, DBUPDATE_RESULT_FIELD_FIRMWARE_VERSION), "");
    DBUpdate_ResultDestroy(report);
}

TEST(UpdateExports, ParseDeviceInfoExamples) {
    // Success depends on the firmware version: the first reply yields hardware and board but no
    // version, and so counts as unrecognised. A leading v is stripped from the version. The
    // Chinese labels with their full-width colon are understood as well.
    struct Case {
        const char* reply;
        int32_t status;
        const char *firmware, *hardware, *board, *adChip;  // "" for none
    } const cases[] = {
        {"Board: X7, HW Version = 2\r\n", DBUPDATE_STATUS_UNRECOGNIZED_REPLY, "", "2", "X7", ""},
        {"appswver: v1.0.4 demo\r\n", DBUPDATE_STATUS_SUCCEEDED, "1.0.4", "", "demo", ""},
        {"appswver: v1.0.4 build=7\r\n", DBUPDATE_STATUS_SUCCEEDED, "1.0.4", "", "",
         ""},  // a tail with '=' is no board
        {"固件版本：2.1.0\r\n硬件版本：B\r\nAD芯片：AD7190\r\n", DBUPDATE_STATUS_SUCCEEDED, "2.1.0", "B", "", "AD7190"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        int64_t report = -1;
        ASSERT_EQ(DBUpdate_ParseDeviceInfo(reinterpret_cast<const uint8_t*>(c.reply), std::strlen(c.reply), &report),
                  VX640NET_OK);
        EXPECT_EQ(Info(report).status, c.status);
        EXPECT_EQ(ResultText(report, DBUPDATE_RESULT_FIELD_FIRMWARE_VERSION), c.firmware);
        EXPECT_EQ(ResultText(report, DBUPDATE_RESULT_FIELD_HARDWARE_VERSION), c.hardware);
        EXPECT_EQ(ResultText(report, DBUPDATE_RESULT_FIELD_BOARD), c.board);
        EXPECT_EQ(ResultText(report, DBUPDATE_RESULT_FIELD_AD_CHIP), c.adChip);
        EXPECT_EQ(DBUpdate_ResultDestroy(report), VX640NET_OK);
    }
}

// ---- query and update against the simulator ----

TEST(UpdateExports, QueryReadsTheBoard) {
    FirmwareConsoleSim sim;
    const auto options = FastUpdateOptions();
    int64_t report = -1;
    ASSERT_EQ(DBUpdate_Query(sim.PortPath().c_str(), &options, 0, &report), VX640NET_OK) << LastError();
    const auto info = Info(report);
    EXPECT_EQ(info.status, DBUPDATE_STATUS_SUCCEEDED);
    EXPECT_EQ(ResultText(report, DBUPDATE_RESULT_FIELD_MESSAGE), "已读取设备信息。");
    EXPECT_EQ(ResultText(report, DBUPDATE_RESULT_FIELD_FIRMWARE_VERSION), "1.0.3");
    EXPECT_EQ(ResultText(report, DBUPDATE_RESULT_FIELD_BOARD), "DB-7");
    EXPECT_GT(info.diagnostic_count, 4);
    size_t count = 0;
    // The code is not checked, because asking without a buffer reports a buffer error. The size
    // must equal the board's complete reply, both line ends included.
    DBUpdate_GetRawReply(report, nullptr, 0, &count);
    EXPECT_EQ(count, std::strlen("appswver: V1.0.3\r\nBoard: DB-7, HW Version = 2, ADC: ADS1256\r\n"));
    EXPECT_EQ(DBUpdate_ResultDestroy(report), VX640NET_OK);
}

TEST(UpdateExports, CompleteUpdateAwaitsManualVerificationWithTheFullTrace) {
    FirmwareConsoleSim sim;
    // The file is 2500 + 96 = 2596 bytes long, and the byte counts of the progress below follow
    // from that.
    const auto bytes = PackageBytes(2500);
    const int64_t package = Parse(bytes);
    const auto options = FastUpdateOptions();
    std::vector<ProgressStep> progress;
    // The handle is passed along but no cancel is requested, so this also shows that a waiting
    // cancel handle does not disturb the update.
    int64_t cancel = 0;
    ASSERT_EQ(VX640Net_CancelCreate(&cancel), VX640NET_OK);
    int64_t report = -1;
    ASSERT_EQ(DBUpdate_Update(sim.PortPath().c_str(), package, &options, cancel, RecordProgress, &progress, &report),
              VX640NET_OK)
        << LastError();

    const auto info = Info(report);
    EXPECT_EQ(info.status, DBUPDATE_STATUS_AWAITING_MANUAL_VERIFICATION);
    EXPECT_EQ(info.stage, DBUPDATE_STAGE_AWAITING_MANUAL_VERIFICATION);
    EXPECT_EQ(info.operation, DBUPDATE_OPERATION_UPGRADE);
    EXPECT_EQ(info.transfer_confirmed, 1);
    EXPECT_EQ(info.device_accepted, 1);
    EXPECT_EQ(info.manual_verification, 1);
    // The board gets the whole package file, its 96-byte header included, and not just the
    // payload.
    EXPECT_EQ(sim.ReceivedFile(), bytes);
    // This is the version the board reported before the transfer. The new version, 1.0.4, comes
    // from the package and appears only in the message, since nobody has asked the board again.
    EXPECT_EQ(ResultText(report, DBUPDATE_RESULT_FIELD_FIRMWARE_VERSION), "1.0.3");
    EXPECT_EQ(ResultText(report, DBUPDATE_RESULT_FIELD_INTERRUPTION), "");
    EXPECT_NE(ResultText(report, DBUPDATE_RESULT_FIELD_MESSAGE).find("核对目标版本 1.0.4。"), std::string::npos);

    // Progress: stages never go back, bytes grow to the file length, cancellable up to Transferring.
    const int64_t total = static_cast<int64_t>(bytes.size());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().stage, DBUPDATE_STAGE_QUERYING);
    EXPECT_EQ(progress.back().stage, DBUPDATE_STAGE_AWAITING_MANUAL_VERIFICATION);
    std::vector<int64_t> transferred;
    for (std::size_t i = 0; i < progress.size(); ++i) {
        const auto& p = progress[i];
        EXPECT_EQ(p.total, total);
        EXPECT_EQ(p.canCancel, p.stage <= DBUPDATE_STAGE_TRANSFERRING ? 1 : 0);
        if (i > 0) {
            EXPECT_GE(p.stage, progress[i - 1].stage);
        }
        if (i > 0) {
            EXPECT_GE(p.done, progress[i - 1].done);
        }
        if (p.stage == DBUPDATE_STAGE_TRANSFERRING) transferred.push_back(p.done);
        if (p.stage >= DBUPDATE_STAGE_FINISHING_TRANSFER) {
            EXPECT_EQ(p.done, total);
        }
    }
    // The stage opens with 0 and then reports once per confirmed block: two of 1024 bytes and a
    // last one of 2596 - 2048 = 548.
    EXPECT_EQ(transferred, (std::vector<int64_t>{0, 1024, 2048, total}));
    // Runs of the same stage are folded into one entry, so the list shows the order of the stages
    // however often each was reported. Stages 5 to 7 do not occur in a complete update.
    std::vector<int32_t> stages;
    for (const auto& p : progress)
        if (stages.empty() || stages.back() != p.stage) stages.push_back(p.stage);
    EXPECT_EQ(stages, (std::vector<int32_t>{0, 1, 2, 3, 4, 8}));
    // Index 3 relies on three earlier reports: one for querying, one for entering the update and
    // the transfer's opening 0. A further progress call before the first block would shift it.
    EXPECT_EQ(progress[3].message, "已确认 1,024 / 2,596 字节");

    // The printed trace lines.
    const auto lines = Diagnostics(report);
    ASSERT_EQ(static_cast<int32_t>(lines.size()), info.diagnostic_count);
    // A trace entry has one of two shapes: a note on a single line, or a data record with its byte
    // count followed by a HEX and a TEXT line. Group 1 is the stage and group 2 the message; the
    // data record adds the count, the hex digits and the text.
    const std::regex note(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{7}\+00:00 \[([A-Za-z]+)\] ([^\r\n]*)$)");
    const std::regex data(
        R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{7}\+00:00 \[([A-Za-z]+)\] ([^\r\n]*) \((\d+) bytes\)\r\nHEX: ([0-9A-F]{2}(?: [0-9A-F]{2})*)\r\nTEXT: ([^\r\n]*)$)");
    bool sawCommand = false, sawAck = false;
    for (const auto& line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, data)) {
            const auto n = std::stoul(m[3].str());
            // Each byte prints as two digits with one blank between bytes, so n bytes take 3n - 1
            // characters; the 9 bytes of updateapp take 26.
            EXPECT_EQ(m[4].str().size(), n * 3 - 1) << line;
            if (m[2] == "TX 上位机 → 设备" && m[4] == "75 70 64 61 74 65 61 70 70") {
                sawCommand = true;
                EXPECT_EQ(m[1], "EnteringUpdate");
                EXPECT_EQ(m[5], "updateapp");
            }
            // Searches within the text because one record can hold more than the acknowledgement.
            // Byte 0x06 is shown as <06>.
            if (m[2] == "RX 设备 → 上位机" && m[5].str().find("<06>") != std::string::npos) sawAck = true;
        } else {
            EXPECT_TRUE(std::regex_match(line, m, note)) << line;
        }
    }
    EXPECT_TRUE(sawCommand);
    EXPECT_TRUE(sawAck);
    EXPECT_NE(lines.front().find(" [Querying] 正在现场查询当前固件版本…"), std::string::npos) << lines.front();
    EXPECT_NE(lines.back().find(" [AwaitingManualVerification] AwaitingManualVerification: 固件包传输完成。"),
              std::string::npos)
        << lines.back();
    size_t required = 0;
    // Valid indices end at diagnostic_count - 1, so the count itself is refused, and so is -1
    // below.
    EXPECT_EQ(DBUpdate_GetDiagnostic(report, info.diagnostic_count, nullptr, 0, &required), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Invalid diagnostic index.");
    EXPECT_EQ(DBUpdate_GetDiagnostic(report, -1, nullptr, 0, &required), VX640NET_INVALID_ARGUMENT);

    // Everything the update used is released again.
    EXPECT_EQ(DBUpdate_ResultDestroy(report), VX640NET_OK);
    EXPECT_EQ(DBUpdate_PackageDestroy(package), VX640NET_OK);
    EXPECT_EQ(VX640Net_CancelDestroy(cancel), VX640NET_OK);
}

// What the host's abort left in the trace: sent, tried on a port that is gone, or never run.
enum class Abort { Sent, WriteFailed, None };

// One way the board can fail, with the status, message and stage the report must show. abort tells
// whether the host should have sent its cancel signal to the board.
struct FaultCase {
    const char* name;
    FirmwareConsoleConfig config;
    int32_t status;
    const char* message;  // the beginning of the message
    int32_t stage;
    Abort abort;
};

TEST(UpdateExports, EveryBoardFaultHasItsStatusAndMessage) {
    std::vector<FaultCase> cases;
    FirmwareConsoleConfig c;
    c.neverSendC = true;
    cases.push_back({"never sends C", c, DBUPDATE_STATUS_HANDSHAKE_TIMEOUT, "等待设备进入 YMODEM 超时，未收到 C。",
                     DBUPDATE_STAGE_ENTERING_UPDATE, Abort::Sent});
    // Reset before each case, so a configuration carries only the fault set after this line.
    c = {};
    c.nakEveryPacket = true;
    cases.push_back({"NAKs every packet", c, DBUPDATE_STATUS_TRANSFER_FAILED, "数据包 1 超过重试次数。",
                     DBUPDATE_STAGE_TRANSFERRING, Abort::Sent});
    c = {};
    c.cancelAfterPackets = 1;
    cases.push_back(
        {"CAN CAN", c, DBUPDATE_STATUS_DEVICE_CANCELLED, "设备终止传输。", DBUPDATE_STAGE_TRANSFERRING, Abort::None});
    c = {};
    c.cancelAfterPackets = 2;
    // The transfer ends with the same cancel signal as in the case before, but the printed text
    // makes it a rejection of the firmware instead of a plain cancellation.
    c.cancelText = "\r\n[E/OTA] firmware header check failed: incompatible board\r\n";
    cases.push_back({"CAN CAN with a rejection", c, DBUPDATE_STATUS_DEVICE_REJECTED,
                     "设备拒绝固件或报告处理失败，详见原始回复。", DBUPDATE_STAGE_TRANSFERRING, Abort::None});
    c = {};
    // The line is reported in the stage after the transfer, so there is no transfer left for the
    // host to abort.
    c.rejectionLine = "升级失败：固件校验失败\r\n";
    cases.push_back({"rejection line", c, DBUPDATE_STATUS_DEVICE_REJECTED, "设备拒绝固件或报告处理失败，详见原始回复。",
                     DBUPDATE_STAGE_WAITING_FOR_DEVICE, Abort::None});
    c = {};
    // With the port gone the host still tries to send its cancel signal, and the trace records
    // that the attempt failed. Only the start of the message is compared, because the port's name
    // follows.
    c.hangUpAfterPackets = 1;
    cases.push_back({"hang-up", c, DBUPDATE_STATUS_TRANSFER_FAILED, "串口通信失败：串口 ", DBUPDATE_STAGE_TRANSFERRING,
                     Abort::WriteFailed});

    const int64_t package = Parse(PackageBytes(3000));
    const auto options = FastUpdateOptions();
    for (const auto& fc : cases) {
        SCOPED_TRACE(fc.name);
        FirmwareConsoleSim sim(fc.config);
        int64_t report = -1;
        ASSERT_EQ(DBUpdate_Update(sim.PortPath().c_str(), package, &options, 0, nullptr, nullptr, &report), VX640NET_OK)
            << LastError();
        const auto info = Info(report);
        EXPECT_EQ(info.status, fc.status);
        EXPECT_EQ(info.stage, fc.stage);
        EXPECT_EQ(info.manual_verification, 0);
        EXPECT_EQ(info.device_accepted, 0);
        const auto message = ResultText(report, DBUPDATE_RESULT_FIELD_MESSAGE);
        // rfind with position 0 looks only at the start, so this is a test for a prefix.
        EXPECT_EQ(message.rfind(fc.message, 0), 0u) << message;
        const auto lines = Diagnostics(report);
        // Both lines are compared with the expected kind, so a trace of the wrong kind fails as
        // well as a missing one.
        EXPECT_EQ(HasLine(lines, "TX CAN × 8，取消本次传输"), fc.abort == Abort::Sent);
        EXPECT_EQ(HasLine(lines, "发送取消信号失败：", true), fc.abort == Abort::WriteFailed);
        if (fc.abort == Abort::Sent) {
            // 0x18 is the CAN byte. The board may read it a little after the update has returned,
            // hence the wait of up to two seconds.
            EXPECT_TRUE(sim.WaitForRun(0x18, 8, 2s)) << "the board saw eight CAN";
        }
        if (fc.abort == Abort::None) {
            EXPECT_FALSE(sim.WaitForRun(0x18, 8, 0ms)) << "no abort after the board ended the transfer itself";
        }
        EXPECT_EQ(DBUpdate_ResultDestroy(report), VX640NET_OK);
    }
    DBUpdate_PackageDestroy(package);
}

TEST(UpdateExports, NakOnEveryPacketSendsItMaxRetriesPlusOneTimes) {
    // 500 + 96 = 596 bytes fit into one block, so data packet 1 carries the whole file.
    const int64_t package = Parse(PackageBytes(500));
    for (const int32_t retries : {0, 3, 10}) {
        SCOPED_TRACE("max_retries " + std::to_string(retries));
        FirmwareConsoleConfig c;
        c.nakEveryPacket = true;
        FirmwareConsoleSim sim(c);
        auto options = FastUpdateOptions();
        options.max_retries = retries;
        int64_t report = -1;
        ASSERT_EQ(DBUpdate_Update(sim.PortPath().c_str(), package, &options, 0, nullptr, nullptr, &report), VX640NET_OK)
            << LastError();
        EXPECT_EQ(Info(report).status, DBUPDATE_STATUS_TRANSFER_FAILED);
        EXPECT_EQ(ResultText(report, DBUPDATE_RESULT_FIELD_MESSAGE), "数据包 1 超过重试次数。");
        // The first send is not a retry: with max_retries 3 the packet goes out 4 times and is
        // refused 4 times, and with 0 it goes out just once.
        EXPECT_EQ(sim.NaksSent(), retries + 1) << "sends of data packet 1";
        const auto lines = Diagnostics(report);
        for (int32_t i = 1; i <= retries; ++i)
            EXPECT_EQ(CountLines(lines, "重传 数据包 1，第 " + std::to_string(i) + " 次"), 1) << "re-send " << i;
        EXPECT_FALSE(HasLine(lines, "重传 数据包 1，第 " + std::to_string(retries + 1) + " 次"));
        // The last refusal is also traced as needing a re-send, although none follows. That is why
        // this line occurs once more than the re-send lines counted above.
        EXPECT_EQ(CountLines(lines, "数据包 1 需要重传"), retries + 1);
        EXPECT_EQ(DBUpdate_ResultDestroy(report), VX640NET_OK);
    }
    DBUpdate_PackageDestroy(package);
}

// Once the transfer counts as finishing, nothing ends the update but manual verification: not a
// lost final acknowledgement, not a hang-up, not a cancel request; and a rejection printed before
// the update started is only traced.
TEST(UpdateExports, PastTheTransferEveryUpdateEndsInManualVerification) {
    struct Case {
        const char* name;
        FirmwareConsoleConfig config;
        int32_t maxRetries;
        bool cancelWhileFinishing;
        // Independent of deviceAccepted: when the final acknowledgement is lost this is 0, while
        // the board's own output still makes the other 1.
        int32_t transferConfirmed;
        int32_t deviceAccepted;
        const char* interruption;  // the beginning of the interruption text, or "" for none
        const char* note;          // a trace line the path leaves (its beginning)
    };
    std::vector<Case> cases;
    FirmwareConsoleConfig c;
    c.versionReply = "appswver: V1.0.3\r\n[E/OTA] Firmware CRC check failed\r\n";
    cases.push_back({"rejection text before the update command", c, 10, false, 1, 1, "",
                     "设备处理回复监听时间已结束；即将由程序释放本机串口，不代表下位机主动关闭。"});
    c = {};
    cases.push_back({"cancel requested while finishing", c, 10, true, 1, 1, "",
                     "已收到 rt_fota fw partition ok；监听本次通讯结束，随后等待用户手动查询版本。"});
    c = {};
    c.dropFinalAck = true;
    // A limit of 1 keeps the wait for the missing acknowledgement short. The data packets are not
    // affected, since only the end of the batch stays unanswered.
    cases.push_back({"end of batch never acknowledged", c, 1, false, 0, 1, "",
                     "结束握手未确认，将等待设备处理信息并交由用户手动核验：批次结束空包 超过重试次数。"});
    c = {};
    // Here the link breaks before the closing handshake is done, so neither the transfer nor the
    // board's acceptance is confirmed. In the next case it breaks later, and both are.
    c.hangUpAtBatchEnd = true;
    cases.push_back({"hang-up at the end of the batch", c, 10, false, 0, 0, "UpdatePortInterruptedError: 串口 ",
                     "PORT_INTERRUPTED 结束握手期间通信中断：UpdatePortInterruptedError: 串口 "});
    c = {};
    c.hangUpAfterClosing = true;
    cases.push_back({"hang-up while listening", c, 10, false, 1, 1, "UpdatePortInterruptedError: 串口 ",
                     "PORT_INTERRUPTED 监听设备处理回复时通信中断：UpdatePortInterruptedError: 串口 "});

    const int64_t package = Parse(PackageBytes(2100));
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FirmwareConsoleSim sim(tc.config);
        auto options = FastUpdateOptions();
        options.max_retries = tc.maxRetries;
        int64_t cancel = 0;
        ASSERT_EQ(VX640Net_CancelCreate(&cancel), VX640NET_OK);
        struct Ctx {
            int64_t cancel;
            bool cancelWhileFinishing;
            int32_t requested = -1;
        } ctx{cancel, tc.cancelWhileFinishing};
        // The lambda captures nothing, so it converts to the plain callback the library expects;
        // its state travels through user instead.
        const auto onProgress = [](int32_t stage, int64_t, int64_t, int32_t, const char*, void* user) {
            auto* x = static_cast<Ctx*>(user);
            // requested starts at -1 and is then set to the result, so the cancel is asked for
            // once even if this stage is reported again.
            if (x->cancelWhileFinishing && stage == DBUPDATE_STAGE_FINISHING_TRANSFER && x->requested < 0)
                x->requested = VX640Net_CancelRequest(x->cancel);
        };
        int64_t report = -1;
        ASSERT_EQ(DBUpdate_Update(sim.PortPath().c_str(), package, &options, cancel, onProgress, &ctx, &report),
                  VX640NET_OK)
            << LastError();
        if (tc.cancelWhileFinishing) {
            // The request itself is accepted; it just no longer changes how the update ends.
            EXPECT_EQ(ctx.requested, VX640NET_OK);
        }
        const auto info = Info(report);
        EXPECT_EQ(info.status, DBUPDATE_STATUS_AWAITING_MANUAL_VERIFICATION);
        EXPECT_EQ(info.stage, DBUPDATE_STAGE_AWAITING_MANUAL_VERIFICATION);
        EXPECT_EQ(info.manual_verification, 1);
        EXPECT_EQ(info.transfer_confirmed, tc.transferConfirmed);
        EXPECT_EQ(info.device_accepted, tc.deviceAccepted);
        const auto interruption = ResultText(report, DBUPDATE_RESULT_FIELD_INTERRUPTION);
        EXPECT_EQ(interruption.rfind(tc.interruption, 0), 0u) << interruption;
        // An empty expectation is a prefix of any text, so the check above would let an unexpected
        // interruption through. This one catches it.
        EXPECT_EQ(interruption.empty(), std::string(tc.interruption).empty()) << interruption;
        const auto message = ResultText(report, DBUPDATE_RESULT_FIELD_MESSAGE);
        EXPECT_EQ(
            message.rfind(tc.transferConfirmed ? "固件包传输完成。" : "固件数据已发送，但 YMODEM 结束握手未确认。", 0),
            0u)
            << message;
        if (!interruption.empty()) {
            // The message for the user must quote the interruption word for word, so the two texts
            // cannot drift apart.
            EXPECT_NE(message.find("检测到串口通信中断（" + interruption + "）"), std::string::npos) << message;
        }
        const auto lines = Diagnostics(report);
        EXPECT_TRUE(HasLine(lines, tc.note, true)) << tc.note;
        EXPECT_FALSE(HasLine(lines, "TX CAN × 8，取消本次传输")) << "no abort once the transfer is finishing";
        // With no waiting time this looks only at what the board has received so far.
        EXPECT_FALSE(sim.WaitForRun(0x18, 8, 0ms));
        EXPECT_EQ(DBUpdate_ResultDestroy(report), VX640NET_OK);
        EXPECT_EQ(VX640Net_CancelDestroy(cancel), VX640NET_OK);
    }
    DBUpdate_PackageDestroy(package);
}

// While an update holds a port, the port registry refuses every other firmware job on it (in any
// letter case) before the job touches the port.
TEST(UpdateExports, SecondJobOnTheSamePortIsRefusedAtOnce) {
    FirmwareConsoleSim sim;
    const int64_t package = Parse(PackageBytes(3000));
    const auto options = FastUpdateOptions();
    std::string upper = sim.PortPath();
    // Changes the whole path, for example /dev/pts/5 to /DEV/PTS/5. The cast to unsigned char is
    // needed because toupper is undefined for negative values.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // What one refused job returned. The presets of -1 tell a call that never ran from one that
    // wrote 0 into its report.
    struct Attempt {
        int32_t code = -1;
        std::string error;
        int64_t report = -1;
        std::chrono::steady_clock::duration took{};
    };
    struct Ctx {
        std::string port, upper;
        int64_t package = 0;
        const DBUpdateOptions* options = nullptr;
        bool done = false;
        Attempt query, update, queryUpper;
    } ctx;
    ctx.port = sim.PortPath();
    ctx.upper = upper;
    ctx.package = package;
    ctx.options = &options;
    const auto onProgress = [](int32_t stage, int64_t done, int64_t, int32_t, const char*, void* user) {
        auto* x = static_cast<Ctx*>(user);
        // Waits for the first confirmed bytes, when the outer update is certainly using the port,
        // and runs the attempts only once.
        if (stage != DBUPDATE_STAGE_TRANSFERRING || done == 0 || x->done) return;
        x->done = true;
        const auto attempt = [](Attempt& a, auto&& call) {
            const auto start = std::chrono::steady_clock::now();
            a.code = call(&a.report);
            a.took = std::chrono::steady_clock::now() - start;
            // Read right after the call, before the next attempt can replace the error text.
            a.error = LastError();
        };
        // The attempts run inside the progress callback, so the outer update cannot finish or
        // release the port before all three have been answered.
        attempt(x->query, [&](int64_t* r) { return DBUpdate_Query(x->port.c_str(), x->options, 0, r); });
        attempt(x->update, [&](int64_t* r) {
            return DBUpdate_Update(x->port.c_str(), x->package, x->options, 0, nullptr, nullptr, r);
        });
        attempt(x->queryUpper, [&](int64_t* r) { return DBUpdate_Query(x->upper.c_str(), x->options, 0, r); });
    };
    int64_t report = -1;
    ASSERT_EQ(DBUpdate_Update(sim.PortPath().c_str(), package, &options, 0, onProgress, &ctx, &report), VX640NET_OK)
        << LastError();
    // If the callback never reached the transfer, the attempts would still hold their presets and
    // the checks below would mean nothing.
    ASSERT_TRUE(ctx.done);
    for (const Attempt* a : {&ctx.query, &ctx.update, &ctx.queryUpper}) {
        EXPECT_EQ(a->code, VX640NET_BUSY);
        EXPECT_EQ(a->error, "Port is reserved.");
        EXPECT_EQ(a->report, 0);
        EXPECT_LT(a->took, 500ms) << "refused at once";
    }
    EXPECT_EQ(Info(report).status, DBUPDATE_STATUS_AWAITING_MANUAL_VERIFICATION);
    // Both commands belong to the outer update: the version query at its start and the command
    // that enters the update.
    EXPECT_EQ(sim.Commands(), (std::vector<std::string>{"appswver", "updateapp"})) << "the refused jobs sent nothing";
    EXPECT_EQ(DBUpdate_ResultDestroy(report), VX640NET_OK);

    // Afterwards the port is free again.
    ASSERT_EQ(DBUpdate_Query(sim.PortPath().c_str(), &options, 0, &report), VX640NET_OK) << LastError();
    EXPECT_EQ(Info(report).status, DBUPDATE_STATUS_SUCCEEDED);
    EXPECT_EQ(DBUpdate_ResultDestroy(report), VX640NET_OK);
    DBUpdate_PackageDestroy(package);
}

TEST(UpdateExports, CancelDuringTransferThroughACancellationHandle) {
    FirmwareConsoleSim sim;
    // 6000 + 96 = 6096 bytes make six blocks, so a cancel after the first confirmed one leaves
    // plenty of the transfer to be stopped.
    const int64_t package = Parse(PackageBytes(6000));
    const auto options = FastUpdateOptions();
    int64_t cancel = 0;
    ASSERT_EQ(VX640Net_CancelCreate(&cancel), VX640NET_OK);
    struct Ctx {
        int64_t cancel;
        int destroyWhileRunning = -1;
    } ctx{cancel};
    const auto onProgress = [](int32_t stage, int64_t done, int64_t, int32_t, const char*, void* user) {
        auto* c = static_cast<Ctx*>(user);
        if (stage == DBUPDATE_STAGE_TRANSFERRING && done >= 1024 && c->destroyWhileRunning < 0) {
            // Tried before the cancel request: destroying is refused while the update uses the
            // handle, so the handle is still valid for the request that follows.
            c->destroyWhileRunning = VX640Net_CancelDestroy(c->cancel);
            VX640Net_CancelRequest(c->cancel);
        }
    };
    int64_t report = -1;
    ASSERT_EQ(DBUpdate_Update(sim.PortPath().c_str(), package, &options, cancel, onProgress, &ctx, &report),
              VX640NET_OK);
    EXPECT_EQ(ctx.destroyWhileRunning, VX640NET_BUSY);
    // A cancelled update is again a successful call with a report. The eight CAN bytes checked
    // below show that the board was told to leave the transfer.
    EXPECT_EQ(Info(report).status, DBUPDATE_STATUS_CANCELLED);
    EXPECT_EQ(ResultText(report, DBUPDATE_RESULT_FIELD_MESSAGE), "传输已取消，已请求设备退出 YMODEM。");
    EXPECT_TRUE(sim.WaitForRun(0x18, 8, 2s));
    DBUpdate_ResultDestroy(report);
    // Once the update has returned, the handle is no longer in use and can be destroyed.
    EXPECT_EQ(VX640Net_CancelDestroy(cancel), VX640NET_OK);
    DBUpdate_PackageDestroy(package);
}

TEST(UpdateExports, UpdateArgumentsAreChecked) {
    int64_t report = -1;
    // 0 is no valid package, and the report is set to 0 although the call fails.
    EXPECT_EQ(DBUpdate_Update("COM3", 0, nullptr, 0, nullptr, nullptr, &report), VX640NET_INVALID_HANDLE);
    EXPECT_EQ(report, 0);
    const int64_t package = Parse(PackageBytes(10));
    // A cancel handle of 0 means that no cancelling is wanted, but any other value must belong to
    // an existing handle.
    EXPECT_EQ(DBUpdate_Update("COM3", package, nullptr, 987654321, nullptr, nullptr, &report), VX640NET_INVALID_HANDLE);
    EXPECT_EQ(DBUpdate_Update(nullptr, package, nullptr, 0, nullptr, nullptr, &report), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing UTF-8 string.");
    // A control character makes the name unusable as a port, and this is an argument error rather
    // than a report about a port that cannot be opened.
    EXPECT_EQ(DBUpdate_Update("COM3\x01", package, nullptr, 0, nullptr, nullptr, &report), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "请选择串口。 (Parameter 'value')");
    // A port that does not exist is a report, not a failure of the call.
    ASSERT_EQ(DBUpdate_Update("/dev/corvane-no-such-port", package, nullptr, 0, nullptr, nullptr, &report),
              VX640NET_OK);
    EXPECT_EQ(Info(report).status, DBUPDATE_STATUS_PORT_UNAVAILABLE);
    DBUpdate_ResultDestroy(report);
    DBUpdate_PackageDestroy(package);
}

}  // namespace
