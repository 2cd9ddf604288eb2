// Outcome codes of the firmware-update family and the error that carries one. A protocol failure
// of the update is an I/O error at the boundary; its status says what went wrong.
#pragma once

#include <cstdint>
#include <string>

#include "common/errors.hpp"

namespace corvane::update {

// Values of DBUPDATE_STATUS_*.
enum class DBUpdateStatus : int32_t {
    Succeeded = 0,
    Busy = 1,
    PortUnavailable = 2,
    QueryTimeout = 3,
    UnrecognizedReply = 4,
    HandshakeTimeout = 5,
    DeviceCancelled = 6,
    DeviceRejected = 7,
    TransferFailed = 8,
    ReconnectFailed = 9,
    VerificationFailed = 10,
    ResultUnconfirmed = 11,
    Cancelled = 12,
    AwaitingManualVerification = 13,
};

class UpdateProtocolException : public IoError {
public:
    CORVANE_ERROR_KIND(kIoError, "UpdateProtocolException")
    UpdateProtocolException(DBUpdateStatus status, const std::string& message) : IoError(message), status_(status) {}
    DBUpdateStatus Status() const noexcept { return status_; }

private:
    DBUpdateStatus status_;
};

}  // namespace corvane::update
