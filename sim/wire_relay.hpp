// A serial line at its real speed between a simulated device and the host: the relay opens the
// device's terminal as its host would and offers a terminal of its own (PortPath) on which every
// byte takes its wire time (start bit, 8 data bits, stop bit) in both directions, and the
// device's bytes reach the host the way a USB serial adapter hands them over: in packets of
// `adapterPacket` bytes, a partial packet once `adapterLatency` has passed since its first byte
// came in. An adapter latency of zero stands for a native UART (every byte as soon as it is
// complete on the wire).
//
// Every time is computed from a fixed origin per burst (the first byte after an idle line), so
// the line keeps its rate for hours without drift; a late wake-up of the relay delays a
// delivery, it never moves a byte before its time. Bytes already handed to the host are the
// host's (a discard of its input removes them); bytes still on the wire or in the adapter are
// not, as on a real line. The device gets the host's bytes as they complete on the wire.
//
// When the device's terminal hangs up, the relay's does too (an unplugged adapter).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "sim/recording.hpp"

namespace corvane::sim {

struct WireOptions {
    int baud = 115200;
    std::size_t adapterPacket = 62;                   // payload bytes of one USB packet
    std::chrono::microseconds adapterLatency{16000};  // 0: native UART
    int bitsPerByte = 10;                             // 8N1
};

// The time `bytes` bytes take on the line, rounded up to the nanosecond.
std::chrono::nanoseconds WireTime(const WireOptions& options, uint64_t bytes);

// When the host has the last of `bytes` bytes that the device sent back to back on an idle line,
// counted from the first byte's start: the wire time and the adapter's packets as the relay forms them.
std::chrono::steady_clock::duration WireDeliveryTime(const WireOptions& options, std::size_t bytes);

class WireRelay {
public:
    using Clock = std::chrono::steady_clock;

    // Throws std::invalid_argument for a baud rate, packet size or bit count that is not positive.
    WireRelay(std::string devicePath, WireOptions options);
    ~WireRelay();
    WireRelay(const WireRelay&) = delete;
    WireRelay& operator=(const WireRelay&) = delete;

    // Opens the device's terminal and a terminal for the host and starts relaying. Throws
    // std::system_error when either cannot be made.
    void Start();
    // Stops relaying and closes both terminals (the host sees a hang-up). Safe to call twice.
    void Stop();

    // The terminal the host opens; empty before Start and after a hang-up or Stop.
    std::string PortPath() const;
    const WireOptions& Options() const noexcept { return options_; }

    // Called on the relay thread for every packet handed to the host: when and how many bytes.
    void SetPacketObserver(std::function<void(Clock::time_point, std::size_t)> observer);

    std::size_t BytesToHost() const noexcept { return toHost_.load(); }
    std::size_t BytesToDevice() const noexcept { return toDevice_.load(); }
    bool DeviceHungUp() const noexcept { return hungUp_.load(); }

private:
    void Run();
    void Close();

    std::string devicePath_;
    WireOptions options_;
    mutable std::mutex mutex_;  // path_ and observer_
    std::string path_;
    std::function<void(Clock::time_point, std::size_t)> observer_;
    VirtualPort host_;
    int device_ = -1;
    int wake_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hungUp_{false};
    std::atomic<std::size_t> toHost_{0}, toDevice_{0};
};

// What the self-test measured against the line's theory: a long block streamed from a device
// through the relay, and short replies that each end in a partial packet.
struct WireSelfTestResult {
    std::size_t blockBytes = 0;
    double blockSeconds = 0;           // first byte written by the device to last byte at the host
    double blockTheorySeconds = 0;     // the block's wire time plus the last partial packet's latency
    std::size_t packets = 0;           // packets of the block seen by the host
    std::size_t fullPackets = 0;       // of which exactly adapterPacket bytes long
    double medianPacketInterval = 0;   // seconds between full packets at the host
    double packetIntervalTheory = 0;   // adapterPacket byte times
    double medianShortReplyDelay = 0;  // a short reply: written by the device to received in full
    double shortReplyTheory = 0;       // its wire time plus the adapter's latency
    std::size_t earlyBytes = 0;        // bytes the host had before their wire time (must be 0)
};

// Streams `blockBytes` bytes and `shortReplies` replies of `shortBytes` bytes through a relay
// with `options`. Throws std::system_error when the terminals cannot be made, std::runtime_error
// when bytes go missing.
WireSelfTestResult RunWireSelfTest(const WireOptions& options, std::size_t blockBytes, int shortReplies = 10,
                                   std::size_t shortBytes = 14);

}  // namespace corvane::sim
