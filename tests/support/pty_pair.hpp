// A pseudo-terminal pair for tests: the library opens the slave by its path as a platform port,
// the test plays the device on the master. Every master operation is bounded in time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::testsupport {

class PtyPair {
public:
    PtyPair() {
        int slave = -1;
        char name[256] = {};
        termios raw{};
        cfmakeraw(&raw);
        if (::openpty(&master_, &slave, name, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
        slavePath_ = name;
        // Keep the slave open until the port under test has opened it, so that the master does
        // not see a hang-up in between; CloseSlaveHold() lets it go.
        slaveHold_ = slave;
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(slaveHold_, F_SETFD, FD_CLOEXEC);
    }
    ~PtyPair() {
        CloseSlaveHold();
        CloseMaster();
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& SlavePath() const noexcept { return slavePath_; }
    int Master() const noexcept { return master_; }

    void CloseSlaveHold() {
        if (slaveHold_ >= 0) ::close(slaveHold_);
        slaveHold_ = -1;
    }
    // The device "unplugged": the slave side sees a hang-up.
    void CloseMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

    // Writes all of `bytes` within `timeout`.
    void Write(const std::vector<uint8_t>& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::size_t done = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("pty write timed out");
            pollfd p{master_, POLLOUT, 0};
            ::poll(&p, 1, 50);
        }
    }

    // Reads until `count` bytes are in or `timeout` passes; returns what came.
    std::vector<uint8_t> Read(std::size_t count, std::chrono::milliseconds timeout) const {
        std::vector<uint8_t> out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        uint8_t buf[4096];
        while (out.size() < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            if (!(p.revents & POLLIN)) {
                if (p.revents & (POLLHUP | POLLERR)) break;
                continue;
            }
            const std::size_t want = std::min(sizeof buf, count - out.size());
            const ssize_t n = ::read(master_, buf, want);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

private:
    int master_ = -1;
    int slaveHold_ = -1;
    std::string slavePath_;
};

}  // namespace corvane::testsupport
