// The board's value encodings, its request frames, and turning replies into data or a device
// refusal.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "board/qb730_device_exception.hpp"
#include "board/qb730_protocol.hpp"
#include "common/errors.hpp"
#include "link/link_test_util.hpp"
#include "link/register_frame_codec.hpp"

namespace corvane::board {
namespace {

using namespace corvane::linktest;
using link::RegisterFrameCodec;
// The profile for the general register codec. Frames built by Qb730Protocol are compared with what
// the codec builds from it, and the replies below are made with it.
const link::ProtocolProfile& QB = link::ProtocolProfile::QB730;

// A duty is two bytes, high byte first: 1000 is 0x03E8 and becomes 03 E8. The range 0–1000 is
// checked in both directions, but a bad value to send is an argument error while a bad value
// received is invalid data.
TEST(Qb730Protocol, DutyEncoding) {
    EXPECT_EQ(Qb730Protocol::Duty(0), (Bytes{0x00, 0x00}));
    EXPECT_EQ(Qb730Protocol::Duty(1), (Bytes{0x00, 0x01}));
    EXPECT_EQ(Qb730Protocol::Duty(1000), (Bytes{0x03, 0xE8}));
    // 65535 would fit into two bytes, so it shows that the limit is the duty range and not the
    // width of the field.
    for (int32_t bad : {-1, 1001, 65535, INT32_MIN}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(MessageOf<ArgumentOutOfRangeError>([&] { Qb730Protocol::Duty(bad); }),
                  "LED 占空比原始值必须为 0–1000。 (Parameter 'value')");
    }

    EXPECT_EQ(Qb730Protocol::ParseDuty(Bytes{0x03, 0xE8}), 1000);
    // The two bytes differ, which proves the byte order: 1 * 256 + 2 = 258, where the reverse
    // order would give 513.
    EXPECT_EQ(Qb730Protocol::ParseDuty(Bytes{0x01, 0x02}), 258);
    // 0x03E9 is 1001, the first value above the range.
    EXPECT_EQ(MessageOf<InvalidDataError>([] {
                  Qb730Protocol::ParseDuty(Bytes{0x03, 0xE9});
              }),
              "LED 返回值超出 0–1000。");
    EXPECT_EQ(MessageOf<InvalidDataError>([] {
                  Qb730Protocol::ParseDuty(Bytes{0xFF, 0xFF});
              }),
              "LED 返回值超出 0–1000。");
    for (const Bytes& bad : {Bytes{}, Bytes{0x01}, Bytes{0x00, 0x01, 0x02}})
        EXPECT_EQ(MessageOf<InvalidDataError>([&] { Qb730Protocol::ParseDuty(bad); }), "LED 应答数据长度不是 2 字节。");
}

// The field is 16 bytes, filled up with zeros after the text. Text that does not fit or is not
// printable ASCII is refused rather than cut or replaced.
TEST(Qb730Protocol, SerialNumberEncoding) {
    Bytes sn1(16, 0);
    sn1[0] = 'S', sn1[1] = 'N', sn1[2] = '1';
    EXPECT_EQ(Qb730Protocol::SerialNumber("SN1"), sn1);
    // Sixteen characters fill the field and leave no room for a terminator. The last one, ~
    // (0x7E), is the highest printable ASCII character.
    const std::string full = "ABCDEFGHIJKLMNO~";
    EXPECT_EQ(Qb730Protocol::SerialNumber(full), Bytes(full.begin(), full.end()));
    // Blanks around the text are kept as data, though a text of blanks alone is refused below.
    EXPECT_EQ(Qb730Protocol::SerialNumber(" A "), (Bytes{' ', 'A', ' ', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // A missing text fails like an empty one. The é is one character but two bytes outside ASCII.
    // The last entry needs its explicit length of 3, because as a plain literal it would end at
    // the NUL and pass as "A".
    const std::optional<std::string_view> bad[] = {std::nullopt,
                                                   "",
                                                   "   ",
                                                   "ABCDEFGHIJKLMNOPQ" /* 17 */,
                                                   "A\tB",
                                                   "A\x7F",
                                                   "\xC3\xA9" /* é */,
                                                   std::string_view("A\0B", 3)};
    for (const auto& text : bad) {
        SCOPED_TRACE(text ? std::string(*text) : "(none)");
        EXPECT_EQ(MessageOf<ArgumentError>([&] { Qb730Protocol::SerialNumber(text); }),
                  "序列号必须为 1–16 个可打印 ASCII 字符。 (Parameter 'value')");
    }
}

// The text ends at the first 0x00 or 0xFF, or after 16 bytes if neither occurs. A field that
// starts with either byte gives an empty serial number and no error.
TEST(Qb730Protocol, SerialNumberDecoding) {
    const std::string full = "0123456789ABCDEF";
    EXPECT_EQ(Qb730Protocol::ParseSerialNumber(Bytes(full.begin(), full.end())), full);  // no terminator
    EXPECT_EQ(Qb730Protocol::ParseSerialNumber(Bytes(16, 0xFF)), "");
    EXPECT_EQ(Qb730Protocol::ParseSerialNumber(Bytes(16, 0x00)), "");
    Bytes cut(16, 0x80);  // what follows the end is not looked at
    cut[0] = 'A', cut[1] = 'B', cut[2] = 0xFF;
    EXPECT_EQ(Qb730Protocol::ParseSerialNumber(cut), "AB");
    cut[2] = 0x00;
    EXPECT_EQ(Qb730Protocol::ParseSerialNumber(cut), "AB");

    // The values lie at the edges of what is allowed: 0x1F and 0x7F enclose the printable range,
    // 0x80 is the first byte outside ASCII, and 0xFE is one below the 0xFF that ends the text.
    for (uint8_t bad : {0x1F, 0x7F, 0x80, 0xFE}) {
        Bytes data(16, 0);
        data[0] = 'A', data[1] = bad;
        EXPECT_EQ(MessageOf<InvalidDataError>([&] { Qb730Protocol::ParseSerialNumber(data); }),
                  "序列号包含非 ASCII 字符。")
            << int(bad);
    }
    for (std::size_t n : {0u, 15u, 17u})
        EXPECT_EQ(MessageOf<InvalidDataError>([&] { Qb730Protocol::ParseSerialNumber(Bytes(n, 'A')); }),
                  "序列号应答数据长度不是 16 字节。");
}

TEST(Qb730Protocol, FirmwareVersion) {
    struct Case {
        Bytes data;
        const char* text;
    };
    for (const Case& c : {Case{{1, 5}, "1.05"}, Case{{2, 12}, "2.12"}, Case{{3, 7}, "3.07"}, Case{{0, 0}, "0.00"},
                          Case{{10, 100}, "10.100"}, Case{{255, 255}, "255.255"}})
        EXPECT_EQ(Qb730Protocol::ParseFirmwareVersion(c.data), c.text);
    for (const Bytes& bad : {Bytes{}, Bytes{1}, Bytes{1, 2, 3}})
        EXPECT_EQ(MessageOf<InvalidDataError>([&] { Qb730Protocol::ParseFirmwareVersion(bad); }),
                  "固件版本应答数据长度不是 2 字节。");
}

// The unlock data is the access code (8 printable characters) and 9 zero bytes.
TEST(Qb730Protocol, UnlockBytes) {
    const Bytes unlock = Qb730Protocol::UnlockSerialNumber();
    ASSERT_EQ(unlock.size(), 17u);
    // Checks the form of the code without spelling it out, so a failure here prints an index and
    // not the code.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(unlock[i] >= 0x20 && unlock[i] <= 0x7E) << i;
    EXPECT_EQ(Bytes(unlock.begin() + 8, unlock.end()), Bytes(9, 0));
    EXPECT_EQ(Qb730Protocol::UnlockSerialNumber(), unlock);  // one code for every board

    Bytes wiped = unlock;
    // Overwrites the bytes in place and keeps the length: 17 zeros are left, not an empty vector.
    Qb730Protocol::SecureWipe(wiped);
    EXPECT_EQ(wiped, Bytes(17, 0));
}

// A read is address, function 0xA3, register and offset, the last two as two bytes each, then the
// CRC. A write uses 0xA4 and adds a two-byte data length and the data. Both are compared with
// literal bytes as well as with the codec, so an error common to the two builders would still
// show.
TEST(Qb730Protocol, RequestFrames) {
    EXPECT_EQ(Qb730Protocol::ReadRequest(0x51, 0x09), WithCrc({0x51, 0xA3, 0x00, 0x09, 0x00, 0x00}));
    EXPECT_EQ(Qb730Protocol::ReadRequest(0x51, 0x09), RegisterFrameCodec::Read(QB, 0x51, 0x09));
    const Bytes duty{0x03, 0xE8};
    const Bytes write = Qb730Protocol::WriteRequest(0x51, 0x02, duty);
    EXPECT_EQ(write, WithCrc({0x51, 0xA4, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x03, 0xE8}));
    EXPECT_EQ(write, RegisterFrameCodec::Write(QB, 0x51, 0x02, duty));
    const Bytes unlock = Qb730Protocol::UnlockSerialNumber();
    EXPECT_EQ(Qb730Protocol::WriteRequest(0x07, 0x1F, unlock), RegisterFrameCodec::Write(QB, 0x07, 0x1F, unlock));
}

// Payload takes the request next to the reply, because the request supplies the address, register
// and offset that the reply has to match. A compact acknowledgement carries no data and gives an
// empty payload, while a write answered with a data reply gives that data.
TEST(Qb730Protocol, PayloadOfEachReplyKind) {
    const Bytes read = Qb730Protocol::ReadRequest(0x51, 0x13);
    const Bytes write = Qb730Protocol::WriteRequest(0x51, 0x01, Bytes{0x00, 0x10});
    EXPECT_EQ(Qb730Protocol::Payload(DataReply(QB, 0x51, 0x13, {1, 5}), read), (Bytes{1, 5}));
    EXPECT_EQ(Qb730Protocol::Payload(CompactAck(QB, 0x51), write), Bytes{});
    EXPECT_EQ(Qb730Protocol::Payload(DataReply(QB, 0x51, 0x01, {0x00, 0x10}, 0, true), write), (Bytes{0x00, 0x10}));

    // Frame faults are invalid data, checked against the request's own address.
    EXPECT_EQ(MessageOf<InvalidDataError>([&] {
                  Qb730Protocol::Payload(DataReply(QB, 0x52, 0x13, {1, 5}), read);
              }),
              "响应地址与请求不一致。");
    Bytes corrupt = DataReply(QB, 0x51, 0x13, {1, 5});
    // Eight header bytes come first, so this flips one bit of the first data byte. The header
    // stays valid and only the CRC can reveal the change.
    corrupt[8] ^= 0x01;
    EXPECT_EQ(MessageOf<InvalidDataError>([&] { Qb730Protocol::Payload(corrupt, read); }), "响应帧 CRC 校验失败。");
    EXPECT_EQ(MessageOf<InvalidDataError>([&] {
                  Qb730Protocol::Payload(DataReply(QB, 0x51, 0x13, {1, 5}, 1), read);
              }),
              "响应偏移与请求不一致。");
}

// A refusal carries the read or write function less 0x20: 0x83 answers 0xA3 and 0x84 answers 0xA4.
// It does not repeat the register, so the exception takes function and register from the request.
TEST(Qb730Protocol, StatusReplyIsTheBoardsRefusal) {
    try {
        Qb730Protocol::Payload(StatusReply(0x51, 0x83, 0x0002), Qb730Protocol::ReadRequest(0x51, 0x09));
        ADD_FAILURE() << "no refusal";
    } catch (const Qb730DeviceException& e) {
        EXPECT_STREQ(e.what(), "QB730 设备 0x51 拒绝功能 0xA3、寄存器 0x0009，错误码 0x0002。");
        EXPECT_EQ(e.Address(), 0x51);
        EXPECT_EQ(e.Function(), 0xA3);
        EXPECT_EQ(e.Register(), 0x0009);
        EXPECT_EQ(e.ErrorCode(), 0x0002);
    }
    // The small address checks the zero padding in the message. The request carries the unlock
    // data, and the expected text shows the function, register and error code but none of that
    // data.
    const Bytes write = Qb730Protocol::WriteRequest(0x0A, 0x1F, Qb730Protocol::UnlockSerialNumber());
    try {
        Qb730Protocol::Payload(StatusReply(0x0A, 0x84, 0xBEEF), write);
        ADD_FAILURE() << "no refusal";
    } catch (const DeviceError& e) {  // the kind the call frame maps to the device-error code
        EXPECT_STREQ(e.what(), "QB730 设备 0x0A 拒绝功能 0xA4、寄存器 0x001F，错误码 0xBEEF。");
    }
    // A refusal code that does not fit the request is a frame fault, not a refusal.
    EXPECT_EQ(MessageOf<InvalidDataError>(
                  [&] { Qb730Protocol::Payload(StatusReply(0x51, 0x84, 1), Qb730Protocol::ReadRequest(0x51, 0)); }),
              "异常响应功能码与请求类型不一致。");
}

}  // namespace
}  // namespace corvane::board
