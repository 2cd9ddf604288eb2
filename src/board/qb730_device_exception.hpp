// A QB730 board's refusal of a request: it answered with a 6-byte status reply (0x83 to a read,
// 0x84 to a write). An I/O error with its own result code.
#pragma once

#include <cstdint>
#include <string>

#include "common/errors.hpp"

namespace corvane::board {

class Qb730DeviceException : public DeviceError {
public:
    Qb730DeviceException(uint8_t address, uint8_t function, uint16_t registerNumber, uint16_t errorCode);

    uint8_t Address() const noexcept { return address_; }       // the request's device address
    uint8_t Function() const noexcept { return function_; }     // the request's command
    uint16_t Register() const noexcept { return register_; }    // the request's register
    uint16_t ErrorCode() const noexcept { return errorCode_; }  // the reply's status value

private:
    uint8_t address_;
    uint8_t function_;
    uint16_t register_;
    uint16_t errorCode_;
};

}  // namespace corvane::board
