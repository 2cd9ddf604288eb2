#include "sim/serial_proxy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace corvane::sim {

namespace {

// A burst that ends inside an unlock request waits this long for the rest before it is written.
constexpr std::chrono::milliseconds kUnlockHold{1000};

speed_t SpeedOf(int baud) {
    switch (baud) {
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 921600: return B921600;
        default: return B0;
    }
}

// Writes all bytes to a non-blocking descriptor, waiting for room (at most 2 s in all).
bool WriteAll(int fd, const uint8_t* data, std::size_t size) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return true;
}

}  // namespace

SerialProxy::SerialProxy(ProxyOptions options) : options_(std::move(options)) {}

SerialProxy::~SerialProxy() { Stop(); }

void SerialProxy::Start() {
    const speed_t speed = SpeedOf(options_.baud);
    if (speed == B0) throw std::runtime_error("unsupported baud rate " + std::to_string(options_.baud));
    real_ = ::open(options_.realPort.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (real_ < 0) throw std::runtime_error("cannot open " + options_.realPort + ": " + std::strerror(errno));
    auto fail = [this](const std::string& what) {
        const std::string text = what + ": " + std::strerror(errno);
        ::close(real_);
        real_ = -1;
        throw std::runtime_error(text);
    };
    termios tio{};
    if (::tcgetattr(real_, &tio) != 0) fail(options_.realPort + " is not a serial port");
    if (::ioctl(real_, TIOCEXCL) != 0) fail("cannot take " + options_.realPort + " exclusively");
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB);
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(real_, TCSANOW, &tio) != 0) fail("cannot configure " + options_.realPort);
    ::tcflush(real_, TCIOFLUSH);

    if (!options_.recordPath.empty()) {
        record_ = std::fopen(options_.recordPath.c_str(), "w");
        if (!record_) fail("cannot write the recording " + options_.recordPath);
    }
    try {
        port_ = OpenVirtualPort();
    } catch (...) {
        if (record_) std::fclose(record_);
        record_ = nullptr;
        ::close(real_);
        real_ = -1;
        throw;
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    char when[64] = {};
    const std::time_t now = std::time(nullptr);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    WriteLine("# corvane-sim recording 1");
    WriteLine("# proxy of " + options_.realPort + " at " + std::to_string(options_.baud) + " baud, started " + when);
    if (const std::string error = RecordError(); !error.empty()) {
        CloseVirtualPort(port_);
        ::close(wake_);
        wake_ = -1;
        ::close(real_);
        real_ = -1;
        throw std::runtime_error(error);
    }
    start_ = Clock::now();
    started_ = true;  // failures from here on are reported through onRecordFailure
    stop_ = false;
    thread_ = std::thread([this] { Relay(); });
}

void SerialProxy::Stop() {
    stop_ = true;
    if (wake_ >= 0) {
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    Flush();
    if (record_) {
        std::fclose(record_);
        record_ = nullptr;
    }
    if (real_ >= 0) {
        ::ioctl(real_, TIOCNXCL);  // the flag belongs to the terminal, which may outlive us
        ::close(real_);
        real_ = -1;
    }
    CloseVirtualPort(port_);
    if (wake_ >= 0) {
        ::close(wake_);
        wake_ = -1;
    }
}

void SerialProxy::Relay() {
    while (!stop_) {
        pollfd fds[3] = {{port_.master, POLLIN, 0}, {real_, POLLIN, 0}, {wake_, POLLIN, 0}};
        int timeout = -1;
        if (collecting_) {
            const auto quiet = Clock::now() - lastChunk_;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kBurstGap - quiet).count();
            timeout = left > 0 ? static_cast<int>(left) + 1 : 1;
        }
        const int n = ::poll(fds, 3, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (fds[2].revents & POLLIN) break;
        if (n == 0 || !(fds[0].revents & POLLIN)) {
            // A quiet line closes the burst (an unlock request still waits for its end).
            if (collecting_ && Clock::now() - lastChunk_ >= kBurstGap &&
                !(current_.direction == Burst::Direction::ToDevice && EndsInsideUnlock(current_.bytes) &&
                  Clock::now() - lastChunk_ < kUnlockHold))
                Flush();
        }
        const bool relayed = (!(fds[0].revents & POLLIN) || Forward(port_.master, real_, Burst::Direction::ToDevice)) &&
                             (!(fds[1].revents & (POLLIN | POLLHUP | POLLERR)) ||
                              Forward(real_, port_.master, Burst::Direction::ToHost));
        if (!relayed) {
            lost_ = true;
            Flush();
            WriteLine("# the real port closed");
            break;
        }
    }
}

bool SerialProxy::Forward(int from, int to, Burst::Direction direction) {
    uint8_t buffer[4096];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0)
        return direction == Burst::Direction::ToDevice && n < 0 && errno == EIO;  // host side: nobody has it open
    const auto at = Clock::now();
    const bool written = WriteAll(to, buffer, static_cast<std::size_t>(n));
    (direction == Burst::Direction::ToDevice ? toDevice_ : toHost_) += static_cast<std::size_t>(n);
    Add(direction, buffer, static_cast<std::size_t>(n), at);
    return written || direction == Burst::Direction::ToHost;
}

void SerialProxy::Add(Burst::Direction direction, const uint8_t* data, std::size_t size, Clock::time_point at) {
    if (collecting_ &&
        (direction != current_.direction ||
         (at - lastChunk_ >= kBurstGap && !(direction == Burst::Direction::ToDevice &&
                                            EndsInsideUnlock(current_.bytes) && at - lastChunk_ < kUnlockHold))))
        Flush();
    if (!collecting_) {
        current_ = Burst{};
        current_.direction = direction;
        current_.offset = std::chrono::duration_cast<std::chrono::microseconds>(at - start_);
        collecting_ = true;
    }
    const std::size_t first = current_.bytes.size();
    current_.bytes.insert(current_.bytes.end(), data, data + size);
    if (direction == Burst::Direction::ToDevice) {
        for (std::size_t i = first; i < current_.bytes.size(); ++i) {
            if (!secrets_.Secret(current_.bytes[i])) continue;
            current_.hidden.resize(current_.bytes.size());
            current_.hidden[i] = true;
            current_.bytes[i] = 0;
        }
    }
    lastChunk_ = at;
}

void SerialProxy::Flush() {
    if (!collecting_) return;
    collecting_ = false;
    WriteLine(FormatBurst(current_));  // its secret bytes were hidden as they came (Add)
}

void SerialProxy::WriteLine(const std::string& line) {
    if (record_) {
        errno = 0;
        const bool written =
            std::fputs(line.c_str(), record_) >= 0 && std::fputc('\n', record_) != EOF && std::fflush(record_) == 0;
        if (!written) {
            const std::string error =
                "cannot write the recording " + options_.recordPath + ": " + std::strerror(errno != 0 ? errno : EIO);
            std::fclose(record_);
            record_ = nullptr;
            {
                std::lock_guard lock(recordMutex_);
                recordError_ = error;
            }
            if (onRecordFailure_ && started_) onRecordFailure_(error);
        }
    }
    if (options_.onLine && line[0] != '#') options_.onLine(line);
}

std::string SerialProxy::RecordError() const {
    std::lock_guard lock(recordMutex_);
    return recordError_;
}

}  // namespace corvane::sim
