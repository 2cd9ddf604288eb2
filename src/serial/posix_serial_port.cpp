#ifndef _WIN32

#  include "serial/posix_serial_port.hpp"

#  include <fcntl.h>
#  include <poll.h>
#  include <sys/file.h>
#  include <sys/ioctl.h>
#  include <sys/stat.h>
#  include <termios.h>
#  include <unistd.h>

#  if defined(__linux__)
#    include <sys/eventfd.h>
#  endif

#  include <algorithm>
#  include <cerrno>
#  include <climits>
#  include <cstddef>
#  include <cstring>
#  include <utility>

#  include "common/cancellation.hpp"
#  include "common/errors.hpp"
#  include "serial/port_messages.hpp"

namespace corvane::serial {

namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int err) { return std::strerror(err); }

// poll() takes whole milliseconds; round up so that a wait never ends before its deadline.
int PollTimeout(Clock::duration remaining) {
    if (remaining <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// tcsetattr() with TCSANOW. On Linux the C library's version reads the attributes before and
// after setting them (the second read to catch a driver that ignored the parity, size or
// receiver bits); the settings made here (8 bits, no parity, receiver on) are ones every driver
// keeps, so where the library's structure starts with the kernel's the request goes straight to
// the kernel, and this costs one system call instead of three.
int SetTerminalAttributes(int fd, const termios& tio) noexcept {
#  if defined(__linux__) && defined(TCSETS) && (defined(__x86_64__) || defined(__aarch64__))
    static_assert(offsetof(termios, c_line) == 16 && offsetof(termios, c_cc) == 17 && NCCS >= 19,
                  "the C library's termios must begin with the kernel's");
    return ::ioctl(fd, TCSETS, &tio);
#  else
    return ::tcsetattr(fd, TCSANOW, &tio);
#  endif
}

bool IsNotSupportedByThisKindOfPort(int err) { return err == ENOTTY || err == EINVAL || err == ENOSYS; }

// The inbox of short reads: one chunk of the driver's input.
constexpr std::size_t kInboxBytes = 4096;

// Reads of at least this many bytes (the rest of a reply whose length is known) gather bytes
// before they wake; shorter ones wake at the first byte.
constexpr std::size_t kGatherFrom = 64;
// The largest minimum count a terminal takes (VMIN is one byte).
constexpr std::size_t kLargestMinimumCount = 255;
// The bytes a sleep leaves to the minimum-count wait that ends a read: enough that a rate
// measured a little too slow never makes the sleep outlast the last byte.
constexpr std::size_t kFinalStretch = 64;
// The bytes after the first read that make an arrival rate.
constexpr std::size_t kRateFrom = 32;
// The most bytes one sleep lets gather.
constexpr std::size_t kMostGathered = 3072;
// A sleep shorter than this is not worth its wake-up.
constexpr std::chrono::microseconds kShortestGather{2000};
// A minimum-count wait gives up after twice the time its bytes should take plus this, and the
// read then wakes at the next byte again: a line that stalls is seen within that much.
constexpr std::chrono::milliseconds kMinimumCountSlack{40};

// Microseconds one byte (10 bits) takes at `baud`.
double ByteMicroseconds(int32_t baud) { return baud > 0 ? 1e7 / baud : 0.0; }

bool IsGoneError(int err) { return err == EIO || err == ENXIO || err == ENODEV || err == EPIPE; }

// Closes a descriptor unless released; used while Open is still failing.
class DescriptorGuard {
public:
    explicit DescriptorGuard(int fd) noexcept : fd_(fd) {}
    ~DescriptorGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    DescriptorGuard(const DescriptorGuard&) = delete;
    DescriptorGuard& operator=(const DescriptorGuard&) = delete;
    int Get() const noexcept { return fd_; }
    int Release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Wake-up descriptor pair: an eventfd on Linux (both ends the same), a pipe elsewhere.
bool CreateWakeup(int& readEnd, int& writeEnd) noexcept {
#  if defined(__linux__)
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return false;
    readEnd = writeEnd = fd;
    return true;
#  else
    int fds[2];
    if (::pipe(fds) != 0) return false;
    for (int fd : fds) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    readEnd = fds[0];
    writeEnd = fds[1];
    return true;
#  endif
}

void SignalWakeup(int writeEnd) noexcept {
#  if defined(__linux__)
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(writeEnd, &one, sizeof one);
#  else
    const char one = 1;
    [[maybe_unused]] auto n = ::write(writeEnd, &one, sizeof one);
#  endif
}

struct Waker {
    int fd;
    void operator()() const noexcept { SignalWakeup(fd); }
};

}  // namespace

namespace detail {

std::optional<unsigned> StandardSpeed(int32_t baudRate) noexcept {
    switch (baudRate) {
#  define CORVANE_SPEED(n) \
    case n: return B##n;
        CORVANE_SPEED(50)
        CORVANE_SPEED(75)
        CORVANE_SPEED(110)
        CORVANE_SPEED(134)
        CORVANE_SPEED(150)
        CORVANE_SPEED(200)
        CORVANE_SPEED(300)
        CORVANE_SPEED(600)
        CORVANE_SPEED(1200)
        CORVANE_SPEED(1800)
        CORVANE_SPEED(2400)
        CORVANE_SPEED(4800)
        CORVANE_SPEED(9600)
        CORVANE_SPEED(19200)
        CORVANE_SPEED(38400)
#  ifdef B57600
        CORVANE_SPEED(57600)
#  endif
#  ifdef B115200
        CORVANE_SPEED(115200)
#  endif
#  ifdef B230400
        CORVANE_SPEED(230400)
#  endif
#  ifdef B460800
        CORVANE_SPEED(460800)
#  endif
#  ifdef B500000
        CORVANE_SPEED(500000)
#  endif
#  ifdef B576000
        CORVANE_SPEED(576000)
#  endif
#  ifdef B921600
        CORVANE_SPEED(921600)
#  endif
#  ifdef B1000000
        CORVANE_SPEED(1000000)
#  endif
#  ifdef B1152000
        CORVANE_SPEED(1152000)
#  endif
#  ifdef B1500000
        CORVANE_SPEED(1500000)
#  endif
#  ifdef B2000000
        CORVANE_SPEED(2000000)
#  endif
#  ifdef B2500000
        CORVANE_SPEED(2500000)
#  endif
#  ifdef B3000000
        CORVANE_SPEED(3000000)
#  endif
#  ifdef B3500000
        CORVANE_SPEED(3500000)
#  endif
#  ifdef B4000000
        CORVANE_SPEED(4000000)
#  endif
#  undef CORVANE_SPEED
        default: return std::nullopt;
    }
}

}  // namespace detail

PosixSerialPort::PosixSerialPort(std::string portName, const PortSettings& settings)
    : name_(std::move(portName)), settings_(settings) {}

PosixSerialPort::~PosixSerialPort() { Close(); }

std::string PosixSerialPort::DevicePath() const {
    if (!name_.empty() && name_.find('/') == std::string::npos) return "/dev/" + name_;
    return name_;
}

void PosixSerialPort::RequireOpen() const {
    if (fd_ < 0) throw InvalidOperationError(messages::kPortClosed);
}

void PosixSerialPort::ThrowIo(const char* operation, int err) const {
    if (IsGoneError(err)) {
        throw PortAbortedError(messages::PortGone(name_, std::string(operation) + ": " + ErrnoText(err)));
    }
    throw IoError(messages::PortOperationFailed(name_, operation, ErrnoText(err)));
}

void PosixSerialPort::ThrowHangUp() const { throw PortAbortedError(messages::PortGone(name_, "the device hung up")); }

void PosixSerialPort::Open() {
    if (fd_ >= 0) throw InvalidOperationError(messages::kPortAlreadyOpen);
    CheckOpenArguments(name_, settings_);
    const int32_t baud = settings_.baudRate;
    // The sizes are checked but not applied: a POSIX terminal has no setting for its driver's
    // buffers, which the kernel sizes itself.
    const auto speed = detail::StandardSpeed(baud);
    if (!speed && !detail::SupportsCustomBaudRates())
        throw ArgumentOutOfRangeError("baudRate",
                                      "The baud rate " + std::to_string(baud) + " is not supported on this platform.");

    const std::string path = DevicePath();
    int raw;
    do {
        raw = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        const int err = errno;
        if (err == EBUSY) throw AccessDeniedError(messages::PortInUse(name_));
        if (err == EACCES || err == EPERM) throw AccessDeniedError(messages::PortAccessDenied(name_, ErrnoText(err)));
        throw IoError(messages::PortOpenFailed(name_, ErrnoText(err)));
    }
    DescriptorGuard fd(raw);

    termios tio{};
    if (::tcgetattr(fd.Get(), &tio) != 0) {
        const int err = errno;
        if (err == ENOTTY || err == EINVAL) throw IoError(messages::NotASerialPort(name_));
        ThrowIo("tcgetattr", err);
    }

#  ifdef TIOCGEXCL
    // Exclusive mode set by another open keeps out everyone but privileged processes; honour it
    // for those too, so a port behaves the same for every user.
    int alreadyExclusive = 0;
    if (::ioctl(fd.Get(), TIOCGEXCL, &alreadyExclusive) == 0 && alreadyExclusive != 0)
        throw AccessDeniedError(messages::PortInUse(name_));
#  endif

    int lockResult;
    do {
        lockResult = ::flock(fd.Get(), LOCK_EX | LOCK_NB);
    } while (lockResult != 0 && errno == EINTR);
    if (lockResult != 0 && errno == EWOULDBLOCK) throw AccessDeniedError(messages::PortInUse(name_));
    // Any other flock failure (a file system without locks) leaves only the exclusive mode below.

    ::cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP);
    tio.c_iflag |= IGNBRK;
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
#  ifdef CRTSCTS
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#  endif
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
    // VMIN 1 makes a non-blocking read with nothing waiting fail with EAGAIN; with VMIN 0 Linux
    // returns 0, which could not be told apart from a hang-up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (speed) {
        ::cfsetispeed(&tio, static_cast<speed_t>(*speed));
        ::cfsetospeed(&tio, static_cast<speed_t>(*speed));
    }
    if (SetTerminalAttributes(fd.Get(), tio) != 0) ThrowIo("tcsetattr", errno);
    tio_ = tio;
    tioValid_ = true;
    minimumCount_ = 1;
    burstBytes_ = 0;
    if (!speed) {
        const int err = detail::SetCustomBaudRate(fd.Get(), baud);
        if (err == EINVAL) throw ArgumentOutOfRangeError("baudRate", messages::BaudRateRefused(name_, baud));
        if (err != 0) ThrowIo("set baud rate", err);
    }

    // The descriptor is configured; the remaining steps use the member so that the modem lines
    // and Close work on it, and any failure below closes it again.
    fd_ = fd.Release();
    try {
        if (settings_.dtr == settings_.rts) {
            ApplyModemLines(TIOCM_DTR | TIOCM_RTS, settings_.dtr, "set DTR and RTS");
        } else {
            ApplyModemLines(TIOCM_DTR, settings_.dtr, "set DTR");
            ApplyModemLines(TIOCM_RTS, settings_.rts, "set RTS");
        }
    } catch (...) {
        Close();
        throw;
    }
    // Last, so that a failed Open never leaves the exclusive flag behind on the terminal.
    exclusiveSet_ = ::ioctl(fd_, TIOCEXCL) == 0;
}

