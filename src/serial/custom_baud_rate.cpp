// Arbitrary baud rates. Linux takes any rate through termios2 with BOTHER; the kernel's termios2
// header clashes with <termios.h>, so this lives in its own translation unit.
#ifndef _WIN32

#  include <cerrno>
#  include <cstdint>

#  if defined(__linux__)
#    include <asm/termbits.h>
#    include <sys/ioctl.h>
#  endif

namespace corvane::serial::detail {

#  if defined(__linux__) && defined(TCGETS2) && defined(BOTHER)

bool SupportsCustomBaudRates() noexcept { return true; }

int SetCustomBaudRate(int fd, int32_t baudRate) noexcept {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return errno;
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = static_cast<speed_t>(baudRate);
    tio.c_ospeed = static_cast<speed_t>(baudRate);
    if (::ioctl(fd, TCSETS2, &tio) != 0) return errno;
    return 0;
}

int64_t ReadOutputBaudRate(int fd) noexcept {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return -1;
    return static_cast<int64_t>(tio.c_ospeed);
}

#  else

bool SupportsCustomBaudRates() noexcept { return false; }
int SetCustomBaudRate(int, int32_t) noexcept { return EINVAL; }
int64_t ReadOutputBaudRate(int) noexcept { return -1; }

#  endif

}  // namespace corvane::serial::detail

#endif  // !_WIN32
