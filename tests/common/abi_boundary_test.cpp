// The call frame and the boundary helpers at C++ level: error-kind mapping in its order, the
// keep-last-error switch, and the helpers that no export reaches yet (text in, fixed fields,
// the three array types in and out, flags, versioned structures).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "abi/abi.hpp"
#include "common/errors.hpp"
#include "protocol/vx640_device_exception.hpp"

namespace corvane::abi {
namespace {

struct Outcome {
    int32_t code;
    std::string message;
};

// Runs `f` through the frame and reports its code and the message left in this thread's slot.
template <class F>
Outcome Framed(F&& f) {
    // GuardCall turns whatever escapes from the function into a code. The message has to be
    // fetched on this same thread, because each thread has its own slot.
    const int32_t code = GuardCall(std::forward<F>(f));
    return {code, LastError()};
}

// Passed as a capacity or count that no real buffer can have, so code that believed it and touched
// the memory would soon go wrong.
constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

// ---- the frame ----

TEST(AbiGuard, MapsEveryErrorKindToItsCode) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        int32_t code;
        std::string message;
    };
    // Some kinds derive from others in the table, so the frame has to test the special kind before
    // its base. The device error is also an I/O error: tested in the wrong order it would give 8
    // instead of 10. The last two rows expect a fixed text, since neither std::bad_alloc nor a
    // thrown int brings a usable message.
    const Case cases[] = {
        {"boundary error keeps its own code", [] { throw AbiError(kBusy, "Device in use."); }, kBusy, "Device in use."},
        {"boundary error with code 4", [] { throw AbiError(kNotFound, "Unknown sensor."); }, kNotFound,
         "Unknown sensor."},
        {"device error (an I/O error) is 10, not 8", [] { throw protocol::VX640DeviceException(1, 0x86, 3); },
         kDeviceError, "VX640 设备 0x01 拒绝命令：功能码 0x86，错误码 0x0003。"},
        {"a wrong handle kind is 2", [] { throw WrongHandleKindError("Expected VX640."); }, kInvalidHandle,
         "Expected VX640."},
        {"not found is 4", [] { throw NotFoundError("Device serial number changed."); }, kNotFound,
         "Device serial number changed."},
        {"busy is 5", [] { throw BusyError("Device in use."); }, kBusy, "Device in use."},
        {"a reserved port is busy", [] { throw PortReservedError(); }, kBusy, "Port is reserved."},
        {"a port that went away is I/O", [] { throw PortAbortedError("gone"); }, kIoError, "gone"},
        {"cancellation", [] { throw CancelledError(); }, kCancelled, "The operation was canceled."},
        {"time-out", [] { throw TimeoutError("t"); }, kTimeout, "t"},
        {"invalid data", [] { throw InvalidDataError("bad"); }, kInvalidData, "bad"},
        {"overflow is arithmetic", [] { throw OverflowError(); }, kInvalidData,
         "Arithmetic operation resulted in an overflow."},
        {"I/O", [] { throw IoError("io"); }, kIoError, "io"},
        {"end of stream is I/O", [] { throw EndOfStreamError(); }, kIoError,
         "Attempted to read past the end of the stream."},
        {"access denied", [] { throw AccessDeniedError("denied"); }, kIoError, "denied"},
        {"argument with its parameter", [] { throw ArgumentError("Port is required.", "portName"); }, kInvalidArgument,
         "Port is required. (Parameter 'portName')"},
        {"out of range is an argument error", [] { throw ArgumentOutOfRangeError("value", "range"); }, kInvalidArgument,
         "range (Parameter 'value')"},
        {"null is an argument error", [] { throw ArgumentNullError("frame"); }, kInvalidArgument,
         "Value cannot be null. (Parameter 'frame')"},
        {"format", [] { throw FormatError("nan"); }, kInvalidArgument, "nan"},
        {"invalid operation", [] { throw InvalidOperationError("state"); }, kInvalidState, "state"},
        {"disposed object is an invalid operation", [] { throw ObjectDisposedError("RegisterSession"); }, kInvalidState,
         "Cannot access a disposed object. Object name: 'RegisterSession'."},
        {"not supported is anything else", [] { throw NotSupportedError("Unsupported ADC resolution."); },
         kInternalError, "Unsupported ADC resolution."},
        {"a standard exception", [] { throw std::logic_error("logic"); }, kInternalError, "logic"},
        {"out of memory", [] { throw std::bad_alloc(); }, kInternalError,
         "Insufficient memory to continue the execution of the program."},
        {"not an exception at all", [] { throw 42; }, kInternalError, "An unknown error occurred."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = Framed(c.raise);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.message, c.message);
    }
}

