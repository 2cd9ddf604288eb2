#include "sim/simulator.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "sim/wire.hpp"

namespace corvane::sim {

namespace {

using Clock = std::chrono::steady_clock;

timespec ToTimespec(Clock::duration d) {
    if (d < Clock::duration::zero()) d = Clock::duration::zero();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

void SetFlag(int fd, int flag) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | flag);
}

void SetCloexec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

std::string ToString(Fault::Kind kind) {
    switch (kind) {
        case Fault::Kind::Silence: return "silence";
        case Fault::Kind::Delay: return "delay";
        case Fault::Kind::CorruptCrc: return "corrupt-crc";
        case Fault::Kind::Truncate: return "truncate";
        case Fault::Kind::LeadingGarbage: return "leading-garbage";
        case Fault::Kind::ErrorReply: return "error-reply";
        case Fault::Kind::Stall: return "stall";
        case Fault::Kind::HangUp: return "hang-up";
        case Fault::Kind::Endless: return "endless";
        case Fault::Kind::Drip: return "drip";
        case Fault::Kind::Replace: return "replace";
        case Fault::Kind::WrongAddress: return "wrong-address";
        case Fault::Kind::ClaimLength: return "claim-length";
    }
    return "unknown";
}

Simulator::Simulator(std::string kind) : kind_(std::move(kind)) {
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Simulator::~Simulator() {
    StopFromDestructor();
    if (wake_ >= 0) ::close(wake_);
}

void Simulator::StopFromDestructor() noexcept {
    try {
        Stop();
    } catch (...) {}
}

void Simulator::Start() {
    if (running_.load()) return;
    if (thread_.joinable()) thread_.join();  // a thread that ended by a hang-up fault
    if (master_ < 0) {
        int m = -1, s = -1;
        char name[128] = {};
        if (::openpty(&m, &s, name, nullptr, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "openpty");
        termios tio{};
        if (::tcgetattr(s, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::cfsetispeed(&tio, B115200);
            ::cfsetospeed(&tio, B115200);
            ::tcsetattr(s, TCSANOW, &tio);
        }
        SetFlag(m, O_NONBLOCK);
        SetCloexec(m);
        SetCloexec(s);
        master_ = m;
        slave_ = s;
        std::lock_guard lock(mutex_);
        path_ = name;
    }
    DrainWake();
    stop_ = false;
    hangUpRequested_ = false;
    running_ = true;
    thread_ = std::thread([this] { Serve(); });
}

void Simulator::Stop() {
    stop_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
    running_ = false;
    CloseTerminal();
}

bool Simulator::Running() const { return running_.load(); }

std::string Simulator::PortPath() const {
    std::lock_guard lock(mutex_);
    return path_;
}

void Simulator::HangUp() {
    hangUpRequested_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
    running_ = false;
    CloseTerminal();
}

std::string Simulator::Replug() {
    Stop();
    Start();
    return PortPath();
}

void Simulator::CloseTerminal() {
    // Only called on the serving thread or while it is not running.
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    master_ = slave_ = -1;
    std::lock_guard lock(mutex_);
    path_.clear();
}

void Simulator::Wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

void Simulator::DrainWake() const {
    uint64_t value;
    while (::read(wake_, &value, sizeof value) > 0) {}
}

void Simulator::AddFault(const Fault& fault, int times, FaultFilter filter) {
    if (times == 0) return;
    std::lock_guard lock(mutex_);
    faults_.push_back({fault, times < 0 ? kPersistent : times, filter});
}

void Simulator::ClearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::size_t Simulator::PendingFaults() const {
    std::lock_guard lock(mutex_);
    return faults_.size();
}

std::vector<RecordedRequest> Simulator::Requests() const {
    std::lock_guard lock(mutex_);
    return {requests_.begin(), requests_.end()};
}

std::size_t Simulator::RequestCount() const {
    std::lock_guard lock(mutex_);
    return requestsDropped_ + requests_.size();
}

void Simulator::ClearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    requestsDropped_ = 0;
    discarded_.clear();
}

bool Simulator::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return handled_.wait_for(lock, timeout, [&] {
        if (requestsDropped_ + requests_.size() < count) return false;
        // Only the last request can still be in progress (one serving thread): the dropped ones
        // were handled before it was received.
        for (const auto& r : requests_)
            if (!r.completed) return false;
        return true;
    });
}

bool Simulator::WaitForReceived(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return handled_.wait_for(lock, timeout, [&] { return requestsDropped_ + requests_.size() >= count; });
}

std::vector<std::vector<uint8_t>> Simulator::DiscardedInput() const {
    std::lock_guard lock(mutex_);
    return {discarded_.begin(), discarded_.end()};
}

void Simulator::KeepDiscarded(std::vector<uint8_t> bytes) {
    discarded_.push_back(std::move(bytes));
    if (discarded_.size() > kRequestRecordLimit) discarded_.pop_front();
}

void Simulator::SetInterFrameGap(std::chrono::milliseconds gap) {
    std::lock_guard lock(mutex_);
    gap_ = gap.count() > 0 ? gap : std::chrono::milliseconds(1);
}

void Simulator::SetObserver(std::function<void(const RecordedRequest&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

std::optional<std::chrono::milliseconds> Simulator::TriggerDelay() const {
    std::lock_guard lock(mutex_);
    return triggerDelay_;
}

void Simulator::SetTriggerDelayInternal(std::optional<std::chrono::milliseconds> delay) {
    std::lock_guard lock(mutex_);
    triggerDelay_ = delay;
}

void Simulator::FireTriggerInternal() {
    {
        std::lock_guard lock(mutex_);
        ++pendingTriggers_;
    }
    Wake();
}

bool Simulator::Pause(Clock::duration duration) {
    const auto deadline = Clock::now() + duration;
    for (;;) {
        if (StopRequested()) return false;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return true;
        pollfd fd{wake_, POLLIN, 0};
        const timespec ts = ToTimespec(left);
        const int r = ::ppoll(&fd, 1, &ts, nullptr);
        if (r > 0) DrainWake();
    }
}

bool Simulator::WaitForTrigger() {
    const auto start = Clock::now();
    for (;;) {
        if (StopRequested()) return false;
        std::optional<std::chrono::milliseconds> delay;
        {
            std::lock_guard lock(mutex_);
            if (pendingTriggers_ > 0) {
                --pendingTriggers_;
                return true;
            }
            delay = triggerDelay_;
        }
        pollfd fd{wake_, POLLIN, 0};
        int r;
        if (delay) {
            const auto left = start + *delay - Clock::now();
            if (left <= Clock::duration::zero()) return true;
            const timespec ts = ToTimespec(left);
            r = ::ppoll(&fd, 1, &ts, nullptr);
        } else {
            r = ::ppoll(&fd, 1, nullptr, nullptr);  // until FireTrigger, Stop or HangUp
        }
        if (r > 0) DrainWake();
    }
}

bool Simulator::WriteAll(std::span<const uint8_t> bytes) {
    std::size_t done = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (done < bytes.size()) {
        if (master_ < 0 || StopRequested()) return false;
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // The terminal's buffer is full (nobody reads the slave side): wait for room.
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        pollfd fds[2] = {{master_, POLLOUT, 0}, {wake_, POLLIN, 0}};
        const timespec ts = ToTimespec(left);
        if (::ppoll(fds, 2, &ts, nullptr) > 0 && (fds[1].revents & POLLIN)) DrainWake();
    }
    return true;
}

std::optional<uint16_t> Simulator::ItemOf(std::span<const uint8_t> request) const {
    if (request.size() < 4) return std::nullopt;
    return static_cast<uint16_t>((request[2] << 8) | request[3]);
}

bool Simulator::Answers(AddressPolicy policy, uint8_t own, uint8_t requested) noexcept {
    switch (policy) {
        case AddressPolicy::Any: return true;
        case AddressPolicy::OwnAndDefault: return requested == own || requested == 0x01;
        case AddressPolicy::OwnOnly: return requested == own;
    }
    return false;
}

void Simulator::Serve() {
    std::vector<uint8_t> pending;
    std::vector<uint8_t> skipped;  // the current run of bytes that start no request
    auto lastByte = Clock::now();
    uint8_t buffer[4096];
    while (!StopRequested() && master_ >= 0) {
        Clock::duration gap;
        {
            std::lock_guard lock(mutex_);
            gap = gap_;
        }
        const timespec* timeout = nullptr;
        timespec ts{};
        if (!pending.empty() || !skipped.empty()) {
            const auto left = lastByte + gap - Clock::now();
            if (left <= Clock::duration::zero()) {
                // The line fell silent inside a request (or after noise): drop what is held.
                skipped.insert(skipped.end(), pending.begin(), pending.end());
                pending.clear();
                std::lock_guard lock(mutex_);
                KeepDiscarded(std::move(skipped));
                skipped.clear();
                continue;
            }
            ts = ToTimespec(left);
            timeout = &ts;
        }
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
        const int r = ::ppoll(fds, 2, timeout, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) {
            DrainWake();
            continue;
        }
        if (r == 0) continue;
        if (fds[0].revents & POLLIN) {
            for (;;) {
                const ssize_t n = ::read(master_, buffer, sizeof buffer);
                if (n > 0) {
                    pending.insert(pending.end(), buffer, buffer + n);
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                break;  // EAGAIN: all read
            }
            lastByte = Clock::now();
            Process(pending, skipped);
            lastByte = Clock::now();
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            // Cannot happen while the slave side is held open; if it does, do not spin on it.
            if (!Pause(std::chrono::milliseconds(20))) break;
        }
    }
    if (!skipped.empty()) {
        std::lock_guard lock(mutex_);
        KeepDiscarded(std::move(skipped));
    }
    if (hangUpRequested_.load()) CloseTerminal();
    running_ = false;
}

void Simulator::Process(std::vector<uint8_t>& pending, std::vector<uint8_t>& skipped) {
    auto flushSkipped = [&] {
        if (skipped.empty()) return;
        std::lock_guard lock(mutex_);
        KeepDiscarded(std::move(skipped));
        skipped.clear();
    };
    while (!pending.empty() && master_ >= 0 && !StopRequested()) {
        const Scan scan = ScanRequest(pending);
        // A request whose length is known may still be arriving in pieces: wait for all of it.
        if (scan.result == Scan::Result::NeedMore) break;
        if (scan.result == Scan::Result::Complete && pending.size() < scan.length) break;
        if (scan.result == Scan::Result::Skip) {
            skipped.push_back(pending.front());
            pending.erase(pending.begin());
            continue;
        }
        flushSkipped();
        std::vector<uint8_t> request(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(scan.length));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(scan.length));
        HandleOne(std::move(request));
    }
}

std::vector<Simulator::ArmedFault> Simulator::TakeFaults(std::span<const uint8_t> request) {
    const std::optional<uint16_t> item = ItemOf(request);
    std::lock_guard lock(mutex_);
    std::vector<ArmedFault> taken;
    for (auto it = faults_.begin(); it != faults_.end();) {
        const bool matches = (!it->filter.command || (request.size() > 1 && request[1] == *it->filter.command)) &&
                             (!it->filter.item || (item && *item == *it->filter.item));
        if (!matches) {
            ++it;
            continue;
        }
        taken.push_back(*it);
        if (it->remaining > 0 && --it->remaining == 0)
            it = faults_.erase(it);
        else
            ++it;
    }
    return taken;
}

void Simulator::HandleOne(std::vector<uint8_t> request) {
    RecordedRequest record;
    record.bytes = request;
    record.receivedAt = Clock::now();
    record.crcValid = wire::CrcOk(request);
    record.addressed = record.crcValid && IsAddressed(request);
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(record);
        if (requests_.size() > kRequestRecordLimit) {
            requests_.pop_front();
            ++requestsDropped_;
        }
    }
    handled_.notify_all();
    auto finish = [&](std::vector<uint8_t> written, std::vector<Fault::Kind> kinds) {
        std::function<void(const RecordedRequest&)> observer;
        RecordedRequest copy;
        {
            std::lock_guard lock(mutex_);
            observer = observer_;
            // This request is the last one recorded unless ClearRequests ran meanwhile (no
            // other request is received before this one is finished).
            if (!requests_.empty() && !requests_.back().completed) {
                RecordedRequest& r = requests_.back();
                r.reply = std::move(written);
                r.faults = std::move(kinds);
                r.completed = true;
                if (observer) copy = r;
            }
        }
        handled_.notify_all();
        if (observer) observer(copy);
    };
    if (!record.addressed) {
        finish({}, {});
        return;
    }

    const std::vector<ArmedFault> faults = TakeFaults(request);
    std::vector<Fault::Kind> kinds;
    bool silence = false, hangUp = false, refuse = false;
    uint16_t refuseCode = 0;
    for (const auto& f : faults) {
        kinds.push_back(f.fault.kind);
        if (f.fault.kind == Fault::Kind::Silence) silence = true;
        if (f.fault.kind == Fault::Kind::HangUp) hangUp = true;
        if (f.fault.kind == Fault::Kind::ErrorReply && !refuse) {
            refuse = true;
            refuseCode = f.fault.errorCode;
        }
    }
    if (hangUp) {
        hangUpRequested_ = true;
        CloseTerminal();
        finish({}, std::move(kinds));
        return;
    }

    std::vector<uint8_t> out;
    bool send = true;
    if (refuse) {
        out = ErrorFrame(request, refuseCode);
    } else if (silence) {
        send = false;
    } else {
        Reply reply = Handle(request);
        if (reply.awaitTrigger && !WaitForTrigger()) {
            finish({}, std::move(kinds));
            return;
        }
        if (reply.processing.count() > 0 && !Pause(reply.processing)) {
            finish({}, std::move(kinds));
            return;
        }
        if (reply.produce) reply.bytes = reply.produce();
        if (reply.commit) reply.commit();
        out = std::move(reply.bytes);
        send = reply.send;
    }

    std::size_t stallAfter = 0;
    std::chrono::milliseconds stall{0};
    std::chrono::milliseconds drip{0};
    const ArmedFault* endless = nullptr;
    for (const auto& f : faults) {
        switch (f.fault.kind) {
            case Fault::Kind::Replace: out = f.fault.garbage; break;
            case Fault::Kind::WrongAddress:
                if (out.size() > 2) {
                    out.resize(out.size() - 2);
                    out[0] = static_cast<uint8_t>(out[0] + 1);
                    out = wire::WithCrc(std::move(out));
                }
                break;
            case Fault::Kind::ClaimLength:
                if (out.size() >= 8) {
                    out[6] = static_cast<uint8_t>(f.fault.bytes >> 8);
                    out[7] = static_cast<uint8_t>(f.fault.bytes);
                }
                break;
            case Fault::Kind::Drip: drip = f.fault.duration; break;
            case Fault::Kind::Endless: endless = &f; break;
            case Fault::Kind::CorruptCrc:
                if (!out.empty()) out.back() ^= 0xFF;
                break;
            case Fault::Kind::Truncate:
                if (f.fault.bytes < out.size()) out.resize(f.fault.bytes);
                break;
            case Fault::Kind::Delay:
                if (!Pause(f.fault.duration)) {
                    finish({}, std::move(kinds));
                    return;
                }
                break;
            case Fault::Kind::Stall:
                stallAfter = f.fault.bytes;
                stall = f.fault.duration;
                break;
            default: break;
        }
    }
    for (auto it = faults.rbegin(); it != faults.rend(); ++it)
        if (it->fault.kind == Fault::Kind::LeadingGarbage)
            out.insert(out.begin(), it->fault.garbage.begin(), it->fault.garbage.end());

    std::vector<uint8_t> written;
    if (send && !out.empty()) {
        const std::span<const uint8_t> all(out);
        if (drip.count() > 0) {
            for (std::size_t i = 0; i < out.size(); ++i) {
                if ((i > 0 && !Pause(drip)) || !WriteAll(all.subspan(i, 1))) break;
                written.push_back(out[i]);
            }
        } else if (stall.count() > 0 && stallAfter < out.size()) {
            if (WriteAll(all.first(stallAfter))) {
                written.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(stallAfter));
                if (Pause(stall) && WriteAll(all.subspan(stallAfter))) written = out;
            }
        } else if (WriteAll(all)) {
            written = out;
        }
    }
    // A babbling device: the filler goes out as fast as the terminal takes it until the time is
    // over, the host stops reading for longer than a write may wait, or the simulator stops.
    if (endless != nullptr && !endless->fault.garbage.empty()) {
        std::vector<uint8_t> filler;
        while (filler.size() < 4096)
            filler.insert(filler.end(), endless->fault.garbage.begin(), endless->fault.garbage.end());
        const auto until = Clock::now() + endless->fault.duration;
        while (Clock::now() < until && WriteAll(filler)) {}
    }
    finish(std::move(written), std::move(kinds));
}

}  // namespace corvane::sim
