#include "sim/recording.hpp"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace corvane::sim {

namespace {

constexpr uint8_t kUnlockItemHigh = 0x00, kUnlockItemLow = 0x1F;

// Whether an unlock request (a register write of item 0x1F, either dialect) starts at `at`, and
// if so its whole length (it may run past the end of `bytes`).
std::optional<std::size_t> UnlockAt(std::span<const uint8_t> bytes, std::size_t at) {
    if (at + 8 > bytes.size()) return std::nullopt;
    const uint8_t command = bytes[at + 1];
    if ((command != 0xA6 && command != 0xA4) || bytes[at + 2] != kUnlockItemHigh || bytes[at + 3] != kUnlockItemLow)
        return std::nullopt;
    const std::size_t field = (static_cast<std::size_t>(bytes[at + 6]) << 8) | bytes[at + 7];
    if (field == 0) return std::nullopt;
    return 10 + field;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string FormatBurst(const Burst& burst) {
    static const char digits[] = "0123456789ABCDEF";
    char head[48];
    const long long us = burst.offset.count();
    std::snprintf(head, sizeof head, "%c %lld.%06lld", burst.direction == Burst::Direction::ToDevice ? '>' : '<',
                  us / 1000000, us % 1000000);
    std::string line = head;
    line.reserve(line.size() + burst.bytes.size() * 3);
    for (std::size_t i = 0; i < burst.bytes.size(); ++i) {
        line += ' ';
        if (burst.Hidden(i)) {
            line += "--";
        } else {
            line += digits[burst.bytes[i] >> 4];
            line += digits[burst.bytes[i] & 0x0F];
        }
    }
    return line;
}

std::vector<Burst> ReadRecording(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(Printable(path) + ": cannot open the recording");
    std::vector<Burst> bursts;
    std::string line;
    // A line is read with a cap, so that a file without line ends (a device, a FIFO) cannot make
    // the replay hold it all: a burst of the largest frame takes about 200 kB of text.
    constexpr std::size_t kLongestLine = 16u << 20;
    enum class Got { Line, End, TooLong };
    const auto readLine = [&](std::string& out) {
        out.clear();
        for (char c; in.get(c);) {
            if (c == '\n') return Got::Line;
            if (out.size() >= kLongestLine) return Got::TooLong;
            out += c;
        }
        return out.empty() ? Got::End : Got::Line;
    };
    for (int number = 1;; ++number) {
        const Got got = readLine(line);
        if (got == Got::End) break;
        auto fail = [&](const std::string& what) {
            throw std::runtime_error(Printable(path) + ":" + std::to_string(number) + ": " + Printable(what));
        };
        if (got == Got::TooLong) fail("a line is longer than " + std::to_string(kLongestLine) + " bytes");
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string direction, offset;
        words >> direction >> offset;
        Burst b;
        if (direction == ">")
            b.direction = Burst::Direction::ToDevice;
        else if (direction == "<")
            b.direction = Burst::Direction::ToHost;
        else
            fail("a line starts with > or <, not '" + direction + "'");
        // Seconds with up to six decimals.
        const auto dot = offset.find('.');
        const std::string whole = offset.substr(0, dot);
        std::string fraction = dot == std::string::npos ? "" : offset.substr(dot + 1);
        if (whole.empty() || whole.find_first_not_of("0123456789") != std::string::npos || fraction.size() > 6 ||
            fraction.find_first_not_of("0123456789") != std::string::npos || whole.size() > 9)
            fail("bad time offset '" + offset + "'");
        fraction.resize(6, '0');
        b.offset = std::chrono::microseconds(std::stoll(whole) * 1000000 + std::stoll(fraction));
        if (!bursts.empty() && b.offset < bursts.back().offset) fail("time offsets must not decrease");
        for (std::string byte; words >> byte;) {
            if (byte == "--") {
                b.hidden.resize(b.bytes.size());
                b.hidden.push_back(true);
                b.bytes.push_back(0);
                continue;
            }
            const int hi = byte.size() == 2 ? HexDigit(byte[0]) : -1, lo = byte.size() == 2 ? HexDigit(byte[1]) : -1;
            if (hi < 0 || lo < 0) fail("bad byte '" + byte + "'");
            b.bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
        if (b.bytes.empty()) fail("a line holds at least one byte");
        if (!b.hidden.empty()) b.hidden.resize(b.bytes.size());
        bursts.push_back(std::move(b));
    }
    return bursts;
}

void HideSecrets(Burst& burst) {
    const auto bytes = std::span<const uint8_t>(burst.bytes);
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        const auto length = UnlockAt(bytes, at);
        if (!length) continue;
        burst.hidden.resize(bytes.size());
        // The field and the CRC, which would give away part of the field.
        for (std::size_t i = at + 8; i < at + *length && i < bytes.size(); ++i) {
            burst.hidden[i] = true;
            burst.bytes[i] = 0;
        }
        at += *length - 1;
    }
}

bool UnlockScanner::Secret(uint8_t byte) {
    if (secretLeft_ > 0) {
        --secretLeft_;
        return true;
    }
    window_.push_back(byte);
    if (window_.size() > 8) window_.erase(window_.begin());
    if (const auto length = UnlockAt(window_, 0)) {
        secretLeft_ = *length - 8;  // the header is not secret; the field and the CRC are
        window_.clear();
    }
    return false;
}

std::string Printable(std::string_view text, std::size_t limit) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    if (text.size() > limit)
        return Printable(text.substr(0, limit), limit) + "... (" + std::to_string(text.size()) + " bytes)";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F) {
            out += c;
        } else {
            out += "\\x";
            out += digits[b >> 4];
            out += digits[b & 0x0F];
        }
    }
    return out;
}

