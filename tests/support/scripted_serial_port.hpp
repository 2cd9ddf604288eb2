// An in-memory serial port for tests. Each written request takes the next scripted reply from a
// queue (or, once the queue is empty, asks an optional responder); the reply's bytes become
// readable input. Every write is recorded. A read with nothing waiting blocks for its time-out
// (or until cancellation), then returns 0, as a silent line does; a reply can stop after some
// of its bytes to simulate a line that breaks off mid-frame.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "serial/serial_port.hpp"

namespace corvane::testsupport {

class ScriptedSerialPort final : public serial::ISerialPort {
public:
    // The reply to one request. `deliver` limits how many of its bytes ever arrive.
    struct Reply {
        std::vector<uint8_t> bytes;
        std::size_t deliver = static_cast<std::size_t>(-1);
        bool silent = false;  // no answer at all
    };
    // Builds the answer to a request when the queue is empty; nullopt means silence.
    using Responder = std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t> request)>;

    explicit ScriptedSerialPort(std::string name = "SCRIPTED") : name_(std::move(name)) {}

    void QueueReply(std::vector<uint8_t> bytes) { Queue(Reply{std::move(bytes)}); }
    void QueueStalledReply(std::vector<uint8_t> bytes, std::size_t deliver) {
        Queue(Reply{std::move(bytes), deliver});
    }
    void QueueSilence() { Queue(Reply{{}, 0, true}); }
    void SetResponder(Responder responder) {
        std::lock_guard lock(mutex_);
        responder_ = std::move(responder);
    }
    // The next write fails with an I/O error and sends nothing.
    void FailNextWrite(std::string message) {
        std::lock_guard lock(mutex_);
        writeFailure_ = std::move(message);
    }
    // Bytes that are already waiting before the next request (stale input).
    void InjectInput(std::span<const uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        input_.insert(input_.end(), bytes.begin(), bytes.end());
        arrived_.notify_all();
    }

    std::vector<std::vector<uint8_t>> Writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    std::size_t ReadCalls() const {
        std::lock_guard lock(mutex_);
        return readCalls_;
    }

    const std::string& PortName() const noexcept override { return name_; }
    serial::PortSettings& Settings() noexcept override { return settings_; }
    void Open() override { open_ = true; }
    bool IsOpen() const noexcept override { return open_; }
    void Close() noexcept override { open_ = false; }

    std::size_t Read(std::span<uint8_t> buffer, std::chrono::milliseconds timeout,
                     std::stop_token cancel = {}) override {
        if (buffer.empty()) throw ArgumentOutOfRangeError("count");
        std::unique_lock lock(mutex_);
        ++readCalls_;
        if (cancel.stop_requested()) throw CancelledError();
        if (input_.empty() && timeout > std::chrono::milliseconds::zero())
            arrived_.wait_for(lock, cancel, timeout, [this] { return !input_.empty(); });
        if (cancel.stop_requested()) throw CancelledError();
        const std::size_t n = std::min(buffer.size(), input_.size());
        std::copy_n(input_.begin(), n, buffer.begin());
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }

    void Write(std::span<const uint8_t> data) override {
        std::lock_guard lock(mutex_);
        if (writeFailure_) {
            const std::string message = *writeFailure_;
            writeFailure_.reset();
            throw IoError(message);
        }
        writes_.emplace_back(data.begin(), data.end());
        std::optional<Reply> reply;
        if (!replies_.empty()) {
            reply = std::move(replies_.front());
            replies_.pop_front();
        } else if (responder_) {
            if (auto bytes = responder_(data)) reply = Reply{std::move(*bytes)};
        }
        if (!reply || reply->silent) return;
        const std::size_t n = std::min(reply->deliver, reply->bytes.size());
        input_.insert(input_.end(), reply->bytes.begin(), reply->bytes.begin() + static_cast<std::ptrdiff_t>(n));
        arrived_.notify_all();
    }

    std::size_t BytesToRead() override {
        std::lock_guard lock(mutex_);
        return input_.size();
    }
    void DiscardInBuffer() override {
        std::lock_guard lock(mutex_);
        input_.clear();
    }
    void DiscardOutBuffer() override {}
    void SetDtr(bool) override {}
    void SetRts(bool) override {}

private:
    void Queue(Reply reply) {
        std::lock_guard lock(mutex_);
        replies_.push_back(std::move(reply));
    }

    std::string name_;
    serial::PortSettings settings_;
    bool open_ = true;

    mutable std::mutex mutex_;
    std::condition_variable_any arrived_;
    std::deque<uint8_t> input_;
    std::deque<Reply> replies_;
    Responder responder_;
    std::optional<std::string> writeFailure_;
    std::vector<std::vector<uint8_t>> writes_;
    std::size_t readCalls_ = 0;
};

}  // namespace corvane::testsupport
