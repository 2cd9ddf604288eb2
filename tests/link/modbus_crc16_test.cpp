// The table-driven CRC against the bit-by-bit definition, for lengths around each block size of
// the sliced loop and its bytewise tail, so a wrong table or a wrong split shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "link/modbus_crc16.hpp"

namespace {

using corvane::link::ModbusCrc16;

uint16_t BitwiseCrc(const std::vector<uint8_t>& bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

TEST(ModbusCrc16, MatchesTheBitwiseDefinitionAtEveryBlockBoundary) {
    uint32_t state = 12345;
    std::vector<uint8_t> all(4106 + 40);
    for (auto& b : all) {
        state = state * 1103515245u + 12345u;
        b = static_cast<uint8_t>(state >> 16);
    }
    for (std::size_t n : {0u, 1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 255u, 4106u, 4146u}) {
        const std::vector<uint8_t> bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(ModbusCrc16::Compute(bytes), BitwiseCrc(bytes)) << n << " bytes";
    }
    // A frame with its CRC appended is intact; one flipped bit anywhere is not.
    const std::vector<uint8_t> body(all.begin(), all.begin() + 100);
    auto frame = ModbusCrc16::Append(body);
    EXPECT_TRUE(ModbusCrc16::IsIntact(frame));
    for (std::size_t i : {0u, 15u, 16u, 63u, 101u}) {
        auto flipped = frame;
        flipped[i] ^= 0x10;
        EXPECT_FALSE(ModbusCrc16::IsIntact(flipped)) << "bit flipped in byte " << i;
    }
}

}  // namespace
