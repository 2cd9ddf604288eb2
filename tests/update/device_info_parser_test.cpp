// Reading the board's version reply, and the version policy that classifies a change.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "update/db_device_info.hpp"
#include "update/update_regex.hpp"

using namespace corvane::update;

namespace {

// Checks how a console reply becomes version, board, hardware and chip fields, and how two
// versions become an operation. The tests are mostly tables in which nullopt means that nothing
// usable was found. They follow the layers a reply passes through: decoding the bytes to text,
// matching labels with a regex that has a work limit, normalising the version, and comparing it
// with the package's.
DBDeviceInfo ParseText(const std::string& text) {
    return DBDeviceInfoParser::Parse(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

using Opt = std::optional<std::string>;

struct ReplyCase {
    const char* reply;
    Opt firmware, board, hardware, adChip;
};

TEST(DBDeviceInfoParser, RepliesTable) {
    // Labels match in any case, and a leading "v" or "version" is dropped. In the third row the
    // "-rc.1" stays while the build part "+b7" goes. A trailing blank is trimmed, but the one
    // inside "rev B" is kept.
    const ReplyCase cases[] = {
        {"appswver: v1.0.4 demo\r\n", "1.0.4", "demo", std::nullopt, std::nullopt},
        {"Board: X7, HW Version = 2\r\n", std::nullopt, "X7", "2", std::nullopt},
        {"APPSWVER=V2.3.4.5-rc.1+b7 tail: x\r\n", "2.3.4.5-rc.1", std::nullopt, std::nullopt, std::nullopt},
        {"msh >appswver\r\nFirmware Version: version 3.1\r\nBoard Type: DB-9; ADC: ADS1256\r\n", "3.1", "DB-9",
         std::nullopt, "ADS1256"},
        {"固件版本：1.2.3\r\n板型：DB-7\r\n硬件版本=A2\r\nAD芯片: AD7190\r\n", "1.2.3", "DB-7", "A2", "AD7190"},
        {"fw ver = 7.8\nhardware: rev B \nad chip: none\n", "7.8", std::nullopt, "rev B", "none"},
        {"software version: 10.20.30\r\n", "10.20.30", std::nullopt, std::nullopt, std::nullopt},
        {"appswver: 5\r\n", std::nullopt, std::nullopt, std::nullopt, std::nullopt},  // one number is no version
        {"msh: command not found\r\n", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        // A label glued to a word is not a label.
        {"myboard: Z\r\nappswver: 1.1\r\n", "1.1", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const auto info = ParseText(c.reply);
        EXPECT_EQ(info.FirmwareVersion(), c.firmware);
        EXPECT_EQ(info.Board(), c.board);
        EXPECT_EQ(info.HardwareVersion(), c.hardware);
        EXPECT_EQ(info.AdChip(), c.adChip);
        EXPECT_EQ(info.Text(), c.reply);
    }
}

TEST(DBDeviceInfoParser, KeepsTheRawBytesAndReplacesInvalidText) {
    // 0xFF can never start a UTF-8 sequence, and 0xC3 needs a continuation byte but meets a
    // newline. Each becomes U+FFFD (EF BF BD) in the text and the newline survives, while the raw
    // reply keeps the original bytes.
    const std::vector<uint8_t> raw = {'a', 'p', 'p', 's', 'w', 'v', 'e', 'r', ':', '1', '.', '2', 0xFF, 0xC3, '\n'};
    const auto info = DBDeviceInfoParser::Parse(raw);
    EXPECT_EQ(info.RawReply(), raw);
    EXPECT_EQ(info.FirmwareVersion(), "1.2");
    EXPECT_EQ(info.Text(), "appswver:1.2\xEF\xBF\xBD\xEF\xBF\xBD\n");
}

TEST(DecodeUtf8Lossy, ReplacesEachBrokenSequence) {
    const auto decode = [](std::vector<uint8_t> b) { return DecodeUtf8Lossy(b); };
    EXPECT_EQ(decode({0xE4, 0xB8, 0xAD}), "中");
    EXPECT_EQ(decode({0xE4, 0xB8}), "\xEF\xBF\xBD");                                // truncated: one replacement
    EXPECT_EQ(decode({0xC0, 0x80}), "\xEF\xBF\xBD\xEF\xBF\xBD");                    // overlong
    EXPECT_EQ(decode({0xED, 0xA0, 0x80}), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    // Four replacements of 3 bytes each: 0x90 is not allowed after 0xF4, so no two of these bytes
    // form a sequence.
    EXPECT_EQ(decode({0xF4, 0x90, 0x80, 0x80}).size(), 12u);                        // beyond U+10FFFF
    EXPECT_EQ(decode({0x41, 0x80, 0x42}),
              "A\xEF\xBF\xBD"
              "B");
}

TEST(ConsoleRegex, HostileTextEndsAsNoMatchInsteadOfStalling) {
    // Nested repetition over a long non-matching text exceeds the work limit.
    const ConsoleRegex regex(R"((?:a|aa)+b)");
    // Each run of letters can be split into "a" and "aa" in many ways, 8 for five letters and
    // growing exponentially, and without a "b" a backtracking matcher would try them all.
    const std::string text(5000, 'a');
    EXPECT_FALSE(regex.IsMatch(text));
    // The same object must still match after it has given up on a text.
    EXPECT_TRUE(regex.IsMatch("aab"));
}

TEST(FirmwareVersionPolicy, NormaliseTable) {
    const std::pair<Opt, Opt> cases[] = {
        {"v1.2", "1.2.0.0"},
        {"1.2.3-rc1", "1.2.3.0-rc1"},
        {"  Version 4.5.6.7 ", "4.5.6.7"},
        {"VER01.002", "1.2.0.0"},
        {"V1.2+build.5", "1.2.0.0+build.5"},
        {"1", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2 beta", std::nullopt},
        {"2147483647.0", "2147483647.0.0.0"},
        {"2147483648.0", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {std::nullopt, std::nullopt},
        {"\xD9\xA1.\xD9\xA2", std::nullopt},  // Arabic-Indic digits match \d but are no numbers here
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in.value_or("<none>"));
        const std::optional<std::string_view> view = in ? std::optional<std::string_view>(*in) : std::nullopt;
        EXPECT_EQ(FirmwareVersionPolicy::Normalize(view), out);
    }
}

TEST(FirmwareVersionPolicy, CompareTable) {
    // Parts compare as numbers: 1.2 to 1.10 is an upgrade because 2 < 10, although as text "1.10"
    // sorts first. Equal versions with a suffix count as a reflash whatever the case of its
    // letters, while "1.2-beta" against 1.3 stays Unknown.
    struct Case {
        Opt device, package;
        FirmwareOperation op;
    } const cases[] = {
        {"V1.2", "1.2.0.0", FirmwareOperation::Reflash},
        {"1.2", "1.10", FirmwareOperation::Upgrade},
        {"2.0", "1.9.9", FirmwareOperation::Downgrade},
        {"1.2-beta", "1.3", FirmwareOperation::Unknown},
        {"", "1.0", FirmwareOperation::Unknown},
        {std::nullopt, "1.0", FirmwareOperation::Unknown},
        {"1.0", "garbage", FirmwareOperation::Unknown},
        {"1.2.3-RC1", "v1.2.3-rc1", FirmwareOperation::Reflash},
        {"1.2.3.4", "1.2.3.5", FirmwareOperation::Upgrade},
        {"1.2.3.5", "1.2.3.4", FirmwareOperation::Downgrade},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device.value_or("<none>") + " -> " + c.package.value_or("<none>"));
        // Takes the string by reference because the view points into it; a copy would be gone
        // before Compare reads it.
        const auto view = [](const Opt& s) { return s ? std::optional<std::string_view>(*s) : std::nullopt; };
        EXPECT_EQ(FirmwareVersionPolicy::Compare(view(c.device), view(c.package)), c.op);
    }
    EXPECT_EQ(OperationName(FirmwareOperation::Reflash), "Reflash");
}

}  // namespace
