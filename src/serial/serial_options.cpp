/*
 * Turns away unusable settings by throwing. Two free functions check a port's name and settings
 * and turn its write time-out into a deadline; two constructors check their own members, so an
 * object with bad values never comes to exist. Where checks follow one another the first fault
 * ends them, so their order decides which argument the error names.
 */
#include "serial/serial_options.hpp"

#include "common/errors.hpp"
#include "serial/port_messages.hpp"
#include "serial/port_text.hpp"
#include "serial/serial_port.hpp"

namespace corvane::serial {

void CheckOpenArguments(const std::string& name, const PortSettings& settings) {
    if (name.empty()) throw ArgumentError(messages::kEmptyPortName, "portName");
    if (settings.baudRate <= 0) throw ArgumentOutOfRangeError("baudRate", messages::kBaudRateNotPositive);
    if (settings.readBufferSize < 0) throw ArgumentOutOfRangeError("readBufferSize", messages::kNegativeBufferSize);
    if (settings.writeBufferSize < 0) throw ArgumentOutOfRangeError("writeBufferSize", messages::kNegativeBufferSize);
}

// The result is a fixed point on the steady clock, so a write sent in several chunks can share one
// bound, and setting the system time does not shift it.
std::chrono::steady_clock::time_point WriteDeadline(const PortSettings& settings) {
    if (settings.writeTimeout <= std::chrono::milliseconds::zero())
        throw ArgumentOutOfRangeError("writeTimeout", messages::kWriteTimeOutNotPositive);
    return std::chrono::steady_clock::now() + settings.writeTimeout;
}

CommunicationTimeouts::CommunicationTimeouts(std::chrono::milliseconds firstByteTimeout,
                                             std::chrono::milliseconds frameTimeout,
                                             std::chrono::milliseconds interByteTimeout)
    : firstByte_(firstByteTimeout), frame_(frameTimeout), interByte_(interByteTimeout) {
    // Whichever value is at fault, the error names the first one.
    if (firstByte_.count() <= 0 || frame_.count() <= 0 || interByte_.count() <= 0)
        throw ArgumentOutOfRangeError("firstByteTimeout");
}

SerialConnectionOptions::SerialConnectionOptions(std::string portName, int32_t baudRate, uint8_t deviceAddress)
    : portName_(std::move(portName)), baudRate_(baudRate), deviceAddress_(deviceAddress) {
    // Test the member, not the parameter, which has already been moved from.
    if (IsBlank(portName_)) throw ArgumentError(messages::kSelectPort, "portName");
    if (baudRate_ <= 0) throw ArgumentOutOfRangeError("baudRate");
    if (deviceAddress_ == 0) throw ArgumentOutOfRangeError("deviceAddress");
}

}  // namespace corvane::serial
