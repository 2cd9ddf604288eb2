// The stateless protocol toolkit through the public header: request builders and reply parsers,
// their documented frames and values, and their answers to malformed input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "abi_support.hpp"
#include "support/golden_frames.hpp"

using abitest::Hex;
using abitest::LastError;
using Bytes = std::vector<uint8_t>;

namespace {

// CRC-16/MODBUS, bit by bit (independent of the library's table).
uint16_t Crc(const Bytes& bytes) {
    // Each byte is folded into the low half and shifted out to the right. For a first byte 0x01,
    // 0xFFFF becomes 0xFFFE; its low bit is 0, so a plain shift gives 0x7FFF; the next low bit is
    // 1, which gives 0x3FFF ^ 0xA001 = 0x9FFE. An empty input returns 0xFFFF.
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// Appends the CRC low byte first, the order CrcChecks depends on. The body is taken by value, so
// the caller's bytes stay as they were.
Bytes WithCrc(Bytes body) {
    const uint16_t crc = Crc(body);
    body.push_back(static_cast<uint8_t>(crc & 0xFF));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return body;
}

// Running the CRC over a frame that ends in its own CRC leaves 0. With 0x1234 pending, the byte
// 0x34 gives 0x1200, eight shifts give 0x0012, and the byte 0x12 cancels that.
bool CrcChecks(const Bytes& frame) { return frame.size() >= 2 && Crc(frame) == 0; }

// A read response to item 0x01 carrying `payload`.
Bytes Response(const Bytes& payload, uint8_t address = 0x01, uint8_t item = 0x01) {
    // Eight header bytes: address, command, item code in bytes 2 and 3, offset in 4 and 5, payload
    // length in 6 and 7, high byte first. A two-byte payload thus makes a 12-byte frame with its
    // CRC. The length is not range-checked, so payloads must stay within 65535 bytes.
    Bytes body{address,
               0xA5,
               0x00,
               item,
               0x00,
               0x00,
               static_cast<uint8_t>(payload.size() >> 8),
               static_cast<uint8_t>(payload.size() & 0xFF)};
    body.insert(body.end(), payload.begin(), payload.end());
    return WithCrc(body);
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One call of an export that writes a frame out.
struct Built {
    int32_t code;
    Bytes frame;  // the buffer's first `count` bytes on success
    // Keeps the 12345 that Build puts in when the export refuses before it works out a size.
    size_t count;
    // Copied right after the call, because the next export call replaces the last error.
    std::string error;
};

using Builder = std::function<int32_t(uint8_t*, size_t, size_t*)>;

// Calls a builder with a buffer of 0xEE bytes and gathers the outcome. The default capacity
// exceeds the largest frame used here, 65545 bytes. A capacity of 0 passes a null pointer, while
// the vector still holds one byte so that it is not empty.
Built Build(const Builder& call, size_t capacity = 70000) {
    Bytes buffer(capacity == 0 ? 1 : capacity, 0xEE);
    size_t count = 12345;
    const int32_t code = call(capacity == 0 ? nullptr : buffer.data(), capacity, &count);
    Built out{code, {}, count, code == VX640NET_OK ? "" : LastError()};
    // Copied on success alone: after a failure the count may be the 12345 marker or a size larger
    // than the buffer, and the range would run past its end.
    if (code == VX640NET_OK) out.frame.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Request builders
// ---------------------------------------------------------------------------------------------

TEST(ProtocolBuilders, DocumentedFrames) {
    // The expected frames are fixed bytes from the golden header, or a hex body closed by the
    // test's own WithCrc, so no expectation is computed by the library under test.
    struct Case {
        const char* name;
        Builder call;
        Bytes expected;
    } cases[] = {
        {"read IntegrationTime", [](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolRead(1, 0x00, b, c, n); },
         testkit::golden::kReadIntegrationTime},
        {"read ProductID", [](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolRead(1, 0x12, b, c, n); },
         testkit::golden::kReadProductID},
        {"hardware-trigger request bytes",
         [](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolRead(1, 0x0B, b, c, n); },
         testkit::golden::kHardwareTrigger},
        {"write AverageTimes 10",
         [](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolWriteInt32(1, 0x01, 2, 10, b, c, n); },
         testkit::golden::kWriteAverageTimes10},
        {"write AverageTimes 10 to address 2",
         [](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolWriteInt32(2, 0x01, 2, 10, b, c, n); },
         WithCrc(Hex("02 A6 00 01 00 00 00 02 00 0A"))},
        {"acquire 10000 us, 1 spectrum",
         [](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolAcquire(1, 10000, 1, b, c, n); },
         testkit::golden::kAcquire10000us1},
        {"int64 write, width 8",
         [](uint8_t* b, size_t c, size_t* n) {
             // The smallest int64 has just its top bit set, so the field must read 80 followed by
             // seven zero bytes; any byte-order slip would move the 80.
             return VX640_ProtocolWriteInt64(1, 0x2F, 8, std::numeric_limits<int64_t>::min(), b, c, n);
         },
         WithCrc(Hex("01 A6 00 2F 00 00 00 08 80 00 00 00 00 00 00 00"))},
        {"undefined item code", [](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolRead(9, 0xFF, b, c, n); },
         WithCrc(Hex("09 A5 00 FF 00 00"))},
    };
    for (const auto& c : cases) {
        const Built built = Build(c.call);
        // Stops at the first builder that fails, since an empty frame would make the comparisons
        // below meaningless; the error text goes into the report.
        ASSERT_EQ(built.code, VX640NET_OK) << c.name << ": " << built.error;
        EXPECT_EQ(built.frame, c.expected) << c.name;
        EXPECT_EQ(built.count, c.expected.size()) << c.name;
    }
}

TEST(ProtocolBuilders, OutputBufferRules) {
    // A read request is eight bytes, six of header and two of CRC, so the capacity of 7 below is
    // one byte short.
    Bytes buffer(8, 0xEE);
    size_t count = 0;
    EXPECT_EQ(VX640_ProtocolRead(1, 0x00, buffer.data(), 7, &count), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(count, 8u) << "the required count is stored before the capacity check";
    EXPECT_EQ(LastError(), "Insufficient output buffer.");
    EXPECT_EQ(buffer, Bytes(8, 0xEE)) << "a too-small buffer is not touched";

    count = 0;
    // A null buffer counts as too small whatever capacity is claimed, and the size is still
    // reported.
    EXPECT_EQ(VX640_ProtocolRead(1, 0x00, nullptr, SIZE_MAX, &count), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(VX640_ProtocolRead(1, 0x00, buffer.data(), 8, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");

    // A larger buffer receives the frame at its start; the rest stays as it was.
    Bytes large(16, 0xEE);
    // The claimed capacity is far beyond the 16 real bytes. That works because the export writes
    // the frame's eight bytes and does not fill or clear up to the capacity.
    ASSERT_EQ(VX640_ProtocolRead(1, 0x00, large.data(), SIZE_MAX, &count), VX640NET_OK);
    EXPECT_EQ(Bytes(large.begin(), large.begin() + 8), testkit::golden::kReadIntegrationTime);
    EXPECT_EQ(Bytes(large.begin() + 8, large.end()), Bytes(8, 0xEE));
    EXPECT_EQ(LastError(), "") << "a success clears the last error";
}

TEST(ProtocolBuilders, AddressGoesIntoByteZeroWithAFreshCrc) {
    for (uint8_t item : {0x00, 0x12, 0x51}) {
        const Built one = Build([&](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolRead(1, item, b, c, n); });
        const Built five = Build([&](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolRead(5, item, b, c, n); });
        ASSERT_EQ(one.frame.size(), 8u);
        ASSERT_EQ(five.frame.size(), 8u);
        EXPECT_EQ(five.frame[0], 5);
        // Bytes 1 to 5 must match: a new address may change byte 0 and the two CRC bytes, nothing
        // between.
        EXPECT_EQ(Bytes(five.frame.begin() + 1, five.frame.begin() + 6),
                  Bytes(one.frame.begin() + 1, one.frame.begin() + 6));
        EXPECT_NE(Bytes(five.frame.begin() + 6, five.frame.end()), Bytes(one.frame.begin() + 6, one.frame.end()));
        EXPECT_TRUE(CrcChecks(five.frame));
    }
    // Every builder puts the caller's address in.
    const uint8_t data[2] = {0, 7};
    // The lambdas below hold references to data and one, and run later in the loop, so both must
    // stay in scope until then.
    const double one = 1.0;
    const Builder builders[] = {
        [&](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolWriteBytes(0x42, 0x1C, 2, data, 2, b, c, n); },
        [](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolWriteInt64(0x42, 0x00, 4, 10, b, c, n); },
        [](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolWriteString(0x42, 0x09, 3, "abc", b, c, n); },
        [&](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolWriteDoubles(0x42, 0x51, 8, &one, 1, b, c, n); },
        [](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolUnlock(0x42, "key", b, c, n); },
        [](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolAcquire(0x42, 1, 1, b, c, n); },
    };
    for (const auto& builder : builders) {
        const Built built = Build(builder);
        ASSERT_EQ(built.code, VX640NET_OK) << built.error;
        EXPECT_EQ(built.frame[0], 0x42);
        EXPECT_TRUE(CrcChecks(built.frame));
    }
}

TEST(ProtocolBuilders, IntegerWidths) {
    // Both messages carry the parameter name as a suffix, and the rows compare the whole text.
    const std::string fit = "Value cannot fit in the protocol parameter width. (Parameter 'value')";
    const std::string width = "Specified argument was out of the range of valid values. (Parameter 'width')";
    struct Case {
        uint16_t width;
        int64_t value;
        // Selects the export. Rows for the 32-bit form are cast to int32_t on the way in, so their
        // values must lie in that range or a different number would be tested.
        bool int64Form;
        const char* data;   // expected data field, or nullptr
        std::string error;  // expected message when refused
    } cases[] = {
        {2, -32768, false, "80 00", ""},
        {2, 65535, false, "FF FF", ""},
        {2, -32769, false, nullptr, fit},
        {2, 65536, false, nullptr, fit},
        {2, 70000, false, nullptr, fit},
        {4, std::numeric_limits<int32_t>::min(), false, "80 00 00 00", ""},
        {4, std::numeric_limits<int32_t>::max(), false, "7F FF FF FF", ""},
        {4, -1, false, "FF FF FF FF", ""},
        {5, 1, false, nullptr, width},
        {0, 0, false, nullptr, width},
        {8, std::numeric_limits<int64_t>::max(), true, "7F FF FF FF FF FF FF FF", ""},
        {8, -2, true, "FF FF FF FF FF FF FF FE", ""},
        {4, 4294967295LL, true, "FF FF FF FF", ""},
        {4, 4294967296LL, true, nullptr, fit},
        {9, 0, true, nullptr, width},
        {65535, 0, true, nullptr, width},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << " value " << c.value
                                        << (c.int64Form ? " int64" : " int32"));
        // The capacity is called cap here because c is already the table row that the lambda
        // reads.
        const Built built = Build([&](uint8_t* b, size_t cap, size_t* n) {
            return c.int64Form ? VX640_ProtocolWriteInt64(1, 0x00, c.width, c.value, b, cap, n)
                               : VX640_ProtocolWriteInt32(1, 0x00, c.width, static_cast<int32_t>(c.value), b, cap, n);
        });
        if (c.data != nullptr) {
            ASSERT_EQ(built.code, VX640NET_OK) << built.error;
            const Bytes data = Hex(c.data);
            // The expected length byte comes from the row's own data, and the six bytes after the
            // address and command are zero apart from it.
            EXPECT_EQ(built.frame,
                      WithCrc(Concat(Bytes{0x01, 0xA6, 0x00, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(data.size())},
                                     data)));
        } else {
            EXPECT_EQ(built.code, VX640NET_INVALID_ARGUMENT);
            EXPECT_EQ(built.error, c.error);
            // This differs from a buffer that is too small, where the count is stored: here no
            // frame exists whose size could be reported.
            EXPECT_EQ(built.count, 12345u) << "nothing is written when the builder refuses";
        }
    }
}

TEST(ProtocolBuilders, ByteWrites) {
    const Bytes three = Hex("11 22 33");
    // The width decides how much is sent: three bytes offered at width 2 send 11 22, and the third
    // is dropped without an error.
    const Built firstTwo = Build([&](uint8_t* b, size_t c, size_t* n) {
        return VX640_ProtocolWriteBytes(1, 0x1C, 2, three.data(), three.size(), b, c, n);
    });
    ASSERT_EQ(firstTwo.code, VX640NET_OK) << firstTwo.error;
    EXPECT_EQ(firstTwo.frame, WithCrc(Hex("01 A6 00 1C 00 00 00 02 11 22")));

    // Too few bytes are refused rather than padded with zeros, unlike the text and double writers
    // further down.
    const Built shortData = Build([&](uint8_t* b, size_t c, size_t* n) {
        return VX640_ProtocolWriteBytes(1, 0x1C, 4, three.data(), three.size(), b, c, n);
    });
    EXPECT_EQ(shortData.code, VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(shortData.error, "字节数组长度小于配置参数区。 (Parameter 'parament1')");

    // Null with length 0 is a valid empty input, and width 0 leaves just the eight header bytes
    // and the CRC, 10 in total.
    const Built empty = Build(
        [](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolWriteBytes(1, 0x06, 0, nullptr, 0, b, c, n); });
    ASSERT_EQ(empty.code, VX640NET_OK) << empty.error;
    EXPECT_EQ(empty.frame.size(), 10u);
    EXPECT_EQ(empty.frame, WithCrc(Hex("01 A6 00 06 00 00 00 00")));

    // The largest field: 65535 data bytes, a 65545-byte frame.
    const Bytes big(65535, 0x5A);
    // Two length bytes can state no more than 65535, so this row also covers a length field with
    // all its bits set.
    const Built largest = Build([&](uint8_t* b, size_t c, size_t* n) {
        return VX640_ProtocolWriteBytes(1, 0x52, 65535, big.data(), big.size(), b, c, n);
    });
    ASSERT_EQ(largest.code, VX640NET_OK) << largest.error;
    EXPECT_EQ(largest.frame.size(), 65545u);
    EXPECT_EQ(largest.frame[6], 0xFF);
    EXPECT_EQ(largest.frame[7], 0xFF);
    EXPECT_TRUE(CrcChecks(largest.frame));
}

// Copies the bit pattern and takes bytes from the top shift of 56 down to 0, so the result does
// not depend on the host's byte order. For 1.0 it yields 3F F0 and six zero bytes.
Bytes BigEndianDouble(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    Bytes out;
    for (int k = 7; k >= 0; --k) out.push_back(static_cast<uint8_t>(bits >> (8 * k)));
    return out;
}

TEST(ProtocolBuilders, DoubleWrites) {
    const double three[] = {1.0, -2.5, 546.25};
    // Width 32 is room for four doubles while three are given, so a partly filled field is
    // allowed.
    const Built built = Build(
        [&](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolWriteDoubles(1, 0x51, 32, three, 3, b, c, n); });
    ASSERT_EQ(built.code, VX640NET_OK) << built.error;
    Bytes data;
    for (double v : three) data = Concat(data, BigEndianDouble(v));
    data.resize(32, 0);  // the fourth slot stays zero
    EXPECT_EQ(built.frame, WithCrc(Concat(Hex("01 A6 00 51 00 00 00 20"), data)));
    // Spelled out by hand, so that a shared mistake in the BigEndianDouble helper and the library
    // could not pass unnoticed.
    EXPECT_EQ(Bytes(built.frame.begin() + 8, built.frame.begin() + 16), Hex("3F F0 00 00 00 00 00 00"));

    const Built notEights = Build(
        [&](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolWriteDoubles(1, 0x51, 20, three, 3, b, c, n); });
    EXPECT_EQ(notEights.code, VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(notEights.error, "Double parameter width must be a multiple of eight. (Parameter 'configBytesLength')");

    const double five[] = {1, 2, 3, 4, 5};
    // Five doubles take 40 bytes and the field has 32; the surplus is refused, whereas the byte
    // writer drops it.
    const Built tooMany = Build(
        [&](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolWriteDoubles(1, 0x51, 32, five, 5, b, c, n); });
    EXPECT_EQ(tooMany.code, VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(tooMany.error, "double 数组长度超过配置参数区。 (Parameter 'parament1')");

    const Built none = Build(
        [](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolWriteDoubles(1, 0x51, 16, nullptr, 0, b, c, n); });
    ASSERT_EQ(none.code, VX640NET_OK) << none.error;
    EXPECT_EQ(none.frame, WithCrc(Concat(Hex("01 A6 00 51 00 00 00 10"), Bytes(16, 0))));
}

TEST(ProtocolBuilders, TextWrites) {
    const Built exact =
        Build([](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolWriteString(1, 0x09, 6, "SN-042", b, c, n); });
    ASSERT_EQ(exact.code, VX640NET_OK) << exact.error;
    EXPECT_EQ(exact.frame, WithCrc(Concat(Hex("01 A6 00 09 00 00 00 06"), Bytes{'S', 'N', '-', '0', '4', '2'})))
        << "exactly width bytes, no terminator";

    // Text that is one byte too long is an error and is not cut, so a serial number cannot be
    // shortened silently.
    const Built oneMore =
        Build([](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolWriteString(1, 0x09, 5, "SN-042", b, c, n); });
    EXPECT_EQ(oneMore.code, VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(oneMore.error, "Encoded string exceeds the parameter width. (Parameter 'parament1')");

    // UTF-8 bytes count, not characters: "°C" is three bytes.
    const Built padded = Build([](uint8_t* b, size_t c, size_t* n) {
        // The literal is split because C is a hex digit: written together, the escape would
        // swallow it and read \xB0C.
        return VX640_ProtocolWriteString(1, 0x09, 4,
                                         "\xC2\xB0"
                                         "C",
                                         b, c, n);
    });
    ASSERT_EQ(padded.code, VX640NET_OK) << padded.error;
    // Three encoded bytes in a field of four leave one zero at the end.
    EXPECT_EQ(Bytes(padded.frame.begin() + 8, padded.frame.begin() + 12), Hex("C2 B0 43 00"));

    const Built missing =
        Build([](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolWriteString(1, 0x09, 4, nullptr, b, c, n); });
    EXPECT_EQ(missing.code, VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(missing.error, "Missing UTF-8 string.");
    // 0xC3 needs a continuation byte after it and '(' is not one, so the text is not valid UTF-8.
    // Its two bytes would fit the width, so length is not the cause.
    const Built invalid =
        Build([](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolWriteString(1, 0x09, 4, "\xC3(", b, c, n); });
    EXPECT_EQ(invalid.code, VX640NET_INVALID_ARGUMENT);
}

TEST(ProtocolBuilders, UnlockFrame) {
    // Twenty letters go in, but the field carries the first sixteen, A to P, and a zero in its
    // 17th byte. Extra characters are cut without an error.
    const Built built =
        Build([](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolUnlock(3, "ABCDEFGHIJKLMNOPQRST", b, c, n); });
    ASSERT_EQ(built.code, VX640NET_OK) << built.error;
    Bytes field{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P', 0x00};
    EXPECT_EQ(built.frame, WithCrc(Concat(Hex("03 A6 00 1F 00 00 00 11"), field)));
    // Eight header bytes, 17 of field and two of CRC; the size does not depend on how long the
    // phrase is.
    EXPECT_EQ(built.count, 27u);

    const Built shortPhrase =
        Build([](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolUnlock(1, "", b, c, n); });
    ASSERT_EQ(shortPhrase.code, VX640NET_OK) << shortPhrase.error;
    EXPECT_EQ(shortPhrase.frame, WithCrc(Concat(Hex("01 A6 00 1F 00 00 00 11"), Bytes(17, 0))));

    // Sixteen two-byte characters need 32 bytes: too long for the 17-byte field.
    std::string wide;
    for (int i = 0; i < 16; ++i) wide += "\xC3\xA9";
    // A phrase of sixteen characters is not shortened, so its byte length is what gets it refused.
    // A cut by bytes would have let it pass.
    const Built tooWide =
        Build([&](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolUnlock(1, wide.c_str(), b, c, n); });
    EXPECT_EQ(tooWide.code, VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(tooWide.error.find(wide), std::string::npos) << "the pass phrase never appears in a message";

    const Built missing =
        Build([](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolUnlock(1, nullptr, b, c, n); });
    EXPECT_EQ(missing.code, VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(missing.error, "Missing UTF-8 string.");
}

TEST(ProtocolBuilders, AcquisitionRequest) {
    // The result holds a four-byte time followed by a two-byte average. The first row below shows
    // 10000 as 00 00 27 10.
    auto acquire = [](int64_t time, int32_t average) {
        return Build([=](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolAcquire(1, time, average, b, c, n); });
    };
    // The average is clamped, not refused: 0 and the smallest int32 become 1, and 500 becomes 128
    // (0x80).
    EXPECT_EQ(acquire(10000, 0).frame, WithCrc(Hex("01 A5 00 0A 00 00 00 00 27 10 00 01")));
    EXPECT_EQ(acquire(10000, 500).frame, WithCrc(Hex("01 A5 00 0A 00 00 00 00 27 10 00 80")));
    EXPECT_EQ(acquire(10000, std::numeric_limits<int32_t>::min()).frame,
              WithCrc(Hex("01 A5 00 0A 00 00 00 00 27 10 00 01")));
    // The largest time that four bytes hold, together with the largest average, which passes
    // unchanged.
    EXPECT_EQ(acquire(4294967295LL, 128).frame, WithCrc(Hex("01 A5 00 0A 00 00 FF FF FF FF 00 80")));
    // The time, unlike the average, is refused outside 0 to 4294967295. The explicit int64_t
    // braces give the list a single element type, without which it would not compile.
    for (int64_t bad : {int64_t{4294967296LL}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
        const Built refused = acquire(bad, 1);
        EXPECT_EQ(refused.code, VX640NET_INVALID_ARGUMENT) << bad;
        EXPECT_EQ(refused.error,
                  "Specified argument was out of the range of valid values. (Parameter 'integrationTime')");
    }
}

TEST(ProtocolBuilders, BadInputBuffersNeverCrash) {
    // One real element backs the rows with absurd lengths, so the export has to reject the length
    // before it reads past that element.
    const uint8_t byte = 0;
    const double number = 0;
    struct Case {
        const char* name;
        Builder call;
        int32_t code;
        const char* error;
    } cases[] = {
        {"null data",
         [](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolWriteBytes(1, 0, 1, nullptr, 1, b, c, n); },
         VX640NET_INVALID_ARGUMENT, "Invalid input buffer."},
        {"absurd data length",
         [&](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolWriteBytes(1, 0, 1, &byte, SIZE_MAX, b, c, n); },
         VX640NET_INVALID_ARGUMENT, "Invalid input buffer."},
        {"data length past the limit",
         [&](uint8_t* b, size_t c, size_t* n) {
             // This is 2^31, one more than an int32_t can hold.
             return VX640_ProtocolWriteBytes(1, 0, 1, &byte, size_t{2147483648u}, b, c, n);
         },
         VX640NET_INVALID_ARGUMENT, "Invalid input buffer."},
        {"null doubles",
         [](uint8_t* b, size_t c, size_t* n) { return VX640_ProtocolWriteDoubles(1, 0, 8, nullptr, 1, b, c, n); },
         VX640NET_INVALID_ARGUMENT, "Invalid input buffer."},
        {"double count past the limit",
         [&](uint8_t* b, size_t c, size_t* n) {
             // 268435456 doubles of eight bytes are 2^31 bytes, the same size as in the byte row
             // above.
             return VX640_ProtocolWriteDoubles(1, 0, 8, &number, size_t{268435456u}, b, c, n);
         },
         VX640NET_INVALID_ARGUMENT, "Invalid input buffer."},
        {"null count", [](uint8_t* b, size_t c, size_t*) { return VX640_ProtocolAcquire(1, 1, 1, b, c, nullptr); },
         VX640NET_INVALID_ARGUMENT, "Missing output pointer."},
        {"null count on unlock",
         [](uint8_t* b, size_t c, size_t*) { return VX640_ProtocolUnlock(1, "x", b, c, nullptr); },
         VX640NET_INVALID_ARGUMENT, "Missing output pointer."},
    };
    for (const auto& c : cases) {
        const Built built = Build(c.call);
        EXPECT_EQ(built.code, c.code) << c.name;
        EXPECT_EQ(built.error, c.error) << c.name;
    }
    // Null buffers with any claimed capacity fail with the count stored.
    size_t count = 0;
    // The frame is built before the output buffer is looked at, which is why a size is known:
    // eight header bytes, two of data and two of CRC make 12.
    EXPECT_EQ(VX640_ProtocolWriteInt32(1, 0x01, 2, 10, nullptr, SIZE_MAX, &count), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(count, 12u);
    EXPECT_EQ(VX640_ProtocolUnlock(1, "x", nullptr, 0, &count), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(count, 27u);
}

// ---------------------------------------------------------------------------------------------
// Reply parsers
// ---------------------------------------------------------------------------------------------

struct Parsed {
    int32_t code;
    std::string error;
};

// The deduced types let one helper drive the four numeric parsers. The value is passed by
// reference and left alone here, so a test can preset it and see whether a failed parse touched
// it. The error is fetched before another export can replace it.
template <class T, class F>
Parsed ParseNumber(F parse, const Bytes& frame, T& value) {
    const int32_t code = parse(frame.data(), frame.size(), &value);
    return {code, code == VX640NET_OK ? "" : LastError()};
}

TEST(ProtocolParsers, NumericValues) {
    const Bytes ten = Response(Hex("00 0A"));
    // Checks the Response helper against a frame written by hand, since the parser tests below
    // build on it.
    ASSERT_EQ(ten, WithCrc(Hex("01 A5 00 01 00 00 00 02 00 0A")));
    int16_t i16 = 0;
    int32_t i32 = 0;
    int64_t i64 = 0;
    double d = 0;
    EXPECT_EQ(ParseNumber(VX640_ProtocolParseInt32, ten, i32).code, VX640NET_OK);
    EXPECT_EQ(i32, 10);
    EXPECT_EQ(ParseNumber(VX640_ProtocolParseInt64, ten, i64).code, VX640NET_OK);
    EXPECT_EQ(i64, 10);
    EXPECT_EQ(ParseNumber(VX640_ProtocolParseDouble, ten, d).code, VX640NET_OK);
    EXPECT_EQ(d, 10.0);
    EXPECT_EQ(ParseNumber(VX640_ProtocolParseInt16, ten, i16).code, VX640NET_OK);
    EXPECT_EQ(i16, 10);

    // The same two bytes give -2 as int16 and 65534 as int32: the payload is read as unsigned, and
    // a sign appears only when the target has exactly its width.
    const Bytes minusTwo = Response(Hex("FF FE"));
    EXPECT_EQ(ParseNumber(VX640_ProtocolParseInt16, minusTwo, i16).code, VX640NET_OK);
    EXPECT_EQ(i16, -2);
    EXPECT_EQ(ParseNumber(VX640_ProtocolParseInt32, minusTwo, i32).code, VX640NET_OK);
    EXPECT_EQ(i32, 65534);

    const Bytes allOnes = Response(Hex("FF FF FF FF"));
    // Preset to a value the frame cannot produce. FF FF FF FF is 4294967295, above the int32 limit
    // of 2147483647, so the parse must fail rather than wrap to -1.
    i32 = 77;
    const Parsed overflow = ParseNumber(VX640_ProtocolParseInt32, allOnes, i32);
    EXPECT_EQ(overflow.code, VX640NET_INVALID_DATA);
    EXPECT_EQ(overflow.error, "Arithmetic operation resulted in an overflow.");
    EXPECT_EQ(i32, 77) << "nothing is stored when decoding fails";
    EXPECT_EQ(ParseNumber(VX640_ProtocolParseInt64, allOnes, i64).code, VX640NET_OK);
    EXPECT_EQ(i64, 4294967295LL);

    // This is 2^63, one above the largest int64, so that parser refuses it, while a double holds
    // the power of two exactly.
    const Bytes topBit = Response(Hex("80 00 00 00 00 00 00 00"));
    EXPECT_EQ(ParseNumber(VX640_ProtocolParseInt64, topBit, i64).code, VX640NET_INVALID_DATA);
    EXPECT_EQ(ParseNumber(VX640_ProtocolParseDouble, topBit, d).code, VX640NET_OK);
    EXPECT_EQ(d, 9223372036854775808.0) << "an integer reading, not a bit pattern";
}

TEST(ProtocolParsers, NumericWidths) {
    const std::string width = "Numeric payload has an invalid width.";
    // Nine bytes and none lie on either side of the widths a number may have, 1 to 8.
    for (const Bytes& payload : {Bytes(9, 1), Bytes{}}) {
        SCOPED_TRACE(payload.size());
        const Bytes frame = Response(payload);
        int16_t i16 = 5;
        int32_t i32 = 5;
        int64_t i64 = 5;
        double d = 5;
        // A braced list is evaluated from left to right, and ParseNumber saves its error text at
        // once, so the four results do not mix.
        for (const Parsed& p :
             {ParseNumber(VX640_ProtocolParseInt16, frame, i16), ParseNumber(VX640_ProtocolParseInt32, frame, i32),
              ParseNumber(VX640_ProtocolParseInt64, frame, i64), ParseNumber(VX640_ProtocolParseDouble, frame, d)}) {
            EXPECT_EQ(p.code, VX640NET_INVALID_DATA);
            EXPECT_EQ(p.error, width);
        }
        EXPECT_EQ(i16, 5);
        EXPECT_EQ(i32, 5);
        EXPECT_EQ(i64, 5);
        EXPECT_EQ(d, 5);
    }
    int16_t i16 = 0;
    // Three bytes are too many for an int16 even though their value is 1: the width is judged, not
    // the number.
    EXPECT_EQ(ParseNumber(VX640_ProtocolParseInt16, Response(Hex("00 00 01")), i16).error, width);
}

TEST(ProtocolParsers, BytesTextAndCoefficients) {
    // An empty payload: an empty byte array, an empty text, no coefficients.
    const Bytes empty = Response({});
    // The preset 99 shows that 0 is really stored. With nothing to copy, a null output of capacity
    // 0 is enough and is not a buffer error.
    size_t count = 99;
    EXPECT_EQ(VX640_ProtocolParseBytes(empty.data(), empty.size(), nullptr, 0, &count), VX640NET_OK);
    EXPECT_EQ(count, 0u);
    count = 99;
    EXPECT_EQ(VX640_ProtocolParseDoubles(empty.data(), empty.size(), nullptr, 0, &count), VX640NET_OK);
    EXPECT_EQ(count, 0u);
    char text[8];
    std::memset(text, 'x', sizeof text);
    size_t required = 0;
    EXPECT_EQ(VX640_ProtocolParseString(empty.data(), empty.size(), text, sizeof text, &required), VX640NET_OK);
    // Text sizes include the terminator, so an empty text still needs one byte.
    EXPECT_EQ(required, 1u);
    EXPECT_EQ(text[0], '\0');

    const Bytes ten = Response(Hex("00 0A"));
    uint8_t bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(VX640_ProtocolParseBytes(ten.data(), ten.size(), bytes, sizeof bytes, &count), VX640NET_OK);
    EXPECT_EQ(count, 2u);
    // Two bytes are written and the other two keep their fill; the export does not clear the rest.
    EXPECT_EQ(Bytes(bytes, bytes + 4), Hex("00 0A EE EE"));
    // The count reports the two bytes needed, not the one that would have fitted.
    EXPECT_EQ(VX640_ProtocolParseBytes(ten.data(), ten.size(), bytes, 1, &count), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(LastError(), "Insufficient output buffer.");

    // A, B, NUL, C: trailing NULs go, inner ones stay.
    const Bytes abc = Response(Hex("41 42 00 43 00 00"));
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(VX640_ProtocolParseString(abc.data(), abc.size(), text, sizeof text, &required), VX640NET_OK);
    EXPECT_EQ(required, 5u);
    // Both strings are built with an explicit length, because a C-string comparison would stop at
    // the inner NUL and miss the C. Four characters and a terminator make the 5.
    EXPECT_EQ(std::string(text, 5), std::string("AB\0C\0", 5));
    EXPECT_EQ(text[5], 'x');
    // Four bytes would hold the characters but not the terminator, and a text without one is not
    // handed out.
    EXPECT_EQ(VX640_ProtocolParseString(abc.data(), abc.size(), text, 4, &required), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(required, 5u);
    EXPECT_EQ(LastError(), "Insufficient UTF-8 buffer.");
    const Bytes high = Response(Hex("53 B0 4E"));
    EXPECT_EQ(VX640_ProtocolParseString(high.data(), high.size(), text, sizeof text, &required), VX640NET_OK);
    EXPECT_STREQ(text, "S?N") << "bytes above 7F become question marks";

    // Twelve bytes are one and a half doubles; the half is an error and not ignored.
    const Bytes twelve = Response(Bytes(12, 0));
    double values[4] = {};
    EXPECT_EQ(VX640_ProtocolParseDoubles(twelve.data(), twelve.size(), values, 4, &count), VX640NET_INVALID_DATA);
    EXPECT_EQ(LastError(), "Coefficient payload must contain complete doubles.");
    const Bytes sixteen = Response(Concat(BigEndianDouble(1.5), BigEndianDouble(-3e-7)));
    EXPECT_EQ(VX640_ProtocolParseDoubles(sixteen.data(), sixteen.size(), values, 4, &count), VX640NET_OK);
    EXPECT_EQ(count, 2u);
    // Exact equality is right here, since the bit patterns are carried over and nothing is
    // computed.
    EXPECT_EQ(values[0], 1.5);
    EXPECT_EQ(values[1], -3e-7);
    count = 0;
    EXPECT_EQ(VX640_ProtocolParseDoubles(sixteen.data(), sixteen.size(), nullptr, 0, &count), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(count, 2u);
}

TEST(ProtocolParsers, MalformedReadResponses) {
    // Length field 4, three payload bytes.
    const Bytes shortPayload = WithCrc(Hex("01 A5 00 01 00 00 00 04 01 02 03"));
    Bytes flipped = Response(Hex("00 0A"));
    // Index 10 is the first CRC byte, after eight header and two payload bytes, so the payload
    // itself stays intact.
    flipped[10] ^= 0x01;
    Bytes wrongCommand = Response(Hex("00 0A"));
    // The table closes this already complete frame with a second CRC, so its checksum is valid but
    // the declared length of 2 no longer matches. The expected message shows that the command is
    // judged before the length.
    wrongCommand[1] = 0xA6;
    struct Case {
        const char* name;
        Bytes frame;
        int32_t code;
        std::string error;
    } cases[] = {
        {"length does not match", shortPayload, VX640NET_INVALID_DATA,
         "Response payload length does not match its header."},
        {"single flipped CRC bit", flipped, VX640NET_INVALID_DATA, "Response CRC is invalid."},
        {"not a read response", WithCrc(wrongCommand), VX640NET_INVALID_DATA, "Expected a complete read response."},
        {"nine bytes", Bytes(9, 0x01), VX640NET_INVALID_DATA, "Expected a complete read response."},
        {"write acknowledgement", WithCrc(Hex("01 A6")), VX640NET_INVALID_DATA, "Expected a complete read response."},
        {"device error frame", WithCrc(Hex("01 85 00 02")), VX640NET_DEVICE_ERROR,
         "VX640 设备 0x01 拒绝命令：功能码 0x85，错误码 0x0002。"},
        {"refused write", WithCrc(Hex("01 86 00 03")), VX640NET_DEVICE_ERROR,
         "VX640 设备 0x01 拒绝命令：功能码 0x86，错误码 0x0003。"},
        {"malformed error frame", WithCrc(Hex("01 85 00 02 00 00")), VX640NET_INVALID_DATA,
         "设备异常响应长度或 CRC 无效。"},
    };
    for (const auto& c : cases) {
        int32_t value = 0;
        const Parsed p = ParseNumber(VX640_ProtocolParseInt32, c.frame, value);
        EXPECT_EQ(p.code, c.code) << c.name;
        EXPECT_EQ(p.error, c.error) << c.name;
        size_t count = 0;
        uint8_t buffer[16];
        // Each frame also goes through the byte parser, which must give the same code and text as
        // the numeric one.
        EXPECT_EQ(VX640_ProtocolParseBytes(c.frame.data(), c.frame.size(), buffer, sizeof buffer, &count), c.code)
            << c.name;
        EXPECT_EQ(LastError(), c.error) << c.name;
    }
}

TEST(ProtocolParsers, NullPointersAndAbsurdSizes) {
    const Bytes frame = Response(Hex("00 0A"));
    // Left uninitialised because the calls that receive them are meant to fail, and their values
    // are not read.
    int16_t i16;
    int32_t i32;
    int64_t i64;
    double d;
    // The output pointer is checked before the frame is looked at.
    EXPECT_EQ(VX640_ProtocolParseInt16(nullptr, 5, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");
    // The temporary vector lives until the end of the full expression, so its pointer is valid
    // during the call.
    EXPECT_EQ(VX640_ProtocolParseInt32(Hex("01 02").data(), 2, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");
    EXPECT_EQ(VX640_ProtocolParseInt64(frame.data(), frame.size(), nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(VX640_ProtocolParseDouble(frame.data(), frame.size(), nullptr), VX640NET_INVALID_ARGUMENT);

    // The codes are gathered first, so the message checked afterwards belongs to the last call in
    // the list.
    const int32_t results[] = {
        VX640_ProtocolParseInt16(nullptr, 10, &i16),
        VX640_ProtocolParseInt32(frame.data(), SIZE_MAX, &i32),
        VX640_ProtocolParseInt64(frame.data(), size_t{2147483648u}, &i64),
        VX640_ProtocolParseDouble(nullptr, 1, &d),
    };
    for (int32_t code : results) EXPECT_EQ(code, VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Invalid input buffer.");

    // A null frame of length 0 is an empty frame: not a read response.
    EXPECT_EQ(VX640_ProtocolParseInt32(nullptr, 0, &i32), VX640NET_INVALID_DATA);
    EXPECT_EQ(LastError(), "Expected a complete read response.");

    size_t count = 0;
    char text[4];
    uint8_t bytes[4];
    double doubles[4];
    int32_t samples[4];
    EXPECT_EQ(VX640_ProtocolParseString(nullptr, SIZE_MAX, text, 4, &count), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(VX640_ProtocolParseBytes(nullptr, 12, bytes, 4, &count), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(VX640_ProtocolParseDoubles(frame.data(), SIZE_MAX, doubles, 4, &count), VX640NET_INVALID_ARGUMENT);
    // A known sensor is needed here: it is looked up before the frame, and an unknown one would
    // answer VX640NET_NOT_FOUND instead.
    EXPECT_EQ(VX640_ProtocolParseSpectrum(nullptr, 100, 0x5501, 0, samples, 4, &count), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Invalid input buffer.");

    // Output errors come after the frame has been decoded.
    EXPECT_EQ(VX640_ProtocolParseString(frame.data(), frame.size(), text, 4, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");
    // Both the frame and the count pointer are bad, and the frame wins. The numeric parsers do it
    // the other way round, output pointer first.
    EXPECT_EQ(VX640_ProtocolParseBytes(Hex("01").data(), 1, bytes, 4, nullptr), VX640NET_INVALID_DATA);
    EXPECT_EQ(VX640_ProtocolParseBytes(frame.data(), frame.size(), bytes, 4, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(VX640_ProtocolParseDoubles(frame.data(), frame.size(), doubles, 4, nullptr), VX640NET_INVALID_DATA)
        << "two payload bytes are no coefficient";
    // The claimed capacity does not help a null buffer, but the size is stored, so a caller can
    // allocate and call again.
    EXPECT_EQ(VX640_ProtocolParseBytes(frame.data(), frame.size(), nullptr, SIZE_MAX, &count), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(count, 2u);
}

// ---- validation ----

int32_t Validate(const Bytes& request, const Bytes& response) {
    // An empty vector may hand over a null pointer with length 0, which the export treats as an
    // empty frame and not as a bad buffer.
    return VX640_ProtocolValidate(request.data(), request.size(), response.data(), response.size());
}

TEST(ProtocolValidate, RepliesAgainstTheirRequests) {
    const Bytes read = Hex("01 A5 00 01 00 00 C2 D3");  // CRC irrelevant to validation
    const Bytes write = WithCrc(Hex("01 A6 00 01 00 00 00 02 00 0A"));
    // Changes the address and leaves the CRC stale, which is harmless because the request's CRC is
    // not checked.
    Bytes readAt3 = read;
    readAt3[0] = 3;
    // A write is acknowledged by four bytes, address, 0xA6 and CRC, without a length field; a read
    // reply must match its declared length. An error reply counts as a device error when its
    // function fits the request, 0x85 for a read and 0x86 for a write, and a mismatch is invalid
    // data. Item and address must match, the offset need not.
    struct Case {
        const char* name;
        Bytes request, response;
        int32_t code;
        std::string error;
    } cases[] = {
        {"read response", read, Response(Hex("00 0A")), VX640NET_OK, ""},
        {"write acknowledgement", write, WithCrc(Hex("01 A6")), VX640NET_OK, ""},
        {"address from the request", readAt3, Response(Hex("00 0A"), 3), VX640NET_OK, ""},
        {"device error reply to a read", read, WithCrc(Hex("01 85 00 02")), VX640NET_DEVICE_ERROR,
         "VX640 设备 0x01 拒绝命令：功能码 0x85，错误码 0x0002。"},
        {"device error reply to a write", write, WithCrc(Hex("01 86 00 03")), VX640NET_DEVICE_ERROR,
         "VX640 设备 0x01 拒绝命令：功能码 0x86，错误码 0x0003。"},
        {"write error to a read", read, WithCrc(Hex("01 86 00 03")), VX640NET_INVALID_DATA,
         "异常响应功能码与请求类型不一致。"},
        {"status reply of 8 bytes", read, WithCrc(Hex("01 85 00 02 00 00")), VX640NET_INVALID_DATA,
         "异常响应必须恰好包含 6 字节。"},
        {"other address", readAt3, Response(Hex("00 0A")), VX640NET_INVALID_DATA, "响应地址与请求不一致。"},
        {"too short", read, Hex("01 A5 00"), VX640NET_INVALID_DATA, "响应帧长度不足。"},
        {"empty response", read, {}, VX640NET_INVALID_DATA, "响应帧长度不足。"},
        {"bad CRC", read, Hex("01 A5 00 01 00 00 00 02 00 0A 00 00"), VX640NET_INVALID_DATA, "响应帧 CRC 校验失败。"},
        {"acknowledgement with bad CRC", write, Hex("01 A6 12 34"), VX640NET_INVALID_DATA, "响应帧 CRC 校验失败。"},
        {"acknowledgement to a read", read, WithCrc(Hex("01 A6")), VX640NET_INVALID_DATA,
         "响应实际长度与声明长度不一致。"},
        {"six-byte frame with A6", write, WithCrc(Hex("01 A6 00 00")), VX640NET_INVALID_DATA,
         "响应实际长度与声明长度不一致。"},
        {"declared length too long", read, WithCrc(Hex("01 A5 00 01 00 00 00 05 00 0A")), VX640NET_INVALID_DATA,
         "响应实际长度与声明长度不一致。"},
        {"command differs", read, WithCrc(Hex("01 A6 00 01 00 00 00 02 00 0A")), VX640NET_INVALID_DATA,
         "响应功能码与请求不一致。"},
        {"item differs", read, Response(Hex("00 0A"), 1, 0x02), VX640NET_INVALID_DATA, "响应项目码与请求不一致。"},
        {"offset not compared", read, WithCrc(Hex("01 A5 00 01 12 34 00 02 00 0A")), VX640NET_OK, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Validate(c.request, c.response), c.code) << c.name;
        // The last error is asked for after a failure only; for accepted replies the expected text
        // is empty.
        EXPECT_EQ(c.code == VX640NET_OK ? "" : LastError(), c.error) << c.name;
    }
}

TEST(ProtocolValidate, BadArguments) {
    const Bytes response = Response(Hex("00 0A"));
    // Five bytes stop short of a full request header. That is an argument error, as the request
    // comes from the caller; a short response is invalid data from the device.
    EXPECT_EQ(Validate(Hex("01 A5 00 01 00"), response), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Incomplete request.");
    EXPECT_EQ(VX640_ProtocolValidate(nullptr, 0, response.data(), response.size()), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Incomplete request.");
    // Null with a nonzero length is a bad buffer, while null with length 0 above is a request that
    // is merely incomplete.
    EXPECT_EQ(VX640_ProtocolValidate(nullptr, 8, response.data(), response.size()), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Invalid input buffer.");
    const Bytes read = Hex("01 A5 00 01 00 00 00 00");
    EXPECT_EQ(VX640_ProtocolValidate(read.data(), read.size(), nullptr, 10), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Invalid input buffer.");
    EXPECT_EQ(VX640_ProtocolValidate(read.data(), read.size(), response.data(), SIZE_MAX), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(VX640_ProtocolValidate(read.data(), SIZE_MAX, response.data(), response.size()),
              VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Invalid input buffer.");
}

// ---- device error frames ----

TEST(ProtocolParseError, ErrorFrames) {
    uint8_t address = 0, function = 0;
    uint16_t error = 0;
    const Bytes refusal = WithCrc(Hex("01 85 00 02"));
    ASSERT_EQ(VX640_ProtocolParseError(refusal.data(), refusal.size(), &address, &function, &error), VX640NET_OK)
        << LastError();
    EXPECT_EQ(address, 1);
    EXPECT_EQ(function, 0x85);
    EXPECT_EQ(error, 2);
    EXPECT_EQ(LastError(), "");

    // An error code with its top bit set shows that both bytes are read, high one first and
    // unsigned: FF FE is 65534, not -2.
    const Bytes high = WithCrc(Hex("7F 86 FF FE"));
    ASSERT_EQ(VX640_ProtocolParseError(high.data(), high.size(), &address, &function, &error), VX640NET_OK);
    EXPECT_EQ(address, 0x7F);
    EXPECT_EQ(function, 0x86);
    EXPECT_EQ(error, 0xFFFE);

    Bytes badCrc = refusal;
    // Byte 4 is the first of the two CRC bytes, so the address, function and code still look
    // right.
    badCrc[4] ^= 0x10;
    // The message depends on the second byte: without 0x85 or 0x86 it is no error frame at all,
    // with one of them a wrong size or CRC makes it a damaged one.
    struct Case {
        const char* name;
        Bytes frame;
        std::string error;
    } cases[] = {
        {"read response", Response(Hex("00 0A")), "Expected a device error frame."},
        {"write acknowledgement", WithCrc(Hex("01 A6")), "Expected a device error frame."},
        {"one byte", Hex("01"), "Expected a device error frame."},
        {"empty", {}, "Expected a device error frame."},
        {"wrong CRC", badCrc, "设备异常响应长度或 CRC 无效。"},
        {"eight bytes with 85", WithCrc(Hex("01 85 00 02 00 00")), "设备异常响应长度或 CRC 无效。"},
        {"two bytes with 86", Hex("01 86"), "设备异常响应长度或 CRC 无效。"},
    };
    for (const auto& c : cases) {
        // Set again for each row, because the rows share these variables and a value stored by one
        // would mislead the next.
        address = 0xAA;
        function = 0xBB;
        error = 0xCCCC;
        EXPECT_EQ(VX640_ProtocolParseError(c.frame.data(), c.frame.size(), &address, &function, &error),
                  VX640NET_INVALID_DATA)
            << c.name;
        EXPECT_EQ(LastError(), c.error) << c.name;
        EXPECT_EQ(address, 0xAA) << c.name << ": nothing is stored";
        EXPECT_EQ(function, 0xBB) << c.name;
        EXPECT_EQ(error, 0xCCCC) << c.name;
    }
}

TEST(ProtocolParseError, MissingOutputsComeFirst) {
    uint8_t address = 0, function = 0;
    uint16_t error = 0;
    const Bytes refusal = WithCrc(Hex("01 85 00 02"));
    // One output is missing in each call. Two of them also have a null frame with a nonzero
    // length, yet the missing output is what gets reported.
    const int32_t results[] = {
        VX640_ProtocolParseError(nullptr, 5, &address, &function, nullptr),
        VX640_ProtocolParseError(nullptr, SIZE_MAX, nullptr, &function, &error),
        VX640_ProtocolParseError(refusal.data(), refusal.size(), &address, nullptr, &error),
    };
    for (int32_t code : results) EXPECT_EQ(code, VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing error outputs.");
    // With the three outputs present, the null frame is the next thing to be refused.
    EXPECT_EQ(VX640_ProtocolParseError(nullptr, 6, &address, &function, &error), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Invalid input buffer.");
}

// ---- spectra ----

TEST(ProtocolParseSpectrum, FullSpectrumOfA16BitSensor) {
    Bytes payload;
    std::vector<int32_t> expected;
    for (int i = 0; i < 2048; ++i) {
        // The samples run 11, 48, 85 and so on, and wrap at index 1771, where 65538 becomes 2.
        // Both bytes vary, so swapped bytes or a shift by one sample would show.
        const int32_t sample = (i * 37 + 11) % 65536;
        expected.push_back(sample);
        payload.push_back(static_cast<uint8_t>(sample >> 8));
        payload.push_back(static_cast<uint8_t>(sample & 0xFF));
    }
    // As a signed 16-bit number FF FF would be -1, so this sample proves the unsigned reading. The
    // expected list has to be changed along with it.
    payload[0] = 0xFF;  // the first sample at full scale
    payload[1] = 0xFF;
    expected[0] = 65535;
    const Bytes frame = Response(payload, 1, 0x0A);
    // 2048 samples of two bytes, plus eight header and two CRC bytes.
    ASSERT_EQ(frame.size(), 4106u);

    // A 16-bit sample cannot decode to -1, so a slot left unwritten is visible.
    std::vector<int32_t> samples(2048, -1);
    size_t count = 0;
    // 21761 is 0x5501, the sensor code that other tests write in hex.
    ASSERT_EQ(VX640_ProtocolParseSpectrum(frame.data(), frame.size(), 21761, 0, samples.data(), samples.size(), &count),
              VX640NET_OK)
        << LastError();
    EXPECT_EQ(count, 2048u);
    EXPECT_EQ(samples, expected);

    // The two-call pattern.
    count = 0;
    EXPECT_EQ(VX640_ProtocolParseSpectrum(frame.data(), frame.size(), 21761, 0, nullptr, 0, &count),
              VX640NET_BUFFER_ERROR);
    EXPECT_EQ(count, 2048u);
    EXPECT_EQ(LastError(), "Insufficient output buffer.");
    // One sample short is refused as a whole; a partial spectrum is not handed out as a success.
    EXPECT_EQ(VX640_ProtocolParseSpectrum(frame.data(), frame.size(), 21761, 0, samples.data(), 2047, &count),
              VX640NET_BUFFER_ERROR);
}

TEST(ProtocolParseSpectrum, RefusedInput) {
    size_t count = 0;
    int32_t samples[4];
    // The frame is null and empty as well, but the unknown sensor code 1 decides the answer.
    EXPECT_EQ(VX640_ProtocolParseSpectrum(nullptr, 0, 1, 0, samples, 4, &count), VX640NET_NOT_FOUND);
    EXPECT_EQ(LastError(), "Unknown sensor.");
    EXPECT_EQ(VX640_ProtocolParseSpectrum(nullptr, SIZE_MAX, 1, 0, nullptr, 0, nullptr), VX640NET_NOT_FOUND)
        << "the sensor is looked up before the frame is read";

    const Bytes refusal = WithCrc(Hex("01 85 00 05"));
    EXPECT_EQ(VX640_ProtocolParseSpectrum(refusal.data(), refusal.size(), 0x5501, 0, samples, 4, &count),
              VX640NET_DEVICE_ERROR);
    EXPECT_EQ(LastError(), "VX640 设备 0x01 拒绝命令：功能码 0x85，错误码 0x0005。");

    // Samples are stored high byte first: 01 02 is 1 * 256 + 2 = 258. A frame shorter than the
    // sensor's full spectrum is accepted and gives the two samples it holds.
    const Bytes samplesFrame = Response(Hex("01 02 FF FF"), 1, 0x0A);
    ASSERT_EQ(VX640_ProtocolParseSpectrum(samplesFrame.data(), samplesFrame.size(), 0x5501, 0, samples, 4, &count),
              VX640NET_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(samples[0], 258);
    EXPECT_EQ(samples[1], 65535);
    // The two nearest values outside 0 to 65535, the range of a 16-bit offset.
    for (int32_t offset : {-1, 65536})
        EXPECT_EQ(
            VX640_ProtocolParseSpectrum(samplesFrame.data(), samplesFrame.size(), 0x5501, offset, samples, 4, &count),
            VX640NET_INVALID_ARGUMENT)
            << offset;

    // Three bytes are one and a half samples.
    const Bytes odd = Response(Hex("01 02 03"), 1, 0x0A);
    EXPECT_EQ(VX640_ProtocolParseSpectrum(odd.data(), odd.size(), 0x5501, 0, samples, 4, &count),
              VX640NET_INVALID_DATA);
    // Zero bytes would divide evenly into samples, yet an empty spectrum is refused, whereas the
    // byte, text and coefficient parsers accept an empty payload.
    const Bytes empty = Response({}, 1, 0x0A);
    EXPECT_EQ(VX640_ProtocolParseSpectrum(empty.data(), empty.size(), 0x5501, 0, samples, 4, &count),
              VX640NET_INVALID_DATA);
    EXPECT_EQ(LastError(), "Spectrum payload must contain complete ADC samples.");
}

}  // namespace
