// An in-memory device line for controller tests. The controller creates a new port for every
// operation; all ports of one MemoryLine share its script and its event log, so a test sees
// every open, close, input discard and request across operations. Each written request takes
// the next scripted answer (or, when the script is empty, asks the responder); nothing else
// arrives. A read with nothing waiting blocks on a condition variable until its time-out or
// cancellation, as a silent line does.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "link/modbus_crc16.hpp"
#include "serial/serial_port.hpp"

namespace corvane::testsupport {

class MemoryLine : public std::enable_shared_from_this<MemoryLine> {
public:
    using Clock = std::chrono::steady_clock;
    enum class EventKind { Open, Close, Discard, Write };
    struct Event {
        EventKind kind;
        Clock::time_point at;
        std::vector<uint8_t> bytes;  // the request, for Write
    };
    // The answer to one request; nullopt is silence.
    using Answer = std::optional<std::vector<uint8_t>>;
    using Responder = std::function<Answer(std::span<const uint8_t> request)>;

    void Queue(Answer answer) {
        std::lock_guard lock(m_);
        script_.push_back(std::move(answer));
    }
    void SetResponder(Responder responder) {
        std::lock_guard lock(m_);
        responder_ = std::move(responder);
    }
    // Called with the request inside Write, before the answer is chosen (tests use it to hold
    // an operation at a known point).
    void SetWriteHook(std::function<void(std::span<const uint8_t>)> hook) {
        std::lock_guard lock(m_);
        writeHook_ = std::move(hook);
    }

    std::vector<Event> Events() const {
        std::lock_guard lock(m_);
        return events_;
    }
    std::vector<std::vector<uint8_t>> Writes() const {
        std::vector<std::vector<uint8_t>> writes;
        for (const auto& e : Events())
            if (e.kind == EventKind::Write) writes.push_back(e.bytes);
        return writes;
    }
    int Count(EventKind kind) const {
        const auto events = Events();
        return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; }));
    }
    int PortsCreated() const {
        std::lock_guard lock(m_);
        return created_;
    }
    int OpenPorts() const {
        std::lock_guard lock(m_);
        return open_;
    }
    std::vector<std::string> PortNames() const {
        std::lock_guard lock(m_);
        return names_;
    }

    // The factory to hand to the controller.
    auto Factory() {
        return [self = shared_from_this()](const std::string& name, const serial::PortSettings& settings)
                   -> std::shared_ptr<serial::ISerialPort> { return std::make_shared<Port>(self, name, settings); };
    }

private:
    class Port final : public serial::ISerialPort {
    public:
        Port(std::shared_ptr<MemoryLine> line, std::string name, serial::PortSettings settings)
            : line_(std::move(line)), name_(std::move(name)), settings_(settings) {
            std::lock_guard lock(line_->m_);
            ++line_->created_;
            line_->names_.push_back(name_);
        }
        ~Port() override { Close(); }

        const std::string& PortName() const noexcept override { return name_; }
        serial::PortSettings& Settings() noexcept override { return settings_; }
        void Open() override {
            std::lock_guard lock(line_->m_);
            if (open_) throw InvalidOperationError("The port is already open.");
            open_ = true;
            ++line_->open_;
            line_->Log(EventKind::Open);
        }
        bool IsOpen() const noexcept override { return open_; }
        void Close() noexcept override {
            std::lock_guard lock(line_->m_);
            if (!open_) return;
            open_ = false;
            --line_->open_;
            line_->input_.clear();
            line_->Log(EventKind::Close);
        }
        std::size_t Read(std::span<uint8_t> buffer, std::chrono::milliseconds timeout,
                         std::stop_token cancel) override {
            if (buffer.empty()) throw ArgumentOutOfRangeError("count");
            std::unique_lock lock(line_->m_);
            RequireOpen();
            if (cancel.stop_requested()) throw CancelledError();
            if (line_->input_.empty() && timeout > std::chrono::milliseconds::zero())
                line_->arrived_.wait_for(lock, cancel, timeout, [this] { return !line_->input_.empty(); });
            if (cancel.stop_requested()) throw CancelledError();
            const std::size_t n = std::min(buffer.size(), line_->input_.size());
            std::copy_n(line_->input_.begin(), n, buffer.begin());
            line_->input_.erase(line_->input_.begin(), line_->input_.begin() + static_cast<std::ptrdiff_t>(n));
            return n;
        }
        void Write(std::span<const uint8_t> data) override {
            std::function<void(std::span<const uint8_t>)> hook;
            {
                std::lock_guard lock(line_->m_);
                RequireOpen();
                line_->Log(EventKind::Write, data);
                hook = line_->writeHook_;
            }
            if (hook) hook(data);
            std::unique_lock lock(line_->m_);
            Answer answer;
            if (!line_->script_.empty()) {
                answer = std::move(line_->script_.front());
                line_->script_.pop_front();
            } else if (line_->responder_) {
                auto responder = line_->responder_;
                lock.unlock();
                answer = responder(data);
                lock.lock();
            }
            if (!answer) return;
            line_->input_.insert(line_->input_.end(), answer->begin(), answer->end());
            line_->arrived_.notify_all();
        }
        std::size_t BytesToRead() override {
            std::lock_guard lock(line_->m_);
            RequireOpen();
            return line_->input_.size();
        }
        void DiscardInBuffer() override {
            std::lock_guard lock(line_->m_);
            RequireOpen();
            line_->input_.clear();
            line_->Log(EventKind::Discard);
        }
        void DiscardOutBuffer() override {}
        void SetDtr(bool) override {}
        void SetRts(bool) override {}

    private:
        void RequireOpen() const {
            if (!open_) throw InvalidOperationError("The port is closed.");
        }
        std::shared_ptr<MemoryLine> line_;
        std::string name_;
        serial::PortSettings settings_;
        bool open_ = false;  // changed under the line's lock
    };

    void Log(EventKind kind, std::span<const uint8_t> bytes = {}) {
        events_.push_back(Event{kind, Clock::now(), std::vector<uint8_t>(bytes.begin(), bytes.end())});
    }

    mutable std::mutex m_;
    std::condition_variable_any arrived_;
    std::deque<uint8_t> input_;
    std::deque<Answer> script_;
    Responder responder_;
    std::function<void(std::span<const uint8_t>)> writeHook_;
    std::vector<Event> events_;
    std::vector<std::string> names_;
    int created_ = 0;
    int open_ = 0;
};

// Frames a simple in-memory device answers with.
namespace frames {

inline std::vector<uint8_t> WithCrc(std::vector<uint8_t> body) {
    const uint16_t crc = link::ModbusCrc16::Compute(body);
    body.push_back(static_cast<uint8_t>(crc & 0xFF));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return body;
}

// The read reply to `request` carrying `payload`.
inline std::vector<uint8_t> ReadReply(std::span<const uint8_t> request, std::span<const uint8_t> payload) {
    std::vector<uint8_t> body{request[0], 0xA5, request[2], request[3], request[4], request[5],
                              static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    body.insert(body.end(), payload.begin(), payload.end());
    return WithCrc(std::move(body));
}

// The device's refusal of a read request with `code`.
inline std::vector<uint8_t> ReadRefusal(std::span<const uint8_t> request, uint16_t code) {
    return WithCrc({request[0], 0x85, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)});
}

}  // namespace frames

}  // namespace corvane::testsupport
