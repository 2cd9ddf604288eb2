// The in-memory serial line every suite uses. A ScriptedLine holds what arrives and what was
// sent; ScriptedPorts are the ports opened on it (one for a test that drives a port directly,
// a new one per operation for a controller that makes its ports through a factory), and they
// all share the line's script, input and event log, which outlive the ports.
//
// Each written request takes the next scripted reply (or, once the script is empty, asks the
// responder). A reply is a timeline: its steps become readable a given time after the write.
// A read waits on a condition variable until a step is due, its time-out falls due or
// cancellation is requested, as the OS port does; it returns the bytes of one step at most
// (each step is one arrival) and never busy-waits. Fault hooks: silence, a reply that stops
// after some bytes, a failed open or write, and a hang-up once the input has run out.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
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
#include "serial/serial_port.hpp"
#include "serial/serial_transport.hpp"

namespace corvane::testsupport {

struct TimelineStep {
    std::chrono::milliseconds at;  // since the write (or Start)
    std::vector<uint8_t> bytes;
};
// The reply to one request; no steps is silence.
using Timeline = std::vector<TimelineStep>;

class ScriptedPort;

class ScriptedLine : public std::enable_shared_from_this<ScriptedLine> {
public:
    using Clock = std::chrono::steady_clock;
    enum class EventKind { Open, Close, Discard, Write };
    struct Event {
        EventKind kind;
        Clock::time_point at;
        std::vector<uint8_t> bytes;  // the request, for Write
    };
    // The answer to one request, all at once; nullopt is silence.
    using Answer = std::optional<std::vector<uint8_t>>;
    using Responder = std::function<Answer(std::span<const uint8_t> request)>;
    using TimedResponder = std::function<Timeline(std::span<const uint8_t> request)>;

    // Scripted replies, one per request in order.
    void QueueReply(std::vector<uint8_t> bytes) { QueueTimeline({{std::chrono::milliseconds(0), std::move(bytes)}}); }
    void Queue(Answer answer) {
        if (answer)
            QueueReply(std::move(*answer));
        else
            QueueSilence();
    }
    // A reply of which only the first `deliver` bytes ever arrive (a line that breaks off).
    void QueueStalledReply(std::vector<uint8_t> bytes, std::size_t deliver) {
        bytes.resize(std::min(deliver, bytes.size()));
        QueueReply(std::move(bytes));
    }
    void QueueSilence() { QueueTimeline({}); }
    void QueueTimeline(Timeline steps) {
        std::lock_guard lock(m_);
        script_.push_back(std::move(steps));
    }
    // Asked for the reply once the script is empty.
    void SetResponder(Responder responder) {
        SetTimedResponder([r = std::move(responder)](std::span<const uint8_t> request) -> Timeline {
            if (auto bytes = r(request)) return {{std::chrono::milliseconds(0), std::move(*bytes)}};
            return {};
        });
    }
    void SetTimedResponder(TimedResponder responder) {
        std::lock_guard lock(m_);
        responder_ = std::move(responder);
    }
    // Called with the request inside Write, before the reply is chosen (tests use it to hold an
    // operation at a known point).
    void SetWriteHook(std::function<void(std::span<const uint8_t>)> hook) {
        std::lock_guard lock(m_);
        writeHook_ = std::move(hook);
    }

    // Input that starts arriving now, without a request.
    void Start(Timeline steps) {
        std::lock_guard lock(m_);
        Schedule(std::move(steps));
    }
    // Bytes readable at once (stale input, for example).
    void Inject(std::vector<uint8_t> bytes) { Start({{std::chrono::milliseconds(0), std::move(bytes)}}); }
    // Once the input has run out, a read fails as on a port that went away.
    void HangUpWhenDone() {
        std::lock_guard lock(m_);
        hangUp_ = true;
        arrived_.notify_all();
    }
    // The node the line's ports report while open (none by default: a port that cannot tell).
    void SetNode(std::optional<serial::PortNode> node) {
        std::lock_guard lock(m_);
        node_ = node;
    }
    // Every open attempt fails with an access-denied error.
    void FailOpenWith(std::string message) {
        std::lock_guard lock(m_);
        openFailure_ = std::move(message);
    }
    // The next write fails with an I/O error and sends nothing.
    void FailNextWrite(std::string message) {
        std::lock_guard lock(m_);
        writeFailure_ = std::move(message);
    }

