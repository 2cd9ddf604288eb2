// The tool's English explanation of a failure: what failed (the step, the device, the value), why
// and what to try, built from the library's result code, the operation in progress and the
// fields of a device's refusal; the library's own message is kept beside it, verbatim. One table,
// so that other front ends (the Python binding) can mirror it word for word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::tool {

// What the tool was doing when the library failed.
struct Operation {
    std::string what;              // "write average-times = 500", "connect to the VX640 on /dev/ttyUSB0"
    std::string port;              // the port, when one is involved
    bool protectedWrite = false;   // an unlocked write (the pass phrase is involved)
    bool unlockRefused = false;    // a protected write whose unlock the device refused (checked)
    bool firmwareConsole = false;  // the port is a board's firmware console (query, update)
    bool packageFile = false;      // loading a firmware package file
    bool wrongExtension = false;   // the package file's name does not end in .rbl
};

// The fields of a device's refusal, read from the library's message ("... 0x01 ... 0x86 ... 0x0004").
struct DeviceRefusal {
    int address = 0;
    int function = 0;  // 0x85 read refused, 0x86 write refused (VX640); 0x83 / 0x84 (QB730)
    int reg = -1;      // the register of a QB730 refusal; -1 for a VX640 refusal
    int code = 0;      // the device's error code
};
std::optional<DeviceRefusal> ParseDeviceRefusal(std::string_view libraryMessage);

// Failure class of a library result code: one snake_case word ("timeout", "device_error", ...).
std::string ResultClass(int32_t result);

// The English line for a failed library call: "<what>: <cause>; <what to try>". The caller adds
// the library's message.
std::string Explain(int32_t result, const Operation& operation, std::string_view libraryMessage);

// English name and advice of an update or query outcome (DBUPDATE_STATUS_*), and its JSON word.
std::string UpdateStatusText(int32_t status);
std::string UpdateStatusWord(int32_t status);
std::string UpdateStatusAdvice(int32_t status, const std::string& port);
// English name and JSON word of an update stage (DBUPDATE_STAGE_*).
std::string UpdateStageText(int32_t stage);
std::string UpdateStageWord(int32_t stage);

}  // namespace corvane::tool
