// The result codes of the C interface. Every error kind names its code here; abi/ checks each
// value against the public header's constant at compile time.
#pragma once

#include <cstdint>

namespace corvane::result {

enum Code : int32_t {
    kOk = 0,
    kInvalidArgument = 1,
    kInvalidHandle = 2,
    kBufferError = 3,
    kNotFound = 4,
    kBusy = 5,
    kCancelled = 6,
    kTimeout = 7,
    kIoError = 8,
    kInvalidData = 9,
    kDeviceError = 10,
    kInvalidState = 11,
    kInternalError = 12,
};

}  // namespace corvane::result