// The switch leaves the slot alone on success and on failure. A call that hands LastError() to its
// caller needs this, because its own success would otherwise clear the message it was asked for.
TEST(AbiGuard, SuccessClearsAndTheSwitchKeepsTheSlot) {
    Framed([] { throw InvalidDataError("first"); });
    EXPECT_EQ(GuardCall([] {}, /*keepLastError=*/true), kOk);
    EXPECT_EQ(LastError(), "first") << "with the switch a success does not clear";
    EXPECT_EQ(GuardCall([] { throw TimeoutError("second"); }, true), kTimeout);
    EXPECT_EQ(LastError(), "first") << "with the switch a failure does not store";
    EXPECT_EQ(GuardCall([] {}), kOk);
    EXPECT_EQ(LastError(), "") << "without it a success clears";
    EXPECT_EQ(GuardCall([] { throw FormatError("stored"); }), kInvalidArgument);
    EXPECT_EQ(LastError(), "stored");
}

// A new thread starts with an empty slot, and its failure does not replace the message of the
// thread that started it. The join makes it safe to read the captured string afterwards.
TEST(AbiGuard, SlotIsPerThread) {
    Framed([] { throw IoError("main"); });
    std::string seen = "unset";
    std::thread([&] {
        seen = LastError();
        Framed([] { throw IoError("other"); });
    }).join();
    EXPECT_EQ(seen, "");
    EXPECT_EQ(LastError(), "main");
}

TEST(AbiGuard, StoredMessagesAreAlwaysValidUtf8) {
    // A message that could not be written out would leave the thread without a readable error.
    const Outcome o = Framed([] { throw IoError("port /dev/tty\xFF gone"); });
    EXPECT_EQ(o.code, kIoError);
    // 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, the bytes EF BF BD, and the text
    // around it stays.
    EXPECT_EQ(o.message, "port /dev/tty\xEF\xBF\xBD gone");
    char buf[64];
    std::size_t required = 0;
    // WriteText refuses invalid UTF-8, so this would fail if the raw message had been stored. The
    // text has 21 bytes and needs 22 with its NUL, which fits the buffer of 64.
    EXPECT_EQ(GuardCall([&] { WriteText(LastError(), buf, sizeof buf, &required); }, true), kOk);
}

// ---- text in ----

TEST(AbiText, ReadText) {
    EXPECT_EQ(ReadText("COM3"), "COM3");
    EXPECT_EQ(ReadText("ab\0cd"), "ab") << "up to the first NUL";
    EXPECT_EQ(ReadText("\xE4\xB8\xAD"), "\xE4\xB8\xAD");
    EXPECT_EQ(Framed([] { ReadText(nullptr); }).message, "Missing UTF-8 string.");
    EXPECT_EQ(Framed([] { ReadText(nullptr); }).code, kInvalidArgument);
    // An overlong NUL, the surrogate U+D800, a value above U+10FFFF and a three-byte character
    // missing its last byte. All have plausible lead bytes or bit patterns, so a check of the high
    // bits alone would let some of them pass.
    for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "abc\xE4\xB8"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Framed([&] { ReadText(bad); }).code, kInvalidArgument);
    }
}

// ---- text out ----

