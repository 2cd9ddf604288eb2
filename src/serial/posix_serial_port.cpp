#ifndef _WIN32

#include "serial/posix_serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/eventfd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <utility>

#include "common/cancellation.hpp"
#include "common/errors.hpp"
#include "serial/port_messages.hpp"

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
#if defined(__linux__) && defined(TCSETS) && (defined(__x86_64__) || defined(__aarch64__))
    static_assert(offsetof(termios, c_line) == 16 && offsetof(termios, c_cc) == 17 && NCCS >= 19,
                  "the C library's termios must begin with the kernel's");
    return ::ioctl(fd, TCSETS, &tio);
#else
    return ::tcsetattr(fd, TCSANOW, &tio);
#endif
}

bool IsNotSupportedByThisKindOfPort(int err) { return err == ENOTTY || err == EINVAL || err == ENOSYS; }

// The inbox of short reads: one chunk of the driver's input.
constexpr std::size_t kInboxBytes = 4096;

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
#if defined(__linux__)
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return false;
    readEnd = writeEnd = fd;
    return true;
#else
    int fds[2];
    if (::pipe(fds) != 0) return false;
    for (int fd : fds) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    readEnd = fds[0];
    writeEnd = fds[1];
    return true;
#endif
}

void SignalWakeup(int writeEnd) noexcept {
#if defined(__linux__)
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(writeEnd, &one, sizeof one);
#else
    const char one = 1;
    [[maybe_unused]] auto n = ::write(writeEnd, &one, sizeof one);
#endif
}

struct Waker {
    int fd;
    void operator()() const noexcept { SignalWakeup(fd); }
};

}  // namespace

namespace detail {

std::optional<unsigned> StandardSpeed(int32_t baudRate) noexcept {
    switch (baudRate) {
#define CORVANE_SPEED(n) \
    case n:              \
        return B##n;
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
#ifdef B57600
        CORVANE_SPEED(57600)
#endif
#ifdef B115200
        CORVANE_SPEED(115200)
#endif
#ifdef B230400
        CORVANE_SPEED(230400)
#endif
#ifdef B460800
        CORVANE_SPEED(460800)
#endif
#ifdef B500000
        CORVANE_SPEED(500000)
#endif
#ifdef B576000
        CORVANE_SPEED(576000)
#endif
#ifdef B921600
        CORVANE_SPEED(921600)
#endif
#ifdef B1000000
        CORVANE_SPEED(1000000)
#endif
#ifdef B1152000
        CORVANE_SPEED(1152000)
#endif
#ifdef B1500000
        CORVANE_SPEED(1500000)
#endif
#ifdef B2000000
        CORVANE_SPEED(2000000)
#endif
#ifdef B2500000
        CORVANE_SPEED(2500000)
#endif
#ifdef B3000000
        CORVANE_SPEED(3000000)
#endif
#ifdef B3500000
        CORVANE_SPEED(3500000)
#endif
#ifdef B4000000
        CORVANE_SPEED(4000000)
#endif
#undef CORVANE_SPEED
        default:
            return std::nullopt;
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

void PosixSerialPort::ThrowHangUp() const {
    throw PortAbortedError(messages::PortGone(name_, "the device hung up"));
}

void PosixSerialPort::Open() {
    if (fd_ >= 0) throw InvalidOperationError(messages::kPortAlreadyOpen);
    CheckOpenArguments(name_, settings_);
    const int32_t baud = settings_.baudRate;
    // The sizes are checked but not applied: a POSIX terminal has no setting for its driver's
    // buffers, which the kernel sizes itself.
    const auto speed = detail::StandardSpeed(baud);
    if (!speed && !detail::SupportsCustomBaudRates())
        throw ArgumentOutOfRangeError("baudRate", "The baud rate " + std::to_string(baud) +
                                                      " is not supported on this platform.");

    const std::string path = DevicePath();
    int raw;
    do {
        raw = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        const int err = errno;
        if (err == EBUSY)
            throw AccessDeniedError(messages::PortInUse(name_));
        if (err == EACCES || err == EPERM)
            throw AccessDeniedError(messages::PortAccessDenied(name_, ErrnoText(err)));
        throw IoError(messages::PortOpenFailed(name_, ErrnoText(err)));
    }
    DescriptorGuard fd(raw);

    termios tio{};
    if (::tcgetattr(fd.Get(), &tio) != 0) {
        const int err = errno;
        if (err == ENOTTY || err == EINVAL) throw IoError(messages::NotASerialPort(name_));
        ThrowIo("tcgetattr", err);
    }

#ifdef TIOCGEXCL
    // Exclusive mode set by another open keeps out everyone but privileged processes; honour it
    // for those too, so a port behaves the same for every user.
    int alreadyExclusive = 0;
    if (::ioctl(fd.Get(), TIOCGEXCL, &alreadyExclusive) == 0 && alreadyExclusive != 0)
        throw AccessDeniedError(messages::PortInUse(name_));
#endif

    int lockResult;
    do {
        lockResult = ::flock(fd.Get(), LOCK_EX | LOCK_NB);
    } while (lockResult != 0 && errno == EINTR);
    if (lockResult != 0 && errno == EWOULDBLOCK)
        throw AccessDeniedError(messages::PortInUse(name_));
    // Any other flock failure (a file system without locks) leaves only the exclusive mode below.

    ::cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP);
    tio.c_iflag |= IGNBRK;
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
#ifdef CRTSCTS
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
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
    if (!speed) {
        const int err = detail::SetCustomBaudRate(fd.Get(), baud);
        if (err == EINVAL)
            throw ArgumentOutOfRangeError("baudRate", messages::BaudRateRefused(name_, baud));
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
#ifdef TIOCNXCL
    // On a pseudo-terminal the flag outlives this descriptor while the master side is open.
    if (exclusiveSet_) ::ioctl(fd_, TIOCNXCL);
#endif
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
    while (::read(wakeRead_, sink, sizeof sink) > 0) {
    }
}

std::size_t PosixSerialPort::TakeBuffered(std::span<uint8_t> buffer) noexcept {
    const std::size_t n = std::min(buffer.size(), inboxEnd_ - inboxBegin_);
    if (n == 0) return 0;
    std::memcpy(buffer.data(), inbox_.get() + inboxBegin_, n);
    inboxBegin_ += n;
    if (inboxBegin_ == inboxEnd_) inboxBegin_ = inboxEnd_ = 0;
    return n;
}

std::size_t PosixSerialPort::Read(std::span<uint8_t> buffer, std::chrono::milliseconds timeout,
                                  std::stop_token cancel) {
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
    for (;;) {
        if (readNow) {
            // A short request reads a whole chunk into the inbox and hands out its part.
            const bool viaInbox = buffer.size() < kInboxBytes;
            if (viaInbox && !inbox_) inbox_ = std::make_unique_for_overwrite<uint8_t[]>(kInboxBytes);
            uint8_t* target = viaInbox ? inbox_.get() : buffer.data();
            const std::size_t capacity = viaInbox ? kInboxBytes : buffer.size();
            const ssize_t n = ::read(fd_, target, capacity);
            if (n > 0) {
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

        // A deadline already passed still takes what is waiting (a zero wait).
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        const nfds_t count = wake.callback ? 2 : 1;
        const int rc = ::poll(fds, count, PollTimeout(deadline - Clock::now()));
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
        if (Clock::now() >= deadline) return 0;
    }
}

void PosixSerialPort::Write(std::span<const uint8_t> data) {
    RequireOpen();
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
