// Strict UTF-8: what is accepted, what is refused, and the helpers over valid text.
#include <gtest/gtest.h>

#include <string>

#include "common/errors.hpp"
#include "common/utf8.hpp"

namespace corvane::utf8 {
namespace {

// Feeds hand-built byte strings to the UTF-8 helpers and checks validity, error reporting,
// code-point counting and repair. The accepted and refused tables run through both IsValid and
// Validate, so the two must agree on each sample. The samples sit on either side of the encoding
// limits, so a wrong lead-byte or continuation range shows up as one named failure. The string
// helpers are then checked against text that mixes sequence lengths.
struct Sample {
    const char* name;
    std::string bytes;
};

TEST(Utf8, AcceptsEveryWellFormedSequence) {
    // The NUL sample passes its length 3 explicitly, because construction from a plain literal
    // would stop at the NUL and test just "a".
    const Sample valid[] = {
        {"empty", ""},
        {"ASCII with NUL and DEL", std::string("a\0\x7F", 3)},
        {"smallest two-byte U+0080", "\xC2\x80"},
        {"largest two-byte U+07FF", "\xDF\xBF"},
        {"smallest three-byte U+0800", "\xE0\xA0\x80"},
        {"last before the surrogates U+D7FF", "\xED\x9F\xBF"},
        {"first after the surrogates U+E000", "\xEE\x80\x80"},
        {"byte-order mark U+FEFF is an ordinary character", "\xEF\xBB\xBF"},
        {"U+FFFF", "\xEF\xBF\xBF"},
        {"smallest four-byte U+10000", "\xF0\x90\x80\x80"},
        {"largest code point U+10FFFF", "\xF4\x8F\xBF\xBF"},
        {"Chinese text", "\xE8\xAE\xBE\xE5\xA4\x87"},
    };
    for (const Sample& s : valid) {
        // The trace adds the sample's name to a failure, which would otherwise show just the
        // shared loop line.
        SCOPED_TRACE(s.name);
        EXPECT_TRUE(IsValid(s.bytes));
        EXPECT_NO_THROW(Validate(s.bytes));
    }
}

TEST(Utf8, RefusesOverlongSurrogateOutOfRangeAndBrokenSequences) {
    const Sample invalid[] = {
        {"lone continuation byte", "\x80"},
        {"continuation after ASCII", "a\xBF"},
        {"overlong NUL (C0 80)", "\xC0\x80"},
        {"overlong two-byte (C1 BF)", "\xC1\xBF"},
        {"overlong three-byte (E0 80 80)", "\xE0\x80\x80"},
        {"overlong three-byte U+07FF (E0 9F BF)", "\xE0\x9F\xBF"},
        {"overlong four-byte (F0 80 80 80)", "\xF0\x80\x80\x80"},
        {"overlong four-byte U+FFFF (F0 8F BF BF)", "\xF0\x8F\xBF\xBF"},
        {"high surrogate U+D800", "\xED\xA0\x80"},
        {"low surrogate U+DFFF", "\xED\xBF\xBF"},
        {"surrogate pair encoded separately (CESU-8)", "\xED\xA0\xBD\xED\xB2\xA9"},
        {"above U+10FFFF (F4 90 80 80)", "\xF4\x90\x80\x80"},
        {"lead F5", "\xF5\x80\x80\x80"},
        {"lead FE", "\xFE"},
        {"lead FF", "\xFF"},
        {"two-byte sequence cut short", "\xC3"},
        {"three-byte sequence cut short", "\xE2\x82"},
        {"four-byte sequence cut short", "\xF0\x9F\x98"},
        {"lead followed by ASCII", "\xE2\x41\x42"},
        {"valid text then a broken tail", "ok\xE8\xAE"},
    };
    for (const Sample& s : invalid) {
        SCOPED_TRACE(s.name);
        EXPECT_FALSE(IsValid(s.bytes));
        EXPECT_THROW(Validate(s.bytes), ArgumentError);
    }
}

TEST(Utf8, ValidateNamesTheParameter) {
    try {
        // "\xFF" cannot begin a sequence, so Validate must throw here; reaching FAIL means it
        // accepted the byte.
        Validate("\xFF", "text");
        FAIL() << "no error";
    } catch (const ArgumentError& e) {
        EXPECT_EQ(e.ParamName(), "text");
        const std::string message = e.what();
        EXPECT_NE(message.find(" (Parameter 'text')"), std::string::npos) << message;
    }
}

TEST(Utf8, CodePointsOfValidText) {
    const std::string text = "a\xC3\xA9\xE8\xAE\xBE\xF0\x9F\x98\x80z";  // a é 设 😀 z
    EXPECT_EQ(CodePointCount(text), 5u);
    EXPECT_EQ(PrefixCodePoints(text, 0), "");
    EXPECT_EQ(PrefixCodePoints(text, 2), "a\xC3\xA9");
    EXPECT_EQ(PrefixCodePoints(text, 4), "a\xC3\xA9\xE8\xAE\xBE\xF0\x9F\x98\x80");
    EXPECT_EQ(PrefixCodePoints(text, 5), text);
    // A count beyond the end, 99 against 5 code points, returns the whole text and is no error.
    EXPECT_EQ(PrefixCodePoints(text, 99), text);
}

TEST(Utf8, RepairedReplacesOnlyWhatIsInvalid) {
    EXPECT_EQ(Repaired("plain \xE8\xAE\xBE"), "plain \xE8\xAE\xBE");
    // The literal is split because "b" is a hexadecimal digit and would otherwise be read as part
    // of the \xFF escape.
    EXPECT_EQ(Repaired("a\xFF"
                       "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(Repaired("\xED\xA0\x80x"), "\xEF\xBF\xBDx") << "a surrogate and its continuations become one U+FFFD";
    EXPECT_EQ(Repaired("end\xE2\x82"), "end\xEF\xBF\xBD");
    // Here just the validity of the result is checked, not how many replacement characters the
    // broken run yields.
    EXPECT_TRUE(IsValid(Repaired("\xC0\x80\xF5\x80\x80\x80\x80")));
}

}  // namespace
}  // namespace corvane::utf8
