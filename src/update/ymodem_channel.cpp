#include "update/ymodem_channel.hpp"

#include "common/cancellation.hpp"
#include "serial/serial_port.hpp"

namespace corvane::update {

SerialYModemChannel::SerialYModemChannel(serial::ISerialPort& port, std::function<void(const std::string&)> noteSink)
    : port_(port), noteSink_(std::move(noteSink)) {}

int SerialYModemChannel::ReadByte(std::chrono::milliseconds timeout, std::stop_token token) {
    ThrowIfCancellationRequested(token);
    if (position_ < filled_) return buffer_[position_++];
    filled_ = port_.Read(buffer_, timeout, token);
    position_ = 0;
    if (filled_ == 0) return -1;
    return buffer_[position_++];
}

void SerialYModemChannel::Write(std::span<const uint8_t> bytes) { port_.Write(bytes); }

void SerialYModemChannel::Note(const std::string& message) {
    if (noteSink_) noteSink_(message);
}

}  // namespace corvane::update