bool EndsInsideUnlock(std::span<const uint8_t> bytes) {
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        const auto length = UnlockAt(bytes, at);
        if (!length) {
            // A header cut off after its command and item: it may still become an unlock.
            const std::size_t left = bytes.size() - at;
            if (left >= 2 && left < 8 && (bytes[at + 1] == 0xA6 || bytes[at + 1] == 0xA4) &&
                (left < 3 || bytes[at + 2] == kUnlockItemHigh) && (left < 4 || bytes[at + 3] == kUnlockItemLow))
                return true;
            continue;
        }
        if (at + *length > bytes.size()) return true;
        at += *length - 1;
    }
    return false;
}

std::optional<std::size_t> RegisterFrameLength(std::span<const uint8_t> bytes) {
    if (bytes.size() < 2) return std::nullopt;
    switch (bytes[1]) {
        case 0xA5:  // spectrometer read; acquisitions and pixel segments carry parameters
            if (bytes.size() < 4) return std::nullopt;
            return (bytes[2] == 0x00 && (bytes[3] == 0x0A || bytes[3] == 0x4F)) ? 14 : 8;
        case 0xA3:  // board read
        case 0x03:  // Modbus read holding registers
        case 0x06:  // Modbus write single register
            return 8;
        case 0xA6:  // writes: the payload length is in bytes 6-7
        case 0xA4:
            if (bytes.size() < 8) return std::nullopt;
            return 10 + ((static_cast<std::size_t>(bytes[6]) << 8) | bytes[7]);
        case 0x10:  // Modbus write multiple registers: byte count in byte 6
            if (bytes.size() < 7) return std::nullopt;
            return 9 + static_cast<std::size_t>(bytes[6]);
        default: return 0;
    }
}

VirtualPort OpenVirtualPort() {
    VirtualPort p;
    char name[128] = {};
    termios raw{};
    ::cfmakeraw(&raw);
    ::cfsetispeed(&raw, B115200);
    ::cfsetospeed(&raw, B115200);
    if (::openpty(&p.master, &p.held, name, &raw, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "openpty");
    ::fcntl(p.master, F_SETFD, FD_CLOEXEC);
    ::fcntl(p.held, F_SETFD, FD_CLOEXEC);
    ::fcntl(p.master, F_SETFL, ::fcntl(p.master, F_GETFL) | O_NONBLOCK);
    p.path = name;
    return p;
}

void CloseVirtualPort(VirtualPort& port) {
    if (port.master >= 0) ::close(port.master);
    if (port.held >= 0) ::close(port.held);
    port = {};
}

}  // namespace corvane::sim
