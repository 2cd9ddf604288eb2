// The Win32 serial port. Opened for overlapped I/O; every wait is a WaitForMultipleObjects on the
// operation's event and an event that a stop callback signals, so a waiting thread uses no CPU
// and cancellation ends a wait at once.
#pragma once

#ifdef _WIN32

#  include <chrono>
#  include <cstddef>
#  include <cstdint>
#  include <span>
#  include <stop_token>
#  include <string>

#  include "serial/serial_port.hpp"

namespace corvane::serial {

class WindowsSerialPort final : public ISerialPort {
public:
    WindowsSerialPort(std::string portName, const PortSettings& settings);
    ~WindowsSerialPort() override;
    WindowsSerialPort(const WindowsSerialPort&) = delete;
    WindowsSerialPort& operator=(const WindowsSerialPort&) = delete;

    const std::string& PortName() const noexcept override { return name_; }
    PortSettings& Settings() noexcept override { return settings_; }

    // Failures: bad settings are argument errors (a baud rate of 0 or less, or one the driver
    // refuses, names `baudRate`); a port held by another program, or one this user may not open,
    // is AccessDeniedError; a missing port or a device that is no serial port is IoError.
    // Nothing stays open after a failure.
    void Open() override;
    bool IsOpen() const noexcept override { return handle_ != nullptr; }
    void Close() noexcept override;

    std::size_t Read(std::span<uint8_t> buffer, std::chrono::milliseconds timeout,
                     std::stop_token cancel = {}) override;
    void Write(std::span<const uint8_t> data) override;

    std::size_t BytesToRead() override;
    void DiscardInBuffer() override;
    void DiscardOutBuffer() override;
    void SetDtr(bool on) override;
    void SetRts(bool on) override;
    std::optional<PortNode> Node() const noexcept override;

    // The path that Open uses: the port name, with the device namespace prefix \\.\ for a name
    // such as "COM3" (needed from COM10 on, harmless below).
    std::string DevicePath() const;

private:
    void RequireOpen() const;
    [[noreturn]] void ThrowIo(const char* operation, unsigned long err) const;
    void ApplyModemLine(bool dtr, bool on);
    // Completes one overlapped operation that ReadFile/WriteFile started (`started`: it already
    // completed): waits on its event until it ends, the deadline falls due or, when
    // `cancellable`, a stop callback sets the cancel event, cancelling it in the last two cases.
    // Returns the bytes transferred (also those of a cancelled operation); `expired` and
    // `cancelled` tell why it ended early.
    std::size_t Complete(void* overlapped, bool started, std::chrono::steady_clock::time_point deadline,
                         bool cancellable, const char* operation, bool& expired, bool& cancelled);
    std::size_t ReadQueued(std::span<uint8_t> buffer);
    std::size_t QueuedBytes();

    std::string name_;
    PortSettings settings_;
    void* handle_ = nullptr;  // HANDLE of the open port, nullptr when closed
    // Manual-reset events: one per direction for the running overlapped operation (a read and a
    // write on two threads never share one), and one that a stop callback sets.
    void* readEvent_ = nullptr;
    void* writeEvent_ = nullptr;
    void* cancelEvent_ = nullptr;
};

}  // namespace corvane::serial

#endif  // _WIN32
