// Request builders, CRC helpers and the two adapter helpers every send path uses.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "link/modbus_crc16.hpp"
#include "protocol/math_method.hpp"
#include "protocol/sender.hpp"
#include "protocol/vx640_protocol_adapter.hpp"
#include "support/golden_frames.hpp"
#include "support/read_response.hpp"

using namespace corvane;
using namespace corvane::protocol;
namespace Sender = VX640Protocol::Sender;
using Bytes = std::vector<uint8_t>;
using VX640Protocol::ParameterValue;

namespace {

// Expected frames spell out only the body; the two CRC bytes come from the link layer's own
// Append. A comparison against such a frame therefore also requires the builder to produce the
// same CRC as the link layer.
Bytes WithCrc(Bytes body) { return link::ModbusCrc16::Append(body); }

// The message an argument error naming `param` carries.
std::string Named(const std::string& message, const std::string& param) {
    // The suffix is matched character for character, so renaming a parameter in an error, or
    // correcting its odd spelling, breaks the tests that use this helper.
    return message + " (Parameter '" + param + "')";
}
// Text expected from range errors that carry no wording of their own; the tests add the parameter
// name through Named.
const std::string kOutOfRange = "Specified argument was out of the range of valid values.";

// Folds the type and the text of an error into one string, so a single EXPECT_EQ checks both. The
// call yields e.what() for an E or a class derived from it, a prefixed text for another
// std::exception, and "no error" when it returns normally. The E handler stands first because a
// std::exception handler ahead of it would take any E derived from that class.
template <class E>
std::string MessageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("unexpected error: ") + e.what();
    }
    // Reached only when the call returned, so a missing exception shows up as a text mismatch
    // instead of passing silently.
    return "no error";
}

// The builder is stored as a callable and runs inside the checking loop, not while the table is
// being set up.
struct FrameCase {
    const char* name;
    std::function<Bytes()> build;
    Bytes expected;
};

