// The call frame through the public header only: result codes with their messages, the
// per-thread last error, the text-out rules and the two-call pattern, null pointers and absurd
// sizes, shown through the frame's own exports and the Modbus CRC.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "abi_support.hpp"

using abitest::LastError;

namespace {

constexpr size_t kHuge = std::numeric_limits<size_t>::max();
constexpr auto kWait = std::chrono::seconds(10);

// Two known failures with different messages, and a success.
int32_t FailMissingOutput() {
    const uint8_t data[1] = {0};
    return VX640Net_Crc16Modbus(data, 1, nullptr);
}
int32_t FailInvalidInput() {
    uint16_t crc = 0;
    return VX640Net_Crc16Modbus(nullptr, 1, &crc);
}
int32_t Succeed() {
    uint16_t crc = 0;
    return VX640Net_Crc16Modbus(nullptr, 0, &crc);
}

// A buffer pre-filled with a marker so that untouched bytes can be told apart.
std::vector<char> Marked(size_t n) { return std::vector<char>(n, '#'); }

// ---- VX640Net_GetVersion: the text-out rules ----

TEST(CallFrame, VersionTextOutRules) {
    auto buf = Marked(16);
    size_t required = 0;
    ASSERT_EQ(VX640Net_GetVersion(buf.data(), 8, &required), VX640NET_OK);
    EXPECT_STREQ(buf.data(), "2.0.3.3");
    EXPECT_EQ(required, 8u) << "the required size counts the NUL";
    EXPECT_EQ(buf[8], '#') << "bytes past the NUL are not touched";
    EXPECT_EQ(LastError(), "");

    // One byte short: the size is stored, the buffer is left alone.
    buf = Marked(16);
    required = 0;
    EXPECT_EQ(VX640Net_GetVersion(buf.data(), 7, &required), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(required, 8u);
    EXPECT_EQ(std::string(buf.data(), 16), std::string(16, '#'));
    EXPECT_EQ(LastError(), "Insufficient UTF-8 buffer.");

    // A capacity far beyond the buffer is never used for more than the text and its NUL.
    buf = Marked(16);
    ASSERT_EQ(VX640Net_GetVersion(buf.data(), kHuge, &required), VX640NET_OK);
    EXPECT_STREQ(buf.data(), "2.0.3.3");
    EXPECT_EQ(buf[8], '#');
}

TEST(CallFrame, VersionNullPointers) {
    struct Case {
        const char* name;
        bool buffer;
        size_t capacity;
        bool required;
        int32_t code;
        const char* message;
        size_t storedRequired;  // 0: nothing stored
    };
    const Case cases[] = {
        {"null buffer, capacity 0 (size query)", false, 0, true, VX640NET_BUFFER_ERROR, "Insufficient UTF-8 buffer.",
         8},
        {"null buffer with a capacity", false, 64, true, VX640NET_BUFFER_ERROR, "Insufficient UTF-8 buffer.", 8},
        {"null required size", true, 64, false, VX640NET_INVALID_ARGUMENT, "Missing output pointer.", 0},
        {"everything null", false, 0, false, VX640NET_INVALID_ARGUMENT, "Missing output pointer.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto buf = Marked(64);
        size_t required = 0;
        EXPECT_EQ(VX640Net_GetVersion(c.buffer ? buf.data() : nullptr, c.capacity, c.required ? &required : nullptr),
                  c.code);
        EXPECT_EQ(LastError(), c.message);
        EXPECT_EQ(required, c.storedRequired);
        EXPECT_EQ(buf[0], '#');
    }
}

// ---- VX640Net_GetLastError ----

TEST(CallFrame, LastErrorOnAFreshThreadIsEmpty) {
    // Run on a new thread so that nothing earlier in this process can have set the slot.
    auto result = std::async(std::launch::async, [] {
        auto buf = Marked(4);
        size_t required = 99;
        const int32_t code = VX640Net_GetLastError(buf.data(), 1, &required);
        return std::make_tuple(code, required, buf);
    });
    ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
    const auto [code, required, buf] = result.get();
    EXPECT_EQ(code, VX640NET_OK);
    EXPECT_EQ(required, 1u);
    EXPECT_EQ(buf[0], '\0') << "a single NUL is written";
    EXPECT_EQ(buf[1], '#');
}

TEST(CallFrame, SuccessEmptiesAndFailureReplacesTheMessage) {
    ASSERT_EQ(FailMissingOutput(), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");
    ASSERT_EQ(FailInvalidInput(), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Invalid input buffer.") << "a later failure replaces the message";
    ASSERT_EQ(Succeed(), VX640NET_OK);

    auto buf = Marked(4);
    size_t required = 0;
    ASSERT_EQ(VX640Net_GetLastError(buf.data(), buf.size(), &required), VX640NET_OK);
    EXPECT_EQ(required, 1u) << "a success empties the slot";
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], '#');
}

TEST(CallFrame, LastErrorTwoCallPattern) {
    ASSERT_EQ(FailMissingOutput(), VX640NET_INVALID_ARGUMENT);
    const std::string expected = "Missing output pointer.";

    // First call: too small (and a null buffer), the size comes back.
    char one[1] = {'#'};
    size_t required = 0;
    EXPECT_EQ(VX640Net_GetLastError(one, 1, &required), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(required, expected.size() + 1);
    EXPECT_EQ(one[0], '#') << "a too-small buffer is not touched";
    required = 0;
    EXPECT_EQ(VX640Net_GetLastError(nullptr, 0, &required), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(required, expected.size() + 1);

    // Second call with exactly that size, then again: the same text each time.
    for (int round = 0; round < 2; ++round) {
        auto buf = Marked(required + 4);
        size_t again = 0;
        ASSERT_EQ(VX640Net_GetLastError(buf.data(), required, &again), VX640NET_OK);
        EXPECT_EQ(again, required);
        EXPECT_EQ(std::string(buf.data()), expected);
        EXPECT_EQ(buf[required], '#');
    }
}

TEST(CallFrame, LastErrorOwnFailuresKeepTheMessage) {
    ASSERT_EQ(FailInvalidInput(), VX640NET_INVALID_ARGUMENT);
    char small[2];
    size_t required = 0;
    EXPECT_EQ(VX640Net_GetLastError(small, sizeof small, &required), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(VX640Net_GetLastError(small, sizeof small, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(VX640Net_GetLastError(nullptr, 0, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Invalid input buffer.") << "its own failures neither replace nor clear the message";
    char big[64];
    EXPECT_EQ(VX640Net_GetLastError(big, kHuge, &required), VX640NET_OK) << "an absurd capacity is harmless";
    EXPECT_STREQ(big, "Invalid input buffer.");
}

TEST(CallFrame, LastErrorIsPerThread) {
    // A fails; B fails differently and then succeeds, while A's message stays A's.
    std::promise<void> aFailed, bDone;
    std::string bAfterFailure, bAfterSuccess;
    std::thread b([&] {
        if (aFailed.get_future().wait_for(kWait) != std::future_status::ready) return;
        FailMissingOutput();
        bAfterFailure = LastError();
        Succeed();
        bAfterSuccess = LastError();
        bDone.set_value();
    });
    ASSERT_EQ(FailInvalidInput(), VX640NET_INVALID_ARGUMENT);
    aFailed.set_value();
    const bool finished = bDone.get_future().wait_for(kWait) == std::future_status::ready;
    b.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(bAfterFailure, "Missing output pointer.");
    EXPECT_EQ(bAfterSuccess, "");
    EXPECT_EQ(LastError(), "Invalid input buffer.") << "B's calls did not touch A's slot";
}

TEST(CallFrame, LastErrorStaysPerThreadUnderConcurrentCalls) {
    // Two threads fail and succeed in lockstep-free loops; each always reads its own outcome.
    std::atomic<bool> go{false};
    auto worker = [&](bool missingOutput) {
        while (!go.load()) std::this_thread::yield();
        int wrong = 0;
        for (int i = 0; i < 2000; ++i) {
            const std::string expected = missingOutput ? "Missing output pointer." : "Invalid input buffer.";
            if (missingOutput)
                FailMissingOutput();
            else
                FailInvalidInput();
            if (LastError() != expected) ++wrong;
            Succeed();
            if (!LastError().empty()) ++wrong;
        }
        return wrong;
    };
    auto a = std::async(std::launch::async, worker, true);
    auto b = std::async(std::launch::async, worker, false);
    go = true;
    ASSERT_EQ(a.wait_for(kWait), std::future_status::ready);
    ASSERT_EQ(b.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(a.get(), 0);
    EXPECT_EQ(b.get(), 0);
}

// ---- Input arrays and output pointers: VX640Net_Crc16Modbus ----

TEST(CallFrame, InputArrayRules) {
    const char* digits = "123456789";
    const auto* bytes = reinterpret_cast<const uint8_t*>(digits);
    struct Case {
        const char* name;
        const uint8_t* data;
        size_t length;
        int32_t code;
        const char* message;
        uint16_t crc;  // expected on success
    };
    const Case cases[] = {
        {"check value", bytes, 9, VX640NET_OK, "", 0x4B37},
        {"null with count 0 is empty", nullptr, 0, VX640NET_OK, "", 0xFFFF},
        {"pointer with count 0 is empty", bytes, 0, VX640NET_OK, "", 0xFFFF},
        {"null with count 1", nullptr, 1, VX640NET_INVALID_ARGUMENT, "Invalid input buffer.", 0},
        {"null at the byte limit", nullptr, 2147483647u, VX640NET_INVALID_ARGUMENT, "Invalid input buffer.", 0},
        // Above the limit the count is refused before a single byte is read.
        {"one above the byte limit", bytes, size_t{2147483648u}, VX640NET_INVALID_ARGUMENT, "Invalid input buffer.", 0},
        {"largest size_t", bytes, kHuge, VX640NET_INVALID_ARGUMENT, "Invalid input buffer.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t crc = 0x1234;
        EXPECT_EQ(VX640Net_Crc16Modbus(c.data, c.length, &crc), c.code);
        EXPECT_EQ(LastError(), c.message);
        EXPECT_EQ(crc, c.code == VX640NET_OK ? c.crc : 0x1234) << "a failed call stores nothing";
    }
}

TEST(CallFrame, OutputPointerIsCheckedFirst) {
    EXPECT_EQ(VX640Net_Crc16Modbus(nullptr, kHuge, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");
}

}  // namespace
