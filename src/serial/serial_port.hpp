// The platform serial port as the library uses it: one object per port, opened and closed by
// its owner. Waiting for bytes blocks in the OS until data arrives, the time-out falls due or
// cancellation is requested; nothing here polls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

namespace corvane::serial {

struct PortSettings {
    int32_t baudRate = 115200;
    std::chrono::milliseconds readTimeout{100};    // default bound of a blocking Read
    std::chrono::milliseconds writeTimeout{1000};  // bound of one Write
    int32_t readBufferSize = 0;                    // driver buffer sizes; 0 = platform default
    int32_t writeBufferSize = 0;
    bool dtr = true;  // modem lines after opening (platform default is on)
    bool rts = true;
};

// The checks every port makes of its name and settings before it opens: ArgumentError for an
// empty name, ArgumentOutOfRangeError for a baud rate that is not positive or a negative buffer
// size.
void CheckOpenArguments(const std::string& name, const PortSettings& settings);

// When a write that starts now must have ended; ArgumentOutOfRangeError("writeTimeout") unless
// the settings' write time-out is positive.
std::chrono::steady_clock::time_point WriteDeadline(const PortSettings& settings);

// The device node an open port is on, as far as the platform can tell one from another: on
// POSIX the file system's device number and the inode of the node the path resolved to, and the
// node's own device number (a re-pointed link or a replugged adapter gives another); on Windows
// a constant, so that there only a session that ended with an I/O error marks a change.
struct PortNode {
    uint64_t fileSystem = 0;
    uint64_t inode = 0;
    uint64_t device = 0;
    bool operator==(const PortNode&) const = default;
};

class ISerialPort {
public:
    virtual ~ISerialPort() = default;

    virtual const std::string& PortName() const noexcept = 0;
    virtual PortSettings& Settings() noexcept = 0;  // takes effect at Open (or the next call)

    // Opens exclusively in raw 8N1 without flow control. A port held elsewhere fails with
    // AccessDeniedError; a missing port with IoError.
    virtual void Open() = 0;
    virtual bool IsOpen() const noexcept = 0;
    // Never blocks: pending output is discarded first. Safe to call more than once.
    virtual void Close() noexcept = 0;

    // Reads at least one and at most buffer.size() bytes, waiting up to `timeout` for the first.
    // Returns 0 when the time-out fell due with nothing received; a time-out of zero or less
    // only takes what is waiting now. Throws CancelledError when `cancel` is requested (also
    // when it already was), IoError when the port went away (unplug, hang-up), and an
    // out-of-range argument error for an empty buffer.
    virtual std::size_t Read(std::span<uint8_t> buffer, std::chrono::milliseconds timeout,
                             std::stop_token cancel = {}) = 0;
    // Read for a caller that awaits every byte of `buffer` (the rest of a reply whose length is
    // known): a port on a slow line may let them gather before it wakes, but never waits past
    // their arrival and never holds back bytes at the time-out. Same contract as Read otherwise.
    virtual std::size_t ReadExpected(std::span<uint8_t> buffer, std::chrono::milliseconds timeout,
                                     std::stop_token cancel = {}) {
        return Read(buffer, timeout, std::move(cancel));
    }
    // Writes every byte or throws TimeoutError after the write time-out (Settings().writeTimeout,
    // which must be greater than zero); IoError when the port went away.
    virtual void Write(std::span<const uint8_t> data) = 0;

    // On a closed port these throw InvalidOperationError, except SetDtr/SetRts, which then only
    // record the level for the next Open. Modem lines that the kind of port lacks (a
    // pseudo-terminal) are silently left alone.
    virtual std::size_t BytesToRead() = 0;
    virtual void DiscardInBuffer() = 0;
    virtual void DiscardOutBuffer() = 0;
    virtual void SetDtr(bool on) = 0;
    virtual void SetRts(bool on) = 0;

    // The node of the open port (one stat), or none when the port is closed or its kind cannot
    // tell (an in-memory port).
    virtual std::optional<PortNode> Node() const noexcept { return std::nullopt; }
};

// Creates the platform port for `portName` (not opened).
std::unique_ptr<ISerialPort> CreatePlatformPort(const std::string& portName, const PortSettings& settings = {});

}  // namespace corvane::serial