// In the 0xA6 rows the frame is address, function code, two item bytes, two zero bytes, the data
// width as a big-endian 16-bit number, the data and then the CRC. The pixel segment rows (0xA5)
// have no width: bytes 6-7 carry the source, followed by start and length, two bytes each with the
// high byte first.
TEST(Sender, BuildsTheDocumentedFrames) {
    const FrameCase cases[] = {
        {"read IntegrationTime", [] { return Sender::GetReadCommand(FuncItem::IntegrationTime); },
         testkit::golden::kReadIntegrationTime},
        {"read ProductID", [] { return Sender::GetReadCommand(FuncItem::ProductID); }, testkit::golden::kReadProductID},
        {"write AverageTimes 10", [] { return Sender::GetSetCommand(FuncItem::AverageTimes, 2, int32_t{10}); },
         testkit::golden::kWriteAverageTimes10},
        {"acquire 10000 us x1", [] { return Sender::AcquireSpectra(10000, 1); }, testkit::golden::kAcquire10000us1},
        {"hardware trigger", [] { return Sender::HardwareTriggerSpectra(); }, testkit::golden::kHardwareTrigger},
        {"filter on", [] { return Sender::SetFilterState(true); },
         WithCrc({0x01, 0xA6, 0x00, 0x26, 0x00, 0x00, 0x00, 0x02, 0x00, 0xAA})},
        {"filter off", [] { return Sender::SetFilterState(false); },
         WithCrc({0x01, 0xA6, 0x00, 0x26, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00})},
        {"cutter on", [] { return Sender::SetCuterState(true); },
         WithCrc({0x01, 0xA6, 0x00, 0x31, 0x00, 0x00, 0x00, 0x02, 0x00, 0xAA})},
        {"cutter off", [] { return Sender::SetCuterState(false); },
         WithCrc({0x01, 0xA6, 0x00, 0x31, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00})},
        {"output order on", [] { return Sender::SetSpectrumOutputOrder(true); },
         WithCrc({0x01, 0xA6, 0x00, 0x24, 0x00, 0x00, 0x00, 0x02, 0x00, 0xAA})},
        {"output order off", [] { return Sender::SetSpectrumOutputOrder(false); },
         WithCrc({0x01, 0xA6, 0x00, 0x24, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00})},
        {"output lines 1,0,1",
         [] {
             // Element i of the list drives bit i of the 16-bit data word: 1,0,1 sets bits 0 and
             // 2, which is 1 + 4 = 0x0005.
             return Sender::SetUserOutputIO(std::vector<int32_t>{1, 0, 1});
         },
         WithCrc({0x01, 0xA6, 0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x00, 0x05})},
        {"output lines all on", [] { return Sender::SetUserOutputIO(std::vector<int32_t>(16, 1)); },
         WithCrc({0x01, 0xA6, 0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0xFF, 0xFF})},
        {"output line 8 only",
         [] {
             // The ninth element sets bit 8, giving 0x0100. The high byte is sent first, so the
             // data reads 01 00; swapped bytes would show up here, unlike in the all-on row.
             return Sender::SetUserOutputIO(std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0, 0, 1});
         },
         WithCrc({0x01, 0xA6, 0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00})},
        {"no output lines", [] { return Sender::SetUserOutputIO({}); },
         WithCrc({0x01, 0xA6, 0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00})},
        {"pixel segment", [] { return Sender::SignalOfSpecifiedPixelSegment(1, 0x1234, 0x0100); },
         WithCrc({0x01, 0xA5, 0x00, 0x4F, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x01, 0x00})},
        {"pixel segment limits", [] { return Sender::SignalOfSpecifiedPixelSegment(0, 65535, 65535); },
         WithCrc({0x01, 0xA5, 0x00, 0x4F, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"int64 width 4", [] { return Sender::GetSetCommand(FuncItem::FixedDelayTriggerTime, 4, int64_t{0x01020304}); },
         WithCrc({0x01, 0xA6, 0x00, 0x2F, 0x00, 0x00, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04})},
        {"negative int32 is two's complement", [] { return Sender::GetSetCommand(FuncItem::GainGear, 2, int32_t{-2}); },
         WithCrc({0x01, 0xA6, 0x00, 0x38, 0x00, 0x00, 0x00, 0x02, 0xFF, 0xFE})},
        {"width 0, empty bytes",
         [] { return Sender::GetSetCommand(FuncItem::Heartbeat, 0, ParameterValue{std::span<const uint8_t>()}); },
         WithCrc({0x01, 0xA6, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.build(), c.expected) << c.name;
}

// One row serves both integer overloads. The value is held as int64_t and narrowed when asInt64 is
// false, so rows for the 32-bit form must stay within the int32_t range or the cast would test
// another number.
struct WidthCase {
    int32_t width;
    int64_t value;
    bool asInt64;
    const char* error;  // nullptr when accepted
};

// A value is accepted if it fits the width either as a signed or as an unsigned number: two bytes
// take -32768 to 65535, one byte takes -128 to 255. The 32-bit form refuses widths 0 and 5, while
// the 64-bit form works with 8 and refuses 9. A bad width and a value that does not fit are told
// apart by the parameter named in the message.
TEST(Sender, IntegerWidthLimits) {
    // The table keeps c_str() pointers into this string and the next, so both must be declared
    // before it and stay unchanged while it is in use.
    const std::string fit = Named("Value cannot fit in the protocol parameter width.", "value");
    const std::string badWidth = Named(kOutOfRange, "width");
    const WidthCase cases[] = {
        {2, -32768, false, nullptr},
        {2, 65535, false, nullptr},
        {2, -32769, false, fit.c_str()},
        {2, 65536, false, fit.c_str()},
        {1, -128, false, nullptr},
        {1, 255, false, nullptr},
        {1, 256, false, fit.c_str()},
        {4, std::numeric_limits<int32_t>::min(), false, nullptr},
        {4, std::numeric_limits<int32_t>::max(), false, nullptr},
        {5, 1, false, badWidth.c_str()},
        {0, 0, false, badWidth.c_str()},
        {8, std::numeric_limits<int64_t>::min(), true, nullptr},
        {8, std::numeric_limits<int64_t>::max(), true, nullptr},
        {4, 4294967295LL, true, nullptr},
        {4, 4294967296LL, true, fit.c_str()},
        {4, -2147483649LL, true, fit.c_str()},
        {9, 0, true, badWidth.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << " value " << c.value
                                        << (c.asInt64 ? " int64" : " int32"));
        auto build = [&] {
            // The type of the last argument selects the overload under test, hence the explicit
            // cast in the second branch; without it both branches would call the 64-bit form.
            return c.asInt64 ? Sender::GetSetCommand(FuncItem::IntegrationTime, c.width, c.value)
                             : Sender::GetSetCommand(FuncItem::IntegrationTime, c.width, static_cast<int32_t>(c.value));
        };
        if (c.error == nullptr) {
            const Bytes frame = build();
            // Eight header bytes, the data and two CRC bytes. The size is asserted, not just
            // expected, because the loop below indexes into the frame.
            ASSERT_EQ(frame.size(), 10u + static_cast<std::size_t>(c.width));
            // The data field holds the lowest `width` bytes, big-endian.
            uint64_t expected = static_cast<uint64_t>(c.value);
            // Works from the last data byte backwards, taking the low eight bits and shifting them
            // out. For -32768 at width 2 the low bytes are 0x8000, so frame[9] must be 0x00 and
            // frame[8] 0x80. The copy is unsigned, which makes the shift bring in zeros.
            for (int i = c.width - 1; i >= 0; --i, expected >>= 8)
                EXPECT_EQ(frame[8 + i], static_cast<uint8_t>(expected & 0xFF)) << "data byte " << i;
            EXPECT_TRUE(VX640Protocol::MathMethod::CheckCRC(frame));
        } else {
            EXPECT_EQ(MessageOf<ArgumentOutOfRangeError>([&] { build(); }), c.error);
        }
    }
}

// The width travels in a two-byte field, so 65535 is the largest that can be sent. Both builders
// give the same text but name the parameter differently, and the test pins both spellings.
TEST(Sender, WidthAboveTheFrameLimitNamesItsParameter) {
    const std::string message = "参数长度必须在 0 到 65535 字节之间。";
    // Longer than every width tried here, so the errors can only come from the width check and not
    // from a lack of data.
    const Bytes bytes(70000, 0);
    EXPECT_EQ(MessageOf<ArgumentOutOfRangeError>([&] { Sender::SetCommand(FuncItem::Heartbeat, 65536, bytes); }),
              Named(message, "configbyyeslength"));
    EXPECT_EQ(MessageOf<ArgumentOutOfRangeError>([&] {
                  Sender::GetSetCommand(FuncItem::Heartbeat, 65536, ParameterValue{std::span<const uint8_t>(bytes)});
              }),
              Named(message, "configBytesLength"));
    // The lower limit is checked too: a negative width must be refused, not converted to a large
    // unsigned count.
    EXPECT_EQ(MessageOf<ArgumentOutOfRangeError>([&] { Sender::SetCommand(FuncItem::Heartbeat, -1, bytes); }),
              Named(message, "configbyyeslength"));
    // The largest width is still a frame.
    const auto frame =
        Sender::GetSetCommand(FuncItem::Heartbeat, 65535, ParameterValue{std::span<const uint8_t>(bytes)});
    // 8 header bytes + 65535 data bytes + 2 CRC bytes = 65545. The 70000-byte source is cut to the
    // width.
    EXPECT_EQ(frame.size(), 65545u);
    EXPECT_EQ(frame[6], 0xFF);
    EXPECT_EQ(frame[7], 0xFF);
}

// SetCommand returns the frame without a CRC: 8 + 3 = 11 bytes, with the fourth data byte dropped.
// A caller that sends the result has to append the CRC first. Asking for five bytes out of four is
// an error; the missing byte is not padded.
TEST(Sender, SetCommandIsABodyOfTheFirstWidthBytes) {
    const Bytes data{0x10, 0x20, 0x30, 0x40};
    EXPECT_EQ(Sender::SetCommand(FuncItem::DeviceAddressCode, 3, data),
              (Bytes{0x01, 0xA6, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x03, 0x10, 0x20, 0x30}));
    EXPECT_EQ(MessageOf<ArgumentError>([&] { Sender::SetCommand(FuncItem::DeviceAddressCode, 5, data); }),
              Named("字节数组长度小于配置参数区。", "parament1"));
}

// Takes the bits of the double from the top byte down by shifting, so the result does not depend
// on the byte order of the machine running the test.
Bytes DoubleBytes(double v) {
    const auto bits = std::bit_cast<uint64_t>(v);
    Bytes out;
    for (int k = 7; k >= 0; --k) out.push_back(static_cast<uint8_t>(bits >> (8 * k)));
    return out;
}

// Doubles may fill less than the width: three of them use 24 of the 32 bytes, and the last eight,
// from frame[32], must be zero. The width itself has to be a multiple of eight, and an array
// larger than the width is refused, never cut.
TEST(Sender, AnyValueDoubles) {
    const std::vector<double> three{1.0, -2.5, 1e-300};
    const auto frame =
        Sender::GetSetCommand(FuncItem::CalibrationCoefficientA0, 32, ParameterValue{std::span<const double>(three)});
    ASSERT_EQ(frame.size(), 42u);
    EXPECT_EQ(frame[6], 0x00);
    EXPECT_EQ(frame[7], 0x20);
    for (std::size_t i = 0; i < three.size(); ++i)
        EXPECT_EQ(Bytes(frame.begin() + 8 + 8 * i, frame.begin() + 16 + 8 * i), DoubleBytes(three[i])) << i;
    // Pins the helper to a literal pattern, so the loop above does not rest on DoubleBytes alone.
    EXPECT_EQ(DoubleBytes(1.0), (Bytes{0x3F, 0xF0, 0, 0, 0, 0, 0, 0})) << "big-endian bit pattern";
    EXPECT_EQ(Bytes(frame.begin() + 32, frame.begin() + 40), Bytes(8, 0)) << "unused space stays zero";
    EXPECT_TRUE(VX640Protocol::MathMethod::CheckCRC(frame));

    // Three doubles need 24 bytes and would not fit into 20 either, so this also fixes the order
    // of the checks: the multiple-of-eight rule is reported first.
    EXPECT_EQ(MessageOf<ArgumentError>([&] {
                  Sender::GetSetCommand(FuncItem::CalibrationCoefficientA0, 20,
                                        ParameterValue{std::span<const double>(three)});
              }),
              Named("Double parameter width must be a multiple of eight.", "configBytesLength"));
    // Five doubles need 40 bytes. The width of 32 passes the multiple-of-eight rule, which leaves
    // the length check to fail.
    const std::vector<double> five(5, 1.0);
    EXPECT_EQ(MessageOf<ArgumentError>([&] {
                  Sender::GetSetCommand(FuncItem::CalibrationCoefficientA0, 32,
                                        ParameterValue{std::span<const double>(five)});
              }),
              Named("double 数组长度超过配置参数区。", "parament1"));
}

// Text and raw bytes treat a length mismatch in opposite ways. Text shorter than the width is
// padded with zeros and longer text is refused; a byte array longer than the width is cut and a
// shorter one is refused.
TEST(Sender, AnyValueTextBytesAndMissingValue) {
    const auto exact = Sender::GetSetCommand(FuncItem::SerialNumber, 4, ParameterValue{std::string_view("AB12")});
    EXPECT_EQ(exact, WithCrc({0x01, 0xA6, 0x00, 0x09, 0x00, 0x00, 0x00, 0x04, 'A', 'B', '1', '2'}))
        << "a text of exactly width bytes carries no terminator";
    // One character that takes two bytes in UTF-8. The padding counts bytes, so two zeros follow,
    // not three.
    const auto padded = Sender::GetSetCommand(FuncItem::SerialNumber, 4, ParameterValue{std::string_view("\xC3\xA9")});
    EXPECT_EQ(padded, WithCrc({0x01, 0xA6, 0x00, 0x09, 0x00, 0x00, 0x00, 0x04, 0xC3, 0xA9, 0x00, 0x00}));
    EXPECT_EQ(MessageOf<ArgumentError>(
                  [&] { Sender::GetSetCommand(FuncItem::SerialNumber, 4, ParameterValue{std::string_view("AB123")}); }),
              Named("Encoded string exceeds the parameter width.", "parament1"));

    const Bytes three{1, 2, 3};
    EXPECT_EQ(Sender::GetSetCommand(FuncItem::DeviceAddressCode, 2, ParameterValue{std::span<const uint8_t>(three)}),
              WithCrc({0x01, 0xA6, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x02, 1, 2}));
    EXPECT_EQ(MessageOf<ArgumentError>([&] {
                  Sender::GetSetCommand(FuncItem::DeviceAddressCode, 4,
                                        ParameterValue{std::span<const uint8_t>(three)});
              }),
              Named("字节数组长度小于配置参数区。", "parament1"));

    // A ParameterValue constructed without a value must be refused as an unsupported type, not
    // sent as zeros.
    EXPECT_EQ(MessageOf<ArgumentError>([&] { Sender::GetSetCommand(FuncItem::Heartbeat, 2, ParameterValue{}); }),
              "不支持的参数类型");
    // Integers in the any-value form follow their own forms.
    EXPECT_EQ(Sender::GetSetCommand(FuncItem::AverageTimes, 2, ParameterValue{int32_t{10}}),
              Sender::GetSetCommand(FuncItem::AverageTimes, 2, int32_t{10}));
    // 70000 is above 65535, the most two bytes can hold, so wrapping the integer in a
    // ParameterValue does not bypass the range check.
    EXPECT_EQ(MessageOf<ArgumentOutOfRangeError>(
                  [&] { Sender::GetSetCommand(FuncItem::AverageTimes, 2, ParameterValue{int64_t{70000}}); }),
              Named("Value cannot fit in the protocol parameter width.", "value"));
}

// The data field is 17 bytes (0x11): at most 16 characters of the phrase, then zeros up to the
// width. The whole frame is 8 + 17 + 2 = 27 bytes, whatever the length of the phrase.
TEST(Sender, UnlockFrame) {
    const auto frame = Sender::SetMasterMode("ABCDEFGHIJKLMNOPQRST");  // 20 characters
    ASSERT_EQ(frame.size(), 27u);
    Bytes body{0x01, 0xA6, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x11};
    // Only A to P are expected; the last four of the 20 characters are dropped without an error,
    // and the 17th data byte stays zero.
    for (char c : std::string("ABCDEFGHIJKLMNOP")) body.push_back(static_cast<uint8_t>(c));
    body.push_back(0x00);
    EXPECT_EQ(frame, WithCrc(body));

    // Two bytes less than SetMasterMode gives: 8 + 17 = 25, with no room for a CRC, as with
    // SetCommand.
    EXPECT_EQ(Sender::SetMasterModeCommand(FuncItem::UnlockMasterMode, "ab").size(), 25u);
    const auto shortPhrase = Sender::SetMasterMode("ab");
    EXPECT_EQ(Bytes(shortPhrase.begin() + 8, shortPhrase.begin() + 25),
              (Bytes{'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // Characters, not bytes, are cut: 8 two-byte characters fill 16 bytes; 16 of them are too long.
    std::string eight, sixteen;
    // The 16-character string built from this takes 32 bytes. The cut to 16 characters leaves it
    // whole, so it exceeds the 17-byte field and is refused.
    for (int i = 0; i < 8; ++i) eight += "\xC3\xA9";
    sixteen = eight + eight;
    EXPECT_EQ(Sender::SetMasterMode(eight).size(), 27u);
    EXPECT_THROW(Sender::SetMasterMode(sixteen), ArgumentError);
    // 15 ASCII characters and one two-byte character make 17 bytes: still fits.
    const auto full = Sender::SetMasterMode("ABCDEFGHIJKLMNO\xC3\xA9XYZ");
    // The two-byte character starts at 8 + 15 = 23 and ends at 24, the last data byte. Here the
    // field is full and no zero follows the text.
    EXPECT_EQ(full[23], 0xC3);
    EXPECT_EQ(full[24], 0xA9);
}

// The two arguments are handled differently when out of range: the averaging count is quietly
// limited to 1..128, while an integration time that does not fit its four bytes is an error.
TEST(Sender, AcquisitionArguments) {
    auto average = [](int32_t n) {
        const auto frame = Sender::AcquireSpectra(1, n);
        // The count is the last data field, bytes 10-11 with the high byte first, after the
        // four-byte integration time in bytes 6-9.
        return (frame[10] << 8) | frame[11];
    };
    EXPECT_EQ(average(0), 1);
    EXPECT_EQ(average(-5), 1);
    EXPECT_EQ(average(1), 1);
    EXPECT_EQ(average(128), 128);
    EXPECT_EQ(average(500), 128);

    const auto longest = Sender::AcquireSpectra(4294967295ULL, 1);
    EXPECT_EQ(Bytes(longest.begin() + 6, longest.begin() + 10), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(MessageOf<ArgumentOutOfRangeError>([] { Sender::AcquireSpectra(4294967296ULL, 1); }),
              Named(kOutOfRange, "integrationTime"));
    // As an unsigned 64-bit number, -1 becomes 2^64 - 1, so a negative time passed by a caller is
    // caught by the same upper limit.
    EXPECT_THROW(Sender::AcquireSpectra(static_cast<uint64_t>(int64_t{-1}), 1), ArgumentOutOfRangeError);
}

// The source must be 0 or 1, the start 0..65535 and the length 1..65535. Each row breaks one rule
// only, so the parameter named in the error is unambiguous.
TEST(Sender, RejectedSegmentsAndOutputLines) {
    struct Case {
        int32_t source, start, length;
        const char* param;
    } cases[] = {
        {2, 0, 1, "singalSouurce"},  {-1, 0, 1, "singalSouurce"}, {0, -1, 1, "startPixel"},
        {0, 65536, 1, "startPixel"}, {0, 0, 0, "length"},         {0, 0, 65536, "length"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MessageOf<ArgumentOutOfRangeError>(
                      [&] { Sender::SignalOfSpecifiedPixelSegment(c.source, c.start, c.length); }),
                  Named(kOutOfRange, c.param))
            << c.source << "," << c.start << "," << c.length;

    // One message covers both rules. The first two calls break the 0-or-1 rule, with 2 and with
    // -1; the third holds 17 valid zeros and fails on the count alone.
    const std::string lines = Named("IO states must contain at most 16 binary values.", "portsStatus");
    EXPECT_EQ(MessageOf<ArgumentError>([] { Sender::SetUserOutputIO(std::vector<int32_t>{1, 2}); }), lines);
    EXPECT_EQ(MessageOf<ArgumentError>([] { Sender::SetUserOutputIO(std::vector<int32_t>{-1}); }), lines);
    EXPECT_EQ(MessageOf<ArgumentError>([] { Sender::SetUserOutputIO(std::vector<int32_t>(17, 0)); }), lines);
}

// "123456789" is the customary check input for CRC algorithms, and CRC-16/MODBUS gives 0x4B37 for
// it. The coder returns the nine input bytes followed by the CRC, 11 in all.
TEST(MathMethod, CrcCoderAndCheck) {
    const Bytes digits{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const auto coded = VX640Protocol::MathMethod::CRC16Coder(digits);
    EXPECT_EQ(coded.size(), 11u);
    EXPECT_EQ(coded[9], 0x37) << "low byte first";
    EXPECT_EQ(coded[10], 0x4B);
    EXPECT_TRUE(VX640Protocol::MathMethod::CheckCRC(coded));
    auto flipped = coded;
    // Changes a single data bit and leaves the CRC bytes alone, so only a recomputation over the
    // data can notice it.
    flipped[3] ^= 0x01;
    EXPECT_FALSE(VX640Protocol::MathMethod::CheckCRC(flipped));
    // Two bytes: the CRC of nothing is FFFF.
    EXPECT_TRUE(VX640Protocol::MathMethod::CheckCRC(Bytes{0xFF, 0xFF}));
    // One byte cannot even hold a CRC, so the check throws here instead of returning false.
    EXPECT_EQ(MessageOf<ArgumentError>([] { VX640Protocol::MathMethod::CheckCRC(Bytes{0x01}); }),
              "Buffer length must be at least 2 bytes.");
}

// The CRC covers the address byte, so changing the address without recomputing the last two bytes
// would make the frame invalid. In this read request those are bytes 6 and 7; bytes 1 to 5 must
// come through unchanged.
TEST(VX640ProtocolAdapter, AddressCommandChangesAddressAndCrcOnly) {
    const auto request = Sender::GetReadCommand(FuncItem::ProductID);
    const auto original = request;
    const auto addressed = VX640ProtocolAdapter::AddressCommand(request, 5);
    EXPECT_EQ(request, original) << "the input is not changed";
    ASSERT_EQ(addressed.size(), request.size());
    EXPECT_EQ(addressed[0], 5);
    for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(addressed[i], request[i]) << i;
    EXPECT_NE(addressed[6], request[6]);
    EXPECT_NE(addressed[7], request[7]);
    EXPECT_TRUE(VX640Protocol::MathMethod::CheckCRC(addressed));

    // Any frame of 4 bytes or more; a stale CRC is replaced.
    EXPECT_EQ(VX640ProtocolAdapter::AddressCommand(Bytes{0x01, 0xA6, 0x00, 0x00}, 3), WithCrc({0x03, 0xA6}));
    // Three bytes are one short of the minimum: address, function code and two CRC bytes.
    EXPECT_EQ(MessageOf<ArgumentError>([] {
                  VX640ProtocolAdapter::AddressCommand(Bytes{1, 2, 3}, 1);
              }),
              Named("协议命令长度不足。", "command"));
    EXPECT_THROW(VX640ProtocolAdapter::AddressCommand(Bytes{}, 1), ArgumentError);
}

// The exception must carry address, function code and error code as numbers and show them in its
// text with fixed-width uppercase hex digits. Frames fall into three groups: valid refusals,
// malformed refusals that raise InvalidDataError, and everything else, which passes.
TEST(VX640ProtocolAdapter, ThrowIfDeviceError) {
    const auto refusal = testsupport::MakeDeviceErrorFrame(0x86, 0x0003);
    try {
        VX640ProtocolAdapter::ThrowIfDeviceError(refusal);
        ADD_FAILURE() << "no device error";
    } catch (const VX640DeviceException& e) {
        EXPECT_EQ(e.DeviceAddress(), 0x01);
        EXPECT_EQ(e.FunctionCode(), 0x86);
        EXPECT_EQ(e.ErrorCode(), 3);
        EXPECT_STREQ(e.what(), "VX640 设备 0x01 拒绝命令：功能码 0x86，错误码 0x0003。");
    }
    // An error code with its top bit set must come back as 0xBEEF, not as a negative number. The
    // third argument replaces the address, so a fixed 0x01 in the message would be noticed.
    const auto high = testsupport::MakeDeviceErrorFrame(0x85, 0xBEEF, 0xAB);
    try {
        VX640ProtocolAdapter::ThrowIfDeviceError(high);
        ADD_FAILURE() << "no device error";
    } catch (const VX640DeviceException& e) {
        EXPECT_EQ(e.ErrorCode(), 0xBEEF);
        EXPECT_STREQ(e.what(), "VX640 设备 0xAB 拒绝命令：功能码 0x85，错误码 0xBEEF。");
    }

    auto badCrc = refusal;
    // Flips one bit behind the function code, so the frame is still recognised as a refusal but
    // its CRC no longer matches.
    badCrc[5] ^= 0x40;
    // The CRC is correct here and only the length of eight is wrong, which shows that the length
    // is checked separately.
    const Bytes eightBytes = WithCrc({0x01, 0x85, 0x00, 0x02, 0x00, 0x00});
    // Two bytes are enough to show the refusal code 0x86, so this counts as a broken refusal and
    // not as some other response.
    const Bytes twoBytes{0x01, 0x86};
    for (const Bytes& frame : {badCrc, eightBytes, twoBytes})
        EXPECT_EQ(MessageOf<InvalidDataError>([&] { VX640ProtocolAdapter::ThrowIfDeviceError(frame); }),
                  "设备异常响应长度或 CRC 无效。");

    // Not error frames: returned untouched.
    const auto response = testsupport::MakeReadResponse({0x00, 0x0A});
    // 0xA6 also has its top bit set, yet this acknowledgement passes: the top bit alone does not
    // mark a refusal. The lone 0x85 below passes because it sits in the address position, with no
    // function code after it.
    const Bytes ack = WithCrc({0x01, 0xA6});
    for (const Bytes& frame : {response, ack, Bytes{}, Bytes{0x85}})
        EXPECT_NO_THROW(VX640ProtocolAdapter::ThrowIfDeviceError(frame));
}

}  // namespace
