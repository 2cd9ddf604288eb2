// The serial layer's fixed messages, shared by the POSIX and the Windows port (and by the port
// name checks): each text stands here once.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::serial::messages {

inline constexpr char kPortClosed[] = "The port is closed.";
inline constexpr char kPortAlreadyOpen[] = "The port is already open.";
inline constexpr char kEmptyPortName[] = "The port name must not be empty.";
inline constexpr char kBaudRateNotPositive[] = "The baud rate must be greater than zero.";
inline constexpr char kNegativeBufferSize[] = "The buffer size must not be negative.";
inline constexpr char kEmptyReadBuffer[] = "The read buffer must not be empty.";
inline constexpr char kWriteTimeOutNotPositive[] = "The write time-out must be greater than zero.";
inline constexpr char kWriteTimedOut[] = "The write timed out.";
inline constexpr char kMissingPortName[] = "Missing port name.";
// A port name that is blank or names no port.
inline constexpr char kSelectPort[] = "请选择串口。";

// "The serial port '<name>' is no longer available (<detail>)."
inline std::string PortGone(const std::string& name, const std::string& detail) {
    return "The serial port '" + name + "' is no longer available (" + detail + ").";
}
// "Serial port '<name>': <operation> failed: <reason>."
inline std::string PortOperationFailed(const std::string& name, const std::string& operation,
                                       const std::string& reason) {
    return "Serial port '" + name + "': " + operation + " failed: " + reason + ".";
}
inline std::string PortInUse(const std::string& name) {
    return "Access to the serial port '" + name + "' is denied: it is in use by another program.";
}
inline std::string PortAccessDenied(const std::string& name, const std::string& reason) {
    return "Access to the serial port '" + name + "' is denied (" + reason + ").";
}
inline std::string PortOpenFailed(const std::string& name, const std::string& reason) {
    return "Cannot open the serial port '" + name + "': " + reason + ".";
}
inline std::string NotASerialPort(const std::string& name) { return "'" + name + "' is not a serial port."; }
inline std::string BaudRateRefused(const std::string& name, int32_t baudRate) {
    return "The serial port '" + name + "' does not accept the baud rate " + std::to_string(baudRate) + ".";
}

}  // namespace corvane::serial::messages
