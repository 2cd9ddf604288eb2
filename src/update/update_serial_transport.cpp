#include "update/update_serial_transport.hpp"

#include <algorithm>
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

template <class F>
decltype(auto) UpdateSerialTransport::Watch(F&& call) {
    try {
        return call();
    } catch (const IoError&) {
        portFailed_ = true;
        throw;
    }
}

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
        return Watch([&] { return port_->Read(buffer.subspan(offset, count), timeout, token); });
    } catch (const TimeoutError&) {
        return 0;
    }
}

void UpdateSerialTransport::Write(std::span<const uint8_t> bytes) {
    if (!port_) throw ObjectDisposedError("UpdateSerialTransport");
    Watch([&] { port_->Write(bytes); });
    // Ten bit times per byte, twice over, plus a margin for adapters that batch their output.
    const auto lineTime = std::chrono::milliseconds(static_cast<int64_t>(bytes.size()) * 10 * 1000 * 2 / BaudRate);
    lastWrite_ = std::chrono::steady_clock::now();
    lastWriteDrain_ = std::min(lineTime + std::chrono::milliseconds(20), std::chrono::milliseconds(500));
}

void UpdateSerialTransport::Dispose() {
    if (!port_) return;
    const auto drain = PendingDrain();
    auto port = std::move(port_);
    if (drain.count() > 0 && port->IsOpen()) std::this_thread::sleep_for(drain);
    port->Close();
}

std::chrono::milliseconds UpdateSerialTransport::PendingDrain() const {
    if (portFailed_ || lastWriteDrain_.count() <= 0) return std::chrono::milliseconds(0);
    const auto left = lastWrite_ + lastWriteDrain_ - std::chrono::steady_clock::now();
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(0));
}

}  // namespace corvane::update