TEST(AbiText, WriteTextStoresTheSizeFirstAndTouchesOnlyNPlusOneBytes) {
    // The # filling makes stray writes visible. "abc" needs 4 bytes with its NUL, so a capacity of
    // 4 just fits and the fifth byte must still be #.
    std::vector<char> buf(8, '#');
    std::size_t required = 0;
    ASSERT_EQ(Framed([&] { WriteText("abc", buf.data(), 4, &required); }).code, kOk);
    EXPECT_EQ(required, 4u);
    EXPECT_EQ(std::string(buf.data(), 5), std::string("abc\0#", 5));

    buf.assign(8, '#');
    required = 0;
    // One byte short: the size is stored although the call fails, so the caller can allocate 4
    // bytes and try again.
    const Outcome small = Framed([&] { WriteText("abc", buf.data(), 3, &required); });
    EXPECT_EQ(small.code, kBufferError);
    EXPECT_EQ(small.message, "Insufficient UTF-8 buffer.");
    EXPECT_EQ(required, 4u);
    EXPECT_EQ(buf[0], '#');

    required = 0;
    // A null buffer asks for the size alone. It counts as too small whatever capacity is claimed
    // with it, so nothing is written through it.
    EXPECT_EQ(Framed([&] { WriteText("abc", nullptr, kHuge, &required); }).code, kBufferError);
    EXPECT_EQ(required, 4u);

    EXPECT_EQ(Framed([&] { WriteText("abc", buf.data(), 8, nullptr); }).message, "Missing output pointer.");

    // The empty text: a single NUL, required size 1.
    buf.assign(8, '#');
    ASSERT_EQ(Framed([&] { WriteText("", buf.data(), 1, &required); }).code, kOk);
    EXPECT_EQ(required, 1u);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], '#');
}

TEST(AbiText, WriteTextRefusesInvalidUtf8BeforeStoringAnything) {
    std::vector<char> buf(8, '#');
    // A marker value. The text is checked before the size is stored, so 77 survives; a buffer that
    // is too small, in contrast, does get its size stored.
    std::size_t required = 77;
    const Outcome o = Framed([&] { WriteText("\xED\xB0\x80", buf.data(), buf.size(), &required); });
    EXPECT_EQ(o.code, kInvalidArgument);
    EXPECT_EQ(required, 77u);
    EXPECT_EQ(buf[0], '#');
}

// ---- fixed text fields ----

TEST(AbiText, CopyTextFillsTheWholeFieldAndNeverTruncates) {
    // With 8 bytes the longest text is 7, since the field must keep room for its NUL. The field is
    // filled with # before the calls whose result is inspected, so bytes left unwritten would
    // show.
    char field[8];
    std::memset(field, '#', sizeof field);
    ASSERT_EQ(Framed([&] { CopyText("1234567", field, sizeof field); }).code, kOk) << "size - 1 bytes fit";
    EXPECT_EQ(std::string(field, 8), std::string("1234567\0", 8));

    std::memset(field, '#', sizeof field);
    ASSERT_EQ(Framed([&] { CopyText("ab", field, sizeof field); }).code, kOk);
    EXPECT_EQ(std::string(field, 8), std::string("ab\0\0\0\0\0\0", 8)) << "the rest is zero";

    std::memset(field, '#', sizeof field);
    const Outcome tooLong = Framed([&] { CopyText("12345678", field, sizeof field); });
    EXPECT_EQ(tooLong.code, kInvalidArgument) << "size bytes do not fit";
    EXPECT_NE(tooLong.message.find("too small"), std::string::npos) << tooLong.message;

    // A multi-byte character that would straddle the last byte is not cut.
    EXPECT_EQ(Framed([&] { CopyText("123456\xE4\xB8\xAD", field, sizeof field); }).code, kInvalidArgument);
    // Five plain bytes and the two of é make 7, so this fits. The text refused above has 6 + 3 = 9
    // bytes, and cutting it to 7 would have left a broken character.
    EXPECT_EQ(Framed([&] { CopyText("12345\xC3\xA9", field, sizeof field); }).code, kOk);

    std::memset(field, '#', sizeof field);
    // The cast selects the overload that takes a pointer to a string, which lets a caller pass on
    // an optional text without testing it first.
    ASSERT_EQ(Framed([&] { CopyText(static_cast<const std::string*>(nullptr), field, sizeof field); }).code, kOk);
    EXPECT_EQ(std::string(field, 8), std::string(8, '\0')) << "a null text leaves the field empty";

    // One invalid byte would fit the field easily, so the refusal comes from the UTF-8 check and
    // not from the size.
    EXPECT_EQ(Framed([&] { CopyText("\xFF", field, sizeof field); }).code, kInvalidArgument);
    EXPECT_EQ(Framed([&] { CopyText("", field, 0); }).code, kInvalidArgument)
        << "a field of 0 bytes has no room for the NUL";
}

