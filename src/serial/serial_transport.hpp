// The object that owns one platform serial port and hands it to a register session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "serial/serial_port.hpp"

namespace corvane::serial {

class ISerialTransport {
public:
    virtual ~ISerialTransport() = default;
    // The port, configured but not necessarily open. The session opens, reads and writes it.
    virtual ISerialPort& Port() = 0;
};

// A platform port configured for a board: 8N1, no handshake, read time-out 100 ms, write
// time-out 1000 ms. Not opened here; Dispose (or destruction) closes and releases the port.
class SerialPortTransport final : public ISerialTransport {
public:
    SerialPortTransport(const std::string& portName, int32_t baudRate);
    explicit SerialPortTransport(std::unique_ptr<ISerialPort> port);  // test seam
    ~SerialPortTransport() override;
    SerialPortTransport(const SerialPortTransport&) = delete;
    SerialPortTransport& operator=(const SerialPortTransport&) = delete;

    // Throws ObjectDisposedError after Dispose.
    ISerialPort& Port() override;
    // Closes the port if open and releases it; later calls do nothing.
    void Dispose() noexcept;

private:
    std::unique_ptr<ISerialPort> port_;
};

}  // namespace corvane::serial
