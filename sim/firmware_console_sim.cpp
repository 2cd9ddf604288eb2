/*
 * Plays a board's serial console on one worker thread that reads and writes the master end of a
 * pseudo-terminal. Incoming bytes pass through ReadSome, which logs them, to Console, which
 * matches commands and hands over to Receive for a YMODEM transfer or to Flood. Receive goes back
 * to Console when the transfer ends, is cancelled or falls silent. Results for the public getters
 * and waits are kept under lock_, and changed_ wakes the waiting threads. The destructor wakes the
 * worker through a pipe and joins it before it closes the descriptors.
 */
#include "firmware_console_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace corvane::sim {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// SOH opens a packet with 128 payload bytes and STX one with 1024; EOT ends a file, and C asks the
// sender for packets with a CRC.
constexpr uint8_t SOH = 0x01;
constexpr uint8_t STX = 0x02;
constexpr uint8_t EOT = 0x04;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;
constexpr uint8_t CAN = 0x18;
constexpr uint8_t C = 0x43;

// Time allowed for the rest of a packet once its first byte came.
constexpr milliseconds kPacketBody{1000};

// The size test comes first because the subtraction would wrap around for a text shorter than the
// suffix.
bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Works from the top bit down with polynomial 0x1021, a start value of 0 and no final inversion.
// For the single byte 0x01 the register starts at 0x0100, reaches 0x8000 after seven shifts, and
// the eighth shifts that bit out and leaves 0x1021. Empty input gives 0.
uint16_t FirmwareConsoleSim::Crc16(const uint8_t* data, std::size_t size) {
    uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

FirmwareConsoleSim::FirmwareConsoleSim(FirmwareConsoleConfig config) : config_(std::move(config)) {
    // Raw mode turns off echo, line editing, signal characters and CR/LF translation, so packet
    // bytes reach both sides unchanged.
    termios raw{};
    ::cfmakeraw(&raw);
    char name[256] = {};
    if (::openpty(&master_, &slaveHold_, name, &raw, nullptr) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    slavePath_ = name;
    // The held slave keeps the master from seeing a hang-up whenever the host closes its port.
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slaveHold_, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // The read end of this pipe is polled together with the master, so the destructor can end a
    // wait early.
    int pipeFds[2];
    // A constructor that throws gets no destructor call, so the two terminal descriptors are
    // closed by hand here.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(master_);
        ::close(slaveHold_);
        throw std::runtime_error("pipe2 failed");
    }
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    // Started last, because the worker uses the descriptors at once.
    worker_ = std::thread([this] { Run(); });
}

// The byte is never read back from the pipe, so each later poll of wakeRead_ reports it too and
// the stop cannot be missed. Send and the plain pauses do not watch the pipe, so the join may have
// to wait for them to finish.
FirmwareConsoleSim::~FirmwareConsoleSim() {
    const char one = 1;
    (void)!::write(wakeWrite_, &one, 1);
    if (worker_.joinable()) worker_.join();
    // Tested after the join, since HangUp on the worker may already have closed the master and set
    // it to -1.
    if (master_ >= 0) ::close(master_);
    if (slaveHold_ >= 0) ::close(slaveHold_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void FirmwareConsoleSim::Run() {
    if (config_.startInYModem) Receive();
    while (!stopping_ && master_ >= 0) Console();
}

// Tries a read before looking at the clock, so waiting bytes are returned even with a zero
// timeout. Otherwise it polls the master and the wake-up pipe until the deadline. Whatever it
// returns has already been added to received_.
FirmwareConsoleSim::ReadResult FirmwareConsoleSim::ReadSome(uint8_t* out, std::size_t max, std::size_t& got,
                                                            milliseconds timeout) {
    got = 0;
    if (stopping_ || master_ < 0) return stopping_ ? ReadResult::Stopped : ReadResult::Gone;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const ssize_t n = ::read(master_, out, max);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            std::lock_guard guard(lock_);
            received_.insert(received_.end(), out, out + got);
            changed_.notify_all();
            return ReadResult::Byte;
        }
        // On Linux a master read can give EIO when no slave is open; here that counts as "no data
        // yet", as EAGAIN does, and does not end the line.
        if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) return ReadResult::Gone;
        // Rounded up, so that a remaining 0.4 ms becomes a 1 ms poll and not a busy loop of
        // zero-length polls.
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        if (left <= milliseconds::zero()) return ReadResult::Timeout;
        pollfd fds[2] = {{master_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        const int rc = ::poll(fds, 2, static_cast<int>(left.count()));
        if (rc < 0 && errno != EINTR) return ReadResult::Gone;
        if (fds[1].revents != 0) {
            stopping_ = true;
            return ReadResult::Stopped;
        }
        // A hang-up of the slave side cannot happen while the hold is open; wait a moment
        // instead of spinning if the kernel reports one anyway.
        if ((fds[0].revents & (POLLHUP | POLLERR)) && !(fds[0].revents & POLLIN)) ::poll(nullptr, 0, 10);
    }
}

FirmwareConsoleSim::ReadResult FirmwareConsoleSim::ReadByte(uint8_t& value, milliseconds timeout) {
    std::size_t got = 0;
    // The count can be dropped: with room for one byte, a Byte result means exactly one.
    return ReadSome(&value, 1, got, timeout);
}

// The rest of a packet is read in as few reads as the terminal allows, so that the receiver
// costs little next to the sender it serves.
bool FirmwareConsoleSim::ReadExact(uint8_t* out, std::size_t count, milliseconds timeout) {
    // One deadline covers the whole count, however many reads it takes: 1028 bytes in three pieces
    // still share a single timeout. On failure the bytes read so far are used up and stay in the
    // log.
    const auto deadline = Clock::now() + timeout;
    for (std::size_t done = 0; done < count;) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        std::size_t got = 0;
        if (left <= milliseconds::zero() || ReadSome(out + done, count - done, got, left) != ReadResult::Byte)
            return false;
        done += got;
    }
    return true;
}

// The master is non-blocking, so a write may take part of the text and the loop goes on from
// there. If the host does not read, the rest is dropped after two seconds without any report to
// the caller, which keeps the worker from hanging.
void FirmwareConsoleSim::Send(const std::string& text) {
    if (master_ < 0) return;
    std::size_t done = 0;
    const auto deadline = Clock::now() + milliseconds(2000);
    while (done < text.size() && Clock::now() < deadline) {
        const ssize_t n = ::write(master_, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        pollfd p{master_, POLLOUT, 0};
        ::poll(&p, 1, 20);
    }
}

void FirmwareConsoleSim::SendByte(uint8_t byte) { Send(std::string(1, static_cast<char>(byte))); }

// Runs on the worker. Closing the master drops the line for the host even though slaveHold_ stays
// open, and the value -1 is what ends the loops in Run, Console, Receive and Flood.
void FirmwareConsoleSim::HangUp() {
    ::close(master_);
    master_ = -1;
    std::lock_guard guard(lock_);
    hungUp_ = true;
    changed_.notify_all();
}

void FirmwareConsoleSim::Flood() {
    // The "x" stands in for an empty text, which would make the modulo below divide by zero.
    const std::string& text = config_.floodText.empty() ? std::string("x") : config_.floodText;
    std::size_t offset = 0;
    uint8_t in[256];
    while (!stopping_ && master_ >= 0) {
        pollfd fds[2] = {{master_, POLLIN | POLLOUT, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) {
            stopping_ = true;
            return;
        }
        // Input is drained and logged during the flood too, so that a host that writes does not
        // block on a full terminal buffer and WaitForRun still sees its bytes.
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(master_, in, sizeof in);
            if (n > 0) {
                std::lock_guard guard(lock_);
                received_.insert(received_.end(), in, in + n);
                changed_.notify_all();
            }
        }
        if (fds[0].revents & POLLOUT) {
            const ssize_t n = ::write(master_, text.data() + offset, text.size() - offset);
            // A partial write resumes where it stopped, so the text repeats without gaps: with 10
            // characters and offset 7, writing 2 gives 9, and writing 3 gives 0.
            if (n > 0)
                offset = (offset + static_cast<std::size_t>(n)) % text.size();
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
        }
        if ((fds[0].revents & (POLLHUP | POLLERR)) && !(fds[0].revents & (POLLIN | POLLOUT))) ::poll(nullptr, 0, 10);
    }
}

// Matches commands on the end of the collected line, so noise before a command does no harm. After
// a transfer that leaves the line open, the loop simply takes the next command.
void FirmwareConsoleSim::Console() {
    std::string line;
    while (!stopping_ && master_ >= 0) {
        uint8_t b;
        const auto r = ReadByte(b, milliseconds(1000));
        // A pause does not clear the line, so a command may arrive in slow pieces.
        if (r == ReadResult::Timeout) continue;
        if (r != ReadResult::Byte) return;
        // Also swallows the line ending that follows a command already taken at its last letter.
        if (b == '\r' || b == '\n') {
            line.clear();
            continue;
        }
        line.push_back(static_cast<char>(b));
        // Bounds the memory for endless input; the longest command has 9 letters, so cutting the
        // front cannot damage one that is still arriving.
        if (line.size() > 256) line.erase(0, line.size() - 256);
        // The console takes a command as soon as its last letter arrives: hosts send it with or
        // without a line ending.
        if (EndsWith(line, "appswver")) {
            line.clear();
            {
                // Recorded before any fault takes effect, so Commands() shows the query even when
                // a flood or a hang-up follows. A flood takes precedence over a hang-up.
                std::lock_guard guard(lock_);
                commands_.push_back("appswver");
            }
            if (config_.floodAt == FirmwareConsoleConfig::FloodAt::Query) return Flood();
            if (config_.hangUpOnQuery) return HangUp();
            if (!config_.versionReply.empty()) Send(config_.versionReply);
        } else if (EndsWith(line, "updateapp")) {
            line.clear();
            {
                std::lock_guard guard(lock_);
                commands_.push_back("updateapp");
            }
            Send(config_.updateBanner);
            if (config_.floodAt == FirmwareConsoleConfig::FloodAt::Start) return Flood();
            // With neverSendC the console just stays in this loop and keeps taking commands.
            if (!config_.neverSendC) Receive();
        }
    }
}

void FirmwareConsoleSim::Restart() {
    // A board that accepted a package starts it: from now on the version reply names the
    // package's version (header bytes 28-51 of the .rbl), as a real board's does after its restart.
    std::lock_guard guard(lock_);
    // Anything that is shorter than 96 bytes or does not start with "RBL" and a zero byte leaves
    // the version reply as it was.
    if (file_.size() < 96 || file_[0] != 'R' || file_[1] != 'B' || file_[2] != 'L' || file_[3] != 0) return;
    std::string version(reinterpret_cast<const char*>(file_.data()) + 28, 24);
    // Cuts the fixed 24-byte field at its first zero byte.
    version.resize(strnlen(version.c_str(), version.size()));
    while (!version.empty() && version.back() == ' ') version.pop_back();
    if (version.empty()) return;
    const std::string key = "appswver: V";
    const size_t at = config_.versionReply.find(key);
    if (at == std::string::npos) return;
    const size_t start = at + key.size();
    const size_t end = config_.versionReply.find_first_of("\r\n", start);
    // Replaces the text from after the "V" to the end of that line and keeps what follows. In the
    // default reply the range is 11 to 16, "1.0.3". The key already holds a "V", so packages named
    // "V2.1.0" and "2.1.0" both give "appswver: V2.1.0".
    config_.versionReply.replace(
        start, (end == std::string::npos ? config_.versionReply.size() : end) - start,
        version.rfind('V', 0) == 0 || version.rfind('v', 0) == 0 ? version.substr(1) : version);
}

// Moves between two states: with expectHeader set it takes block 0, which leads to data blocks,
// and an accepted EOT leads back. An empty header ends the batch.
void FirmwareConsoleSim::Receive() {
    bool expectHeader = true;
    bool started = false;  // a packet of the current file (or header) began
    bool eotNaked = false;
    uint8_t expected = 1;
    int64_t length = -1;
    std::vector<uint8_t> data;
    SendByte(C);
    auto silentSince = Clock::now();
    std::vector<uint8_t> packet(1024 + 4);

    while (!stopping_ && master_ >= 0) {
        uint8_t first;
        // Until a header is accepted, each short timeout repeats the C, by default every 200 ms
        // until 5 seconds of silence. After that the receiver waits the full receiveTimeout and
        // sends nothing on its own.
        const auto r = ReadByte(first, started ? config_.receiveTimeout : config_.startInterval);
        if (r == ReadResult::Stopped || r == ReadResult::Gone) return;
        if (r == ReadResult::Timeout) {
            if (Clock::now() - silentSince >= config_.receiveTimeout) return;  // the sender went away
            if (!started) SendByte(C);
            continue;
        }
        // Any byte restarts the silence count, noise included.
        silentSince = Clock::now();

        if (first == SOH || first == STX) {
            if (expectHeader && !started && length < 0) {
                std::lock_guard guard(lock_);
                // Keeps the time of the first attempt when the sender has to repeat the header.
                if (firstPacketAt_ == Clock::time_point{}) firstPacketAt_ = Clock::now();
            }
            const std::size_t size = first == SOH ? 128 : 1024;
            // What follows the first byte is block number, its complement, the payload and a
            // two-byte CRC, high byte first: 132 bytes after SOH, 1028 after STX, which is the
            // size of the buffer.
            if (!ReadExact(packet.data(), size + 4, kPacketBody)) {
                SendByte(NAK);
                continue;
            }
            const uint8_t block = packet[0];
            const uint8_t* payload = packet.data() + 2;
            const uint16_t crc = static_cast<uint16_t>((packet[size + 2] << 8) | packet[size + 3]);
            // The block number and its complement must differ in every bit, as 0x01 and 0xFE do.
            // The CRC covers the payload alone.
            if (static_cast<uint8_t>(block ^ packet[1]) != 0xFF || Crc16(payload, size) != crc ||
                config_.nakEverything) {
                if (config_.nakEverything) {
                    std::lock_guard guard(lock_);
                    ++naks_;
                }
                SendByte(NAK);
                continue;
            }
            if (expectHeader) {
                if (block != 0) {
                    SendByte(NAK);
                    continue;
                }
                started = true;
                if (payload[0] == 0) {  // the empty header ends the batch
                    // Returns before batchEnded_ is set, so WaitForBatchEnd runs into its timeout
                    // in this case.
                    if (config_.hangUpAtBatchEnd) {
                        HangUp();
                        return;
                    }
                    if (!config_.dropFinalAck) SendByte(ACK);
                    {
                        std::lock_guard guard(lock_);
                        batchEnded_ = true;
                        batchEndedAt_ = Clock::now();
                        changed_.notify_all();
                    }
                    ::poll(nullptr, 0, static_cast<int>(config_.closingDelay.count()));
                    if (config_.floodAt == FirmwareConsoleConfig::FloodAt::Listening) return Flood();
                    Send(config_.rejectionLine.empty() ? config_.closingText : config_.rejectionLine);
                    // After a rejection the old version stays in the reply, as the package was not
                    // taken.
                    if (config_.rejectionLine.empty()) Restart();
                    if (config_.hangUpAfterClosing) {
                        ::poll(nullptr, 0, 50);  // the text is on its way before the line goes
                        HangUp();
                    }
                    return;
                }
                const std::string name(reinterpret_cast<const char*>(payload),
                                       strnlen(reinterpret_cast<const char*>(payload), size));
                const char* sizeText = reinterpret_cast<const char*>(payload) + name.size() + 1;
                // The length follows the name's zero byte as decimal text: for "fw.rbl" it starts
                // at offset 7, and "1500 " gives 1500 because parsing stops at the space. A name
                // that fills the payload leaves no room, hence -1.
                length = name.size() + 1 < size ? std::strtoll(sizeText, nullptr, 10) : -1;
                data.clear();
                {
                    std::lock_guard guard(lock_);
                    announcedName_ = name;
                    announcedLength_ = length;
                    // A further file in the batch replaces the previous one, while packets_ and
                    // naks_ keep counting.
                    file_.clear();
                }
                // Zero has to be handled here, since the count compared further down is at least
                // 1.
                if (config_.cancelAfterPackets == 0) {
                    Send(std::string(2, static_cast<char>(CAN)) + config_.cancelText);
                    return;
                }
                SendByte(ACK);
                // After the ACK of a header, YMODEM wants a second C before the sender starts the
                // data.
                SendByte(C);
                expectHeader = false;
                expected = 1;
                continue;
            }
            // A sender that lost the ACK repeats its block; it is acknowledged again but not
            // stored twice. The cast makes this hold across the wrap, where expected is 0 and the
            // last block was 255.
            if (block == static_cast<uint8_t>(expected - 1)) {  // a repeat of the last packet
                SendByte(ACK);
                continue;
            }
            if (block != expected || config_.nakEveryPacket) {
                SendByte(NAK);
                std::lock_guard guard(lock_);
                ++naks_;
                continue;
            }
            data.insert(data.end(), payload, payload + size);
            ++expected;
            int count;
            {
                // Published before the ACK goes out, so a host that has seen the ACK finds the
                // packet in the getters.
                std::lock_guard guard(lock_);
                count = ++packets_;
                file_ = data;
                // Removes the padding of the last packet: for an announced 1500 bytes, two
                // 1024-byte packets make 2048, cut to 1500. data keeps the whole packets.
                if (length >= 0 && static_cast<int64_t>(file_.size()) > length)
                    file_.resize(static_cast<std::size_t>(length));
            }
            // The packet is already stored and counted here, although the sender gets no ACK for
            // it. The default of -1 never matches.
            if (count == config_.hangUpAfterPackets) {
                HangUp();
                return;
            }
            if (count == config_.cancelAfterPackets) {
                Send(std::string(2, static_cast<char>(CAN)) + config_.cancelText);
                return;
            }
            SendByte(ACK);
        } else if (first == EOT && !expectHeader) {
            if (config_.nakFirstEot && !eotNaked) {
                eotNaked = true;
                SendByte(NAK);
                continue;
            }
            SendByte(ACK);
            SendByte(C);
            expectHeader = true;
            started = false;
            // Reset for each file, so nakFirstEot applies to the first EOT of every file in the
            // batch.
            eotNaked = false;
        } else if (first == CAN) {
            uint8_t second;
            // A single CAN may be noise, so two in a row are needed to abort. A different second
            // byte is dropped.
            if (ReadByte(second, milliseconds(500)) == ReadResult::Byte && second == CAN) return;  // sender gave up
        }
        // Anything else is line noise and is ignored.
    }
}

// This and the getters below return copies made under lock_, because the worker may change the
// originals at any moment.
std::vector<std::string> FirmwareConsoleSim::Commands() const {
    std::lock_guard guard(lock_);
    return commands_;
}
std::vector<uint8_t> FirmwareConsoleSim::ReceivedFile() const {
    std::lock_guard guard(lock_);
    return file_;
}
std::string FirmwareConsoleSim::AnnouncedName() const {
    std::lock_guard guard(lock_);
    return announcedName_;
}
int64_t FirmwareConsoleSim::AnnouncedLength() const {
    std::lock_guard guard(lock_);
    return announcedLength_;
}
int FirmwareConsoleSim::DataPacketsAccepted() const {
    std::lock_guard guard(lock_);
    return packets_;
}
int FirmwareConsoleSim::NaksSent() const {
    std::lock_guard guard(lock_);
    return naks_;
}
bool FirmwareConsoleSim::BatchEnded() const {
    std::lock_guard guard(lock_);
    return batchEnded_;
}
bool FirmwareConsoleSim::HungUp() const {
    std::lock_guard guard(lock_);
    return hungUp_;
}
std::chrono::steady_clock::time_point FirmwareConsoleSim::FirstPacketAt() const {
    std::lock_guard guard(lock_);
    return firstPacketAt_;
}
std::chrono::steady_clock::time_point FirmwareConsoleSim::BatchEndedAt() const {
    std::lock_guard guard(lock_);
    return batchEndedAt_;
}
std::vector<uint8_t> FirmwareConsoleSim::AllReceived() const {
    std::lock_guard guard(lock_);
    return received_;
}

// Returns at once if a batch has ended before the call; batchEnded_ is never cleared, so a second
// batch cannot be awaited this way.
bool FirmwareConsoleSim::WaitForBatchEnd(milliseconds timeout) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return batchEnded_; });
}

bool FirmwareConsoleSim::WaitForRun(uint8_t byte, int count, milliseconds timeout) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] {
        // Scans the whole log again on each wake-up, so a run split over several reads still
        // counts. For 0x18 twice, the bytes 43 18 18 give runs of 0, 1 and 2, and the wait ends.
        int run = 0;
        for (uint8_t b : received_) {
            run = b == byte ? run + 1 : 0;
            if (run >= count) return true;
        }
        return false;
    });
}

}  // namespace corvane::sim