// ---- arrays in ----

TEST(AbiArrays, ReadersCopyAndEnforceTheirLimits) {
    const uint8_t bytes[] = {1, 2, 3};
    std::vector<uint8_t> copy = ReadBytes(bytes, 3);
    EXPECT_EQ(copy, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_NE(copy.data(), bytes) << "a copy, never the caller's memory";
    EXPECT_TRUE(ReadBytes(nullptr, 0).empty());
    // The pointer is of the wrong type for doubles but is not read, because a count of 0 is
    // answered before the pointer matters.
    EXPECT_TRUE(ReadDoubles(reinterpret_cast<const double*>(bytes), 0).empty())
        << "count 0: empty whatever the pointer";

    const double doubles[] = {1.5, -2.0};
    EXPECT_EQ(ReadDoubles(doubles, 2), (std::vector<double>{1.5, -2.0}));
    const int32_t ints[] = {-7, 9};
    EXPECT_EQ(ReadInt32s(ints, 2), (std::vector<int32_t>{-7, 9}));

    // Counts above the limit are refused before anything is read (the pointers here are tiny).
    struct Case {
        const char* name;
        std::function<void()> read;
    };
    // Each limit comes from a total of 2147483647 bytes: 268435456 doubles of 8 bytes or 536870912
    // ints of 4 bytes make 2147483648, one too many. A null pointer is refused even when the count
    // itself is allowed, and all the cases share one message.
    const Case refused[] = {
        {"null bytes, count 1", [] { ReadBytes(nullptr, 1); }},
        {"null doubles, count 1", [] { ReadDoubles(nullptr, 1); }},
        {"null ints, count 1", [] { ReadInt32s(nullptr, 1); }},
        {"null bytes at the limit", [] { ReadBytes(nullptr, 2147483647u); }},
        {"bytes above the limit", [&] { ReadBytes(bytes, 2147483648u); }},
        {"doubles above the limit", [&] { ReadDoubles(doubles, 268435456u); }},
        {"ints above the limit", [&] { ReadInt32s(ints, 536870912u); }},
        {"bytes, largest size_t", [&] { ReadBytes(bytes, kHuge); }},
        {"doubles, largest size_t", [&] { ReadDoubles(doubles, kHuge); }},
        {"ints, largest size_t", [&] { ReadInt32s(ints, kHuge); }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const Outcome o = Framed(c.read);
        EXPECT_EQ(o.code, kInvalidArgument);
        EXPECT_EQ(o.message, "Invalid input buffer.");
    }
}

// ---- arrays out ----

TEST(AbiArrays, WritersStoreTheCountFirstAndTouchOnlyNElements) {
    const int32_t values[] = {4, 5, 6};
    // The -1 entries show which elements were written: with three values the last two must keep
    // it.
    int32_t out[5] = {-1, -1, -1, -1, -1};
    std::size_t count = 0;
    ASSERT_EQ(Framed([&] { WriteInt32s(values, out, 5, &count); }).code, kOk);
    EXPECT_EQ(count, 3u) << "elements, not bytes";
    EXPECT_EQ(std::vector<int32_t>(out, out + 5), (std::vector<int32_t>{4, 5, 6, -1, -1}));

    std::fill(std::begin(out), std::end(out), -1);
    count = 0;
    // Room for two of three elements. Nothing is copied, not even the two that would fit, but the
    // full count is stored for the next attempt.
    const Outcome small = Framed([&] { WriteInt32s(values, out, 2, &count); });
    EXPECT_EQ(small.code, kBufferError);
    EXPECT_EQ(small.message, "Insufficient output buffer.");
    EXPECT_EQ(count, 3u) << "stored before the capacity check";
    EXPECT_EQ(out[0], -1) << "the buffer is not touched";

    const double d[] = {0.25, 0.5};
    count = 0;
    // As with text, a null buffer asks for the count alone, and the claimed capacity does not make
    // it usable.
    EXPECT_EQ(Framed([&] { WriteDoubles(d, nullptr, kHuge, &count); }).code, kBufferError);
    EXPECT_EQ(count, 2u);

    const uint8_t b[] = {9};
    uint8_t ob[2] = {0, 0};
    ASSERT_EQ(Framed([&] { WriteBytes(b, ob, 1, &count); }).code, kOk);
    EXPECT_EQ(ob[0], 9);
    // The second element keeps its 0, since a single value was written.
    EXPECT_EQ(ob[1], 0);

    // Zero elements: a null buffer is fine and 0 is stored.
    count = 99;
    // An empty input needs no room, so a null buffer that fails for real data is accepted here.
    // The count is overwritten with 0 and does not keep its old value.
    EXPECT_EQ(Framed([&] { WriteBytes({}, nullptr, 0, &count); }).code, kOk);
    EXPECT_EQ(count, 0u);

    EXPECT_EQ(Framed([&] { WriteBytes(b, ob, 2, nullptr); }).message, "Missing output pointer.");
}

// ---- flags, output pointers, versioned structures ----

TEST(AbiValues, BooleanValueAcceptsOnlyZeroAndOne) {
    EXPECT_FALSE(BooleanValue(0));
    EXPECT_TRUE(BooleanValue(1));
    // Other nonzero values are refused, not taken as true, so a wrong or uninitialised argument
    // shows up as an error. 255 and -1 are what a flag with all bits set in a narrower or signed
    // type could look like.
    for (int32_t flag : {2, -1, 255, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
        SCOPED_TRACE(flag);
        const Outcome o = Framed([&] { BooleanValue(flag); });
        EXPECT_EQ(o.code, kInvalidArgument);
        EXPECT_EQ(o.message, "Expected 0 or 1.");
    }
}

TEST(AbiValues, OutputPointer) {
    int value = 0;
    // Hands back the pointer it was given, so the check can stand in the same expression as the
    // use.
    EXPECT_EQ(Output(&value), &value);
    const Outcome o = Framed([] { Output(static_cast<int*>(nullptr)); });
    EXPECT_EQ(o.code, kInvalidArgument);
    EXPECT_EQ(o.message, "Missing output pointer.");
}

TEST(AbiValues, VersionedStructureSize) {
    // The caller states the size of its own structure in the first field. Here it has 8 bytes, two
    // fields of 4.
    struct Versioned {
        uint32_t struct_size;
        int32_t value;
    };
    const uint32_t known = sizeof(Versioned);
    // Larger sizes are accepted, so a caller with a longer version of the structure can still
    // call. The object stays 8 bytes long whatever struct_size claims, so the helper must not
    // touch memory up to the claimed size.
    for (uint32_t size : {known, known + 1, 4096u, std::numeric_limits<uint32_t>::max()}) {
        SCOPED_TRACE(size);
        Versioned v{size, 0};
        EXPECT_EQ(Framed([&] { EXPECT_EQ(OutputStruct(&v), &v); }).code, kOk);
    }
    // One byte less, 7, could not hold both fields. A size of 0 is what a caller gets who zeroed
    // the structure and forgot to set the field.
    for (uint32_t size : {known - 1, 0u}) {
        SCOPED_TRACE(size);
        Versioned v{size, 0};
        const Outcome o = Framed([&] { OutputStruct(&v); });
        EXPECT_EQ(o.code, kInvalidArgument);
        EXPECT_EQ(o.message, "Initialize struct_size with sizeof(struct).");
    }
    EXPECT_EQ(Framed([] { OutputStruct(static_cast<Versioned*>(nullptr)); }).message, "Missing output pointer.")
        << "the pointer is checked before struct_size";
}

}  // namespace
}  // namespace corvane::abi