void PosixSerialPort::Close() noexcept {
    if (fd_ < 0) return;
    // Pending output would make close() wait for the driver to drain it (up to 30 s when the
    // device stopped reading); discard it first.
    ::tcflush(fd_, TCOFLUSH);
#  ifdef TIOCNXCL
    // On a pseudo-terminal the flag outlives this descriptor while the master side is open.
    if (exclusiveSet_) ::ioctl(fd_, TIOCNXCL);
#  endif
    ::close(fd_);  // also drops the flock
    fd_ = -1;
    exclusiveSet_ = false;
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0 && wakeWrite_ != wakeRead_) ::close(wakeWrite_);
    wakeRead_ = wakeWrite_ = -1;
    inboxBegin_ = inboxEnd_ = 0;
    moreMayWait_ = false;
}

void PosixSerialPort::DrainWakeup() noexcept {
    if (wakeRead_ < 0) return;
    uint8_t sink[64];
    while (::read(wakeRead_, sink, sizeof sink) > 0) {}
}

std::size_t PosixSerialPort::TakeBuffered(std::span<uint8_t> buffer) noexcept {
    const std::size_t n = std::min(buffer.size(), inboxEnd_ - inboxBegin_);
    if (n == 0) return 0;
    std::memcpy(buffer.data(), inbox_.get() + inboxBegin_, n);
    inboxBegin_ += n;
    if (inboxBegin_ == inboxEnd_) inboxBegin_ = inboxEnd_ = 0;
    return n;
}

