#include "link/register_frame_reader.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/cancellation.hpp"
#include "common/errors.hpp"
#include "link/frame_messages.hpp"
#include "link/response_frame_validator.hpp"

namespace corvane::link {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kInitialBuffer = 8;
constexpr std::size_t kMinimumFrameLimit = 10;
constexpr std::size_t kRawChunk = 4096;

constexpr uint8_t kModbusReadHolding = 0x03;
constexpr std::size_t kModbusReadHead = 3;      // address, function, byte count
constexpr std::size_t kModbusReadOverhead = 5;  // head + CRC
constexpr std::size_t kModbusWriteReply = 8;

constexpr std::size_t kRegisterHead = 4;  // enough to tell the reply kind
constexpr std::size_t kCompactAck = 4;
constexpr std::size_t kStatusReply = 6;
constexpr std::size_t kDataHead = 8;  // up to and including the length field
constexpr std::size_t kDataOverhead = 10;

// The time left until `deadline`, rounded up to whole milliseconds so that a read given it
// does not return just before the deadline; zero once it has passed.
milliseconds Until(Clock::time_point deadline, Clock::time_point now) {
    if (deadline <= now) return milliseconds::zero();
    return std::chrono::ceil<milliseconds>(deadline - now);
}

std::string Ms(milliseconds value) { return std::to_string(value.count()); }

std::size_t ReadRequestRegisterCount(std::span<const uint8_t> request) {
    return (static_cast<std::size_t>(request[4]) << 8) | request[5];
}

}  // namespace

ByteReader RegisterFrameReader::FromPort(serial::ISerialPort& port) {
    return [&port](std::span<uint8_t> buffer, milliseconds timeout, std::stop_token cancel) {
        return port.Read(buffer, timeout, std::move(cancel));
    };
}

milliseconds RegisterFrameReader::QuietGap(int32_t baudRate, milliseconds interByteTimeout) noexcept {
    // What an adapter may hold back: a 16 ms latency timer, its packet and the host's scheduling.
    constexpr milliseconds kAdapterAllowance{40};
    constexpr std::size_t kByteTimes = 10;
    const auto gap = std::chrono::ceil<milliseconds>(WireTime(baudRate, kByteTimes)) + kAdapterAllowance;
    return std::max(milliseconds(1), std::min(gap, interByteTimeout));
}

std::chrono::microseconds RegisterFrameReader::WireTime(int32_t baudRate, std::size_t bytes) noexcept {
    if (baudRate <= 0) return std::chrono::microseconds::zero();
    const long double us = static_cast<long double>(bytes) * 10.0L * 1e6L / static_cast<long double>(baudRate);
    // NOLINTNEXTLINE(bugprone-integer-division)
    if (us >= static_cast<long double>(std::chrono::microseconds::max().count() / 2))
        return std::chrono::microseconds::max() / 2;
    return std::chrono::microseconds(static_cast<int64_t>(std::ceil(us)));
}

std::size_t RegisterFrameReader::DrainUntilQuiet(const ByteReader& read, milliseconds minimum, milliseconds quiet,
                                                 milliseconds limit, std::stop_token cancellation) {
    if (!read) throw ArgumentNullError("read");
    const Clock::time_point start = Clock::now();
    const Clock::time_point earliest = start + minimum;
    const Clock::time_point latest = start + std::max(limit, minimum);
    Clock::time_point lastByte = start;
    std::size_t dropped = 0;
    uint8_t sink[kRawChunk];
    for (;;) {
        ThrowIfCancellationRequested(cancellation);
        const Clock::time_point now = Clock::now();
        const Clock::time_point end = std::min(latest, std::max(earliest, lastByte + quiet));
        if (now >= end) return dropped;
        const std::size_t n = read(std::span<uint8_t>(sink, sizeof sink), Until(end, now), cancellation);
        if (n > 0) {
            dropped += n;
            lastByte = Clock::now();
        }
    }
}

