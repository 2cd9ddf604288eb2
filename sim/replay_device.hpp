// A device that answers from a recording (sim/recording.hpp) on a virtual port. Each host burst
// of the recording is a request; the device bursts after it, up to the next request, are its
// answer, sent with their recorded delays (measured from the end of the request). An incoming
// request is matched to a recorded one by its exact bytes (hidden bytes match any byte), then,
// for a register frame, by its command and item (the address, the data and the CRC may differ;
// an answer to another address is readdressed and its CRC recomputed). Among equal candidates the
// recording's order wins: the first unused one after the last answered, so repeated requests get
// the recorded sequence of answers. Requests with no recorded answer are reported and dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/recording.hpp"

namespace corvane::sim {

// What is kept of requests with no recorded answer: the first few, each cut to its first bytes;
// the rest are counted only, so a host that floods the port cannot grow the replay.
inline constexpr std::size_t kUnmatchedKept = 16;
inline constexpr std::size_t kUnmatchedBytesKept = 64;

struct ReplayStats {
    std::size_t exact = 0;                        // answered from a request with the same bytes
    std::size_t byCommand = 0;                    // answered from a request with the same command and item
    std::size_t unmatchedCount = 0;               // requests with no recorded answer
    std::vector<std::vector<uint8_t>> unmatched;  // the first kUnmatchedKept of them, cut
};

// One request with no recorded answer, as the observer is told of it: its first
// kUnmatchedBytesKept bytes (unlock data zeroed and marked in `hidden`), its whole size and its
// number (0 for the first).
struct UnmatchedRequest {
    std::vector<uint8_t> start;
    std::vector<bool> hidden;
    std::size_t size = 0;
    std::size_t number = 0;
};

class ReplayDevice {
public:
    // Throws std::runtime_error when the recording holds no request.
    explicit ReplayDevice(std::vector<Burst> recording);
    ~ReplayDevice();
    ReplayDevice(const ReplayDevice&) = delete;
    ReplayDevice& operator=(const ReplayDevice&) = delete;

    // Called on the serving thread for each unmatched request (for reporting); may be empty.
    void SetUnmatchedObserver(std::function<void(const UnmatchedRequest&)> observer);
    // Bytes of an incomplete request are given up after this pause (default 50 ms).
    void SetRequestGap(std::chrono::milliseconds gap) { gap_ = gap; }

    void Start();  // throws std::system_error
    void Stop();

    const std::string& PortPath() const noexcept { return port_.path; }
    std::size_t RequestCount() const noexcept { return exchanges_.size(); }
    ReplayStats Stats() const;
    // What the recorded requests address: "VX640", "QB730", "CONSOLE" or "" (for the user's hint).
    std::string Kind() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Exchange {
        Burst request;
        std::vector<Burst> answer;  // offsets relative to the request
        bool used = false;
    };
    struct Output {
        Clock::time_point at;
        std::vector<uint8_t> bytes;
    };

    void Serve();
    // Answers what `pending_` holds as far as it can; `final`: no more bytes are coming.
    void Match(bool final);
    bool Equal(const Burst& request, std::span<const uint8_t> bytes) const;
    bool IsPrefix(const Burst& request, std::span<const uint8_t> bytes) const;
    std::size_t Choose(const std::vector<std::size_t>& candidates);
    void Answer(std::size_t index, std::span<const uint8_t> request);
    void Unmatched(std::span<const uint8_t> request);
    void Consume(std::size_t count);  // drops the first `count` pending bytes

    std::vector<Exchange> exchanges_;
    std::size_t cursor_ = 0;
    VirtualPort port_;
    int wake_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::chrono::milliseconds gap_{50};

    std::vector<uint8_t> pending_;     // serving thread only
    std::vector<bool> pendingSecret_;  // per pending byte: unlock data (never shown)
    UnlockScanner secrets_;
    Clock::time_point lastByte_{};
    std::vector<Output> outputs_;  // in time order

    mutable std::mutex mutex_;
    ReplayStats stats_;
    std::function<void(const UnmatchedRequest&)> onUnmatched_;
    // Bytes that can still become a request: the longest recorded one or the longest register
    // frame; a host that sends more without a pause has them judged at once.
    std::size_t pendingLimit_ = 0;
};

}  // namespace corvane::sim
