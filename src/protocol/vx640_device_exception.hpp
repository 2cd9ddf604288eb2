// A VX640's refusal of a request: the device answered with a 6-byte error frame.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/errors.hpp"

namespace corvane::protocol {

class VX640DeviceException : public DeviceError {
public:
    VX640DeviceException(uint8_t deviceAddress, uint8_t functionCode, uint16_t errorCode)
        : DeviceError(Format(deviceAddress, functionCode, errorCode)),
          address_(deviceAddress),
          function_(functionCode),
          error_(errorCode) {}

    uint8_t DeviceAddress() const noexcept { return address_; }
    uint8_t FunctionCode() const noexcept { return function_; }  // 0x85 (read) or 0x86 (write)
    int32_t ErrorCode() const noexcept { return error_; }        // 0..65535

private:
    static std::string Format(uint8_t address, uint8_t function, uint16_t error) {
        char hex[3][16];
        std::snprintf(hex[0], sizeof hex[0], "%02X", static_cast<unsigned>(address));
        std::snprintf(hex[1], sizeof hex[1], "%02X", static_cast<unsigned>(function));
        std::snprintf(hex[2], sizeof hex[2], "%04X", static_cast<unsigned>(error));
        return std::string("VX640 设备 0x") + hex[0] + " 拒绝命令：功能码 0x" + hex[1] + "，错误码 0x" + hex[2] + "。";
    }

    uint8_t address_;
    uint8_t function_;
    int32_t error_;
};

}  // namespace corvane::protocol
