// The serial port of a firmware update: the board's console at 115200 8N1, no handshake, DTR
// and RTS off. The session reads it with a time-out per read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

namespace corvane::serial {
class ISerialPort;
}

namespace corvane::update {

class IUpdateTransport {
public:
    virtual ~IUpdateTransport() = default;
    virtual void Open() = 0;
    // Reads up to `count` bytes into buffer[offset...], waiting up to `timeout`; 0 when the read
    // timed out. Cancellation through `token` ends the wait with CancelledError.
    virtual std::size_t Read(std::span<uint8_t> buffer, std::size_t offset, std::size_t count,
                             std::chrono::milliseconds timeout, std::stop_token token = {}) = 0;
    virtual void Write(std::span<const uint8_t> bytes) = 0;
    // Releases the port; more calls do nothing.
    virtual void Dispose() = 0;
};

class UpdateSerialTransport final : public IUpdateTransport {
public:
    static constexpr int32_t BaudRate = 115200;
    static constexpr std::chrono::milliseconds ReadTimeout{100};
    static constexpr std::chrono::milliseconds WriteTimeout{3000};

    // A platform port for `portName`, configured but not opened.
    explicit UpdateSerialTransport(const std::string& portName);
    // Test seam: any port; it is configured the same way.
    explicit UpdateSerialTransport(std::unique_ptr<serial::ISerialPort> port);
    ~UpdateSerialTransport() override;

    void Open() override;
    std::size_t Read(std::span<uint8_t> buffer, std::size_t offset, std::size_t count,
                     std::chrono::milliseconds timeout, std::stop_token token = {}) override;
    void Write(std::span<const uint8_t> bytes) override;
    void Dispose() override;

    // How long Dispose would still wait for the last write's bytes to leave: none once the port
    // has failed (a hung-up port sends nothing more).
    std::chrono::milliseconds PendingDrain() const;

private:
    // Runs a port call, remembering a failure of the port.
    template <class F>
    decltype(auto) Watch(F&& call);

    std::unique_ptr<serial::ISerialPort> port_;
    // When the last write ended and how long its bytes take on the line: closing discards
    // pending output, so Dispose first gives them that long (the abort's CAN bytes must arrive).
    std::chrono::steady_clock::time_point lastWrite_{};
    std::chrono::milliseconds lastWriteDrain_{0};
    bool portFailed_ = false;
};

}  // namespace corvane::update
