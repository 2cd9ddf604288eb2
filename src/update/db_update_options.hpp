// Options of a firmware query or update. A client takes a checked snapshot of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "update/ymodem_sender.hpp"

namespace corvane::update {

struct DBUpdateOptions {
    std::string Terminator;  // "", "\r", "\n" or "\r\n", appended to console commands
    int32_t MaxRetries = 10;
    int32_t DataBlockSize = 1024;
    std::chrono::milliseconds QueryTimeout{3000};
    std::chrono::milliseconds IdleTimeout{350};
    std::chrono::milliseconds StartTimeout{15000};
    std::chrono::milliseconds AckTimeout{3000};
    std::chrono::milliseconds DeviceWaitTime{15000};

    // A checked copy: a terminator outside the four allowed values is an argument error
    // ("命令终止符只支持无、CR、LF 或 CRLF。"); a duration <= 0 or above 2147483647 ms is out of range
    // naming `duration`; MaxRetries outside 0..100 names `MaxRetries`; a DataBlockSize other than
    // 128 or 1024 names `DataBlockSize`.
    DBUpdateOptions Snapshot() const;

    YModemOptions ForYModem() const;
};

}  // namespace corvane::update
