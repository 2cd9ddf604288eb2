#include "update/update_serial_transport.hpp"

#include <thread>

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
    // Ten bit times per byte, twice over, plus a margin for adapters that batch their output.
    const auto lineTime = std::chrono::milliseconds(static_cast<int64_t>(bytes.size()) * 10 * 1000 * 2 / BaudRate);
    lastWrite_ = std::chrono::steady_clock::now();
    lastWriteDrain_ = std::min(lineTime + std::chrono::milliseconds(20), std::chrono::milliseconds(500));
}

void UpdateSerialTransport::Dispose() {
    if (!port_) return;
    auto port = std::move(port_);
    if (lastWriteDrain_.count() > 0 && port->IsOpen()) {
        const auto until = lastWrite_ + lastWriteDrain_;
        if (until > std::chrono::steady_clock::now()) std::this_thread::sleep_until(until);
    }
    port->Close();
}

}  // namespace corvane::update
