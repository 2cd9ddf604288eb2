// The POSIX port on pseudo-terminals: the slave is the port, the master plays the device.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>

#include <atomic>
#include <future>
#include <numeric>
#include <stop_token>
#include <thread>

#include "common/errors.hpp"
#include "serial/posix_serial_port.hpp"
#include "support/process_counts.hpp"
#include "support/pty_pair.hpp"

using namespace corvane;
using namespace corvane::serial;
using namespace std::chrono_literals;
using corvane::testsupport::PtyPair;
using testkit::OpenDescriptorCount;

using Clock = std::chrono::steady_clock;

namespace {

// Polls `predicate` every few milliseconds until it holds or `timeout` passes.
template <class Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // The predicate is tested before the deadline, so it runs at least once even with a zero
    // time-out. The steady clock keeps changes of the system time from stretching or cutting the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class PosixPortTest : public ::testing::Test {
protected:
    // Must stay declared before `port`, whose initializer asks it for the slave path. Members are
    // destroyed in reverse order, so the port also goes away before its terminal.
    PtyPair pty;
    PosixSerialPort port{pty.SlavePath(), PortSettings{}};

    // Each test of this fixture starts with an open port; an exception here fails the test before
    // its body runs.
    void SetUp() override { port.Open(); }

    // Gathers short reads until `count` bytes are there. On a time-out it returns what it has
    // instead of failing, so callers compare the content. A count of 0 returns at once without
    // touching the port, which would refuse an empty buffer.
    std::vector<uint8_t> ReadExactly(std::size_t count, std::chrono::milliseconds timeout = 5s) {
        std::vector<uint8_t> out;
        const auto deadline = Clock::now() + timeout;
        uint8_t buf[4096];
        while (out.size() < count && Clock::now() < deadline) {
            // Asks for no more than is still wanted, so later bytes stay in the port for the next
            // call. The 200 ms slices let the loop check its deadline, which it can overrun by
            // about one slice.
            const auto n = port.Read(std::span(buf, std::min(sizeof buf, count - out.size())), 200ms);
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
};

// A user-mode emulator may lack terminal ioctls that every Linux kernel has (qemu 7.2: TCGETS2 and
// TCSETS2, TIOCGEXCL); they fail with ENOSYS whatever the terminal. Probed on a pseudo-terminal.
bool Termios2Missing() {
    PtyPair pty;
    const int fd = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Failing to open counts as "not missing": the test that asked then runs and shows the real
    // problem instead of being skipped.
    if (fd < 0) return false;
    // Cleared first so that an ENOSYS left by an earlier call is not taken for this one's. The
    // result is also worked out before close(), which may change errno.
    errno = 0;
    const bool missing = detail::ReadOutputBaudRate(fd) < 0 && errno == ENOSYS;
    ::close(fd);
    return missing;
}

bool TiocgexclMissing() {
    PtyPair pty;
    const int fd = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    int exclusive = 0;
    // errno is looked at only after the ioctl has failed and set it, so it needs no clearing
    // beforehand.
    const bool missing = ::ioctl(fd, TIOCGEXCL, &exclusive) != 0 && errno == ENOSYS;
    ::close(fd);
    return missing;
}

// Counts the calling thread only, so helper threads do not distort the figure. A blocked thread
// uses next to no CPU time, while a busy loop uses about as much as the clock on the wall shows.
double ThreadCpuMilliseconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

TEST_F(PosixPortTest, OpensRaw8N1WithoutFlowControl) {
    termios tio{};
    ASSERT_EQ(::tcgetattr(port.NativeHandle(), &tio), 0);
    // CSIZE is a field of several bits, so it is masked and compared with CS8 as a whole; testing
    // for a set bit would not tell the sizes apart.
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // CLOCAL makes the terminal ignore the carrier line and CREAD turns the receiver on.
    EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
    EXPECT_NE(tio.c_cflag & CREAD, 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));

    // Bytes that a cooked terminal would translate or swallow pass through unchanged.
    const std::vector<uint8_t> special = {0x0D, 0x0A, 0x03, 0x11, 0x13, 0x04, 0x00, 0xFF, 0x7F};
    // In cooked mode 0x03 would raise an interrupt, 0x04 mean end of file, 0x7F erase, and 0x11
    // and 0x13 steer the flow, while 0x0D and 0x0A could be turned into each other.
    pty.Write(special);
    EXPECT_EQ(ReadExactly(special.size()), special);
    port.Write(special);
    EXPECT_EQ(pty.Read(special.size(), 5s), special);
}

TEST(PosixPort, AppliesStandardAndCustomBaudRates) {
    {
        // Refusing a bad rate needs no termios2 support, so this part comes before the skip below
        // and runs everywhere.
        PtyPair pty;
        for (int32_t baud : {0, -9600}) {
            PortSettings settings;
            settings.baudRate = baud;
            PosixSerialPort port(pty.SlavePath(), settings);
            try {
                // The constructor accepts the bad rate; it is Open() that refuses it and must
                // leave the port closed.
                port.Open();
                ADD_FAILURE() << "baud " << baud << " was accepted";
            } catch (const ArgumentOutOfRangeError& e) {
                EXPECT_EQ(e.ParamName(), "baudRate");
            }
            EXPECT_FALSE(port.IsOpen());
        }
    }
    if (Termios2Missing())
        GTEST_SKIP()
            << "TCGETS2/TCSETS2 fail with ENOSYS (an emulator without termios2): applied baud rates not tested";
    // 9600 has its own termios speed constant and 250000 has none on Linux, so the pair covers
    // both ways to set a rate. The value is read back from the terminal, not from the settings.
    for (int32_t baud : {9600, 250000}) {
        PtyPair pty;
        PortSettings settings;
        settings.baudRate = baud;
        PosixSerialPort port(pty.SlavePath(), settings);
        port.Open();
        EXPECT_EQ(detail::ReadOutputBaudRate(port.NativeHandle()), baud);
        port.Close();
    }
}

TEST_F(PosixPortTest, ASecondOpenerIsDeniedUntilTheFirstCloses) {
    // Taken with the fixture's port already open, so only a descriptor left by the second port can
    // change the count.
    const int before = OpenDescriptorCount();
    PosixSerialPort second(pty.SlavePath(), PortSettings{});
    EXPECT_THROW(second.Open(), AccessDeniedError);
    EXPECT_FALSE(second.IsOpen());
    EXPECT_EQ(OpenDescriptorCount(), before) << "the failed open left a descriptor behind";

    port.Close();
    // The same object is used again: a refused Open() must not leave it in a state that blocks a
    // later one.
    EXPECT_NO_THROW(second.Open());
    EXPECT_TRUE(second.IsOpen());
}

TEST(PosixPort, APortHeldByAnotherProgramIsAccessDenied) {
    struct Holder {
        const char* what;
        // Returns void because ASSERT_* expands to a plain return. A failure there leaves only the
        // callback, not the test.
        void (*hold)(int fd);
        bool exclusiveMode;
    };
    // flock comes first because the skip in the loop ends the whole test, and the lock case should
    // have run by then.
    const Holder holders[] = {
        {"flock", [](int fd) { ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0); }, false},
        {"TIOCEXCL", [](int fd) { ASSERT_EQ(::ioctl(fd, TIOCEXCL), 0); }, true},
    };
    for (const auto& holder : holders) {
        SCOPED_TRACE(holder.what);
        // A privileged process sees another's exclusive mode only through TIOCGEXCL.
        if (holder.exclusiveMode && ::geteuid() == 0 && TiocgexclMissing())
            GTEST_SKIP() << "TIOCGEXCL fails with ENOSYS (an emulator without it): exclusive mode not tested as root";
        PtyPair pty;
        // flock locks belong to the open file description, not to the process, so a second open()
        // in this same process conflicts just as another program's would.
        const int other = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        holder.hold(other);
        PosixSerialPort port(pty.SlavePath(), PortSettings{});
        // Counted after `other` was opened, so that descriptor is part of the baseline.
        const int before = OpenDescriptorCount();
        // As root the exclusive flag does not stop open() itself; the port checks it anyway.
        EXPECT_THROW(port.Open(), AccessDeniedError);
        EXPECT_EQ(OpenDescriptorCount(), before);
        ::ioctl(other, TIOCNXCL);
        ::close(other);
        // Closing `other` alone would not clear the exclusive flag while some other descriptor
        // keeps the slave open, hence the TIOCNXCL before it.
        EXPECT_NO_THROW(port.Open()) << "released by the other program";
    }
}

