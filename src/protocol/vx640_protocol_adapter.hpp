// The frame helpers that every VX640 send path uses: re-addressing a built request and turning a
// device error frame into an error.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/vx640_device_exception.hpp"

namespace corvane::protocol::VX640ProtocolAdapter {

// A copy of a complete request with byte 0 replaced by `address` and the CRC recomputed.
// A command of 3 bytes or less is an argument error naming `command`.
std::vector<uint8_t> AddressCommand(std::span<const uint8_t> command, uint8_t address);

// Returns when `frame` is not a device error frame (byte 1 neither 0x85 nor 0x86, or fewer than
// 2 bytes). An intact 6-byte error frame raises VX640DeviceException; any other frame carrying an
// error code in byte 1 is invalid data.
void ThrowIfDeviceError(std::span<const uint8_t> frame);

}  // namespace corvane::protocol::VX640ProtocolAdapter
