// Value types shared by every serial user: how to reach one board, and the three time-outs of
// one reply that the frame reader applies.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace corvane::serial {

// Longest waits of one response read. All three are strictly positive.
class CommunicationTimeouts {
public:
    CommunicationTimeouts(std::chrono::milliseconds firstByteTimeout, std::chrono::milliseconds frameTimeout,
                          std::chrono::milliseconds interByteTimeout);

    std::chrono::milliseconds FirstByteTimeout() const noexcept { return firstByte_; }
    std::chrono::milliseconds FrameTimeout() const noexcept { return frame_; }
    std::chrono::milliseconds InterByteTimeout() const noexcept { return interByte_; }

private:
    std::chrono::milliseconds firstByte_;
    std::chrono::milliseconds frame_;
    std::chrono::milliseconds interByte_;
};

// How to reach one board; immutable after construction.
class SerialConnectionOptions {
public:
    SerialConnectionOptions(std::string portName, int32_t baudRate, uint8_t deviceAddress);

    const std::string& PortName() const noexcept { return portName_; }
    int32_t BaudRate() const noexcept { return baudRate_; }
    uint8_t DeviceAddress() const noexcept { return deviceAddress_; }

private:
    std::string portName_;
    int32_t baudRate_;
    uint8_t deviceAddress_;
};

}  // namespace corvane::serial
