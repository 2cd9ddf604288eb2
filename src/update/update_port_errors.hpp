// How port failures appear in the firmware update: the interruption error that a port operation
// ended by the platform becomes, and the stable names by which failure kinds are written into
// the trace and the interruption text.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace corvane::update {

// A stable, distinct name per failure kind ("IoError", "TimeoutError", ...).
std::string_view FailureKindName(const std::exception& failure) noexcept;

// "{kind}: {message}", the form in which failures are written into the trace.
std::string FailureText(const std::exception& failure);

// The platform ended an open, read or write of the update port (the port went away or the
// driver aborted the operation). An I/O error; the underlying failure is kept as its cause.
class UpdatePortInterruptedError : public IoError {
public:
    CORVANE_ERROR_KIND(kIoError, "UpdatePortInterruptedError")
    // `action` is the operation in words: "打开", "读取" or "写入".
    UpdatePortInterruptedError(const std::string& portName, const std::string& action, const std::exception& cause,
                               std::exception_ptr causePtr);
    const std::exception_ptr& Cause() const noexcept { return cause_; }

private:
    std::exception_ptr cause_;
};

}  // namespace corvane::update
