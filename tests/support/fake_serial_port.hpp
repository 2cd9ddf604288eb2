// An in-memory serial port for link tests. Replies are scripted as a timeline: each step makes
// its bytes readable a given time after the timeline started (at the next Write, or at an
// explicit Start()). Read waits on a condition variable until bytes are due, its time-out falls
// due or cancellation is requested, exactly as the OS port does; it never busy-waits.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "serial/serial_port.hpp"
#include "serial/serial_transport.hpp"

namespace corvane::testsupport {

struct TimelineStep {
    std::chrono::milliseconds at;  // since the timeline started
    std::vector<uint8_t> bytes;
};

// What a test can observe after the port itself is gone (the transport owns the port).
struct FakePortLog {
    std::mutex m;
    std::vector<std::vector<uint8_t>> writes;
    std::vector<std::size_t> readSizes;  // buffer size of every Read call
    int opens = 0;
    int closes = 0;
    int discards = 0;
    bool destroyed = false;
};

class FakeSerialPort final : public serial::ISerialPort {
public:
    using Clock = std::chrono::steady_clock;

    explicit FakeSerialPort(std::shared_ptr<FakePortLog> log = std::make_shared<FakePortLog>(),
                            std::string name = "fake0")
        : log_(std::move(log)), name_(std::move(name)) {}
    ~FakeSerialPort() override {
        std::lock_guard lock(log_->m);
        log_->destroyed = true;
    }

    // The reply to the next Write (its clock starts at that Write).
    void Respond(std::vector<TimelineStep> steps) {
        std::lock_guard lock(m_);
        pending_ = std::move(steps);
    }
    // Starts a timeline now (for reading without a request).
    void Start(std::vector<TimelineStep> steps) {
        std::lock_guard lock(m_);
        Schedule(std::move(steps));
        cv_.notify_all();
    }
    // Bytes readable at once (stale input, for example).
    void Inject(std::vector<uint8_t> bytes) { Start({{std::chrono::milliseconds(0), std::move(bytes)}}); }
    // After the timeline has run out, a Read fails as a port that went away.
    void HangUpWhenDone() {
        std::lock_guard lock(m_);
        hangUp_ = true;
        cv_.notify_all();
    }
    void FailOpenWith(std::string message) { openFailure_ = std::move(message); }

    // Bytes due or scheduled but not read yet.
    std::size_t Unread() {
        std::lock_guard lock(m_);
        std::size_t n = 0;
        for (const auto& s : timeline_) n += s.bytes.size();
        return n;
    }
    const std::shared_ptr<FakePortLog>& Log() const noexcept { return log_; }

    const std::string& PortName() const noexcept override { return name_; }
    serial::PortSettings& Settings() noexcept override { return settings_; }

    void Open() override {
        std::lock_guard lock(log_->m);
        ++log_->opens;
        if (openFailure_) throw AccessDeniedError(*openFailure_);
        open_ = true;
    }
    bool IsOpen() const noexcept override { return open_; }
    void Close() noexcept override {
        std::lock_guard lock(log_->m);
        if (open_) ++log_->closes;
        open_ = false;
    }

    std::size_t Read(std::span<uint8_t> buffer, std::chrono::milliseconds timeout, std::stop_token cancel) override {
        RequireOpen();
        if (cancel.stop_requested()) throw CancelledError();
        if (buffer.empty()) throw ArgumentOutOfRangeError("buffer");
        {
            std::lock_guard lock(log_->m);
            log_->readSizes.push_back(buffer.size());
        }
        const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds::zero());
        std::unique_lock lock(m_);
        for (;;) {
            if (cancel.stop_requested()) throw CancelledError();
            const auto now = Clock::now();
            if (!timeline_.empty() && timeline_.front().due <= now) {
                auto& step = timeline_.front();
                const std::size_t n = std::min(buffer.size(), step.bytes.size());
                std::copy_n(step.bytes.begin(), n, buffer.begin());
                step.bytes.erase(step.bytes.begin(), step.bytes.begin() + static_cast<std::ptrdiff_t>(n));
                if (step.bytes.empty()) timeline_.pop_front();
                return n;
            }
            if (timeline_.empty() && hangUp_) throw IoError("The fake port hung up.");
            if (now >= deadline) return 0;
            const auto until = timeline_.empty() ? deadline : std::min(deadline, timeline_.front().due);
            cv_.wait_until(lock, cancel, until, [] { return false; });
        }
    }

    void Write(std::span<const uint8_t> data) override {
        RequireOpen();
        {
            std::lock_guard lock(log_->m);
            log_->writes.emplace_back(data.begin(), data.end());
        }
        std::lock_guard lock(m_);
        if (pending_) {
            Schedule(std::move(*pending_));
            pending_.reset();
            cv_.notify_all();
        }
    }

    std::size_t BytesToRead() override {
        RequireOpen();
        std::lock_guard lock(m_);
        std::size_t n = 0;
        for (const auto& s : timeline_)
            if (s.due <= Clock::now()) n += s.bytes.size();
        return n;
    }
    void DiscardInBuffer() override {
        RequireOpen();
        {
            std::lock_guard lock(log_->m);
            ++log_->discards;
        }
        std::lock_guard lock(m_);
        const auto now = Clock::now();
        std::erase_if(timeline_, [&](const Due& s) { return s.due <= now; });
    }
    void DiscardOutBuffer() override { RequireOpen(); }
    void SetDtr(bool) override {}
    void SetRts(bool) override {}

private:
    struct Due {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
    };

    void RequireOpen() const {
        if (!open_) throw InvalidOperationError("The port is closed.");
    }
    void Schedule(std::vector<TimelineStep> steps) {
        const auto base = Clock::now();
        for (auto& s : steps)
            if (!s.bytes.empty()) timeline_.push_back({base + s.at, std::move(s.bytes)});
        std::stable_sort(timeline_.begin(), timeline_.end(), [](const Due& a, const Due& b) { return a.due < b.due; });
    }

    std::shared_ptr<FakePortLog> log_;
    std::string name_;
    serial::PortSettings settings_;
    std::optional<std::string> openFailure_;
    std::atomic<bool> open_{false};

    std::mutex m_;
    std::condition_variable_any cv_;
    std::deque<Due> timeline_;
    std::optional<std::vector<TimelineStep>> pending_;
    bool hangUp_ = false;
};

// A transport around a fake port that the test keeps a pointer to (valid while the transport
// lives; check FakePortLog::destroyed).
inline std::unique_ptr<serial::SerialPortTransport> MakeFakeTransport(FakeSerialPort*& port,
                                                                      std::shared_ptr<FakePortLog> log = nullptr) {
    auto owned = std::make_unique<FakeSerialPort>(log ? std::move(log) : std::make_shared<FakePortLog>());
    port = owned.get();
    return std::make_unique<serial::SerialPortTransport>(std::move(owned));
}

// Splits `bytes` into single-byte steps `gap` apart, the first at `first`.
inline std::vector<TimelineStep> Trickle(const std::vector<uint8_t>& bytes, std::chrono::milliseconds first,
                                         std::chrono::milliseconds gap) {
    std::vector<TimelineStep> steps;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        steps.push_back({first + gap * static_cast<int>(i), {bytes[i]}});
    return steps;
}

}  // namespace corvane::testsupport
