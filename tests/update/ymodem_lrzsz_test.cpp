// Interoperability: the YMODEM sender delivers files to lrzsz's `rb` running on the slave side
// of a pseudo-terminal, through the serial-port channel on the master side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

struct Outcome {
    bool finishConfirmed = false;
    std::vector<int64_t> progress;
    std::vector<std::string> notes;
};

// Runs one batch; the end-of-batch ACK may be lost (rb flushes its output as it exits), in which
// case Finish fails as specified and nothing else goes wrong.
Outcome SendTo(PtyMasterPort& port, const RblPackage& package, int32_t blockSize) {
    Outcome out;
    SerialYModemChannel channel(port, [&](const std::string& n) { out.notes.push_back(n); });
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

// Nothing but the end-of-batch packet may need a second try; when its ACK was lost the trace
// says so.
void ExpectOnlyEndOfBatchNotes(const Outcome& out) {
    if (out.finishConfirmed) {
        EXPECT_TRUE(out.notes.empty()) << out.notes.front();
        return;
    }
    ASSERT_FALSE(out.notes.empty());
    EXPECT_EQ(out.notes.front(), "批次结束空包 确认超时");
    for (const auto& note : out.notes)
        EXPECT_TRUE(note == "批次结束空包 确认超时" || note == "重传 批次结束空包，第 1 次") << note;
}

class LrzszInterop : public ::testing::Test {
protected:
    void SetUp() override {
        receiver_ = FindReceiver();
        if (!receiver_) GTEST_SKIP() << "lrzsz's rb is not installed (Debian package lrzsz); interoperability not tested";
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
    const Outcome out = SendTo(port, package, 1024);
    const auto status = rb.Wait(10s);
    ASSERT_TRUE(status.has_value()) << "rb did not finish\n" << rb.Log();
    EXPECT_EQ(*status, 0) << rb.Log();

    const fs::path delivered = rb.Dir() / "board-fw.rbl";
    ASSERT_TRUE(fs::exists(delivered)) << rb.Log();
    EXPECT_EQ(ReadAll(delivered), package.Bytes()) << "the file length in the header lets rb drop the padding";
    EXPECT_EQ(out.progress, (std::vector<int64_t>{1024, 2048, 3072, 4096, 5096}));
    ExpectOnlyEndOfBatchNotes(out);
}

TEST_F(LrzszInterop, SmallBlocksAndTheFallbackName) {
    ts::RblBuilder builder;
    builder.payload = ts::PatternPayload(128 * 6 - 96, 7);  // a whole number of 128-byte blocks
    const auto package = RblPackageReader::Parse(builder.Build(), "固件.rbl");

    PtyMasterPort port;
    ReceiverProcess rb(*receiver_, port.SlaveFd());
    const Outcome out = SendTo(port, package, 128);
    const auto status = rb.Wait(10s);
    ASSERT_TRUE(status.has_value()) << rb.Log();
    EXPECT_EQ(*status, 0) << rb.Log();
    EXPECT_EQ(ReadAll(rb.Dir() / "firmware.rbl"), package.Bytes()) << rb.Log();
    EXPECT_EQ(out.progress.size(), 6u);
    ExpectOnlyEndOfBatchNotes(out);
}

TEST_F(LrzszInterop, AbortMakesRbGiveUp) {
    PtyMasterPort port;
    ReceiverProcess rb(*receiver_, port.SlaveFd());
    SerialYModemChannel channel(port);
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
