// Interoperability: the YMODEM sender delivers files to lrzsz's `rb` running on the slave side
// of a pseudo-terminal, through the serial-port channel on the master side.
//
// `rb` discards its pending input (tcflush) right after it writes every ACK, NAK or C. On a serial
// line the next packet is still on the wire by then; on a pseudo-terminal a sender that answers
// at once can land its packet before that flush, so the packet vanishes and is only re-sent
// after the acknowledgement time-out. How often that happens depends on scheduling alone. The
// transfers here therefore write only once `rb` sleeps in read(2) on its input, which it does
// only after the flush; that takes the race out and leaves every re-send in the trace to be a
// real fault (or one the test injects).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "support/pty_master_port.hpp"
#include "support/rbl_builder.hpp"
#include "update/rbl_package.hpp"
#include "update/update_protocol_exception.hpp"
#include "update/ymodem_channel.hpp"
#include "update/ymodem_sender.hpp"

using namespace std::chrono_literals;
using corvane::CancelledError;
using corvane::testsupport::PtyMasterPort;
using corvane::update::DBUpdateStatus;
using corvane::update::RblPackage;
using corvane::update::RblPackageReader;
using corvane::update::SerialYModemChannel;
using corvane::update::UpdateProtocolException;
using corvane::update::YModemOptions;
using corvane::update::YModemSender;
namespace fs = std::filesystem;
namespace ts = corvane::testsupport;

