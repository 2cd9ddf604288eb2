#include "sim/replay_device.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "sim/wire.hpp"

namespace corvane::sim {

ReplayDevice::ReplayDevice(std::vector<Burst> recording) {
    for (auto& b : recording) {
        if (b.direction == Burst::Direction::ToDevice) {
            exchanges_.push_back({std::move(b), {}, false});
        } else if (!exchanges_.empty()) {  // output before the first request is not replayed
            b.offset -= exchanges_.back().request.offset;
            exchanges_.back().answer.push_back(std::move(b));
        }
    }
    if (exchanges_.empty()) throw std::runtime_error("the recording holds no request");
    pendingLimit_ = 10 + 0xFFFF;  // a register write with the largest payload
    for (const auto& e : exchanges_) pendingLimit_ = std::max(pendingLimit_, e.request.bytes.size());
}

ReplayDevice::~ReplayDevice() { Stop(); }

void ReplayDevice::SetUnmatchedObserver(std::function<void(const UnmatchedRequest&)> observer) {
    std::lock_guard lock(mutex_);
    onUnmatched_ = std::move(observer);
}

void ReplayDevice::Start() {
    port_ = OpenVirtualPort();
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stop_ = false;
    thread_ = std::thread([this] { Serve(); });
}

void ReplayDevice::Stop() {
    stop_ = true;
    if (wake_ >= 0) {
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    CloseVirtualPort(port_);
    if (wake_ >= 0) {
        ::close(wake_);
        wake_ = -1;
    }
}

ReplayStats ReplayDevice::Stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

std::string ReplayDevice::Kind() const {
    for (const auto& e : exchanges_) {
        const auto& r = e.request.bytes;
        if (r.size() >= 2 && (r[1] == 0xA5 || r[1] == 0xA6)) return "VX640";
        if (r.size() >= 2 && (r[1] == 0xA3 || r[1] == 0xA4)) return "QB730";
        if (std::string(r.begin(), r.end()).find("appswver") != std::string::npos) return "CONSOLE";
    }
    return "";
}

void ReplayDevice::Serve() {
    while (!stop_) {
        const auto now = Clock::now();
        // Due output first, in order.
        while (!outputs_.empty() && outputs_.front().at <= now) {
            const auto& bytes = outputs_.front().bytes;
            std::size_t done = 0;
            while (done < bytes.size() && !stop_) {
                const ssize_t n = ::write(port_.master, bytes.data() + done, bytes.size() - done);
                if (n > 0) {
                    done += static_cast<std::size_t>(n);
                } else if (n < 0 && errno == EAGAIN) {
                    pollfd p{port_.master, POLLOUT, 0};
                    if (::poll(&p, 1, 2000) <= 0) break;  // nobody reads: the rest is dropped
                } else if (!(n < 0 && errno == EINTR)) {
                    break;
                }
            }
            outputs_.erase(outputs_.begin());
        }
        auto until = Clock::time_point::max();
        if (!outputs_.empty()) until = outputs_.front().at;
        if (!pending_.empty()) until = std::min(until, lastByte_ + gap_);
        int timeout = -1;
        if (until != Clock::time_point::max())
            timeout = static_cast<int>(std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count() + 1));
        pollfd fds[2] = {{port_.master, POLLIN, 0}, {wake_, POLLIN, 0}};
        const int n = ::poll(fds, 2, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (fds[1].revents & POLLIN) break;
        if (fds[0].revents & POLLIN) {
            uint8_t buffer[4096];
            const ssize_t got = ::read(port_.master, buffer, sizeof buffer);
            if (got > 0) {
                pending_.insert(pending_.end(), buffer, buffer + got);
                for (ssize_t i = 0; i < got; ++i) pendingSecret_.push_back(secrets_.Secret(buffer[i]));
                lastByte_ = Clock::now();
                Match(pending_.size() > pendingLimit_);
            }
        } else if (!pending_.empty() && Clock::now() >= lastByte_ + gap_) {
            Match(true);
        }
    }
}

bool ReplayDevice::Equal(const Burst& request, std::span<const uint8_t> bytes) const {
    return request.bytes.size() == bytes.size() && IsPrefix(request, bytes);
}

bool ReplayDevice::IsPrefix(const Burst& request, std::span<const uint8_t> bytes) const {
    if (bytes.size() > request.bytes.size()) return false;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (!request.Hidden(i) && request.bytes[i] != bytes[i]) return false;
    return true;
}

std::size_t ReplayDevice::Choose(const std::vector<std::size_t>& candidates) {
    for (std::size_t i : candidates)
        if (i >= cursor_ && !exchanges_[i].used) return i;
    for (std::size_t i : candidates)
        if (!exchanges_[i].used) return i;
    // All used: the latest one before the cursor (a request repeated more often than recorded).
    std::size_t best = candidates.front();
    for (std::size_t i : candidates)
        if (i < cursor_) best = i;
    return best;
}

void ReplayDevice::Match(bool final) {
    while (!pending_.empty()) {
        const std::span<const uint8_t> bytes(pending_);
        std::vector<std::size_t> exact;
        bool longer = false;  // some recorded request continues these bytes
        for (std::size_t i = 0; i < exchanges_.size(); ++i) {
            if (Equal(exchanges_[i].request, bytes))
                exact.push_back(i);
            else if (IsPrefix(exchanges_[i].request, bytes))
                longer = true;
        }
        if (!exact.empty() && (final || !longer)) {
            {
                std::lock_guard lock(mutex_);
                ++stats_.exact;
            }
            Answer(Choose(exact), bytes);
            Consume(pending_.size());
            return;
        }
        if (longer && !final) return;

        // A register frame at the start: exact, then by command and item.
        const auto length = RegisterFrameLength(bytes);
        if (!length && !final) return;
        if (length && *length > 0 && *length <= bytes.size()) {
            const auto frame = bytes.first(*length);
            std::vector<std::size_t> same, similar;
            for (std::size_t i = 0; i < exchanges_.size(); ++i) {
                const auto& r = exchanges_[i].request;
                if (Equal(r, frame))
                    same.push_back(i);
                else if (r.bytes.size() >= 4 && RegisterFrameLength(r.bytes) == r.bytes.size() &&
                         r.bytes[1] == frame[1] && r.bytes[2] == frame[2] && r.bytes[3] == frame[3])
                    similar.push_back(i);
            }
            if (!same.empty() || !similar.empty()) {
                {
                    std::lock_guard lock(mutex_);
                    ++(same.empty() ? stats_.byCommand : stats_.exact);
                }
                Answer(Choose(same.empty() ? similar : same), frame);
            } else {
                Unmatched(frame);
            }
            Consume(*length);
            continue;
        }
        if (!final) return;  // a frame still arriving
        Unmatched(bytes);
        Consume(pending_.size());
    }
}

void ReplayDevice::Consume(std::size_t count) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    pendingSecret_.erase(pendingSecret_.begin(), pendingSecret_.begin() + static_cast<std::ptrdiff_t>(count));
}

void ReplayDevice::Answer(std::size_t index, std::span<const uint8_t> request) {
    Exchange& e = exchanges_[index];
    e.used = true;
    cursor_ = index + 1;
    const uint8_t recordedAddress = e.request.bytes.empty() ? 0 : e.request.bytes[0];
    const bool readdress = !request.empty() && !e.request.Hidden(0) && request[0] != recordedAddress &&
                           RegisterFrameLength(request).value_or(0) == request.size();
    for (const auto& b : e.answer) {
        std::vector<uint8_t> bytes = b.bytes;
        // A reply to the recorded address carries the request's address instead, with its CRC.
        if (readdress && bytes.size() >= 4 && bytes[0] == recordedAddress && wire::CrcOk(bytes)) {
            bytes.resize(bytes.size() - 2);
            bytes[0] = request[0];
            bytes = wire::WithCrc(std::move(bytes));
        }
        const auto at = lastByte_ + b.offset;
        auto pos = std::upper_bound(outputs_.begin(), outputs_.end(), at,
                                    [](Clock::time_point t, const Output& o) { return t < o.at; });
        outputs_.insert(pos, Output{at, std::move(bytes)});
    }
}

void ReplayDevice::Unmatched(std::span<const uint8_t> request) {
    std::function<void(const UnmatchedRequest&)> observer;
    // `request` starts pending_: its secret bytes (judged over the whole stream, so an unlock
    // request that arrived in pieces is covered) are zeroed and marked.
    UnmatchedRequest seen{
        {request.begin(), request.begin() + std::min(request.size(), kUnmatchedBytesKept)}, {}, request.size(), 0};
    seen.hidden.assign(pendingSecret_.begin(), pendingSecret_.begin() + static_cast<std::ptrdiff_t>(seen.start.size()));
    for (std::size_t i = 0; i < seen.start.size(); ++i)
        if (seen.hidden[i]) seen.start[i] = 0;
    {
        std::lock_guard lock(mutex_);
        seen.number = stats_.unmatchedCount++;
        if (stats_.unmatched.size() < kUnmatchedKept) stats_.unmatched.push_back(seen.start);
        observer = onUnmatched_;
    }
    if (observer) observer(seen);
}

}  // namespace corvane::sim
