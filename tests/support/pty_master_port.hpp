// The master side of a pseudo-terminal as a serial port, for running the library's port users
// against a peer program on the slave side (lrzsz, a simulator). Waits block in poll() on the
// master and an eventfd that the stop token signals.
#pragma once

#ifndef _WIN32

#  include <fcntl.h>
#  include <poll.h>
#  include <sys/eventfd.h>
#  include <termios.h>
#  include <unistd.h>

#  include <cerrno>
#  include <chrono>
#  include <cstring>
#  include <optional>
#  include <stdexcept>
#  include <stop_token>
#  include <string>

#  include "common/errors.hpp"
#  include "serial/serial_port.hpp"

namespace corvane::testsupport {

class PtyMasterPort final : public serial::ISerialPort {
public:
    PtyMasterPort() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
        char name[128];
        if (::ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname_r failed");
        slaveName_ = name;
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) throw std::runtime_error(std::string("open slave: ") + std::strerror(errno));
        termios tio{};
        ::tcgetattr(slave_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave_, TCSANOW, &tio);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        name_ = "pty-master:" + slaveName_;
    }
    ~PtyMasterPort() override {
        CloseSlave();
        if (master_ >= 0) ::close(master_);
        if (wake_ >= 0) ::close(wake_);
    }
    PtyMasterPort(const PtyMasterPort&) = delete;
    PtyMasterPort& operator=(const PtyMasterPort&) = delete;

    // The slave descriptor (raw mode) for the peer; it stays open here until CloseSlave, so the
    // master never sees a hang-up while the peer starts or after it exits.
    int SlaveFd() const noexcept { return slave_; }
    const std::string& SlaveName() const noexcept { return slaveName_; }
    void CloseSlave() noexcept {
        if (slave_ >= 0) ::close(slave_);
        slave_ = -1;
    }

    const std::string& PortName() const noexcept override { return name_; }
    serial::PortSettings& Settings() noexcept override { return settings_; }
    void Open() override {}
    bool IsOpen() const noexcept override { return true; }
    void Close() noexcept override {}

    std::size_t Read(std::span<uint8_t> buffer, std::chrono::milliseconds timeout,
                     std::stop_token cancel = {}) override {
        if (cancel.stop_requested()) throw CancelledError();
        std::stop_callback onStop(cancel, [this] {
            const uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
        });
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const ssize_t n = ::read(master_, buffer.data(), buffer.size());
            if (n > 0) return static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                throw IoError(std::string("pty read: ") + std::strerror(errno));
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return 0;
            pollfd fds[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
            ::poll(fds, 2, static_cast<int>(left.count()));
            if (cancel.stop_requested()) {
                uint64_t drained;
                (void)!::read(wake_, &drained, sizeof drained);
                throw CancelledError();
            }
            if ((fds[0].revents & (POLLHUP | POLLERR)) && !(fds[0].revents & POLLIN)) throw IoError("pty hang-up");
        }
    }

    void Write(std::span<const uint8_t> data) override {
        const auto deadline = std::chrono::steady_clock::now() + settings_.writeTimeout;
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(master_, data.data() + done, data.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                throw IoError(std::string("pty write: ") + std::strerror(errno));
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw TimeoutError();
            pollfd fd{master_, POLLOUT, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

    std::size_t BytesToRead() override { return 0; }
    void DiscardInBuffer() override { ::tcflush(master_, TCIFLUSH); }
    void DiscardOutBuffer() override { ::tcflush(master_, TCOFLUSH); }
    void SetDtr(bool) override {}
    void SetRts(bool) override {}

private:
    std::string name_;
    std::string slaveName_;
    serial::PortSettings settings_{};
    int master_ = -1;
    int slave_ = -1;
    int wake_ = -1;
};

}  // namespace corvane::testsupport

#endif  // !_WIN32
