// The host side of a simulator in tests: the pty slave opened the way a serial port layer
// opens it, with raw bytes in and out and every wait bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/wire.hpp"

namespace corvane::sim::test {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// "01 A5 00 00" -> bytes.
inline Bytes H(const std::string& hex) {
    // Tokens are split at white space only: "01A5" is one token and keeps just its low byte, A5. A
    // token that does not begin with a hex number makes std::stoul throw.
    Bytes out;
    std::istringstream in(hex);
    std::string tok;
    while (in >> tok) out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
    return out;
}

// Body plus CRC.
inline Bytes F(const std::string& hex) { return wire::WithCrc(H(hex)); }

// Owns one descriptor, so it can't be copied: two owners would close the same number twice.
class RawPort {
public:
    explicit RawPort(const std::string& path) {
        // Non-blocking, so that poll sets every wait. O_NOCTTY keeps the pty from becoming the
        // test's controlling terminal, and O_CLOEXEC keeps it out of programs the tests start.
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("open " + path + ": " + std::to_string(errno));
        // Raw mode stops echo, line editing and CR/LF translation, so bytes such as 0x0D and 0x03
        // pass unchanged. The flush then drops input queued before this open.
        termios tio{};
        ::tcgetattr(fd_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd_, TCSANOW, &tio);
        ::tcflush(fd_, TCIFLUSH);
    }
    ~RawPort() { Close(); }
    RawPort(const RawPort&) = delete;
    RawPort& operator=(const RawPort&) = delete;

    void Close() {
        if (fd_ >= 0) ::close(fd_);
        // Marks the port closed, so the destructor after an explicit Close does nothing.
        fd_ = -1;
    }
    int Fd() const { return fd_; }

    void Write(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            // A partial write continues from `done`, but every error throws, including EAGAIN when
            // the terminal's buffer is full.
            if (n < 0) throw std::runtime_error("write: " + std::to_string(errno));
            done += static_cast<std::size_t>(n);
        }
    }

    // Bytes until `count` arrived or `timeout` passed.
    Bytes Read(std::size_t count, std::chrono::milliseconds timeout = 2000ms) {
        Bytes out;
        // One fixed deadline for the whole call: bytes that trickle in don't extend it.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Also keeps a negative time from poll, which would take it as "wait forever".
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            // On a hang-up, bytes still queued are read first.
            if (p.revents & (POLLHUP | POLLERR) && !(p.revents & POLLIN)) break;
            uint8_t buf[8192];
            // Never takes more than was asked for: surplus bytes stay queued for the next Read.
            const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, count - out.size()));
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

    // Everything until the line stays quiet for `quiet` (at most `limit` in all).
    Bytes ReadQuiet(std::chrono::milliseconds quiet = 150ms, std::chrono::milliseconds limit = 3000ms) {
        Bytes out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            // The quiet time starts afresh after each chunk; near the limit the shorter remainder
            // applies.
            if (::poll(&p, 1, static_cast<int>(std::min(left, quiet).count())) <= 0) break;
            uint8_t buf[8192];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

    // A timeout gives a short or empty result, not an exception, so callers compare the size or
    // the bytes.
    Bytes Exchange(const Bytes& request, std::size_t replyLength, std::chrono::milliseconds timeout = 2000ms) {
        Write(request);
        return Read(replyLength, timeout);
    }

private:
    int fd_ = -1;
};

// A read response of the VX640 register protocol: header of the request, length, payload, CRC.
inline Bytes ReadResponse(uint8_t address, uint8_t item, const Bytes& payload) {
    // The length is big-endian: a 4-byte payload gives 00 04 and, with the CRC, a 14-byte frame.
    Bytes body{address,
               0xA5,
               0x00,
               item,
               0x00,
               0x00,
               static_cast<uint8_t>(payload.size() >> 8),
               static_cast<uint8_t>(payload.size())};
    body.insert(body.end(), payload.begin(), payload.end());
    return wire::WithCrc(body);
}

}  // namespace corvane::sim::test
