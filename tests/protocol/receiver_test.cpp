// Read-response checks, write acknowledgements and the typed decoding of payloads.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "link/modbus_crc16.hpp"
#include "protocol/receiver.hpp"
#include "protocol/vx640_device_exception.hpp"
#include "support/read_response.hpp"

using namespace corvane;
using namespace corvane::protocol;
namespace Receiver = VX640Protocol::Receiver;
using Bytes = std::vector<uint8_t>;
using testsupport::MakeReadResponse;

namespace {

// Builds a well-formed read response around the payload, so that a test using it varies nothing
// but the payload.
Bytes Response(const Bytes& payload) { return MakeReadResponse(std::span<const uint8_t>(payload), 0x01); }

// The outcome of a call as one comparable text: the value, or the error kind and message.
template <class T>
std::string Outcome(const Bytes& frame) {
    // The handlers are tried in order, so the general one has to stay last; placed earlier it
    // would hide the kinds that the tables tell apart.
    try {
        const T value = Receiver::ReadInfo<T>(frame);
        // The choice is made at compile time because std::to_string does not accept texts or
        // vectors. For a double it prints six decimals, which is why the tables say 10.000000.
        if constexpr (std::is_same_v<T, std::string>)
            return "text:" + value;
        else if constexpr (std::is_same_v<T, Bytes>)
            return "bytes:" + std::to_string(value.size());
        else if constexpr (std::is_same_v<T, std::vector<double>>)
            return "doubles:" + std::to_string(value.size());
        else
            return "value:" + std::to_string(value);
    } catch (const VX640DeviceException& e) {
        return std::string("device:") + e.what();
    } catch (const OverflowError&) {
        return "overflow";
    } catch (const InvalidDataError& e) {
        return std::string("invalid:") + e.what();
    } catch (const std::exception& e) {
        return std::string("other:") + e.what();
    }
}

// Decodes each payload as four numeric types, since width, sign and range rules differ between
// them.
TEST(Receiver, NumericFormsOfOnePayload) {
    struct Case {
        Bytes payload;
        std::string int16, int32, int64, asDouble;
    };
    const std::string width = "invalid:Numeric payload has an invalid width.";
    // Payloads are big-endian. int16 needs exactly two bytes and is signed, so FF FE gives -2. The
    // wider forms read an unsigned number, here 65534: int32 takes 1 to 4 bytes, int64 and double
    // 1 to 8. Four bytes FF fit the width of int32 but not its range, which gives overflow and not
    // a width error. The largest int64 prints one higher as a double, because a double has too few
    // bits and rounds it to 2^63.
    const Case cases[] = {
        {{0x00, 0x0A}, "value:10", "value:10", "value:10", "value:10.000000"},
        {{0xFF, 0xFE}, "value:-2", "value:65534", "value:65534", "value:65534.000000"},
        {{0x7F}, width, "value:127", "value:127", "value:127.000000"},
        {{0xFF, 0xFF, 0xFF, 0xFF}, width, "overflow", "value:4294967295", "value:4294967295.000000"},
        {{0x7F, 0xFF, 0xFF, 0xFF}, width, "value:2147483647", "value:2147483647", "value:2147483647.000000"},
        {{0x01, 0x00, 0x00, 0x00, 0x00}, width, width, "value:4294967296", "value:4294967296.000000"},
        {{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         width,
         width,
         "value:9223372036854775807",
         "value:9223372036854775808.000000"},
        {{0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         width,
         width,
         "overflow",
         "value:9223372036854775808.000000"},
        {Bytes(9, 0x01), width, width, width, width},
        {{}, width, width, width, width},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "payload of " << c.payload.size() << " bytes");
        const auto frame = Response(c.payload);
        EXPECT_EQ(Outcome<int16_t>(frame), c.int16);
        EXPECT_EQ(Outcome<int32_t>(frame), c.int32);
        EXPECT_EQ(Outcome<int64_t>(frame), c.int64);
        EXPECT_EQ(Outcome<double>(frame), c.asDouble);
    }
    // Compares the number itself, as the text form above would hide a difference beyond six
    // decimals.
    EXPECT_EQ(Receiver::ReadInfo<double>(Response({0x00, 0x0A})), 10.0);
}

// Unlike the numeric forms, these three accept an empty payload and return an empty value.
TEST(Receiver, BytesTextAndCoefficients) {
    EXPECT_EQ(Receiver::ReadInfo<Bytes>(Response({0x00, 0x0A})), (Bytes{0x00, 0x0A}));
    EXPECT_TRUE(Receiver::ReadInfo<Bytes>(Response({})).empty());
    EXPECT_EQ(Receiver::ReadInfo<std::string>(Response({})), "");
    EXPECT_TRUE(Receiver::ReadInfo<std::vector<double>>(Response({})).empty());

    // Only the zeros at the end are cut; the one between B and C stays. The expected text needs
    // its explicit length of 4, because otherwise it would end at that inner zero.
    EXPECT_EQ(Receiver::ReadInfo<std::string>(Response({0x41, 0x42, 0x00, 0x43, 0x00, 0x00})), std::string("AB\0C", 4));
    EXPECT_EQ(Receiver::ReadInfo<std::string>(Response({0x00, 0x00})), "");
    EXPECT_EQ(Receiver::ReadInfo<std::string>(Response({'S', 0xB0, 0xFF, 'N'})), "S??N")
        << "bytes above 7F become question marks";

    // Twelve bytes hold one and a half doubles of eight bytes, so the payload is refused as a
    // whole and the first value is not returned.
    EXPECT_EQ(Outcome<std::vector<double>>(Response(Bytes(12, 0))),
              "invalid:Coefficient payload must contain complete doubles.");
    Bytes two;
    for (double v : {1.0, -2.5}) {
        const auto bits = std::bit_cast<uint64_t>(v);
        // Writes the highest byte first, with shifts from 56 down to 0. For 1.0, whose bits are
        // 3FF0000000000000, this gives 3F, F0 and six zeros.
        for (int k = 7; k >= 0; --k) two.push_back(static_cast<uint8_t>(bits >> (8 * k)));
    }
    EXPECT_EQ(Receiver::ReadInfo<std::vector<double>>(Response(two)), (std::vector<double>{1.0, -2.5}));
}

// Several frames break more than one rule, so the message that comes out shows which check runs
// first: device error, shape, length, then CRC.
TEST(Receiver, FrameChecksInTheirOrder) {
    const std::string shape = "invalid:Expected a complete read response.";
    const std::string header = "invalid:Response payload length does not match its header.";
    const std::string crc = "invalid:Response CRC is invalid.";

    const auto good = Response({0x00, 0x0A});
    auto flipped = good;
    flipped.back() ^= 0x01;
    auto wrongCommand = good;
    // The CRC is not recomputed and is now wrong as well. The expected shape message shows that
    // the command byte is checked before the CRC.
    wrongCommand[1] = 0xA6;
    // Length field says 4, three payload bytes follow.
    const Bytes shortPayload =
        link::ModbusCrc16::Append(Bytes{0x01, 0xA5, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x01, 0x02, 0x03});
    // A length mismatch is reported before a CRC that does not check either.
    auto mismatchAndBadCrc = shortPayload;
    mismatchAndBadCrc.back() ^= 0x01;

    // A read response has 8 header bytes, the payload and 2 CRC bytes, so 10 is the least possible
    // length and the nine-byte frame is one short. The 0x85 frames take the device error path,
    // where a wrong length gives a message of its own instead of the shape text.
    struct Case {
        const char* name;
        Bytes frame;
        std::string outcome;
    } cases[] = {
        {"valid", good, "value:10"},
        {"flipped CRC bit", flipped, crc},
        {"length field above payload", shortPayload, header},
        {"length before CRC", mismatchAndBadCrc, header},
        {"write command", wrongCommand, shape},
        {"nine bytes", Bytes(good.begin(), good.begin() + 9), shape},
        {"empty", {}, shape},
        {"write acknowledgement", link::ModbusCrc16::Append(Bytes{0x01, 0xA6}), shape},
        {"device error first", testsupport::MakeDeviceErrorFrame(0x85, 0x0002),
         "device:VX640 设备 0x01 拒绝命令：功能码 0x85，错误码 0x0002。"},
        {"malformed error frame", link::ModbusCrc16::Append(Bytes{0x01, 0x85, 0x00, 0x02, 0x00, 0x00}),
         "invalid:设备异常响应长度或 CRC 无效。"},
    };
    for (const auto& c : cases) EXPECT_EQ(Outcome<int32_t>(c.frame), c.outcome) << c.name;

    // Address, item and offset are not examined here.
    auto other = Bytes{0x07, 0xA5, 0x00, 0x99, 0x12, 0x34, 0x00, 0x01, 0x05};
    // The frame has another address (07), item (0099) and offset (1234) than the others here, yet
    // its length field of 1 matches its single payload byte, and that is enough.
    EXPECT_EQ(Receiver::ReadPayloadLength(link::ModbusCrc16::Append(other)), 1);
    // 65535 is the largest value the two-byte length field can hold. The result must not wrap or
    // turn negative.
    EXPECT_EQ(Receiver::ReadPayloadLength(Response(Bytes(65535, 0))), 65535);
}

// Contrasts the two checks for a write answer: the strict one wants a complete frame, the other
// one just the command byte.
TEST(Receiver, WriteAcknowledgementRules) {
    const Bytes ack = link::ModbusCrc16::Append(Bytes{0x01, 0xA6});
    auto badCrc = ack;
    // Byte 3 is the second CRC byte of the four-byte acknowledgement; address and command stay
    // intact.
    badCrc[3] ^= 0xFF;
    // Its CRC is correct, so the strict check can refuse it only because of its length: an
    // acknowledgement has exactly four bytes.
    const Bytes sixBytes = link::ModbusCrc16::Append(Bytes{0x01, 0xA6, 0x00, 0x00});
    const Bytes readCommand = link::ModbusCrc16::Append(Bytes{0x01, 0xA5});

    EXPECT_TRUE(Receiver::IsValidWriteAcknowledgement(ack));
    // The address is not compared, so an answer from 09 is as valid as one from 01.
    EXPECT_TRUE(Receiver::IsValidWriteAcknowledgement(link::ModbusCrc16::Append(Bytes{0x09, 0xA6})));
    EXPECT_FALSE(Receiver::IsValidWriteAcknowledgement(badCrc));
    EXPECT_FALSE(Receiver::IsValidWriteAcknowledgement(sixBytes));
    EXPECT_FALSE(Receiver::IsValidWriteAcknowledgement(readCommand));
    EXPECT_FALSE(Receiver::IsValidWriteAcknowledgement({}));

    // The command rule looks at byte 1 only.
    EXPECT_TRUE(Receiver::IsCommandAcknowledgement(badCrc));
    EXPECT_TRUE(Receiver::IsCommandAcknowledgement(sixBytes));
    EXPECT_TRUE(Receiver::IsCommandAcknowledgement(Bytes{0x01, 0xA6}));
    EXPECT_FALSE(Receiver::IsCommandAcknowledgement(readCommand));
    // The single byte is the right command but stands at index 0. With no byte 1 the answer is
    // false, so the length has to be checked before that byte is read.
    EXPECT_FALSE(Receiver::IsCommandAcknowledgement(Bytes{0xA6}));
    EXPECT_FALSE(Receiver::IsCommandAcknowledgement({}));
}

// Here the form is chosen at run time and the result is a variant. std::get throws if it holds
// another type, so each line checks the type as well as the value.
TEST(Receiver, DecodingByForm) {
    const auto frame = Response({0xFF, 0xFE});
    EXPECT_EQ(std::get<int16_t>(Receiver::ReadInfo(frame, ValueForm::Int16)), -2);
    EXPECT_EQ(std::get<int32_t>(Receiver::ReadInfo(frame, ValueForm::Int32)), 65534);
    EXPECT_EQ(std::get<Bytes>(Receiver::ReadInfo(frame, ValueForm::Bytes)), (Bytes{0xFF, 0xFE}));
    EXPECT_EQ(std::get<std::string>(Receiver::ReadInfo(frame, ValueForm::Text)), "??");

    // These forms cannot be decoded from a read response. The error must name the form, so that a
    // caller can see which one was passed.
    for (auto form : {ValueForm::OnOff, ValueForm::None, ValueForm::LineMask, ValueForm::AcquisitionRequest}) {
        try {
            Receiver::ReadInfo(Bytes{}, form);  // the form is refused before the frame is looked at
            ADD_FAILURE() << "accepted " << ValueFormName(form);
        } catch (const NotSupportedError& e) {
            EXPECT_EQ(e.what(), "Unsupported protocol value type: " + std::string(ValueFormName(form)) + ".");
        }
    }
}

}  // namespace
