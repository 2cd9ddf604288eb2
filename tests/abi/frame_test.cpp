// The call frame through the public header: result codes, the per-thread last error and the
// text-out rules.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "abi_support.hpp"

using abitest::LastError;

namespace {

// A call that fails with a known message: a null CRC output.
int32_t FailOnce() {
    // The input is a valid one-byte array, so the null output is the only thing wrong and the
    // message is predictable.
    const uint8_t data[1] = {0};
    return VX640Net_Crc16Modbus(data, 1, nullptr);
}

// The version text has 7 characters and needs 8 bytes with its NUL, so capacity 8 is the exact fit
// and 7 is one short.
TEST(Frame, VersionAndItsBufferRules) {
    char buf[16];
    // The fill pattern makes a stray write visible, both behind the text and in a buffer that was
    // refused.
    std::memset(buf, 'x', sizeof buf);
    size_t required = 0;
    ASSERT_EQ(VX640Net_GetVersion(buf, 8, &required), VX640NET_OK);
    EXPECT_STREQ(buf, "2.0.3.3");
    EXPECT_EQ(required, 8u);
    EXPECT_EQ(buf[8], 'x') << "bytes past the NUL are not touched";

    std::memset(buf, 'x', sizeof buf);
    required = 0;
    EXPECT_EQ(VX640Net_GetVersion(buf, 7, &required), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(required, 8u);
    EXPECT_EQ(buf[0], 'x') << "a too-small buffer is not touched";
    EXPECT_EQ(LastError(), "Insufficient UTF-8 buffer.");

    EXPECT_EQ(VX640Net_GetVersion(nullptr, 0, &required), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(VX640Net_GetVersion(buf, sizeof buf, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");
}

// The slot describes the latest call on the thread, so a success must remove an older message.
// Reading the slot is exempt, otherwise the second read here would find it empty.
TEST(Frame, LastErrorIsSetBySuccessAndFailure) {
    EXPECT_EQ(FailOnce(), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");
    EXPECT_EQ(LastError(), "Missing output pointer.") << "reading it does not clear it";

    size_t required = 0;
    char buf[16];
    ASSERT_EQ(VX640Net_GetVersion(buf, sizeof buf, &required), VX640NET_OK);
    char err[4] = {'x', 'x', 'x', 'x'};
    ASSERT_EQ(VX640Net_GetLastError(err, sizeof err, &required), VX640NET_OK);
    // A required size of 1 is the NUL alone, which is how an empty message looks.
    EXPECT_EQ(required, 1u) << "a success empties the slot";
    EXPECT_EQ(err[0], '\0');
}

// A caller asks for the size first and fetches the text second. That works only if the failed
// first call does not put its own buffer error into the slot.
TEST(Frame, LastErrorTwoCallPatternKeepsTheMessage) {
    ASSERT_EQ(FailOnce(), VX640NET_INVALID_ARGUMENT);
    const std::string expected = "Missing output pointer.";
    char one[1] = {'x'};
    size_t required = 0;
    EXPECT_EQ(VX640Net_GetLastError(one, 1, &required), VX640NET_BUFFER_ERROR);
    // The message has 23 characters, so 24 bytes are needed.
    EXPECT_EQ(required, expected.size() + 1);
    EXPECT_EQ(VX640Net_GetLastError(one, 1, nullptr), VX640NET_INVALID_ARGUMENT);

    std::string text(required, '\0');
    ASSERT_EQ(VX640Net_GetLastError(text.data(), required, &required), VX640NET_OK);
    EXPECT_STREQ(text.c_str(), expected.c_str());
    ASSERT_EQ(VX640Net_GetLastError(text.data(), required, &required), VX640NET_OK);
    EXPECT_STREQ(text.c_str(), expected.c_str()) << "its own failures and successes leave the slot alone";
}

TEST(Frame, LastErrorIsPerThread) {
    ASSERT_EQ(FailOnce(), VX640NET_INVALID_ARGUMENT);
    // A start value other than the empty string proves that the thread really stored its result.
    std::string seenByOther = "unset";
    std::thread([&] {
        seenByOther = LastError();  // a fresh thread has nothing stored
        char buf[16];
        size_t required = 0;
        VX640Net_GetVersion(buf, sizeof buf, &required);  // success on this thread only
    }).join();
    // The thread was joined before this read, so there is no race on the string.
    EXPECT_EQ(seenByOther, "");
    EXPECT_EQ(LastError(), "Missing output pointer.");
}

TEST(Frame, ModbusCrcAndInputArrayRules) {
    uint16_t crc = 0;
    const char* digits = "123456789";
    ASSERT_EQ(VX640Net_Crc16Modbus(reinterpret_cast<const uint8_t*>(digits), 9, &crc), VX640NET_OK);
    // 0x4B37 is the well-known check value of CRC-16/MODBUS for these nine digits.
    EXPECT_EQ(crc, 0x4B37);
    ASSERT_EQ(VX640Net_Crc16Modbus(nullptr, 0, &crc), VX640NET_OK) << "null with count 0 is an empty array";
    // With no bytes to process, the CRC keeps its initial value.
    EXPECT_EQ(crc, 0xFFFF);
    EXPECT_EQ(VX640Net_Crc16Modbus(nullptr, 1, &crc), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Invalid input buffer.");
    // The count is 2^31, one more than a signed 32-bit integer holds. The literal has only 10
    // bytes, so reading by this count would run far past its end.
    EXPECT_EQ(VX640Net_Crc16Modbus(reinterpret_cast<const uint8_t*>(digits), size_t{2147483648u}, &crc),
              VX640NET_INVALID_ARGUMENT)
        << "a count above the byte limit is refused before anything is read";
    EXPECT_EQ(LastError(), "Invalid input buffer.");
}

}  // namespace
