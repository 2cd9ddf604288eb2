/*
 * Validates option values before handing out a copy, and carries the four transfer settings over
 * to the YMODEM sender's options.
 */
#include "update/db_update_options.hpp"

#include "common/errors.hpp"

namespace corvane::update {

DBUpdateOptions DBUpdateOptions::Snapshot() const {
    if (!Terminator.empty() && Terminator != "\r" && Terminator != "\n" && Terminator != "\r\n")
        throw ArgumentError("命令终止符只支持无、CR、LF 或 CRLF。");
    // All five durations report the same argument name, so the error does not tell which one
    // failed.
    for (const auto d : {QueryTimeout, IdleTimeout, StartTimeout, AckTimeout, DeviceWaitTime})
        if (d.count() <= 0 || d.count() > 2147483647) throw ArgumentOutOfRangeError("duration");
    if (MaxRetries < 0 || MaxRetries > 100) throw ArgumentOutOfRangeError("MaxRetries");
    if (DataBlockSize != 128 && DataBlockSize != 1024) throw ArgumentOutOfRangeError("DataBlockSize");
    return *this;
}

YModemOptions DBUpdateOptions::ForYModem() const {
    // Nothing is checked here; out-of-range values pass straight through unless this is called on
    // a snapshot.
    YModemOptions y;
    y.MaxRetries = MaxRetries;
    y.DataBlockSize = DataBlockSize;
    y.StartTimeout = StartTimeout;
    y.AckTimeout = AckTimeout;
    return y;
}

}  // namespace corvane::update