TEST(PosixPort, MissingOrNonTerminalPathsAreIoErrors) {
    const int before = OpenDescriptorCount();
    // The first path fails in open() itself. /dev/null opens but is no terminal, so its descriptor
    // has to be closed again on the error path, which the count at the end checks.
    for (const char* path : {"/dev/corvane-no-such-port", "/dev/null"}) {
        SCOPED_TRACE(path);
        PosixSerialPort port(path, PortSettings{});
        EXPECT_THROW(port.Open(), IoError);
        EXPECT_FALSE(port.IsOpen());
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_F(PosixPortTest, ClosedPortRefusesIoButRemembersModemLines) {
    EXPECT_THROW(port.Open(), InvalidOperationError) << "already open";
    port.Close();
    port.Close();  // a second close is harmless
    uint8_t b[1];
    EXPECT_THROW(port.Read(b, 10ms), InvalidOperationError);
    EXPECT_THROW(port.Write(std::span<const uint8_t>(b, 1)), InvalidOperationError);
    EXPECT_THROW(port.BytesToRead(), InvalidOperationError);
    EXPECT_THROW(port.DiscardInBuffer(), InvalidOperationError);
    // On a closed port the setters only record the wish in Settings(), for the next Open() to work
    // from.
    port.SetDtr(false);
    port.SetRts(false);
    EXPECT_FALSE(port.Settings().dtr);
    EXPECT_FALSE(port.Settings().rts);
    // A pseudo-terminal has no modem lines; applying them at open is nothing to do.
    EXPECT_NO_THROW(port.Open());
    EXPECT_NO_THROW(port.SetDtr(true));
}

TEST_F(PosixPortTest, ReadTimesOutWithZeroAndWithoutSpinning) {
    uint8_t buf[16];
    EXPECT_EQ(port.Read(buf, 0ms), 0u) << "a zero time-out only takes what is waiting";

    const double cpuBefore = ThreadCpuMilliseconds();
    const auto start = Clock::now();
    EXPECT_EQ(port.Read(buf, 300ms), 0u);
    const auto waited = Clock::now() - start;
    const double cpu = ThreadCpuMilliseconds() - cpuBefore;
    EXPECT_GE(waited, 300ms) << "returned before its time-out";
    // A wait that polled in a loop would use close to the full 300 ms of CPU time; the limit of
    // 100 leaves room for a slow machine.
    EXPECT_LT(cpu, 100.0) << "the wait burned CPU instead of blocking";

    uint8_t empty[1];
    // Read() returns 0 when the time runs out, so a buffer that could only ever give 0 is refused
    // instead.
    EXPECT_THROW(port.Read(std::span<uint8_t>(empty, 0), 10ms), ArgumentOutOfRangeError);
}

TEST_F(PosixPortTest, ReadReturnsWhatArrivesWhileWaiting) {
    std::thread peer([&] {
        std::this_thread::sleep_for(50ms);
        pty.Write({1, 2, 3});
    });
    uint8_t buf[16];
    const auto n = port.Read(buf, 10s);
    // Joined before the first ASSERT: leaving the test with the thread still joinable would
    // terminate the process.
    peer.join();
    ASSERT_GE(n, 1u);
    auto got = std::vector<uint8_t>(buf, buf + n);
    // The three bytes may arrive split. If the first read took 1, two more are awaited; if it took
    // all 3, the count is 0 and no read is made.
    const auto rest = ReadExactly(3 - n);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(PosixPortTest, CancellationEndsABlockedReadAndLeavesNoStaleWakeUp) {
    std::stop_source source;
    auto reader = std::async(std::launch::async, [&] {
        uint8_t buf[16];
        return port.Read(buf, 60s, source.get_token());
    });
    // Gives the reader time to block. Should it start late, the token is already cancelled and the
    // outcome is the same.
    std::this_thread::sleep_for(50ms);
    source.request_stop();
    // The 10 s limit is well below the read's own 60 s, so only the cancellation can have ended it
    // in time.
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "cancellation did not end the wait";
    EXPECT_THROW(reader.get(), CancelledError);

    uint8_t buf[16];
    EXPECT_THROW(port.Read(buf, 10ms, source.get_token()), CancelledError) << "already cancelled";

    // A fresh token waits its full time-out: the earlier wake-up signal was consumed.
    std::stop_source fresh;
    // A wake-up left over from the first cancellation would end this read early, so the elapsed
    // time is checked as well as the count.
    const auto start = Clock::now();
    EXPECT_EQ(port.Read(buf, 150ms, fresh.get_token()), 0u);
    EXPECT_GE(Clock::now() - start, 150ms);
    pty.Write({0x42});
    ASSERT_EQ(port.Read(buf, 5s, fresh.get_token()), 1u);
    EXPECT_EQ(buf[0], 0x42);
}

TEST_F(PosixPortTest, HangUpIsAnIoErrorForEveryOperation) {
    auto reader = std::async(std::launch::async, [&] {
        uint8_t buf[16];
        return port.Read(buf, 60s);
    });
    std::this_thread::sleep_for(50ms);
    pty.CloseMaster();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "a hang-up left the read waiting";
    EXPECT_THROW(reader.get(), IoError);

    uint8_t buf[4] = {1, 2, 3, 4};
    // A hung-up terminal keeps reporting itself as ready to poll(), so a read loop that merely
    // waited again would spin for the whole 5 s.
    const double cpuBefore = ThreadCpuMilliseconds();
    EXPECT_THROW(port.Read(buf, 5s), IoError);
    EXPECT_LT(ThreadCpuMilliseconds() - cpuBefore, 100.0);
    EXPECT_THROW(port.Write(buf), IoError);
    port.Close();
    EXPECT_FALSE(port.IsOpen());
}

TEST_F(PosixPortTest, LargeWritesArriveWholeAndInOrder) {
    std::vector<uint8_t> data(256 * 1024);
    std::iota(data.begin(), data.end(), uint8_t{0});
    // The plain ramp repeats every 256 bytes, so a lost or swapped block of that size would go
    // unseen. Every seventh byte takes the block number instead: at 259 it is 259 >> 8 = 1 where
    // the ramp has 3.
    for (std::size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<uint8_t>(i >> 8);
    // The peer has to read on another thread while Write() runs; otherwise the terminal's buffer
    // fills up and the write can only time out.
    auto peer = std::async(std::launch::async, [&] { return pty.Read(data.size(), 20s); });
    port.Settings().writeTimeout = 20s;
    port.Write(data);  // far more than the terminal buffers: continues after short writes
    EXPECT_EQ(peer.get(), data);

    auto writer = std::async(std::launch::async, [&] { pty.Write(data, 20s); });
    EXPECT_EQ(ReadExactly(data.size(), 20s), data);
    // Passes on an exception from the peer's write, which would otherwise be lost.
    writer.get();
}

TEST_F(PosixPortTest, WriteToAPeerThatStoppedReadingTimesOutAndCloseDoesNotBlock) {
    port.Settings().writeTimeout = 200ms;
    const std::vector<uint8_t> data(1024 * 1024, 0x55);
    const auto start = Clock::now();
    EXPECT_THROW(port.Write(data), TimeoutError);
    EXPECT_GE(Clock::now() - start, 200ms);
    // Bytes may still be queued that nobody will read, so closing must not wait for the output to
    // drain.
    port.Close();
    EXPECT_FALSE(port.IsOpen());

    // Open() accepts the zero time-out; it is Write() that refuses it, before any question of a
    // full buffer.
    port.Settings().writeTimeout = 0ms;
    port.Open();
    EXPECT_THROW(port.Write(data), ArgumentOutOfRangeError);
}

TEST_F(PosixPortTest, BytesToReadAndDiscardInBuffer) {
    EXPECT_EQ(port.BytesToRead(), 0u);
    pty.Write({1, 2, 3, 4, 5});
    // Bytes written to the master may take a moment to show up on the slave, so the count is
    // polled, not read once.
    ASSERT_TRUE(WaitUntil([&] { return port.BytesToRead() == 5; }));

    port.DiscardInBuffer();
    EXPECT_EQ(port.BytesToRead(), 0u);
    uint8_t buf[16];
    EXPECT_EQ(port.Read(buf, 50ms), 0u) << "discarded bytes came back";

    pty.Write({9});
    ASSERT_EQ(port.Read(buf, 5s), 1u);
    EXPECT_EQ(buf[0], 9);
}

// Short reads (a reader taking a frame head first) leave the rest waiting, in order, counted by
// BytesToRead and dropped by DiscardInBuffer, however the port buffers them.
TEST_F(PosixPortTest, ShortReadsLeaveTheRestWaiting) {
    pty.Write({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    ASSERT_TRUE(WaitUntil([&] { return port.BytesToRead() == 10; }));
    uint8_t buf[4];
    ASSERT_EQ(port.Read(std::span(buf, 4), 1s), 4u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    // Ten arrived and four were taken, so six remain; after the next three, three remain. The
    // count must hold whether the rest waits in the port object or in the kernel.
    EXPECT_EQ(port.BytesToRead(), 6u);
    EXPECT_EQ(ReadExactly(3), (std::vector<uint8_t>{5, 6, 7}));
    EXPECT_EQ(port.BytesToRead(), 3u);

    port.DiscardInBuffer();
    EXPECT_EQ(port.BytesToRead(), 0u);
    EXPECT_EQ(port.Read(std::span(buf, 4), 50ms), 0u) << "discarded bytes came back";
    // New bytes must arrive without any of the dropped 8, 9 and 10 in front of them.
    pty.Write({11, 12});
    EXPECT_EQ(ReadExactly(2), (std::vector<uint8_t>{11, 12}));
}

TEST(PosixPort, BareNamesAreLookedUpUnderDev) {
    // The port is only constructed, not opened, so the device does not have to exist.
    EXPECT_EQ(PosixSerialPort("ttyUSB0", {}).DevicePath(), "/dev/ttyUSB0");
    EXPECT_EQ(PosixSerialPort("/dev/pts/3", {}).DevicePath(), "/dev/pts/3");
}

}  // namespace
