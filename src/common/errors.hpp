// Typed errors. Every failure inside the library is raised as one of these; the call frame maps
// each kind to a result code (a refinement maps like the kind it refines).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace corvane {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Argument errors. A named parameter is appended as " (Parameter 'name')".
class ArgumentError : public Error {
public:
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
    explicit ArgumentOutOfRangeError(const std::string& paramName,
                                     const std::string& message = "Specified argument was out of the range of valid values.")
        : ArgumentError(message, paramName) {}
};

class ArgumentNullError : public ArgumentError {
public:
    explicit ArgumentNullError(const std::string& paramName, const std::string& message = "Value cannot be null.")
        : ArgumentError(message, paramName) {}
};

// A number or value in text form that does not parse.
class FormatError : public Error {
public:
    using Error::Error;
};

// Malformed, truncated or checksum-failing data from outside (a reply, a package).
class InvalidDataError : public Error {
public:
    using Error::Error;
};

class ArithmeticError : public Error {
public:
    using Error::Error;
};

class OverflowError : public ArithmeticError {
public:
    explicit OverflowError(const std::string& message = "Arithmetic operation resulted in an overflow.")
        : ArithmeticError(message) {}
};

class IoError : public Error {
public:
    using Error::Error;
};

class EndOfStreamError : public IoError {
public:
    explicit EndOfStreamError(const std::string& message = "Attempted to read past the end of the stream.")
        : IoError(message) {}
};

// The platform ended a port operation because the port went away under it (hang-up, unplugged
// adapter, driver abort). An I/O error; the firmware update reports it as an interruption.
class PortAbortedError : public IoError {
public:
    using IoError::IoError;
};

// A device answered with an error (VX640 or QB730 refusal). An I/O error that the frame reports
// with its own code.
class DeviceError : public IoError {
public:
    using IoError::IoError;
};

class AccessDeniedError : public Error {
public:
    using Error::Error;
};

class TimeoutError : public Error {
public:
    explicit TimeoutError(const std::string& message = "The operation has timed out.") : Error(message) {}
};

class CancelledError : public Error {
public:
    explicit CancelledError(const std::string& message = "The operation was canceled.") : Error(message) {}
};

class InvalidOperationError : public Error {
public:
    using Error::Error;
};

class ObjectDisposedError : public InvalidOperationError {
public:
    explicit ObjectDisposedError(const std::string& objectName)
        : InvalidOperationError("Cannot access a disposed object. Object name: '" + objectName + "'."),
          object_(objectName) {}
    const std::string& ObjectName() const noexcept { return object_; }

private:
    std::string object_;
};

class NotSupportedError : public Error {
public:
    using Error::Error;
};

// A boundary error that carries the result code to return (2 to 5).
class AbiError : public Error {
public:
    AbiError(int32_t code, const std::string& message) : Error(message), code_(code) {}
    int32_t Code() const noexcept { return code_; }

private:
    int32_t code_;
};

// The failure of a write the device did not acknowledge (an IoError).
inline constexpr const char* kNotAcknowledgedMessage = "Device did not acknowledge the command.";

// The boundary errors that the layers below the C boundary raise, each with its one result code.

// An unknown, closed or wrong-kind handle, or a device of the other kind.
class WrongHandleKindError : public AbiError {
public:
    explicit WrongHandleKindError(const std::string& message) : AbiError(2, message) {}
};

// An unknown item, or a device whose identity does not match.
class NotFoundError : public AbiError {
public:
    explicit NotFoundError(const std::string& message) : AbiError(4, message) {}
};

// The device, handle, port or manager is in use.
class BusyError : public AbiError {
public:
    explicit BusyError(const std::string& message) : AbiError(5, message) {}
};

// Another user in the process holds the port.
class PortReservedError : public BusyError {
public:
    static constexpr const char* kMessage = "Port is reserved.";
    PortReservedError() : BusyError(kMessage) {}
};

}  // namespace corvane