    // Bytes due or scheduled but not read yet.
    std::size_t Unread() const {
        std::lock_guard lock(m_);
        std::size_t n = 0;
        for (const auto& s : input_) n += s.bytes.size();
        return n;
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
    // Open counts every attempt, a failed one too.
    int Count(EventKind kind) const {
        const auto events = Events();
        return static_cast<int>(
            std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; }));
    }
    // The buffer size of every Read call.
    std::vector<std::size_t> ReadSizes() const {
        std::lock_guard lock(m_);
        return readSizes_;
    }
    std::size_t ReadCalls() const { return ReadSizes().size(); }
    int PortsCreated() const {
        std::lock_guard lock(m_);
        return created_;
    }
    int OpenPorts() const {
        std::lock_guard lock(m_);
        return open_;
    }
    // True once every port made on the line is gone.
    bool PortsDestroyed() const {
        std::lock_guard lock(m_);
        return created_ > 0 && alive_ == 0;
    }
    std::vector<std::string> PortNames() const {
        std::lock_guard lock(m_);
        return names_;
    }

    std::shared_ptr<ScriptedPort> MakePort(std::string name = "SCRIPTED", serial::PortSettings settings = {});
    // A transport around a new port on this line.
    std::unique_ptr<serial::SerialPortTransport> MakeTransport(std::string name = "fake0");
    // A port factory for a controller.
    std::function<std::shared_ptr<serial::ISerialPort>(const std::string&, const serial::PortSettings&)> Factory();

private:
    friend class ScriptedPort;
    struct Due {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
    };

    void Log(EventKind kind, std::span<const uint8_t> bytes = {}) {
        events_.push_back(Event{kind, Clock::now(), std::vector<uint8_t>(bytes.begin(), bytes.end())});
    }
    void Schedule(Timeline steps) {
        const auto base = Clock::now();
        for (auto& s : steps)
            if (!s.bytes.empty()) input_.push_back({base + s.at, std::move(s.bytes)});
        std::stable_sort(input_.begin(), input_.end(), [](const Due& a, const Due& b) { return a.due < b.due; });
        arrived_.notify_all();
    }

    mutable std::mutex m_;
    std::condition_variable_any arrived_;
    std::deque<Due> input_;
    std::deque<Timeline> script_;
    TimedResponder responder_;
    std::function<void(std::span<const uint8_t>)> writeHook_;
    std::optional<std::string> openFailure_;
    std::optional<std::string> writeFailure_;
    bool hangUp_ = false;
    std::optional<serial::PortNode> node_;
    std::vector<Event> events_;
    std::vector<std::size_t> readSizes_;
    std::vector<std::string> names_;
    int created_ = 0;
    int alive_ = 0;
    int open_ = 0;
};

class ScriptedPort final : public serial::ISerialPort {
public:
    using Clock = ScriptedLine::Clock;

    // A port on a line of its own.
    explicit ScriptedPort(std::string name = "SCRIPTED")
        : ScriptedPort(std::make_shared<ScriptedLine>(), std::move(name), {}) {}
    ScriptedPort(std::shared_ptr<ScriptedLine> line, std::string name, serial::PortSettings settings)
        : line_(std::move(line)), name_(std::move(name)), settings_(settings) {
        std::lock_guard lock(line_->m_);
        ++line_->created_;
        ++line_->alive_;
        line_->names_.push_back(name_);
    }
    ~ScriptedPort() override {
        Close();
        std::lock_guard lock(line_->m_);
        --line_->alive_;
    }
    ScriptedPort(const ScriptedPort&) = delete;
    ScriptedPort& operator=(const ScriptedPort&) = delete;

    ScriptedLine& Line() const noexcept { return *line_; }
    const std::shared_ptr<ScriptedLine>& SharedLine() const noexcept { return line_; }

    const std::string& PortName() const noexcept override { return name_; }
    serial::PortSettings& Settings() noexcept override { return settings_; }
    void Open() override {
        std::lock_guard lock(line_->m_);
        if (open_) throw InvalidOperationError("The port is already open.");
        line_->Log(ScriptedLine::EventKind::Open);
        if (line_->openFailure_) throw AccessDeniedError(*line_->openFailure_);
        open_ = true;
        ++line_->open_;
    }
    bool IsOpen() const noexcept override {
        std::lock_guard lock(line_->m_);
        return open_;
    }
    std::optional<serial::PortNode> Node() const noexcept override {
        std::lock_guard lock(line_->m_);
        return open_ ? line_->node_ : std::nullopt;
    }
    // Closing drops whatever input is waiting, as closing a device does.
    void Close() noexcept override {
        std::lock_guard lock(line_->m_);
        if (!open_) return;
        open_ = false;
        --line_->open_;
        line_->input_.clear();
        line_->Log(ScriptedLine::EventKind::Close);
    }