TimeoutOr<std::vector<uint8_t>> RegisterFrameReader::TryReadPolledFrame(
    const ByteReader& read, std::span<const uint8_t> request, uint8_t expectedAddress, std::size_t maximumFrameLength,
    const serial::CommunicationTimeouts& timeouts, std::stop_token cancellation, const ProtocolProfile& profile,
    std::string_view description, bool isModbus, FrameProgress* progress) {
    if (!read) throw ArgumentNullError("read");
    const bool modbusRead = isModbus && request.size() >= 2 && request[1] == kModbusReadHolding;
    if (request.size() < 4 || (modbusRead && request.size() < 6))
        throw ArgumentError(messages::kRequestTooShort, "request");
    if (maximumFrameLength < kMinimumFrameLimit) throw ArgumentOutOfRangeError("maximumFrameLength");

    const std::string what(description);
    std::size_t expected = isModbus ? (modbusRead ? kModbusReadHead : kModbusWriteReply) : kRegisterHead;
    std::vector<uint8_t> buffer(kInitialBuffer);
    std::size_t received = 0;

    const Clock::time_point start = Clock::now();
    Clock::time_point firstArrival{};
    Clock::time_point lastArrival{};
    struct Report {
        FrameProgress* progress;
        const std::size_t& received;
        const std::size_t& expected;
        ~Report() {
            if (progress) *progress = FrameProgress{received, expected};
        }
    } report{progress, received, expected};

    // Fixes the new expected length once the buffer holds exactly the expected bytes.
    auto discoverLength = [&] {
        if (received != expected) return;
        std::size_t next = expected;
        bool declared = false;  // a length the device announced, checked against the limit
        if (isModbus) {
            if (modbusRead && expected == kModbusReadHead) {
                const std::size_t byteCount = buffer[2];
                if (byteCount != 2 * ReadRequestRegisterCount(request))
                    throw InvalidDataError("Modbus 响应的数据字节数与请求的寄存器数量不一致。");
                next = byteCount + kModbusReadOverhead;
                declared = true;
            }
        } else if (expected == kRegisterHead) {
            const std::span<const uint8_t> head(buffer.data(), kRegisterHead);
            if (ResponseFrameValidator::IsCompactWriteAcknowledgement(head, request, profile)) {
                next = kCompactAck;
            } else if (buffer[1] == profile.ReadErrorCode || buffer[1] == profile.WriteErrorCode) {
                next = kStatusReply;
            } else {
                next = kDataHead;
            }
        } else if (expected == kDataHead) {
            next = ((static_cast<std::size_t>(buffer[6]) << 8) | buffer[7]) + kDataOverhead;
            declared = true;
        }
        if (declared && next > maximumFrameLength) {
            throw InvalidDataError("设备声明的响应长度 " + std::to_string(next) + " 超过允许上限 " +
                                   std::to_string(maximumFrameLength) + "。");
        }
        expected = next;
        if (buffer.size() < expected) buffer.resize(expected);
    };

    for (;;) {
        if (received >= expected) {
            buffer.resize(expected);
            if (isModbus) {
                ResponseFrameValidator::ValidateModbus(buffer, request);
            } else {
                ResponseFrameValidator::Validate(buffer, request, expectedAddress, profile);
            }
            return buffer;
        }
        ThrowIfCancellationRequested(cancellation);

        // Wait for the next byte no longer than the nearest deadline. Bytes that are already
        // waiting when a deadline has passed are still taken (a zero wait), as a poll would.
        Clock::time_point now = Clock::now();
        const Clock::time_point deadline =
            received == 0 ? start + timeouts.FirstByteTimeout()
                          : std::min(lastArrival + timeouts.InterByteTimeout(), firstArrival + timeouts.FrameTimeout());
        const std::span<uint8_t> free(buffer.data() + received, expected - received);
        const std::size_t n = read(free, Until(deadline, now), cancellation);
        now = Clock::now();

        if (n > 0) {
            if (n > free.size()) throw InvalidOperationError(messages::kSourceOverran);
            if (received == 0) firstArrival = now;
            lastArrival = now;
            received += n;
            discoverLength();
            continue;
        }

        if (received == 0) {
            if (now - start >= timeouts.FirstByteTimeout())
                return TimeoutError("等待" + what + "首字节超时（" + Ms(timeouts.FirstByteTimeout()) + " ms）。");
            continue;
        }
        const std::string counts = std::to_string(received) + "/" + std::to_string(expected);
        if (now - lastArrival >= timeouts.InterByteTimeout()) {
            return TimeoutError("接收" + what + "中断：已收到 " + counts + " 字节，连续 " +
                                Ms(timeouts.InterByteTimeout()) + " ms 无新数据。");
        }
        if (now - firstArrival >= timeouts.FrameTimeout()) {
            return TimeoutError("接收完整" + what + "超时：已收到 " + counts + " 字节（" + Ms(timeouts.FrameTimeout()) +
                                " ms）。");
        }
    }
}

