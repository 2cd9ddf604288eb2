// Recorded serial conversations (corvane-sim --proxy --record, --replay): a line-based text file
// of bursts, one per line, and the virtual port (pseudo-terminal) that the proxy and the replay
// offer to the host.
//
//   # corvane-sim recording 1
//   > 0.000000 01 A5 00 12 00 00 ED D6
//   < 0.000412 01 A5 00 12 00 00 00 02 55 01 8B C4
//
// `>` host to device, `<` device to host; the offset in seconds (microseconds) from the start of
// the recording to the burst's first byte; the bytes in hexadecimal. A burst is a run of bytes in
// one direction with no pause longer than kBurstGap. `--` stands for a byte that is not stored:
// the pass phrase or access code of an unlock request and that request's CRC. Lines that start
// with `#` and blank lines are comments.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::sim {

// Bytes of one direction that follow each other within this pause form one burst.
inline constexpr std::chrono::milliseconds kBurstGap{20};

struct Burst {
    enum class Direction { ToDevice, ToHost };
    Direction direction = Direction::ToDevice;
    std::chrono::microseconds offset{0};
    std::vector<uint8_t> bytes;
    std::vector<bool> hidden;  // per byte: not stored (`--`); empty when none is

    bool Hidden(std::size_t i) const { return i < hidden.size() && hidden[i]; }
};

// One line, without its line end.
std::string FormatBurst(const Burst& burst);
// The bursts of a recording file; throws std::runtime_error naming the file and line.
std::vector<Burst> ReadRecording(const std::string& path);

// Marks the secret bytes of `burst` (the unlock field of every unlock request in it and that
// request's CRC) as hidden and zeroes them.
void HideSecrets(Burst& burst);
// Follows the host's bytes as one stream, across bursts, and tells which are secret (the unlock
// field of an unlock request and its CRC), however the request arrives: split by a long pause or
// by device bytes in between, each byte is judged by what came before it on the line.
class UnlockScanner {
public:
    bool Secret(uint8_t byte);

private:
    std::vector<uint8_t> window_;  // the last bytes, up to an unlock header's length
    std::size_t secretLeft_ = 0;   // bytes of the current unlock request still to hide
};

// Text from a file made safe to print: control characters and bytes outside printable ASCII
// become \xNN; a text longer than `limit` bytes is cut there and its length noted.
std::string Printable(std::string_view text, std::size_t limit = 200);

// Whether `bytes` end inside an unlock request (its field not complete yet): the burst must not
// be written before the rest has come.
bool EndsInsideUnlock(std::span<const uint8_t> bytes);

// Length of the register frame (either dialect, or Modbus-RTU) at the start of `bytes`: 0 when
// the bytes cannot start one, nullopt when more bytes are needed to tell.
std::optional<std::size_t> RegisterFrameLength(std::span<const uint8_t> bytes);

// The host's side of a virtual port: a raw pseudo-terminal whose slave side stays open (held) so
// that the master does not see a hang-up between the host's sessions.
struct VirtualPort {
    int master = -1;  // non-blocking, close-on-exec
    int held = -1;
    std::string path;
};
// Throws std::system_error.
VirtualPort OpenVirtualPort();
void CloseVirtualPort(VirtualPort& port);

}  // namespace corvane::sim
