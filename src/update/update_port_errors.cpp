#include "update/update_port_errors.hpp"

#include "update/update_protocol_exception.hpp"

namespace corvane::update {

std::string_view FailureKindName(const std::exception& f) noexcept {
    // Most refined kinds first.
    if (dynamic_cast<const UpdatePortInterruptedError*>(&f)) return "UpdatePortInterruptedError";
    if (dynamic_cast<const UpdateProtocolException*>(&f)) return "UpdateProtocolException";
    if (dynamic_cast<const PortAbortedError*>(&f)) return "PortAbortedError";
    if (dynamic_cast<const EndOfStreamError*>(&f)) return "EndOfStreamError";
    if (dynamic_cast<const DeviceError*>(&f)) return "DeviceError";
    if (dynamic_cast<const IoError*>(&f)) return "IoError";
    if (dynamic_cast<const AccessDeniedError*>(&f)) return "AccessDeniedError";
    if (dynamic_cast<const TimeoutError*>(&f)) return "TimeoutError";
    if (dynamic_cast<const CancelledError*>(&f)) return "CancelledError";
    if (dynamic_cast<const ObjectDisposedError*>(&f)) return "ObjectDisposedError";
    if (dynamic_cast<const InvalidOperationError*>(&f)) return "InvalidOperationError";
    if (dynamic_cast<const ArgumentOutOfRangeError*>(&f)) return "ArgumentOutOfRangeError";
    if (dynamic_cast<const ArgumentNullError*>(&f)) return "ArgumentNullError";
    if (dynamic_cast<const ArgumentError*>(&f)) return "ArgumentError";
    if (dynamic_cast<const FormatError*>(&f)) return "FormatError";
    if (dynamic_cast<const InvalidDataError*>(&f)) return "InvalidDataError";
    if (dynamic_cast<const ArithmeticError*>(&f)) return "ArithmeticError";
    if (dynamic_cast<const NotSupportedError*>(&f)) return "NotSupportedError";
    if (dynamic_cast<const AbiError*>(&f)) return "AbiError";
    if (dynamic_cast<const Error*>(&f)) return "Error";
    return "Exception";
}

std::string FailureText(const std::exception& failure) {
    return std::string(FailureKindName(failure)) + ": " + failure.what();
}

UpdatePortInterruptedError::UpdatePortInterruptedError(const std::string& portName, const std::string& action,
                                                       const std::exception& cause, std::exception_ptr causePtr)
    : IoError("串口 " + portName + " 的" + action + "操作被驱动终止或连接中断（" + FailureText(cause) +
              "）。无法据此确定关闭发起方。"),
      cause_(std::move(causePtr)) {}

}  // namespace corvane::update
