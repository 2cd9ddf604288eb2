// Typed errors. Every failure inside the library is raised as one of these; each kind knows the
// result code the call frame returns for it (a refinement maps like the kind it refines unless it
// says otherwise) and the kind name the update trace prints.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/result_code.hpp"

namespace corvane {

// Declares the result code and trace name of an error kind.
#define CORVANE_ERROR_KIND(code, name)                                 \
  result::Code Code() const noexcept override { return result::code; } \
  std::string_view KindName() const noexcept override { return name; }

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // Any failure of no other kind.
    virtual result::Code Code() const noexcept { return result::kInternalError; }
    virtual std::string_view KindName() const noexcept { return "Error"; }
};

// Argument errors. A named parameter is appended as " (Parameter 'name')".
class ArgumentError : public Error {
public:
    CORVANE_ERROR_KIND(kInvalidArgument, "ArgumentError")
    explicit ArgumentError(const std::string& message, const std::string& paramName = {})
        : Error(Compose(message, paramName)), param_(paramName) {}
    const std::string& ParamName() const noexcept { return param_; }

    static std::string Compose(const std::string& message, const std::string& paramName) {
        return paramName.empty() ? message : message + " (Parameter '" + paramName + "')";
    }

private:
    std::string param_;
};

class ArgumentOutOfRangeError : public ArgumentError {
public:
    CORVANE_ERROR_KIND(kInvalidArgument, "ArgumentOutOfRangeError")
    explicit ArgumentOutOfRangeError(
        const std::string& paramName,
        const std::string& message = "Specified argument was out of the range of valid values.")
        : ArgumentError(message, paramName) {}
};

class ArgumentNullError : public ArgumentError {
public:
    CORVANE_ERROR_KIND(kInvalidArgument, "ArgumentNullError")
    explicit ArgumentNullError(const std::string& paramName, const std::string& message = "Value cannot be null.")
        : ArgumentError(message, paramName) {}
};

// A number or value in text form that does not parse.
class FormatError : public Error {
public:
    CORVANE_ERROR_KIND(kInvalidArgument, "FormatError")
    using Error::Error;
};

// Malformed, truncated or checksum-failing data from outside (a reply, a package).
class InvalidDataError : public Error {
public:
    CORVANE_ERROR_KIND(kInvalidData, "InvalidDataError")
    using Error::Error;
};

class ArithmeticError : public Error {
public:
    CORVANE_ERROR_KIND(kInvalidData, "ArithmeticError")
    using Error::Error;
};

class OverflowError : public ArithmeticError {
public:
    CORVANE_ERROR_KIND(kInvalidData, "ArithmeticError")
    explicit OverflowError(const std::string& message = "Arithmetic operation resulted in an overflow.")
        : ArithmeticError(message) {}
};

class IoError : public Error {
public:
    CORVANE_ERROR_KIND(kIoError, "IoError")
    using Error::Error;
};

class EndOfStreamError : public IoError {
public:
    CORVANE_ERROR_KIND(kIoError, "EndOfStreamError")
    explicit EndOfStreamError(const std::string& message = "Attempted to read past the end of the stream.")
        : IoError(message) {}
};

// The platform ended a port operation because the port went away under it (hang-up, unplugged
// adapter, driver abort). An I/O error; the firmware update reports it as an interruption.
class PortAbortedError : public IoError {
public:
    CORVANE_ERROR_KIND(kIoError, "PortAbortedError")
    using IoError::IoError;
};

// A device answered with an error (VX640 or QB730 refusal). An I/O error that the frame reports
// with its own code.
class DeviceError : public IoError {
public:
    CORVANE_ERROR_KIND(kDeviceError, "DeviceError")
    using IoError::IoError;
};

class AccessDeniedError : public Error {
public:
    CORVANE_ERROR_KIND(kIoError, "AccessDeniedError")
    using Error::Error;
};

class TimeoutError : public Error {
public:
    CORVANE_ERROR_KIND(kTimeout, "TimeoutError")
    explicit TimeoutError(const std::string& message = "The operation has timed out.") : Error(message) {}
};

class CancelledError : public Error {
public:
    CORVANE_ERROR_KIND(kCancelled, "CancelledError")
    explicit CancelledError(const std::string& message = "The operation was canceled.") : Error(message) {}
};

class InvalidOperationError : public Error {
public:
    CORVANE_ERROR_KIND(kInvalidState, "InvalidOperationError")
    using Error::Error;
};

class ObjectDisposedError : public InvalidOperationError {
public:
    CORVANE_ERROR_KIND(kInvalidState, "ObjectDisposedError")
    explicit ObjectDisposedError(const std::string& objectName)
        : InvalidOperationError("Cannot access a disposed object. Object name: '" + objectName + "'."),
          object_(objectName) {}
    const std::string& ObjectName() const noexcept { return object_; }

private:
    std::string object_;
};

class NotSupportedError : public Error {
public:
    CORVANE_ERROR_KIND(kInternalError, "NotSupportedError")
    using Error::Error;
};

// A boundary error that carries the result code to return (2 to 5): the one kind whose code is
// chosen where it is raised.
class AbiError : public Error {
public:
    AbiError(result::Code code, const std::string& message) : Error(message), code_(code) {}
    result::Code Code() const noexcept override { return code_; }
    std::string_view KindName() const noexcept override { return "AbiError"; }

private:
    result::Code code_;
};

// The failure of a write the device did not acknowledge (an IoError).
inline constexpr const char* kNotAcknowledgedMessage = "Device did not acknowledge the command.";

// The boundary errors that the layers below the C boundary raise, each with its one result code.

// An unknown, closed or wrong-kind handle, or a device of the other kind.
class WrongHandleKindError : public AbiError {
public:
    explicit WrongHandleKindError(const std::string& message) : AbiError(result::kInvalidHandle, message) {}
};

// An unknown item, or a device whose identity does not match.
class NotFoundError : public AbiError {
public:
    explicit NotFoundError(const std::string& message) : AbiError(result::kNotFound, message) {}
};

// The device, handle, port or manager is in use.
class BusyError : public AbiError {
public:
    explicit BusyError(const std::string& message) : AbiError(result::kBusy, message) {}
};

// Another user in the process holds the port.
class PortReservedError : public BusyError {
public:
    static constexpr const char* kMessage = "Port is reserved.";
    PortReservedError() : BusyError(kMessage) {}
};

}  // namespace corvane
