/*
 * Turns exceptions into "kind: message" text and builds the port interruption error around such a
 * text.
 */
#include "update/update_port_errors.hpp"

#include "update/update_protocol_exception.hpp"

namespace corvane::update {

std::string_view FailureKindName(const std::exception& f) noexcept {
    // Exceptions not derived from Error, such as std::bad_alloc, share the fallback name.
    if (const auto* error = dynamic_cast<const Error*>(&f)) return error->KindName();
    return "Exception";
}

std::string FailureText(const std::exception& failure) {
    return std::string(FailureKindName(failure)) + ": " + failure.what();
}

// The cause reference only supplies wording for the message; causePtr is what gets stored, so both
// should refer to the same exception.
UpdatePortInterruptedError::UpdatePortInterruptedError(const std::string& portName, const std::string& action,
                                                       const std::exception& cause, std::exception_ptr causePtr)
    : IoError("串口 " + portName + " 的" + action + "操作被驱动终止或连接中断（" + FailureText(cause) +
              "）。无法据此确定关闭发起方。"),
      cause_(std::move(causePtr)) {}

}  // namespace corvane::update
