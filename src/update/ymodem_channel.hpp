// The byte channel a YMODEM transfer runs over. The update console session implements it for a
// board; SerialYModemChannel runs it over a bare serial port.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>

namespace corvane::serial {
class ISerialPort;
}

namespace corvane::update {

class IYModemChannel {
public:
    virtual ~IYModemChannel() = default;

    // One received byte, or -1 when none arrived within `timeout` (at once when it is zero or
    // less). Throws CancelledError when `token` is cancelled; port failures pass through.
    virtual int ReadByte(std::chrono::milliseconds timeout, std::stop_token token) = 0;
    // Writes every byte or throws.
    virtual void Write(std::span<const uint8_t> bytes) = 0;
    // The receiver sent CAN CAN. Collects what it prints as it leaves and throws the rejection
    // error when that output shows one; returning means no rejection was seen.
    virtual void ReceiverCancelled() {}
    // One line for the update trace: a decision of the sender.
    virtual void Note(const std::string& message) {}
};

// A channel over an open serial port, with a small read-ahead buffer. Notes go to an optional
// sink; a cancelling receiver's farewell is not examined.
class SerialYModemChannel final : public IYModemChannel {
public:
    explicit SerialYModemChannel(serial::ISerialPort& port, std::function<void(const std::string&)> noteSink = {});

    int ReadByte(std::chrono::milliseconds timeout, std::stop_token token) override;
    void Write(std::span<const uint8_t> bytes) override;
    void Note(const std::string& message) override;

private:
    serial::ISerialPort& port_;
    std::function<void(const std::string&)> noteSink_;
    std::array<uint8_t, 1024> buffer_{};
    std::size_t position_ = 0;
    std::size_t filled_ = 0;
};

}  // namespace corvane::update