void PosixSerialPort::SetMinimumCount(std::size_t count) {
    count = std::clamp<std::size_t>(count, 1, kLargestMinimumCount);
    if (count == minimumCount_ || !tioValid_) return;
    termios tio = tio_;
    tio.c_cc[VMIN] = static_cast<cc_t>(count);
    tio.c_cc[VTIME] = 0;
    // A terminal that refuses keeps waking at the first byte, which is only slower.
    if (SetTerminalAttributes(fd_, tio) == 0) minimumCount_ = count;
}

void PosixSerialPort::NoteArrival(std::size_t bytes) {
    const auto now = Clock::now();
    if (burstBytes_ == 0) {
        burstStart_ = now;
        firstChunk_ = bytes;
    }
    burstBytes_ += bytes;
    lastArrival_ = now;
}

std::size_t PosixSerialPort::DriverBytes() {
    int count = 0;
    if (::ioctl(fd_, FIONREAD, &count) != 0) return 0;
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

std::optional<double> PosixSerialPort::LineMicrosecondsPerByte() const {
    // The rate of the bytes that came after the first read: the first read's bytes may have
    // waited in the driver, so they say nothing about the line.
    const std::size_t measured = burstBytes_ > firstChunk_ ? burstBytes_ - firstChunk_ : 0;
    const auto span = lastArrival_ - burstStart_;
    if (measured < kRateFrom || span < kShortestGather) return std::nullopt;
    const double perByte = std::chrono::duration<double, std::micro>(span).count() / static_cast<double>(measured);
    // Only a line that runs at about its baud rate is waited on in bulk. A faster one (USB CDC
    // ignores the rate, a pseudo-terminal has none) needs no such wait; a much slower one may be
    // paced by this reader itself (a terminal's flow control lets its writer go on only as input
    // is read), and a bulk wait would slow it down further.
    const double nominal = ByteMicroseconds(settings_.baudRate);
    if (perByte < nominal / 2 || perByte > nominal * 2) return std::nullopt;
    return perByte;
}

std::chrono::microseconds PosixSerialPort::GatherTime(std::size_t wanted, std::size_t waiting) const {
    using std::chrono::microseconds;
    const std::optional<double> rate = LineMicrosecondsPerByte();
    if (!rate) return microseconds::zero();
    const double perByte = *rate;
    // Leave the last stretch to a minimum-count wait, which wakes exactly with the last byte.
    if (wanted <= waiting + kFinalStretch) return microseconds::zero();
    // Half of what a terminal buffers (4 KiB on Linux) at most: a sleep never lets the driver's
    // buffer fill (a full one throttles a pseudo-terminal's writer and a real line drops bytes),
    // and a rate overestimated from reads that came late shrinks from one sleep to the next.
    const std::size_t bytes = std::min(wanted - waiting - kFinalStretch, kMostGathered);
    const double gather = perByte * static_cast<double>(bytes);
    const microseconds time(static_cast<int64_t>(gather));
    return time < kShortestGather ? microseconds::zero() : time;
}

std::size_t PosixSerialPort::Read(std::span<uint8_t> buffer, std::chrono::milliseconds timeout,
                                  std::stop_token cancel) {
    return ReadCore(buffer, timeout, std::move(cancel), false);
}

std::size_t PosixSerialPort::ReadExpected(std::span<uint8_t> buffer, std::chrono::milliseconds timeout,
                                          std::stop_token cancel) {
    return ReadCore(buffer, timeout, std::move(cancel), true);
}

std::size_t PosixSerialPort::ReadCore(std::span<uint8_t> buffer, std::chrono::milliseconds timeout,
                                      std::stop_token cancel, bool expected) {
    RequireOpen();
    ThrowIfCancellationRequested(cancel);
    if (buffer.empty()) throw ArgumentOutOfRangeError("buffer", messages::kEmptyReadBuffer);
    if (const std::size_t n = TakeBuffered(buffer)) return n;
    const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds::zero());

    // Registered only while this call waits, and only for a token that can be stopped. When it
    // has fired, its signal is drained before returning so that the next Read does not see a
    // stale wake-up.
    struct WakeScope {
        PosixSerialPort& port;
        const std::stop_token& token;
        std::optional<std::stop_callback<Waker>> callback;
        ~WakeScope() {
            if (!callback) return;
            callback.reset();  // waits for a callback running on another thread
            if (token.stop_requested()) port.DrainWakeup();
        }
    } wake{*this, cancel, std::nullopt};

    // A read is tried first only when the last one filled its buffer; otherwise nothing is
    // likely to be waiting yet (a reply to a request just written) and poll() says when it is.
    bool readNow = moreMayWait_;
    bool slept = false;            // a long read sleeps at most once per call
    bool gaveUpGathering = false;  // the line was slower than its rate: wake at each byte
    for (;;) {
        if (readNow) {
            // A short request reads a whole chunk into the inbox and hands out its part.
            const bool viaInbox = buffer.size() < kInboxBytes;
            if (viaInbox && !inbox_) inbox_ = std::make_unique_for_overwrite<uint8_t[]>(kInboxBytes);
            uint8_t* target = viaInbox ? inbox_.get() : buffer.data();
            const std::size_t capacity = viaInbox ? kInboxBytes : buffer.size();
            // Linux hands a read at most 64 bytes while fewer than the minimum count have been
            // copied (its line discipline copies through a 64-byte buffer and stops there), so
            // the count goes back to 1 before reading.
            if (minimumCount_ > 1) SetMinimumCount(1);
            const ssize_t n = ::read(fd_, target, capacity);
            if (n > 0) {
                NoteArrival(static_cast<std::size_t>(n));
                moreMayWait_ = static_cast<std::size_t>(n) == capacity;
                if (!viaInbox) return static_cast<std::size_t>(n);
                inboxEnd_ = static_cast<std::size_t>(n);
                return TakeBuffered(buffer);
            }
            if (n == 0) ThrowHangUp();  // a terminal that hung up reads as end of file
            const int err = errno;
            if (err == EINTR) continue;
            if (err != EAGAIN && err != EWOULDBLOCK) ThrowIo("read", err);
            moreMayWait_ = false;
            readNow = false;
        }

        if (!wake.callback && cancel.stop_possible()) {
            // The wake-up descriptor is made once per open port, by the first wait that can be
            // cancelled.
            if (wakeRead_ < 0 && !CreateWakeup(wakeRead_, wakeWrite_)) ThrowIo("create wake-up descriptor", errno);
            wake.callback.emplace(cancel, Waker{wakeWrite_});
        }
        ThrowIfCancellationRequested(cancel);

        // The rest of a long reply on a slow line: first sleeps while the bulk of it arrives, then
        // a wait that wakes once the last bytes are in. Neither outlasts a quarter of the caller's
        // time-out without a look at the line, so a stalled or unplugged line is seen about as
        // soon as before.
        auto waitUntil = deadline;
        short events = POLLIN;
        bool minimumCountWait = false;
        if (expected && buffer.size() >= kGatherFrom && !gaveUpGathering) {
            const auto quarter = (deadline - Clock::now()) / 4;
            if (!slept) {
                const auto gather = GatherTime(buffer.size(), 0);
                if (gather > std::chrono::microseconds::zero()) {
                    slept = true;
                    waitUntil = Clock::now() + std::min<Clock::duration>(gather, quarter);
                    events = 0;
                }
            }
            // The last stretch, once the line's rate is known: one wake-up when all of it is in.
            // Before that, the next packet tells the rate.
            const std::optional<double> perByte = LineMicrosecondsPerByte();
            if (events != 0 && perByte && buffer.size() <= kLargestMinimumCount) {
                SetMinimumCount(buffer.size());
                if (minimumCount_ > 1) {
                    const auto slice = std::chrono::microseconds(
                                           static_cast<int64_t>(2 * *perByte * static_cast<double>(buffer.size()))) +
                                       kMinimumCountSlack;
                    waitUntil = std::min(deadline, Clock::now() + std::min<Clock::duration>(slice, quarter));
                    minimumCountWait = true;
                }
            } else if (events != 0) {
                SetMinimumCount(1);
            }
        } else {
            SetMinimumCount(1);
        }

        // A deadline already passed still takes what is waiting (a zero wait).
        // A sleep does not watch the terminal at all: a poller on it is woken (inside the kernel)
        // by every packet that comes in, whatever the minimum count.
        pollfd fds[2] = {{fd_, events, 0}, {wakeRead_, POLLIN, 0}};
        const nfds_t count = wake.callback ? 2 : 1;
        const int rc = events == 0 ? ::poll(fds + 1, count - 1, PollTimeout(waitUntil - Clock::now()))
                                   : ::poll(fds, count, PollTimeout(waitUntil - Clock::now()));
        if (rc < 0) {
            if (errno == EINTR) continue;  // same deadline
            ThrowIo("poll", errno);
        }
        if (count == 2 && fds[1].revents != 0) {
            ThrowIfCancellationRequested(cancel);
            DrainWakeup();  // a stale signal; cannot normally happen
        }
        const short ev = fds[0].revents;
        if (ev & POLLNVAL) ThrowIo("poll", EBADF);
        if (ev & POLLIN) {
            readNow = true;  // a hang-up then shows as EIO or 0
            continue;
        }
        if (ev & (POLLHUP | POLLERR)) ThrowHangUp();
        if (events == 0) {
            readNow = true;  // the sleep is over: take what came
            continue;
        }
        if (minimumCountWait && Clock::now() < deadline) {
            // Fewer bytes came than expected in the time they should take: from here on wake at
            // each byte again, and take what is already there.
            gaveUpGathering = true;
            SetMinimumCount(1);
            readNow = true;
            continue;
        }
        if (Clock::now() >= deadline) {
            // The caller's time-out: hand over what a minimum-count wait held back.
            if (minimumCount_ > 1 && DriverBytes() > 0) {
                gaveUpGathering = true;
                readNow = true;
                continue;
            }
            return 0;
        }
    }
}

