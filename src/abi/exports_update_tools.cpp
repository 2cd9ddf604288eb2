// Firmware-update tools that need no device and no handle: the package CRC and the YMODEM
// packet builder and checksum.
#include "abi/abi.hpp"
#include "corvane/corvane.h"
#include "update/rbl_package.hpp"
#include "update/ymodem_sender.hpp"

using namespace corvane;

CORVANE_EXPORT DBUpdate_Crc32(const uint8_t* data, size_t length, uint32_t* crc) {
    return abi::GuardCall([&] {
        const auto bytes = abi::ReadBytes(data, length);
        *abi::Output(crc) = update::RblPackageReader::Crc32(bytes);
    });
}

CORVANE_EXPORT DBUpdate_MakePacket(uint8_t block, const uint8_t* data, size_t length, uint8_t* packet, size_t capacity,
                                   size_t* count) {
    return abi::GuardCall([&] {
        if (length != 128 && length != 1024) throw ArgumentError(update::kBadPayloadSize);
        const auto bytes = abi::ReadBytes(data, length);
        abi::WriteBytes(update::YModemSender::Packet(block, bytes), packet, capacity, count);
    });
}

CORVANE_EXPORT DBUpdate_Crc16Xmodem(const uint8_t* data, size_t length, uint16_t* crc) {
    return abi::GuardCall([&] {
        auto* out = abi::Output(crc);
        const auto bytes = abi::ReadBytes(data, length);
        *out = update::YModemSender::Crc16(bytes);
    });
}
