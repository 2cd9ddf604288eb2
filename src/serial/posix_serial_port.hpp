// The POSIX termios serial port. Opened non-blocking; every wait is a poll() on the port and a
// wake-up descriptor that a stop callback signals, so a waiting thread uses no CPU and
// cancellation ends a wait at once.
#pragma once

#ifndef _WIN32

#  include <termios.h>

#  include <chrono>
#  include <cstddef>
#  include <cstdint>
#  include <memory>
#  include <optional>
#  include <span>
#  include <stop_token>
#  include <string>

#  include "serial/serial_port.hpp"

namespace corvane::serial {

class PosixSerialPort final : public ISerialPort {
public:
    PosixSerialPort(std::string portName, const PortSettings& settings);
    ~PosixSerialPort() override;
    PosixSerialPort(const PosixSerialPort&) = delete;
    PosixSerialPort& operator=(const PosixSerialPort&) = delete;

    const std::string& PortName() const noexcept override { return name_; }
    PortSettings& Settings() noexcept override { return settings_; }

    // Failures: bad settings are argument errors (a baud rate of 0 or less, or one the platform
    // cannot set, names `baudRate`); a port held by another program (flock, or exclusive mode
    // set by another open) is AccessDeniedError, as is EACCES/EPERM/EBUSY from open(); a missing
    // device or one that is no terminal is IoError. Nothing stays open after a failure.
    void Open() override;
    bool IsOpen() const noexcept override { return fd_ >= 0; }
    void Close() noexcept override;

    std::size_t Read(std::span<uint8_t> buffer, std::chrono::milliseconds timeout,
                     std::stop_token cancel = {}) override;
    std::size_t ReadExpected(std::span<uint8_t> buffer, std::chrono::milliseconds timeout,
                             std::stop_token cancel = {}) override;
    void Write(std::span<const uint8_t> data) override;

    std::size_t BytesToRead() override;
    void DiscardInBuffer() override;
    void DiscardOutBuffer() override;
    void SetDtr(bool on) override;
    void SetRts(bool on) override;
    std::optional<PortNode> Node() const noexcept override;

    // The open descriptor, or -1.
    int NativeHandle() const noexcept { return fd_; }
    // The path that Open uses: the port name, or /dev/<name> for a bare name such as "ttyUSB0".
    std::string DevicePath() const;

private:
    void RequireOpen() const;
    [[noreturn]] void ThrowIo(const char* operation, int err) const;
    [[noreturn]] void ThrowHangUp() const;
    void ApplyModemLines(int lines, bool on, const char* operation);
    void DrainWakeup() noexcept;
    // Bytes that a read took from the driver beyond what its caller asked for.
    std::size_t TakeBuffered(std::span<uint8_t> buffer) noexcept;

    std::string name_;
    PortSettings settings_;
    int fd_ = -1;
    int wakeRead_ = -1;   // readable once a stop callback fired
    int wakeWrite_ = -1;  // same descriptor as wakeRead_ where eventfd exists
    bool exclusiveSet_ = false;
    // Input already taken from the driver: a small read takes a whole chunk, so that the
    // reader's short head reads cost no system call each. It counts as waiting input for
    // BytesToRead and goes with DiscardInBuffer and Close, as the driver's buffer would.
    std::unique_ptr<uint8_t[]> inbox_;
    std::size_t inboxBegin_ = 0;
    std::size_t inboxEnd_ = 0;
    // The last read filled what it was given, so more may be waiting: read before polling.
    bool moreMayWait_ = false;

    // A long read on a slow line waits for many bytes at once instead of waking for every USB
    // packet: the terminal's minimum count (with no inter-byte timer, poll() reports the
    // terminal readable only once that many bytes are buffered), and a sleep fitted to the
    // arrival rate measured since the first byte after the last write.
    std::size_t ReadCore(std::span<uint8_t> buffer, std::chrono::milliseconds timeout, std::stop_token cancel,
                         bool expected);
    void SetMinimumCount(std::size_t count);
    // How long to let bytes gather before reading `wanted` more with `waiting` already buffered:
    // zero when the rate is not known yet or the line is fast.
    std::chrono::microseconds GatherTime(std::size_t wanted, std::size_t waiting) const;
    // Microseconds a byte took since the first read after the last write, when that is known and
    // near the baud rate's.
    std::optional<double> LineMicrosecondsPerByte() const;
    void NoteArrival(std::size_t bytes);
    std::size_t DriverBytes();
    termios tio_{};  // the attributes Open set, VMIN aside
    bool tioValid_ = false;
    std::size_t minimumCount_ = 1;
    std::chrono::steady_clock::time_point burstStart_{};
    std::chrono::steady_clock::time_point lastArrival_{};
    std::size_t burstBytes_ = 0;  // bytes read since the first one after the last write
    std::size_t firstChunk_ = 0;  // of which the first read's
};

namespace detail {
// The termios speed constant for a standard rate, or nullopt.
std::optional<unsigned> StandardSpeed(int32_t baudRate) noexcept;
// Whether rates without a speed constant can be set on this platform.
bool SupportsCustomBaudRates() noexcept;
// Sets any rate on an open terminal (Linux termios2 / BOTHER). Returns 0 or the errno.
int SetCustomBaudRate(int fd, int32_t baudRate) noexcept;
// The output rate the driver holds, through termios2 where it exists; -1 when unknown.
int64_t ReadOutputBaudRate(int fd) noexcept;
}  // namespace detail

}  // namespace corvane::serial

#endif  // !_WIN32
