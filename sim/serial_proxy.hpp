// A relay between a virtual port (pseudo-terminal) that the host opens and a real serial port:
// every byte goes through unchanged, both ways, and the conversation is written as a recording
// (sim/recording.hpp) with unlock secrets hidden. Serves on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "sim/recording.hpp"

namespace corvane::sim {

struct ProxyOptions {
    std::string realPort;  // opened as a serial port: raw, 8N1, no flow control
    int baud = 115200;
    std::string recordPath;  // empty: relay only
    // Called on the relay thread with each recorded line (for --verbose); may be empty.
    std::function<void(const std::string&)> onLine;
};

class SerialProxy {
public:
    explicit SerialProxy(ProxyOptions options);
    ~SerialProxy();
    SerialProxy(const SerialProxy&) = delete;
    SerialProxy& operator=(const SerialProxy&) = delete;

    // Called once, on the relay thread, when the recording cannot be written any more (a full
    // disk, a file that takes no writes); relaying goes on. Set before Start.
    void OnRecordFailure(std::function<void(const std::string&)> report) { onRecordFailure_ = std::move(report); }

    // Opens the real port exclusively, the virtual port and the recording, and starts relaying.
    // Throws std::runtime_error (for example an unknown baud rate or a port that cannot be opened).
    void Start();
    // Stops relaying, writes the last burst and closes everything. Safe to call more than once.
    void Stop();

    const std::string& PortPath() const noexcept { return port_.path; }
    // Whether the real port went away (read end or error); the relay has stopped then.
    bool RealPortLost() const noexcept { return lost_.load(); }
    std::size_t BytesToDevice() const noexcept { return toDevice_.load(); }
    std::size_t BytesToHost() const noexcept { return toHost_.load(); }
    // Why the recording stopped being written; empty while it is written (or none was asked for).
    std::string RecordError() const;

private:
    using Clock = std::chrono::steady_clock;

    void Relay();
    bool Forward(int from, int to, Burst::Direction direction);
    void Add(Burst::Direction direction, const uint8_t* data, std::size_t size, Clock::time_point at);
    void Flush();
    void WriteLine(const std::string& line);

    ProxyOptions options_;
    VirtualPort port_;
    int real_ = -1;
    int wake_ = -1;
    std::FILE* record_ = nullptr;
    mutable std::mutex recordMutex_;
    std::string recordError_;
    std::function<void(const std::string&)> onRecordFailure_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> lost_{false};
    std::atomic<std::size_t> toDevice_{0}, toHost_{0};

    // The burst being collected (relay thread only).
    Clock::time_point start_{};
    Clock::time_point lastChunk_{};
    Burst current_;
    bool collecting_ = false;
    UnlockScanner secrets_;  // over every byte to the device
    bool started_ = false;
};

}  // namespace corvane::sim
