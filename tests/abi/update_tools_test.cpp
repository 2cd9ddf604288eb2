// The device-free firmware-update tools through the public header: CRC-32, the YMODEM packet
// builder and CRC-16/XMODEM.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "abi_support.hpp"

using abitest::LastError;

namespace {

const uint8_t kDigits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(UpdateTools, Crc32) {
    uint32_t crc = 1;
    ASSERT_EQ(DBUpdate_Crc32(kDigits, sizeof kDigits, &crc), VX640NET_OK);
    EXPECT_EQ(crc, 0xCBF43926u);
    crc = 1;
    ASSERT_EQ(DBUpdate_Crc32(nullptr, 0, &crc), VX640NET_OK) << "a null pointer with no bytes is empty";
    EXPECT_EQ(crc, 0u);

    EXPECT_EQ(DBUpdate_Crc32(nullptr, 1, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Invalid input buffer.") << "the bytes are read before the output is checked";
    EXPECT_EQ(DBUpdate_Crc32(kDigits, sizeof kDigits, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");
}

TEST(UpdateTools, Crc16Xmodem) {
    uint16_t crc = 1;
    ASSERT_EQ(DBUpdate_Crc16Xmodem(kDigits, sizeof kDigits, &crc), VX640NET_OK);
    EXPECT_EQ(crc, 0x31C3u);
    crc = 1;
    ASSERT_EQ(DBUpdate_Crc16Xmodem(nullptr, 0, &crc), VX640NET_OK);
    EXPECT_EQ(crc, 0u);

    EXPECT_EQ(DBUpdate_Crc16Xmodem(nullptr, 1, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.") << "the output is checked before the bytes";
    EXPECT_EQ(DBUpdate_Crc16Xmodem(nullptr, 1, &crc), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Invalid input buffer.");
}

TEST(UpdateTools, MakePacketOf128ZeroBytes) {
    const std::vector<uint8_t> zeros(128, 0);
    std::vector<uint8_t> packet(140, 0xEE);
    size_t count = 0;
    ASSERT_EQ(DBUpdate_MakePacket(1, zeros.data(), zeros.size(), packet.data(), packet.size(), &count), VX640NET_OK);
    ASSERT_EQ(count, 133u);
    EXPECT_EQ(packet[0], 0x01);
    EXPECT_EQ(packet[1], 0x01);
    EXPECT_EQ(packet[2], 0xFE);
    for (size_t i = 3; i < 133; ++i) ASSERT_EQ(packet[i], 0x00) << i;
    EXPECT_EQ(packet[133], 0xEE) << "bytes past the packet are not touched";
}

TEST(UpdateTools, MakePacketOf1024Bytes) {
    std::vector<uint8_t> data(1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    uint16_t crc = 0;
    ASSERT_EQ(DBUpdate_Crc16Xmodem(data.data(), data.size(), &crc), VX640NET_OK);

    std::vector<uint8_t> packet(1029);
    size_t count = 0;
    ASSERT_EQ(DBUpdate_MakePacket(0x80, data.data(), data.size(), packet.data(), packet.size(), &count), VX640NET_OK);
    ASSERT_EQ(count, 1029u);
    EXPECT_EQ(packet[0], 0x02);
    EXPECT_EQ(packet[1], 0x80);
    EXPECT_EQ(packet[2], 0x7F);
    EXPECT_EQ(std::memcmp(packet.data() + 3, data.data(), data.size()), 0);
    EXPECT_EQ(packet[1027], crc >> 8);
    EXPECT_EQ(packet[1028], crc & 0xFF);
}

TEST(UpdateTools, MakePacketArgumentRules) {
    std::vector<uint8_t> data(1024, 0x55);
    std::vector<uint8_t> packet(1029, 0xEE);
    size_t count = 99;

    EXPECT_EQ(DBUpdate_MakePacket(1, data.data(), 1000, packet.data(), packet.size(), &count),
              VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Expected 128 or 1024 YMODEM payload bytes.");
    EXPECT_EQ(DBUpdate_MakePacket(1, nullptr, 0, packet.data(), packet.size(), &count), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Expected 128 or 1024 YMODEM payload bytes.");
    EXPECT_EQ(DBUpdate_MakePacket(1, nullptr, 128, packet.data(), packet.size(), &count), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Invalid input buffer.");
    EXPECT_EQ(count, 99u) << "nothing stored before the data was read";

    EXPECT_EQ(DBUpdate_MakePacket(1, data.data(), 128, packet.data(), 132, &count), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(LastError(), "Insufficient output buffer.");
    EXPECT_EQ(count, 133u) << "the required count is stored for a second call";
    EXPECT_EQ(packet[0], 0xEE);
    EXPECT_EQ(DBUpdate_MakePacket(1, data.data(), 128, nullptr, 0, &count), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(DBUpdate_MakePacket(1, data.data(), 128, packet.data(), packet.size(), nullptr),
              VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");
}

}  // namespace
