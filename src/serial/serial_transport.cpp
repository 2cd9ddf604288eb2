/*
 * Owns one serial port from construction until Dispose or destruction, lending it out by reference
 * in between. An empty pointer marks the disposed state.
 */
#include "serial/serial_transport.hpp"

#include "common/errors.hpp"

namespace corvane::serial {

namespace {
PortSettings BoardSettings(int32_t baudRate) {
    PortSettings s;
    s.baudRate = baudRate;
    s.readTimeout = std::chrono::milliseconds(100);
    s.writeTimeout = std::chrono::milliseconds(1000);
    return s;
}
}  // namespace

SerialPortTransport::SerialPortTransport(const std::string& portName, int32_t baudRate)
    : port_(CreatePlatformPort(portName, BoardSettings(baudRate))) {}

SerialPortTransport::SerialPortTransport(std::unique_ptr<ISerialPort> port) : port_(std::move(port)) {
    if (!port_) throw ArgumentNullError("port");
}

SerialPortTransport::~SerialPortTransport() { Dispose(); }

// The reference is valid only until Dispose destroys the port, so callers must not keep it longer.
ISerialPort& SerialPortTransport::Port() {
    if (!port_) throw ObjectDisposedError("SerialPortTransport");
    return *port_;
}

void SerialPortTransport::Dispose() noexcept {
    // Makes the destructor harmless after an explicit Dispose.
    if (!port_) return;
    port_->Close();
    port_.reset();
}

}  // namespace corvane::serial
