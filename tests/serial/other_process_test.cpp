// A port that another process holds is refused as access denied, which the call frame reports
// as an I/O error (code 8).
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "abi/abi.hpp"
#include "serial/posix_serial_port.hpp"
#include "support/pty_pair.hpp"

using namespace corvane;

namespace {

TEST(PosixPortOtherProcess, HeldPortIsAccessDeniedAndCodeEightAtTheBoundary) {
    corvane::testsupport::PtyPair pty;
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other program: opens the port the way a terminal program does and keeps it.
        const int fd = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
        char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::ioctl(fd, TIOCEXCL) == 0) ? 1 : 0;
        (void)!::write(ready[1], &ok, 1);
        char c;
        (void)!::read(release[0], &c, 1);
        // The exclusive flag belongs to the terminal and outlives this process while the test
        // keeps its own descriptor on the slave; the kernel would clear it at the last close.
        ::ioctl(fd, TIOCNXCL);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1) << "the other process could not take the port";

    serial::PosixSerialPort port(pty.SlavePath(), serial::PortSettings{});
    EXPECT_THROW(port.Open(), AccessDeniedError);
    const int32_t code = corvane::abi::GuardCall([&] { port.Open(); });
    EXPECT_EQ(code, corvane::abi::kIoError);
    EXPECT_FALSE(corvane::abi::LastError().empty());
    EXPECT_FALSE(port.IsOpen());

    (void)!::write(release[1], "x", 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    ::close(release[1]);
    EXPECT_NO_THROW(port.Open()) << "free again once the other process ended";
}

}  // namespace
