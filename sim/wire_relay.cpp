/*
 * Passes bytes between a device's terminal and a new one for the host, holding each byte until the
 * line would have finished sending it. Start creates the descriptors and then one thread, Run,
 * which owns the queues; Stop sets a flag, wakes that thread through an eventfd, joins it and
 * closes everything. The port path and the packet observer are shared under the mutex, while flags
 * and counters are atomic. WireTime is the basis of the relay's due times and of the predictions
 * in WireDeliveryTime. The self-test plays both device and host around a relay and compares
 * measured times with those predictions.
 */
#include "sim/wire_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace corvane::sim {

namespace {

using Clock = WireRelay::Clock;

// Bytes the relay takes from the device ahead of the wire: about what a device's transmit
// buffer holds. A device that writes faster waits in its own write, as it would on a real UART.
constexpr std::size_t kDeviceAhead = 4096;
// Without an adapter (and towards the device) bytes are handed over in chunks of about this
// much wire time, each once its last byte is complete, so that a fast line costs no wake-up per byte.
constexpr std::chrono::microseconds kChunkTime{1000};

// A due time already past becomes a zero wait, because ppoll rejects a negative timeout with
// EINVAL.
timespec ToTimespec(Clock::duration d) {
    if (d < Clock::duration::zero()) d = Clock::duration::zero();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// The completion times of bytes on one direction of the line. A burst keeps its origin, so each
// time is computed from it and rounding never accumulates.
class LineClock {
public:
    // Keeps a reference, so the options must outlive the clock; in Run they are the relay's own
    // member.
    explicit LineClock(const WireOptions& options) : options_(options) {}
    Clock::time_point Stamp(Clock::time_point now) {
        // The last stamped byte has completed by now, so the line is idle and a new burst starts
        // here. Otherwise the byte queues behind the burst, even if it was read much later than
        // the first one.
        if (count_ == 0 || origin_ + WireTime(options_, count_) <= now) {
            origin_ = now;
            count_ = 0;
        }
        ++count_;
        // At 115200 baud and 10 bits per byte, the third byte of a burst is due 260417 ns after
        // the origin, not 3 × 86806 = 260418 ns, since only the total is rounded.
        return origin_ + WireTime(options_, count_);
    }

private:
    const WireOptions& options_;
    Clock::time_point origin_{};
    uint64_t count_ = 0;
};

struct Timed {
    Clock::time_point due;
    uint8_t byte;
};

// Writes what the descriptor takes now; false when it is gone.
bool WriteSome(int fd, std::vector<uint8_t>& out) {
    // Bytes that were taken leave the front of `out`; the rest stay for the next call. A true
    // result can therefore still leave data behind, and the caller has to wait for POLLOUT before
    // trying again.
    while (!out.empty()) {
        const ssize_t n = ::write(fd, out.data(), out.size());
        if (n > 0) {
            out.erase(out.begin(), out.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
    return true;
}

std::size_t ChunkBytes(const WireOptions& options) {
    const auto perByte = WireTime(options, 1);
    // At 115200 baud a byte takes 86806 ns, which gives 11 bytes per chunk. At 9600 baud one byte
    // outlasts the chunk time and the division yields 0, hence the minimum of 1.
    return std::max<std::size_t>(1, static_cast<std::size_t>(kChunkTime / perByte));
}

}  // namespace

std::chrono::nanoseconds WireTime(const WireOptions& options, uint64_t bytes) {
    const uint64_t bits = bytes * static_cast<uint64_t>(options.bitsPerByte);
    const uint64_t baud = static_cast<uint64_t>(options.baud);
    // Whole seconds are split off first because bits × 10^9 would overflow 64 bits after about 1.8
    // × 10^10 bits. The remainder is below the baud rate, so its product fits. One byte at 115200
    // baud: 0 s, rest 10, rounded up to 86806 ns.
    const uint64_t seconds = bits / baud;
    const uint64_t rest = bits % baud;
    return std::chrono::nanoseconds(
        static_cast<int64_t>(seconds * 1000000000ull + (rest * 1000000000ull + baud - 1) / baud));
}

WireRelay::WireRelay(std::string devicePath, WireOptions options)
    : devicePath_(std::move(devicePath)), options_(options) {
    // WireTime divides by the baud rate and ChunkBytes by the time of one byte, so a zero in
    // either would be a division by zero. A latency of zero is allowed and selects the native
    // UART.
    if (options_.baud <= 0 || options_.adapterPacket == 0 || options_.bitsPerByte <= 0 ||
        options_.adapterLatency.count() < 0)
        throw std::invalid_argument("wire: baud rate, packet size and bits per byte must be positive");
}

WireRelay::~WireRelay() { Stop(); }

void WireRelay::Start() {
    // A thread that has ended by itself is still joinable, so after a hang-up Start does nothing
    // until Stop has joined it.
    if (thread_.joinable()) return;
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    device_ = ::open(devicePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (device_ < 0) {
        // Saved first, since the calls inside Close may overwrite errno.
        const int err = errno;
        Close();
        throw std::system_error(err, std::generic_category(), "open " + devicePath_);
    }
    termios tio{};
    // Raw mode keeps the terminal from echoing, translating line ends or acting on control
    // characters, all of which would corrupt binary frames.
    if (::tcgetattr(device_, &tio) == 0) {
        ::cfmakeraw(&tio);
        tio.c_cc[VMIN] = 1;  // an empty terminal reads as EAGAIN, not as end of file
        tio.c_cc[VTIME] = 0;
        ::tcsetattr(device_, TCSANOW, &tio);
    }
    try {
        host_ = OpenVirtualPort();
    } catch (...) {
        Close();
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        path_ = host_.path;
    }
    // Cleared before the thread exists; a flag left over from an earlier Stop would end Run at
    // once.
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
}

void WireRelay::Stop() {
    // The flag is set before the wake-up so that the woken loop finds it. Joining comes before
    // Close because Run uses the descriptors until it returns.
    stop_ = true;
    if (wake_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    Close();
}

void WireRelay::Close() {
    CloseVirtualPort(host_);
    // Start also comes here after a partial failure, so each descriptor is checked before it is
    // closed and then reset to -1.
    if (device_ >= 0) ::close(device_);
    if (wake_ >= 0) ::close(wake_);
    device_ = wake_ = -1;
    std::lock_guard lock(mutex_);
    path_.clear();
}

std::string WireRelay::PortPath() const {
    std::lock_guard lock(mutex_);
    return path_;
}

void WireRelay::SetPacketObserver(std::function<void(Clock::time_point, std::size_t)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void WireRelay::Run() {
    const std::size_t chunk = ChunkBytes(options_);
    const std::size_t packet = options_.adapterPacket;
    const auto latency = std::chrono::duration_cast<Clock::duration>(options_.adapterLatency);
    const bool adapter = latency > Clock::duration::zero();

    LineClock downClock(options_), upClock(options_);
    std::deque<Timed> down, up;          // on the wire: host to device, device to host
    std::vector<uint8_t> adapterBuffer;  // complete on the wire, not yet sent to the host
    Clock::time_point timerDue{};        // when the adapter sends a partial packet
    std::vector<uint8_t> toDevice, toHost;
    uint8_t buffer[4096];

    // Moves the whole adapter buffer to the host's output as one packet. The observer is copied
    // under the lock but called outside it, so it may itself call PortPath or SetPacketObserver
    // without deadlock. It runs before the bytes are written to the host's terminal.
    auto emit = [&](Clock::time_point now) {
        if (adapterBuffer.empty()) return;
        std::function<void(Clock::time_point, std::size_t)> observer;
        {
            std::lock_guard lock(mutex_);
            observer = observer_;
        }
        if (observer) observer(now, adapterBuffer.size());
        toHost.insert(toHost.end(), adapterBuffer.begin(), adapterBuffer.end());
        toHost_ += adapterBuffer.size();
        adapterBuffer.clear();
    };

    // Each pass first settles everything due by `now`, then writes, works out the next due time,
    // sleeps until then or until a descriptor is ready, and finally reads and stamps new bytes.
    while (!stop_.load()) {
        const Clock::time_point now = Clock::now();
        while (!down.empty() && down.front().due <= now) {
            toDevice.push_back(down.front().byte);
            down.pop_front();
            ++toDevice_;
        }
        // The adapter's events in their order: a byte completing on the wire, a full packet, the
        // latency timer of a partial one.
        for (;;) {
            const bool byteDue = !up.empty() && up.front().due <= now;
            // After a late wake-up both a timer and later bytes may be overdue. With a timer due
            // at 16 ms, a byte due at 17 ms and now at 20 ms, the packet goes out without that
            // byte, which then opens the next one. On a tie the timer wins.
            if (!adapterBuffer.empty() && timerDue <= now && (!byteDue || timerDue <= up.front().due)) {
                emit(now);
                continue;
            }
            if (!byteDue) break;
            // Counted from the byte's completion on the wire, not from `now`, so a late wake-up
            // does not lengthen the latency. With zero latency the timer is due at once and each
            // byte forms its own packet.
            if (adapterBuffer.empty()) timerDue = up.front().due + latency;
            adapterBuffer.push_back(up.front().byte);
            up.pop_front();
            if (adapterBuffer.size() >= packet) emit(now);
        }
        if (!WriteSome(device_, toDevice)) {
            hungUp_ = true;
            break;
        }
        if (!WriteSome(host_.master, toHost)) break;

        // The next moment something is due.
        Clock::time_point next = Clock::time_point::max();
        // Sleeps until a chunk is complete, or until the last queued byte if there are fewer; the
        // earlier bytes go along with it.
        if (!down.empty()) next = std::min(next, down[std::min(down.size(), chunk) - 1].due);
        if (adapter) {
            if (!adapterBuffer.empty())
                next = std::min(next, timerDue);
            else if (!up.empty())
                next = std::min(next, up.front().due + latency);
            // Bytes that merely join a partial packet need no wake-up; only the timer or the byte
            // that fills the packet does. With 10 of 62 bytes buffered, room is 52 and up[51] is
            // the one to wait for. Room is at least 1 because a full buffer has already been
            // emitted.
            const std::size_t room = packet - adapterBuffer.size();
            if (up.size() >= room) next = std::min(next, up[room - 1].due);
        } else {
            if (!adapterBuffer.empty()) next = now;
            if (!up.empty()) next = std::min(next, up[std::min(up.size(), chunk) - 1].due);
        }

        // With the queue full the device is no longer read, so its terminal fills up and its
        // writes have to wait.
        const bool takeDevice = up.size() < kDeviceAhead;
        // POLLOUT is requested only while output is pending; a writable terminal would otherwise
        // end every ppoll immediately and the loop would spin.
        pollfd fds[3] = {{host_.master, static_cast<short>(POLLIN | (toHost.empty() ? 0 : POLLOUT)), 0},
                         {device_, static_cast<short>((takeDevice ? POLLIN : 0) | (toDevice.empty() ? 0 : POLLOUT)), 0},
                         {wake_, POLLIN, 0}};
        timespec ts{};
        const timespec* timeout = nullptr;
        if (next != Clock::time_point::max()) {
            // The clock is read again because the work since `now` has used up part of the wait.
            ts = ToTimespec(next - Clock::now());
            timeout = &ts;
        }
        const int r = ::ppoll(fds, 3, timeout, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].revents & POLLIN) continue;  // Stop
        if (fds[0].revents & POLLIN) {
            for (;;) {
                const ssize_t n = ::read(host_.master, buffer, sizeof buffer);
                if (n <= 0) break;
                const Clock::time_point at = Clock::now();
                // Bytes from one read share an arrival time; Stamp spaces them out along the wire.
                for (ssize_t i = 0; i < n; ++i) down.push_back({downClock.Stamp(at), buffer[i]});
            }
        }
        if (fds[1].revents & POLLIN) {
            while (up.size() < kDeviceAhead) {
                const ssize_t n = ::read(device_, buffer, std::min(sizeof buffer, kDeviceAhead - up.size()));
                if (n > 0) {
                    const Clock::time_point at = Clock::now();
                    for (ssize_t i = 0; i < n; ++i) up.push_back({upClock.Stamp(at), buffer[i]});
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                hungUp_ = true;  // EIO or end of file: the device's terminal is gone
                break;
            }
            if (hungUp_.load()) break;
        } else if (fds[1].revents & (POLLHUP | POLLERR)) {
            // Reached only when no input was reported, so readable bytes are taken before the
            // hang-up counts.
            hungUp_ = true;
            break;
        }
    }
    if (hungUp_.load()) {
        // The cable is pulled: what was still on its way is lost, and the host's port goes away.
        {
            // The path is withdrawn before the port closes, so PortPath does not offer a terminal
            // that is already gone.
            std::lock_guard lock(mutex_);
            path_.clear();
        }
        CloseVirtualPort(host_);
    }
}

// ---- Self-test -------------------------------------------------------------------------------

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // An even count averages the two middle values: 1, 2, 4, 9 gives 3.
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

Clock::duration WireDeliveryTime(const WireOptions& options, std::size_t bytes) {
    const auto latency = std::chrono::duration_cast<Clock::duration>(options.adapterLatency);
    Clock::duration last{};
    std::size_t inBuffer = 0;
    Clock::duration timer{};
    for (std::size_t i = 1; i <= bytes; ++i) {
        const Clock::duration due = WireTime(options, i);
        // Uses the same tie rule as Run: a timer expiring just as a byte completes sends the
        // packet without it.
        if (inBuffer > 0 && timer <= due) {
            last = timer;
            inBuffer = 0;
        }
        if (inBuffer == 0) timer = due + latency;
        if (++inBuffer >= options.adapterPacket || latency == Clock::duration::zero()) {
            last = due;
            inBuffer = 0;
        }
    }
    if (inBuffer > 0) last = timer;
    return last;
}

namespace {

// The host's side of the self-test: owns one raw, non-blocking descriptor. Copying is disabled
// because two owners would close it twice.
class HostEnd {
public:
    explicit HostEnd(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
        termios tio{};
        if (::tcgetattr(fd_, &tio) == 0) {
            ::cfmakeraw(&tio);
            tio.c_cc[VMIN] = 1;
            tio.c_cc[VTIME] = 0;
            ::tcsetattr(fd_, TCSANOW, &tio);
        }
    }
    ~HostEnd() { ::close(fd_); }
    HostEnd(const HostEnd&) = delete;
    HostEnd& operator=(const HostEnd&) = delete;

    // Reads until `count` bytes came; calls `arrived(time, total)` after each read.
    template <typename F>
    void Receive(std::size_t count, std::chrono::milliseconds timeout, F arrived) {
        const auto deadline = Clock::now() + timeout;
        std::size_t got = 0;
        uint8_t buffer[4096];
        while (got < count) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) throw std::runtime_error("wire self-test: bytes went missing");
            pollfd p{fd_, POLLIN, 0};
            const timespec ts = ToTimespec(left);
            // A timeout, an interruption or an empty read just returns to the deadline check,
            // which is what ends the wait when bytes stay away.
            if (::ppoll(&p, 1, &ts, nullptr) <= 0) continue;
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) continue;
            got += static_cast<std::size_t>(n);
            arrived(Clock::now(), got);
        }
    }

private:
    int fd_ = -1;
};

// Writes everything to a non-blocking descriptor, waiting in steps of at most 100 ms whenever it
// is full, so the overall deadline is still checked if the reader stalls.
void WriteAllTo(int fd, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> rest = bytes;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!rest.empty()) {
        if (!WriteSome(fd, rest)) throw std::runtime_error("wire self-test: the device terminal went away");
        if (rest.empty()) break;
        if (Clock::now() > deadline) throw std::runtime_error("wire self-test: the relay stopped reading");
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
    }
}

}  // namespace

WireSelfTestResult RunWireSelfTest(const WireOptions& options, std::size_t blockBytes, int shortReplies,
                                   std::size_t shortBytes) {
    VirtualPort device = OpenVirtualPort();
    struct Closer {
        VirtualPort& port;
        ~Closer() { CloseVirtualPort(port); }
    } closer{device};
    WireRelay relay(device.path, options);
    std::mutex packetsMutex;
    std::vector<std::pair<Clock::time_point, std::size_t>> packets;
    relay.SetPacketObserver([&](Clock::time_point at, std::size_t size) {
        std::lock_guard lock(packetsMutex);
        packets.emplace_back(at, size);
    });
    // The observer is installed before the start and the host's end is opened before anything is
    // sent, so the first packet is already counted.
    relay.Start();
    HostEnd host(relay.PortPath());

    WireSelfTestResult result;
    result.blockBytes = blockBytes;
    // Twice the block's wire time plus five seconds, which leaves room for adapter latency and
    // scheduling delays.
    const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(WireTime(options, blockBytes)) * 2 +
                        std::chrono::seconds(5);

    std::vector<uint8_t> block(blockBytes);
    // The step 7 is odd, so the pattern runs through all 256 byte values before repeating,
    // including the control characters that a terminal not in raw mode would act on.
    for (std::size_t i = 0; i < blockBytes; ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);
    const Clock::time_point start = Clock::now();
    // Writing on a second thread lets arrivals be timed while the block is still being sent.
    std::thread writer([&] { WriteAllTo(device.master, block); });
    Clock::time_point last = start;
    try {
        host.Receive(blockBytes, budget, [&](Clock::time_point at, std::size_t total) {
            // `start` is taken before the first write, so the line cannot have finished `total`
            // bytes sooner than this bound.
            if (at < start + WireTime(options, total)) ++result.earlyBytes;
            last = at;
        });
    } catch (...) {
        // Destroying a joinable std::thread would terminate the program, so the writer is joined
        // before the exception goes on.
        writer.join();
        throw;
    }
    writer.join();
    result.blockSeconds = Seconds(last - start);
    result.blockTheorySeconds = Seconds(WireDeliveryTime(options, blockBytes));
    {
        std::lock_guard lock(packetsMutex);
        std::vector<double> intervals;
        std::optional<Clock::time_point> previousFull;
        for (const auto& [at, size] : packets) {
            ++result.packets;
            // Only full packets come at the line's steady rate; a partial one is sent by the
            // timer. The median keeps a few late wake-ups from shifting the result.
            if (size != options.adapterPacket) continue;
            ++result.fullPackets;
            if (previousFull) intervals.push_back(Seconds(at - *previousFull));
            previousFull = at;
        }
        result.medianPacketInterval = Median(intervals);
        packets.clear();
    }
    result.packetIntervalTheory = Seconds(WireTime(options, options.adapterPacket));

    std::vector<double> delays;
    const std::vector<uint8_t> reply(shortBytes, 0x5A);
    for (int i = 0; i < shortReplies; ++i) {
        // Longer than the default 16 ms latency, so the previous reply has left the adapter and
        // this one starts a new burst.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // an idle line again
        const Clock::time_point sent = Clock::now();
        WriteAllTo(device.master, reply);
        Clock::time_point done = sent;
        host.Receive(shortBytes, budget, [&](Clock::time_point at, std::size_t total) {
            if (at < sent + WireTime(options, total)) ++result.earlyBytes;
            done = at;
        });
        delays.push_back(Seconds(done - sent));
    }
    result.medianShortReplyDelay = Median(delays);
    result.shortReplyTheory = Seconds(WireDeliveryTime(options, shortBytes));
    relay.Stop();
    return result;
}

}  // namespace corvane::sim
