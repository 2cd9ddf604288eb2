// The Modbus text items: request layout, the write checks in their order, and text decoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.hpp"
#include "link/modbus_crc16.hpp"
#include "link/modbus_text_codec.hpp"
#include "support/message_of.hpp"

namespace corvane::link {
namespace {

using Bytes = std::vector<uint8_t>;

// A 0x03 reply (address 1) carrying `data`, CRC appended.
Bytes ReadReply(const Bytes& data) {
    // The count byte is the data size cut to eight bits, so `data` must hold at most 255 bytes.
    // Empty data gives the shortest reply, 01 03 00 and two CRC bytes, five in all.
    Bytes body{0x01, 0x03, static_cast<uint8_t>(data.size())};
    body.insert(body.end(), data.begin(), data.end());
    return ModbusCrc16::Append(body);
}

Bytes Padded(std::string_view text, uint8_t fill) {
    // Fills up to the 20 bytes of one item (ten registers). resize would also cut a longer text,
    // so callers pass at most 20 characters.
    Bytes data(text.begin(), text.end());
    data.resize(20, fill);
    return data;
}

using testkit::MessageOf;

// ItemRegisters pairs this list with its expected registers by index, so the order here must stay
// that of the register map.
const ModbusFuncItem kItems[] = {ModbusFuncItem::ProductClass,    ModbusFuncItem::CustomerName,
                                 ModbusFuncItem::Grating,         ModbusFuncItem::Slit,
                                 ModbusFuncItem::CylindricalLens, ModbusFuncItem::OpticalFilter};

TEST(ModbusTextCodec, ItemRegisters) {
    // Each item starts ten registers after the one before it, which leaves room for 20 characters
    // at two per register.
    const uint8_t expected[] = {0x00, 0x0A, 0x14, 0x1E, 0x28, 0x32};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(static_cast<uint8_t>(kItems[i]), expected[i]);
}

TEST(ModbusTextCodec, ReadRequestLayoutForEveryItem) {
    for (ModbusFuncItem item : kItems) {
        const Bytes r = ModbusTextCodec::CreateReadRequest(item);
        ASSERT_EQ(r.size(), 8u);
        const Bytes head(r.begin(), r.begin() + 6);
        // The enum value is itself the start register and fits in the low byte, so the high byte
        // stays zero. The last two bytes ask for 0x000A registers.
        EXPECT_EQ(head, (Bytes{0x01, 0x03, 0x00, static_cast<uint8_t>(item), 0x00, 0x0A}));
        EXPECT_TRUE(ModbusCrc16::IsIntact(r));
    }
    // A reference frame computed independently: 01 03 00 00 00 0A, CRC C5CD (low byte first).
    EXPECT_EQ(ModbusTextCodec::CreateReadRequest(ModbusFuncItem::ProductClass),
              (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
}

TEST(ModbusTextCodec, WriteRequestLayout) {
    struct Case {
        ModbusFuncItem item;
        std::string text;
    };
    // Covers a short text, an empty one, one that fills all 20 bytes, and the edges of the
    // accepted characters: 0x01 and 0x7F are valid, so control characters pass and only the null
    // character is barred.
    const Case cases[] = {
        {ModbusFuncItem::CustomerName, "ACME"},
        {ModbusFuncItem::Slit, ""},
        {ModbusFuncItem::OpticalFilter, "12345678901234567890"},
        {ModbusFuncItem::Grating, " \x01~\x7F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Bytes r = ModbusTextCodec::CreateWriteRequest(c.item, c.text);
        // Seven header bytes, 20 of data and two of CRC. The size is the same for every text
        // because the whole item is written each time.
        ASSERT_EQ(r.size(), 29u);
        const Bytes head(r.begin(), r.begin() + 7);
        EXPECT_EQ(head, (Bytes{0x01, 0x10, 0x00, static_cast<uint8_t>(c.item), 0x00, 0x0A, 0x14}));
        // "ACME" goes out as four letters and 16 zeros, so a shorter text leaves nothing behind of
        // a longer one stored earlier.
        EXPECT_EQ(Bytes(r.begin() + 7, r.begin() + 27), Padded(c.text, 0x00));
        EXPECT_TRUE(ModbusCrc16::IsIntact(r));
    }
}

TEST(ModbusTextCodec, ItemOutsideTheSixIsOutOfRange) {
    // Only the exact start of an item is valid: 0x01 and 0x09 lie inside the first item, 0x0B
    // inside the second, and 0x3C is the first register past the last item (0x32 + 10).
    for (int raw : {0x01, 0x09, 0x0B, 0x3C, 0xFF}) {
        const auto item = static_cast<ModbusFuncItem>(raw);
        SCOPED_TRACE(raw);
        EXPECT_THROW(ModbusTextCodec::ValidateItem(item), ArgumentOutOfRangeError);
        // EXPECT_THROW alone would not show which parameter is named, so the exception is caught
        // by hand; ADD_FAILURE records a call that returned normally.
        try {
            ModbusTextCodec::CreateReadRequest(item);
            ADD_FAILURE();
        } catch (const ArgumentOutOfRangeError& e) {
            EXPECT_EQ(e.ParamName(), "item");
        }
        // The item is checked before the value, even an absent or overlong one.
        EXPECT_THROW(ModbusTextCodec::CreateWriteRequest(item, std::nullopt), ArgumentOutOfRangeError);
        EXPECT_THROW(ModbusTextCodec::CreateWriteRequest(item, std::string(30, '\x80')), ArgumentOutOfRangeError);
    }
    for (ModbusFuncItem item : kItems) EXPECT_NO_THROW(ModbusTextCodec::ValidateItem(item));
}

TEST(ModbusTextCodec, WriteValueChecksInOrder) {
    const std::string tooLong = "文本不能超过 20 个 ASCII 字节。 (Parameter 'value')";
    const std::string notAscii = "文本必须是 ASCII 字符，且不能包含空字符。 (Parameter 'value')";
    struct Case {
        std::string value;
        std::string message;
    };
    // Length is counted in UTF-16 units, neither in bytes nor in code points. Nineteen letters and
    // an emoji make 19 + 2 = 21 and are too long, while 15 accented letters in 30 bytes count as
    // 15 and get as far as the ASCII check.
    const Case cases[] = {
        {std::string(21, 'a'), tooLong},
        {std::string(25, '\0'), tooLong},  // length is checked before content
        {std::string("abc\0def", 7), notAscii},
        {std::string(1, '\0'), notAscii},
        {"caf\xC3\xA9", notAscii},  // U+00E9: one character, two bytes
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
         notAscii},                                             // 15 characters in 30 bytes
        {std::string(20, 'x') + "\xC3\xA9", tooLong},           // 21 characters
        {std::string(19, 'x') + "\xF0\x9F\x98\x80", tooLong},   // a pair of UTF-16 units: 21
        {std::string(18, 'x') + "\xF0\x9F\x98\x80", notAscii},  // 20 units
        {"\xFF", notAscii},                                     // not UTF-8 at all
    };
    for (const auto& c : cases) {
        // The values hold null bytes and invalid UTF-8, so they are printed in escaped form.
        SCOPED_TRACE(testing::PrintToString(c.value));
        try {
            ModbusTextCodec::CreateWriteRequest(ModbusFuncItem::CustomerName, c.value);
            ADD_FAILURE() << "accepted";
        } catch (const ArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.ParamName(), "value");
        }
    }
    try {
        // An absent value is an error of its own, unlike the empty string, which is a valid write
        // that clears the item.
        ModbusTextCodec::CreateWriteRequest(ModbusFuncItem::CustomerName, std::nullopt);
        ADD_FAILURE();
    } catch (const ArgumentNullError& e) {
        EXPECT_EQ(e.ParamName(), "value");
    }
}

TEST(ModbusTextCodec, DecodeText) {
    struct Case {
        Bytes data;
        std::string text;
    };
    // Both 0x00 and 0xFF count as fill, even mixed, but only at the end. The rows with fewer than
    // 20 bytes show that the decoder goes by the data it is given, not by a fixed item size.
    const Case cases[] = {
        {Padded("VX640-A", 0x00), "VX640-A"},
        {Padded("Grating 600", 0xFF), "Grating 600"},
        {Padded("", 0x00), ""},
        {Padded("", 0xFF), ""},
        {Bytes{'A', 0xFF, 0x00, 0xFF, 0x00}, "A"},
        {Bytes{'A', 0x00, 'B', 0x00}, std::string("A\0B", 3)},  // only trailing fill goes
        {Padded("12345678901234567890", 0x00), "12345678901234567890"},
        {Bytes{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        EXPECT_EQ(ModbusTextCodec::DecodeText(ReadReply(c.data)), c.text);
    }
}

TEST(ModbusTextCodec, DecodeRejectsNonAsciiData) {
    // In the last two rows the fill at the end does not hide the bad bytes: FE FF FF still leaves
    // FE once the fill is gone.
    for (const Bytes& data : {Bytes{'A', 0x80}, Bytes{0xC3, 0xA9, 0x00}, Bytes{0xFE, 0xFF, 0xFF}}) {
        SCOPED_TRACE(testing::PrintToString(data));
        EXPECT_EQ(MessageOf<InvalidDataError>([&] { ModbusTextCodec::DecodeText(ReadReply(data)); }),
                  "寄存器数据包含非 ASCII 字节。");
    }
    // Four bytes are one short of the smallest reply, which has three header bytes and two of CRC.
    EXPECT_THROW(ModbusTextCodec::DecodeText(Bytes{0x01, 0x03, 0x00, 0x00}), InvalidDataError);
}

TEST(ModbusTextCodec, WriteThenDecodeRoundTrip) {
    for (const std::string text : {"", "a", "Slit 25um", "~!@#$%^&*()_+{}|:<>?"}) {
        const Bytes req = ModbusTextCodec::CreateWriteRequest(ModbusFuncItem::Slit, text);
        // Bytes 7 to 26 of the write request are the register contents, so they can serve
        // unchanged as the data of a read reply. The zero padding must vanish again in decoding.
        const Bytes data(req.begin() + 7, req.begin() + 27);
        EXPECT_EQ(ModbusTextCodec::DecodeText(ReadReply(data)), text);
    }
}

}  // namespace
}  // namespace corvane::link