    std::size_t Read(std::span<uint8_t> buffer, std::chrono::milliseconds timeout, std::stop_token cancel) override {
        std::unique_lock lock(line_->m_);
        RequireOpen();
        if (cancel.stop_requested()) throw CancelledError();
        if (buffer.empty()) throw ArgumentOutOfRangeError("count");
        line_->readSizes_.push_back(buffer.size());
        const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds::zero());
        auto& input = line_->input_;
        for (;;) {
            if (cancel.stop_requested()) throw CancelledError();
            const auto now = Clock::now();
            if (!input.empty() && input.front().due <= now) {
                auto& step = input.front();
                const std::size_t n = std::min(buffer.size(), step.bytes.size());
                std::copy_n(step.bytes.begin(), n, buffer.begin());
                step.bytes.erase(step.bytes.begin(), step.bytes.begin() + static_cast<std::ptrdiff_t>(n));
                if (step.bytes.empty()) input.pop_front();
                return n;
            }
            if (input.empty() && line_->hangUp_) throw IoError("The fake port hung up.");
            if (now >= deadline) return 0;
            const auto until = input.empty() ? deadline : std::min(deadline, input.front().due);
            line_->arrived_.wait_until(lock, cancel, until, [this] {
                return line_->hangUp_ || (!line_->input_.empty() && line_->input_.front().due <= Clock::now());
            });
        }
    }

    void Write(std::span<const uint8_t> data) override {
        std::function<void(std::span<const uint8_t>)> hook;
        {
            std::lock_guard lock(line_->m_);
            RequireOpen();
            if (line_->writeFailure_) {
                const std::string message = *line_->writeFailure_;
                line_->writeFailure_.reset();
                throw IoError(message);
            }
            line_->Log(ScriptedLine::EventKind::Write, data);
            hook = line_->writeHook_;
        }
        if (hook) hook(data);
        std::unique_lock lock(line_->m_);
        Timeline reply;
        if (!line_->script_.empty()) {
            reply = std::move(line_->script_.front());
            line_->script_.pop_front();
        } else if (line_->responder_) {
            auto responder = line_->responder_;
            lock.unlock();
            reply = responder(data);
            lock.lock();
        }
        line_->Schedule(std::move(reply));
    }

    std::size_t BytesToRead() override {
        std::lock_guard lock(line_->m_);
        RequireOpen();
        std::size_t n = 0;
        for (const auto& s : line_->input_)
            if (s.due <= Clock::now()) n += s.bytes.size();
        return n;
    }
    void DiscardInBuffer() override {
        std::lock_guard lock(line_->m_);
        RequireOpen();
        const auto now = Clock::now();
        std::erase_if(line_->input_, [&](const ScriptedLine::Due& s) { return s.due <= now; });
        line_->Log(ScriptedLine::EventKind::Discard);
    }
    void DiscardOutBuffer() override {
        std::lock_guard lock(line_->m_);
        RequireOpen();
    }
    void SetDtr(bool) override {}
    void SetRts(bool) override {}

private:
    void RequireOpen() const {
        if (!open_) throw InvalidOperationError("The port is closed.");
    }

    std::shared_ptr<ScriptedLine> line_;
    std::string name_;
    serial::PortSettings settings_;
    bool open_ = false;  // changed under the line's lock
};

inline std::shared_ptr<ScriptedPort> ScriptedLine::MakePort(std::string name, serial::PortSettings settings) {
    return std::make_shared<ScriptedPort>(shared_from_this(), std::move(name), settings);
}

inline std::unique_ptr<serial::SerialPortTransport> ScriptedLine::MakeTransport(std::string name) {
    std::unique_ptr<serial::ISerialPort> port =
        std::make_unique<ScriptedPort>(shared_from_this(), std::move(name), serial::PortSettings{});
    return std::make_unique<serial::SerialPortTransport>(std::move(port));
}

inline std::function<std::shared_ptr<serial::ISerialPort>(const std::string&, const serial::PortSettings&)>
ScriptedLine::Factory() {
    return [self = shared_from_this()](const std::string& name,
                                       const serial::PortSettings& settings) -> std::shared_ptr<serial::ISerialPort> {
        return self->MakePort(name, settings);
    };
}

// Splits `bytes` into single-byte steps `gap` apart, the first at `first`.
inline Timeline Trickle(const std::vector<uint8_t>& bytes, std::chrono::milliseconds first,
                        std::chrono::milliseconds gap) {
    Timeline steps;
    for (std::size_t i = 0; i < bytes.size(); ++i) steps.push_back({first + gap * static_cast<int>(i), {bytes[i]}});
    return steps;
}

}  // namespace corvane::testsupport
