#include "update/update_serial_transport.hpp"

#include "common/errors.hpp"
#include "serial/serial_port.hpp"

namespace corvane::update {

namespace {

void Configure(serial::ISerialPort& port) {
    auto& s = port.Settings();
    s.baudRate = UpdateSerialTransport::BaudRate;
    s.readTimeout = UpdateSerialTransport::ReadTimeout;
    s.writeTimeout = UpdateSerialTransport::WriteTimeout;
    s.dtr = false;
    s.rts = false;
}

}  // namespace

UpdateSerialTransport::UpdateSerialTransport(const std::string& portName)
    : UpdateSerialTransport(serial::CreatePlatformPort(portName)) {}

UpdateSerialTransport::UpdateSerialTransport(std::unique_ptr<serial::ISerialPort> port) : port_(std::move(port)) {
    if (!port_) throw ArgumentNullError("port");
    Configure(*port_);
}

UpdateSerialTransport::~UpdateSerialTransport() { Dispose(); }

void UpdateSerialTransport::Open() {
    if (!port_) throw ObjectDisposedError("UpdateSerialTransport");
    port_->Open();
}

std::size_t UpdateSerialTransport::Read(std::span<uint8_t> buffer, std::size_t offset, std::size_t count,
                                        std::chrono::milliseconds timeout, std::stop_token token) {
    if (!port_) throw ObjectDisposedError("UpdateSerialTransport");
    if (offset > buffer.size() || count > buffer.size() - offset) throw ArgumentOutOfRangeError("count");
    if (count == 0) return 0;
    port_->Settings().readTimeout = timeout;
    try {
        return port_->Read(buffer.subspan(offset, count), timeout, token);
    } catch (const TimeoutError&) {
        return 0;
    }
}

void UpdateSerialTransport::Write(std::span<const uint8_t> bytes) {
    if (!port_) throw ObjectDisposedError("UpdateSerialTransport");
    port_->Write(bytes);
}

void UpdateSerialTransport::Dispose() {
    if (!port_) return;
    auto port = std::move(port_);
    port->Close();
}

}  // namespace corvane::update