TimeoutOr<std::vector<uint8_t>> RegisterFrameReader::TryReadPolledFrame(
    serial::ISerialPort& port, std::span<const uint8_t> request, uint8_t expectedAddress,
    std::size_t maximumFrameLength, const serial::CommunicationTimeouts& timeouts, std::stop_token cancellation,
    const ProtocolProfile& profile, std::string_view description, bool isModbus, FrameProgress* progress) {
    FrameProgress reached;
    // The reader asks for exactly the bytes the frame still needs: all of them are awaited.
    const ByteReader read = [&port](std::span<uint8_t> buffer, milliseconds timeout, std::stop_token cancel) {
        return port.ReadExpected(buffer, timeout, std::move(cancel));
    };
    const ByteReader drain = FromPort(port);
    try {
        auto reply = TryReadPolledFrame(read, request, expectedAddress, maximumFrameLength, timeouts, cancellation,
                                        profile, description, isModbus, &reached);
        if (progress) *progress = reached;
        return reply;
    } catch (const CancelledError&) {
        if (progress) *progress = reached;
        if (reached.received > 0) {
            // The device goes on sending the reply nobody waits for any more: let it end (or the
            // line fall quiet) before the port is left, without the token that ended the wait.
            const int32_t baud = port.Settings().baudRate;
            const milliseconds quiet = QuietGap(baud, timeouts.InterByteTimeout());
            // Until its header is in, the reply may be as long as the longest one allowed.
            const std::size_t expected = reached.expected > kDataHead ? reached.expected : maximumFrameLength;
            const auto rest = std::chrono::ceil<milliseconds>(
                WireTime(baud, expected > reached.received ? expected - reached.received : 0));
            try {
                DrainUntilQuiet(drain, milliseconds::zero(), quiet, rest + quiet, {});
            } catch (const CancelledError&) {
            } catch (const IoError&) {  // the port went away meanwhile: nothing left to wait for
            }
        }
        throw;
    } catch (...) {
        if (progress) *progress = reached;
        throw;
    }
}

std::vector<uint8_t> RegisterFrameReader::ReadPolledFrameAsync(const ByteReader& read, std::span<const uint8_t> request,
                                                               uint8_t expectedAddress, std::size_t maximumFrameLength,
                                                               const serial::CommunicationTimeouts& timeouts,
                                                               std::stop_token cancellation,
                                                               const ProtocolProfile& profile,
                                                               std::string_view description, bool isModbus) {
    return TryReadPolledFrame(read, request, expectedAddress, maximumFrameLength, timeouts, std::move(cancellation),
                              profile, description, isModbus)
        .Take();
}

std::vector<uint8_t> RegisterFrameReader::ReadPolledFrameAsync(
    serial::ISerialPort& port, std::span<const uint8_t> request, uint8_t expectedAddress,
    std::size_t maximumFrameLength, const serial::CommunicationTimeouts& timeouts, std::stop_token cancellation,
    const ProtocolProfile& profile, std::string_view description, bool isModbus) {
    return TryReadPolledFrame(port, request, expectedAddress, maximumFrameLength, timeouts, std::move(cancellation),
                              profile, description, isModbus)
        .Take();
}

std::vector<uint8_t> RegisterFrameReader::ReadRawBytesAsync(const ByteReader& read,
                                                            const serial::CommunicationTimeouts& timeouts,
                                                            std::size_t maximumLength, std::stop_token cancellation) {
    if (!read) throw ArgumentNullError("read");
    std::vector<uint8_t> store;
    std::vector<uint8_t> chunk(kRawChunk);
    const Clock::time_point start = Clock::now();
    Clock::time_point frameStart = start;  // from the first byte once one has come
    Clock::time_point lastArrival{};

    for (;;) {
        ThrowIfCancellationRequested(cancellation);
        Clock::time_point now = Clock::now();
        if (!store.empty() && now - frameStart >= timeouts.FrameTimeout()) return store;

        const Clock::time_point deadline =
            store.empty() ? start + timeouts.FirstByteTimeout()
                          : std::min(lastArrival + timeouts.InterByteTimeout(), frameStart + timeouts.FrameTimeout());
        const std::size_t n = read(chunk, Until(deadline, now), cancellation);
        now = Clock::now();

        if (n > 0) {
            if (n > chunk.size()) throw InvalidOperationError(messages::kSourceOverran);
            if (store.size() + n > maximumLength)
                throw InvalidDataError("设备持续发送超过 " + std::to_string(maximumLength) + " 字节，已停止接收。");
            if (store.empty()) frameStart = now;
            store.insert(store.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
            lastArrival = now;
            continue;
        }
        if (store.empty()) {
            if (now - start >= timeouts.FirstByteTimeout()) return store;
        } else if (now - lastArrival >= timeouts.InterByteTimeout()) {
            return store;
        }
    }
}

std::vector<uint8_t> RegisterFrameReader::ReadRawBytesAsync(serial::ISerialPort& port,
                                                            const serial::CommunicationTimeouts& timeouts,
                                                            std::size_t maximumLength, std::stop_token cancellation) {
    return ReadRawBytesAsync(FromPort(port), timeouts, maximumLength, std::move(cancellation));
}

}  // namespace corvane::link