void PosixSerialPort::Write(std::span<const uint8_t> data) {
    RequireOpen();
    burstBytes_ = 0;  // what comes next is the answer to this
    const auto deadline = WriteDeadline(settings_);
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err != EAGAIN && err != EWOULDBLOCK) ThrowIo("write", err);
        }
        const auto remaining = deadline - Clock::now();
        if (remaining <= Clock::duration::zero()) throw TimeoutError(messages::kWriteTimedOut);
        pollfd pfd{fd_, POLLOUT, 0};
        const int rc = ::poll(&pfd, 1, PollTimeout(remaining));
        if (rc < 0) {
            if (errno == EINTR) continue;
            ThrowIo("poll", errno);
        }
        if (pfd.revents & POLLNVAL) ThrowIo("poll", EBADF);
        if ((pfd.revents & (POLLHUP | POLLERR)) && !(pfd.revents & POLLOUT)) ThrowHangUp();
    }
}

std::size_t PosixSerialPort::BytesToRead() {
    RequireOpen();
    int count = 0;
    if (::ioctl(fd_, FIONREAD, &count) != 0) ThrowIo("FIONREAD", errno);
    return (count > 0 ? static_cast<std::size_t>(count) : 0) + (inboxEnd_ - inboxBegin_);
}

std::optional<PortNode> PosixSerialPort::Node() const noexcept {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
    return PortNode{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                    static_cast<uint64_t>(st.st_rdev)};
}

