// Reply validation against the request, in both register-frame dialects and for Modbus replies.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "link/modbus_crc16.hpp"
#include "link/protocol_profile.hpp"
#include "link/register_frame_codec.hpp"
#include "link/response_frame_validator.hpp"

using namespace corvane;
using namespace corvane::link;
using Bytes = std::vector<uint8_t>;

namespace {

// Completes a body written without its checksum: the two CRC bytes go on the end, so the body 01
// A6 becomes a four-byte frame. Frames built as plain Bytes instead carry whatever last two bytes
// the case needs.
Bytes C(Bytes body) { return ModbusCrc16::Append(body); }

// Turns a call into one comparable string. The prefix depends on the exception type, so the right
// message thrown as the wrong type still fails the comparison: only InvalidDataError gives its
// bare text.
std::string Outcome(const std::function<void()>& call) {
    try {
        call();
        return "ok";
    } catch (const InvalidDataError& e) {
        return e.what();
    } catch (const ArgumentError& e) {
        // Derived argument errors land here too, such as the out-of-range error that CreateBody
        // throws for oversized data.
        return std::string("argument:") + e.what();
    } catch (const std::exception& e) {
        return std::string("other:") + e.what();
    }
}

struct Case {
    const char* name;
    // A pointer, so each row can select one of the two shared profiles without copying it.
    const ProtocolProfile* profile;
    Bytes request;
    Bytes frame;
    std::string outcome;
};

TEST(ResponseFrameValidator, RegisterFrames) {
    const auto* vx = &ProtocolProfile::VX640;
    const auto* qb = &ProtocolProfile::QB730;
    // A request body holds address, command, then item and offset as big-endian 16-bit values.
    // Writes go on with a 16-bit data length and the data, here 00 02 and 00 0A. With the CRC a
    // read has 8 bytes and this write has 12.
    const Bytes vxRead = C({0x01, 0xA5, 0x00, 0x01, 0x00, 0x00});
    const Bytes vxWrite = C({0x01, 0xA6, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x0A});
    const Bytes qbRead = C({0x01, 0xA3, 0x00, 0x10, 0x00, 0x02});
    const Bytes qbWrite = C({0x01, 0xA4, 0x00, 0x10, 0x00, 0x02, 0x00, 0x02, 0x00, 0x64});
    const Bytes vxData = C({0x01, 0xA5, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x0A});
    auto vxDataBadCrc = vxData;
    // Changes the last data byte from 0A to 0B and keeps the old CRC. Address, command, item and
    // length still fit, so only the CRC check can reject the frame.
    vxDataBadCrc[9] ^= 0x01;

    // Several rows break more than one rule to fix the order of the checks: a wrong address is
    // reported before a bad CRC, and a bad CRC before a wrong length. A data reply takes 8 bytes
    // up to its length field, the data and 2 CRC bytes, so 12 bytes with a declared length of 3
    // are refused because 13 would be needed. Status codes belong to a dialect: 85 means nothing
    // to QB730, so that reply falls through to the length check.
    const Case cases[] = {
        {"read response", vx, vxRead, vxData, "ok"},
        {"empty data reply", vx, vxRead, C({0x01, 0xA5, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}), "ok"},
        {"compact write ack", vx, vxWrite, C({0x01, 0xA6}), "ok"},
        {"board compact write ack", qb, qbWrite, C({0x01, 0xA4}), "ok"},
        {"status reply to read", vx, vxRead, C({0x01, 0x85, 0x00, 0x02}), "ok"},
        {"status reply to write", vx, vxWrite, C({0x01, 0x86, 0x00, 0x03}), "ok"},
        {"short request", vx, Bytes{0x01, 0xA5, 0x00, 0x01, 0x00}, vxData,
         "argument:请求帧长度不足。 (Parameter 'request')"},
        {"three bytes", vx, vxRead, Bytes{0x01, 0xA5, 0x00}, "响应帧长度不足。"},
        {"other address", vx, vxRead, C({0x02, 0xA5, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x0A}),
         "响应地址与请求不一致。"},
        {"address before CRC", vx, vxRead, Bytes{0x02, 0xA5, 0x00, 0x00}, "响应地址与请求不一致。"},
        {"bad CRC", vx, vxRead, vxDataBadCrc, "响应帧 CRC 校验失败。"},
        {"compact ack with bad CRC", vx, vxWrite, Bytes{0x01, 0xA6, 0x00, 0x00}, "响应帧 CRC 校验失败。"},
        {"ack to a read", vx, vxRead, C({0x01, 0xA6}), "响应实际长度与声明长度不一致。"},
        {"declared length too long", vx, vxRead, C({0x01, 0xA5, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x0A}),
         "响应实际长度与声明长度不一致。"},
        {"eight bytes", vx, vxRead, C({0x01, 0xA5, 0x00, 0x01, 0x00, 0x00}), "响应实际长度与声明长度不一致。"},
        {"command differs", vx, vxRead, C({0x01, 0xA6, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x0A}),
         "响应功能码与请求不一致。"},
        {"item differs", vx, vxRead, C({0x01, 0xA5, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x0A}),
         "响应项目码与请求不一致。"},
        {"offset not checked", vx, vxRead, C({0x01, 0xA5, 0x00, 0x01, 0x00, 0x07, 0x00, 0x02, 0x00, 0x0A}), "ok"},
        {"board offset echoed", qb, qbRead, C({0x01, 0xA3, 0x00, 0x10, 0x00, 0x02, 0x00, 0x02, 0x00, 0x01}), "ok"},
        {"board offset differs", qb, qbRead, C({0x01, 0xA3, 0x00, 0x10, 0x00, 0x03, 0x00, 0x02, 0x00, 0x01}),
         "响应偏移与请求不一致。"},
        {"status of eight bytes", vx, vxRead, C({0x01, 0x85, 0x00, 0x02, 0x00, 0x00}), "异常响应必须恰好包含 6 字节。"},
        {"write status to a read", vx, vxRead, C({0x01, 0x86, 0x00, 0x02}), "异常响应功能码与请求类型不一致。"},
        {"read status to a write", vx, vxWrite, C({0x01, 0x85, 0x00, 0x02}), "异常响应功能码与请求类型不一致。"},
        {"board status to a write", qb, qbWrite, C({0x01, 0x84, 0x00, 0x01}), "ok"},
        {"VX640 status code in a board reply", qb, qbRead, C({0x01, 0x85, 0x00, 0x01}),
         "响应实际长度与声明长度不一致。"},
    };
    // The expected address comes from the request itself, so an address mismatch can only stem
    // from the reply.
    for (const auto& c : cases)
        EXPECT_EQ(Outcome([&] { ResponseFrameValidator::Validate(c.frame, c.request, c.request[0], *c.profile); }),
                  c.outcome)
            << c.name;
}

TEST(ResponseFrameValidator, CompactWriteAcknowledgement) {
    // Address and command are enough of a request for this check, which unlike Validate does not
    // insist on full request length.
    const Bytes vxWrite{0x01, 0xA6};
    const Bytes qbWrite{0x01, 0xA4};
    const Bytes goodVx = C({0x01, 0xA6});
    const Bytes goodQb = C({0x01, 0xA4});
    const Bytes badQb{0x01, 0xA4, 0x00, 0x00};
    EXPECT_TRUE(ResponseFrameValidator::IsCompactWriteAcknowledgement(goodVx, vxWrite, ProtocolProfile::VX640));
    EXPECT_TRUE(
        ResponseFrameValidator::IsCompactWriteAcknowledgement(Bytes{0x01, 0xA6, 0, 0}, vxWrite, ProtocolProfile::VX640))
        << "the VX640 dialect leaves the CRC to validation";
    EXPECT_TRUE(ResponseFrameValidator::IsCompactWriteAcknowledgement(goodQb, qbWrite, ProtocolProfile::QB730));
    // The same zeroed CRC that passes under VX640 is refused here, because for QB730 the CRC is
    // part of recognising the acknowledgement.
    EXPECT_FALSE(ResponseFrameValidator::IsCompactWriteAcknowledgement(badQb, qbWrite, ProtocolProfile::QB730));
    // The command must equal that of the request, and a read is never acknowledged this way.
    EXPECT_FALSE(
        ResponseFrameValidator::IsCompactWriteAcknowledgement(goodVx, Bytes{0x01, 0xA5}, ProtocolProfile::VX640));
    EXPECT_FALSE(
        ResponseFrameValidator::IsCompactWriteAcknowledgement(Bytes{0x01, 0xA6, 0}, vxWrite, ProtocolProfile::VX640));
    // A request too short to hold a command yields false, not an exception.
    EXPECT_FALSE(ResponseFrameValidator::IsCompactWriteAcknowledgement(goodVx, Bytes{0x01}, ProtocolProfile::VX640));
}

TEST(ResponseFrameValidator, ModbusReplies) {
    const Bytes read = C({0x01, 0x03, 0x00, 0x0A, 0x00, 0x0A});
    const Bytes single = C({0x01, 0x06, 0x00, 0x05, 0x12, 0x34});
    // Writes ten registers from 000A: the count is 000A and the byte count 14 hex, which is 20,
    // two bytes for each register.
    Bytes multipleBody{0x01, 0x10, 0x00, 0x0A, 0x00, 0x0A, 0x14};
    multipleBody.resize(multipleBody.size() + 20, 0x41);
    const Bytes multiple = C(multipleBody);
    Bytes readReplyBody{0x01, 0x03, 0x14};
    readReplyBody.resize(readReplyBody.size() + 20, 0x41);
    auto readReply = C(readReplyBody);
    auto readReplyBadCrc = readReply;
    // Index 5 lies in the data, behind the three header bytes, so address, function and byte count
    // stay valid and the CRC alone is wrong.
    readReplyBadCrc[5] ^= 0x01;

    // A single write must be echoed whole, so 1235 for 1234 is refused. The reply to a multiple
    // write carries no data, so just its register and count are compared with the request. An
    // exception reply (83 for 03) surfaces as a function mismatch.
    struct ModbusCase {
        const char* name;
        Bytes request, frame;
        std::string outcome;
    } cases[] = {
        {"read reply", read, readReply, "ok"},
        {"write single echo", single, single, "ok"},
        {"write multiple echo", multiple, C({0x01, 0x10, 0x00, 0x0A, 0x00, 0x0A}), "ok"},
        {"address", read, C({0x02, 0x03, 0x00}), "响应地址与请求不一致。"},
        {"function", read, C({0x01, 0x83, 0x02}), "响应命令码与请求不一致。"},
        {"CRC", read, readReplyBadCrc, "响应帧 CRC 校验失败。"},
        {"single differs", single, C({0x01, 0x06, 0x00, 0x05, 0x12, 0x35}), "写入确认帧与请求不一致。"},
        {"multiple count differs", multiple, C({0x01, 0x10, 0x00, 0x0A, 0x00, 0x09}),
         "写入确认的寄存器地址或数量与请求不一致。"},
        {"multiple register differs", multiple, C({0x01, 0x10, 0x00, 0x0B, 0x00, 0x0A}),
         "写入确认的寄存器地址或数量与请求不一致。"},
        {"one byte", read, Bytes{0x01}, "响应帧长度不足。"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Outcome([&] { ResponseFrameValidator::ValidateModbus(c.frame, c.request); }), c.outcome) << c.name;
}

TEST(RegisterFrameCodec, BodiesAndFields) {
    // Both 16-bit values go out high byte first: 1234 becomes 12 34.
    EXPECT_EQ(RegisterFrameCodec::CreateBody(0x07, 0xA4, 0x1234, 0xABCD), (Bytes{0x07, 0xA4, 0x12, 0x34, 0xAB, 0xCD}));
    const Bytes data{0x01, 0x02, 0x03};
    EXPECT_EQ(RegisterFrameCodec::CreateBody(0x01, 0xA6, 0x09, 0, std::span<const uint8_t>(data)),
              (Bytes{0x01, 0xA6, 0x00, 0x09, 0x00, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03}));
    EXPECT_EQ(RegisterFrameCodec::CreateBody(0x01, 0xA6, 0x09, 0, std::span<const uint8_t>()).size(), 8u)
        << "present but empty data still carries its length field";
    // One byte more than the 16-bit length field can express, whose largest value is 65535.
    const Bytes big(65536, 0);
    EXPECT_EQ(Outcome([&] { RegisterFrameCodec::CreateBody(1, 0xA6, 0, 0, std::span<const uint8_t>(big)); }),
              "argument:Specified argument was out of the range of valid values. (Parameter 'data')");

    const Bytes frame = C({0x01, 0xA5, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0xBE, 0xEF});
    // The payload starts at index 8, after the length field, and stops before the CRC.
    EXPECT_EQ(RegisterFrameCodec::Payload(frame), (Bytes{0xBE, 0xEF}));
    // A compact acknowledgement has no length field, and its payload is empty rather than an
    // error.
    EXPECT_TRUE(RegisterFrameCodec::Payload(C({0x01, 0xA6})).empty());
    EXPECT_EQ(RegisterFrameCodec::ReadUInt16(frame, 8), 0xBEEF);
    // At the last index only one byte is left, half of a value.
    EXPECT_THROW(RegisterFrameCodec::ReadUInt16(frame, frame.size() - 1), ArgumentOutOfRangeError);
    // Adding 2 to this offset would wrap round to 1 and look in range, so the bounds check has to
    // withstand overflow.
    EXPECT_THROW(RegisterFrameCodec::ReadUInt16(frame, SIZE_MAX), ArgumentOutOfRangeError);
}

}  // namespace