namespace {

std::optional<std::string> FindReceiver() {
    for (const char* candidate : {"/usr/bin/rb", "/usr/bin/lrb", "/usr/local/bin/rb"})
        if (::access(candidate, X_OK) == 0) return std::string(candidate);
    return std::nullopt;
}

std::vector<uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `rb` with stdin and stdout on the pty slave, in its own temporary directory, stderr to a log.
class ReceiverProcess {
public:
    ReceiverProcess(const std::string& program, int slaveFd) {
        char pattern[] = "/tmp/corvane-rb-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        const std::string log = (dir_ / "rb.log").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (::chdir(pattern) != 0) ::_exit(126);
            ::dup2(slaveFd, 0);
            ::dup2(slaveFd, 1);
            if (err >= 0) ::dup2(err, 2);
            ::execl(program.c_str(), program.c_str(), "-v", "-b", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid_ < 0) throw std::runtime_error("fork");
    }
    ~ReceiverProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The exit status, or nullopt when the process was still running after `limit` (then it is
    // killed).
    std::optional<int> Wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    const fs::path& Dir() const { return dir_; }
    pid_t Pid() const { return pid_; }
    std::string Log() const {
        std::ifstream in(dir_ / "rb.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    fs::path dir_;
    pid_t pid_ = -1;
};

// The number /proc/<pid>/syscall shows for read(2), measured on a child blocked in read on a
// pipe (at a descriptor number nothing else uses) rather than taken from <sys/syscall.h>: under a
// user-mode emulator these tests are built for another architecture than the kernel that reports
// the peer's state. nullopt when the file cannot be read.
std::optional<long> MeasureReadSystemCall() {
    constexpr int kProbeFd = 87;
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        char byte;
        ::close(fds[1]);
        if (::dup2(fds[0], kProbeFd) < 0) ::_exit(1);
        (void)!::read(kProbeFd, &byte, 1);
        ::_exit(0);
    }
    ::close(fds[0]);
    std::optional<long> number;
    if (child > 0) {
        const std::string proc = "/proc/" + std::to_string(child);
        std::ostringstream probeArgument;
        probeArgument << "0x" << std::hex << kProbeFd;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!number && std::chrono::steady_clock::now() < deadline) {
            std::string stat;
            std::getline(std::ifstream(proc + "/stat"), stat);
            const auto close = stat.rfind(')');
            std::ifstream syscall(proc + "/syscall");
            long n = -1;
            std::string firstArgument;
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S' &&
                syscall >> n >> firstArgument && firstArgument == probeArgument.str())
                number = n;
            else
                std::this_thread::sleep_for(1ms);
        }
        ::close(fds[1]);  // the child's read ends
        ::waitpid(child, nullptr, 0);
    } else {
        ::close(fds[1]);
    }
    return number;
}

std::optional<long> ReadSystemCall() {
    static const std::optional<long> number = MeasureReadSystemCall();
    return number;
}

// Whether `pid` is asleep in read(2) on its standard input, or has ended (nothing to wait for).
bool ListeningOrGone(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string stat;
    std::getline(std::ifstream(proc + "/stat"), stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X') return true;
    if (state != 'S') return false;
    std::ifstream syscall(proc + "/syscall");
    long number = -1;
    std::string firstArgument;
    if (!(syscall >> number >> firstArgument)) return false;
    return number == ReadSystemCall() && firstArgument == "0x0";
}

// What happens to one packet on its way to the receiver: delivered, lost on the line, or
// delivered with one data byte flipped.
enum class Fate { Deliver, Lose, Corrupt };

// A channel that writes only while the receiver is listening (see the top of this file). Each
// write can be dropped or damaged first through `fate`, to stand for a faulty line.
class ListeningReceiverChannel final : public corvane::update::IYModemChannel {
public:
    ListeningReceiverChannel(IYModemChannel& inner, pid_t receiver,
                             std::function<Fate(std::span<const uint8_t>)> fate = {})
        : inner_(inner), receiver_(receiver), fate_(std::move(fate)) {}

    int ReadByte(std::chrono::milliseconds timeout, std::stop_token token) override {
        return inner_.ReadByte(timeout, token);
    }
    void Write(std::span<const uint8_t> bytes) override {
        // Bounded: a receiver that never listens again makes the sender time out as it would.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!ListeningOrGone(receiver_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        const Fate fate = fate_ ? fate_(bytes) : Fate::Deliver;
        if (fate == Fate::Lose) return;
        if (fate == Fate::Corrupt) {
            std::vector<uint8_t> damaged(bytes.begin(), bytes.end());
            damaged.at(3 + 10) ^= 0x55;
            inner_.Write(damaged);
            return;
        }
        inner_.Write(bytes);
    }
    void ReceiverCancelled() override { inner_.ReceiverCancelled(); }
    void Note(const std::string& message) override { inner_.Note(message); }

private:
    IYModemChannel& inner_;
    pid_t receiver_;
    std::function<Fate(std::span<const uint8_t>)> fate_;
};

struct Outcome {
    bool finishConfirmed = false;
    std::vector<int64_t> progress;
    std::vector<std::string> notes;
};

// Runs one batch to the receiver `rb`; the end-of-batch ACK may be lost (rb flushes its output
// as it exits), in which case Finish fails as specified and nothing else goes wrong.
Outcome SendTo(PtyMasterPort& port, pid_t rb, const RblPackage& package, int32_t blockSize,
               std::function<Fate(std::span<const uint8_t>)> fate = {}) {
    Outcome out;
    SerialYModemChannel serial(port, [&](const std::string& n) { out.notes.push_back(n); });
    ListeningReceiverChannel channel(serial, rb, std::move(fate));
    YModemOptions options;
    options.DataBlockSize = blockSize;
    options.MaxRetries = 1;  // bounds the wait for a lost final ACK
    YModemSender sender(channel, options);
    sender.WaitForStart({});
    sender.SendData(package, [&](int64_t n) { out.progress.push_back(n); }, {});
    try {
        sender.Finish();
        out.finishConfirmed = true;
    } catch (const UpdateProtocolException& e) {
        EXPECT_EQ(e.Status(), DBUpdateStatus::TransferFailed);
        EXPECT_STREQ(e.what(), "批次结束空包 超过重试次数。") << "only the last acknowledgement may go missing";
    }
    return out;
}

// The trace holds exactly `expected`, then nothing or, when the end-of-batch ACK was lost, only
// that packet's time-out and re-send.
void ExpectNotes(const Outcome& out, const std::vector<std::string>& expected = {}) {
    ASSERT_GE(out.notes.size(), expected.size()) << ::testing::PrintToString(out.notes);
    EXPECT_EQ(
        std::vector<std::string>(out.notes.begin(), out.notes.begin() + static_cast<std::ptrdiff_t>(expected.size())),
        expected);
    const std::vector<std::string> rest(out.notes.begin() + static_cast<std::ptrdiff_t>(expected.size()),
                                        out.notes.end());
    if (out.finishConfirmed) {
        EXPECT_TRUE(rest.empty()) << ::testing::PrintToString(rest);
        return;
    }
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.front(), "批次结束空包 确认超时");
    for (const auto& note : rest)
        EXPECT_TRUE(note == "批次结束空包 确认超时" || note == "重传 批次结束空包，第 1 次") << note;
}

class LrzszInterop : public ::testing::Test {
protected:
    void SetUp() override {
        receiver_ = FindReceiver();
        if (!receiver_)
            GTEST_SKIP() << "lrzsz's rb is not installed (Debian package lrzsz); interoperability not tested";
        if (!ReadSystemCall()) GTEST_SKIP() << "/proc/<pid>/syscall is not readable; rb's readiness cannot be observed";
    }
    std::optional<std::string> receiver_;
};

TEST_F(LrzszInterop, RbReceivesTheFileByteExact) {
    ts::RblBuilder builder;
    builder.payload = ts::PatternPayload(5000);  // every byte value, control bytes included
    builder.version = "2.1.0";
    const auto package = RblPackageReader::Parse(builder.Build(), "/some/dir/board-fw.rbl");

    PtyMasterPort port;
    ReceiverProcess rb(*receiver_, port.SlaveFd());
    const Outcome out = SendTo(port, rb.Pid(), package, 1024);
    const auto status = rb.Wait(10s);
    ASSERT_TRUE(status.has_value()) << "rb did not finish\n" << rb.Log();
    EXPECT_EQ(*status, 0) << rb.Log();

    const fs::path delivered = rb.Dir() / "board-fw.rbl";
    ASSERT_TRUE(fs::exists(delivered)) << rb.Log();
    EXPECT_EQ(ReadAll(delivered), package.Bytes()) << "the file length in the header lets rb drop the padding";
    EXPECT_EQ(out.progress, (std::vector<int64_t>{1024, 2048, 3072, 4096, 5096}));
    ExpectNotes(out);
}

TEST_F(LrzszInterop, SmallBlocksAndTheFallbackName) {
    ts::RblBuilder builder;
    builder.payload = ts::PatternPayload(128 * 6 - 96, 7);  // a whole number of 128-byte blocks
    const auto package = RblPackageReader::Parse(builder.Build(), "固件.rbl");

    PtyMasterPort port;
    ReceiverProcess rb(*receiver_, port.SlaveFd());
    const Outcome out = SendTo(port, rb.Pid(), package, 128);
    const auto status = rb.Wait(10s);
    ASSERT_TRUE(status.has_value()) << rb.Log();
    EXPECT_EQ(*status, 0) << rb.Log();
    EXPECT_EQ(ReadAll(rb.Dir() / "firmware.rbl"), package.Bytes()) << rb.Log();
    EXPECT_EQ(out.progress.size(), 6u);
    ExpectNotes(out);
}

// A packet lost on the line is sent again after the acknowledgement time-out; one that arrives
// damaged is refused by rb (NAK) and sent again at once. The file still arrives byte for byte.
TEST_F(LrzszInterop, LostAndDamagedPacketsAreSentAgain) {
    ts::RblBuilder builder;
    builder.payload = ts::PatternPayload(128 * 6 - 96, 3);
    const auto package = RblPackageReader::Parse(builder.Build(), "fw.rbl");
    std::vector<int> sendsOfBlock(256, 0);
    const auto fate = [&](std::span<const uint8_t> bytes) {
        if (bytes.size() != 133 || bytes[0] != YModemSender::SOH) return Fate::Deliver;
        const int block = bytes[1];
        const bool first = sendsOfBlock[block]++ == 0;
        if (first && block == 2) return Fate::Lose;
        if (first && block == 4) return Fate::Corrupt;
        return Fate::Deliver;
    };

    PtyMasterPort port;
    ReceiverProcess rb(*receiver_, port.SlaveFd());
    const Outcome out = SendTo(port, rb.Pid(), package, 128, fate);
    const auto status = rb.Wait(10s);
    ASSERT_TRUE(status.has_value()) << rb.Log();
    EXPECT_EQ(*status, 0) << rb.Log();
    EXPECT_EQ(ReadAll(rb.Dir() / "fw.rbl"), package.Bytes()) << rb.Log();
    EXPECT_EQ(out.progress, (std::vector<int64_t>{128, 256, 384, 512, 640, 768}));
    ExpectNotes(out, {"数据包 2 确认超时", "重传 数据包 2，第 1 次", "数据包 4 需要重传", "重传 数据包 4，第 1 次"});
}

TEST_F(LrzszInterop, AbortMakesRbGiveUp) {
    PtyMasterPort port;
    ReceiverProcess rb(*receiver_, port.SlaveFd());
    SerialYModemChannel serial(port);
    ListeningReceiverChannel channel(serial, rb.Pid());
    YModemSender sender(channel, YModemOptions{});
    sender.WaitForStart({});
    sender.Abort();
    const auto status = rb.Wait(15s);
    ASSERT_TRUE(status.has_value()) << "rb ignored the cancellation\n" << rb.Log();
    EXPECT_NE(*status, 0);
}

// Without a peer: cancellation reaches a wait on the real port path at once.
TEST(SerialYModemChannel, CancellationEndsTheWaitForStart) {
    PtyMasterPort port;
    SerialYModemChannel channel(port);
    YModemOptions options;
    options.StartTimeout = 20s;
    YModemSender sender(channel, options);
    std::stop_source stop;
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    EXPECT_THROW(sender.WaitForStart(stop.get_token()), CancelledError);
    canceller.join();
}

TEST(SerialYModemChannel, AbortBytesReachThePeer) {
    PtyMasterPort port;
    SerialYModemChannel channel(port);
    YModemSender sender(channel, YModemOptions{});
    sender.Abort();
    uint8_t buffer[16] = {};
    const ssize_t n = ::read(port.SlaveFd(), buffer, sizeof buffer);
    ASSERT_EQ(n, 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(buffer[i], YModemSender::CAN);
}

}  // namespace
