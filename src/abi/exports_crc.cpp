// CRC export of the register link.
#include "abi/abi.hpp"
#include "corvane/corvane.h"
#include "link/modbus_crc16.hpp"

using namespace corvane;

CORVANE_EXPORT VX640Net_Crc16Modbus(const uint8_t* data, size_t length, uint16_t* crc) {
    return abi::GuardCall([&] {
        auto* out = abi::Output(crc);
        const auto bytes = abi::ReadBytes(data, length);
        *out = link::ModbusCrc16::Compute(bytes);
    });
}