void PosixSerialPort::DiscardInBuffer() {
    RequireOpen();
    inboxBegin_ = inboxEnd_ = 0;
    moreMayWait_ = false;
    burstBytes_ = 0;
    if (::tcflush(fd_, TCIFLUSH) != 0) ThrowIo("tcflush", errno);
}

void PosixSerialPort::DiscardOutBuffer() {
    RequireOpen();
    if (::tcflush(fd_, TCOFLUSH) != 0) ThrowIo("tcflush", errno);
}

void PosixSerialPort::ApplyModemLines(int lines, bool on, const char* operation) {
    int bits = lines;
    if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return;
    const int err = errno;
    // Pseudo-terminals and many virtual ports have no modem lines: nothing to do.
    if (IsNotSupportedByThisKindOfPort(err)) return;
    ThrowIo(operation, err);
}

void PosixSerialPort::SetDtr(bool on) {
    settings_.dtr = on;
    if (fd_ >= 0) ApplyModemLines(TIOCM_DTR, on, "set DTR");
}

void PosixSerialPort::SetRts(bool on) {
    settings_.rts = on;
    if (fd_ >= 0) ApplyModemLines(TIOCM_RTS, on, "set RTS");
}

std::unique_ptr<ISerialPort> CreatePlatformPort(const std::string& portName, const PortSettings& settings) {
    return std::make_unique<PosixSerialPort>(portName, settings);
}

}  // namespace corvane::serial

#endif  // !_WIN32
