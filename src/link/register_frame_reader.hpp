// Reads one reply from a serial line: a register frame (either dialect) or a Modbus-RTU frame,
// with length discovery and the three time-outs of CommunicationTimeouts, then validates it
// against its request. Also collects raw bytes until the line falls silent.
//
// Waiting happens in the byte source (the OS for a real port): every read is given the time
// left until the next deadline, so a reply is handed up as soon as its last byte arrives and a
// silent line costs no CPU. The reader never asks for more bytes than the frame still needs, so
// nothing that follows the reply is consumed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "common/timeout_or.hpp"
#include "link/protocol_profile.hpp"
#include "serial/serial_options.hpp"
#include "serial/serial_port.hpp"

namespace corvane::link {

// A byte source: reads at least one and at most buffer.size() bytes, waiting up to `timeout`
// for the first; returns 0 when the time-out fell due with nothing received (a time-out of zero
// takes only what is waiting now). Throws CancelledError when `cancel` is requested while it
// waits; any other error propagates out of the reader unchanged. ISerialPort::Read has exactly
// this contract.
using ByteReader =
    std::function<std::size_t(std::span<uint8_t> buffer, std::chrono::milliseconds timeout, std::stop_token cancel)>;

// How far a reply had come when the reader stopped: bytes received and the length expected
// then (the frame's full length once its header was in).
struct FrameProgress {
    std::size_t received = 0;
    std::size_t expected = 0;
};

struct RegisterFrameReader {
    // The port's Read as a byte source. The port must outlive the returned function.
    static ByteReader FromPort(serial::ISerialPort& port);

    // The silence after which a line at `baudRate` (10 bits a byte) counts as quiet: a few byte
    // times plus what a USB serial adapter may hold back (its latency timer, 16 ms by default on
    // most, and the host's scheduling), never more than `interByteTimeout`.
    static std::chrono::milliseconds QuietGap(int32_t baudRate, std::chrono::milliseconds interByteTimeout) noexcept;
    // The time `bytes` bytes take on a line at `baudRate` (10 bits a byte), rounded up.
    static std::chrono::microseconds WireTime(int32_t baudRate, std::size_t bytes) noexcept;

    // Reads and drops bytes for at least `minimum`, then until none has come for `quiet`, and
    // never longer than `limit` in all: the tail of a reply that is not the one awaited. Returns
    // how many bytes it dropped. CancelledError when `cancellation` is requested.
    static std::size_t DrainUntilQuiet(const ByteReader& read, std::chrono::milliseconds minimum,
                                       std::chrono::milliseconds quiet, std::chrono::milliseconds limit,
                                       std::stop_token cancellation);

    // The complete, validated reply to `request`.
    //   description  names the awaited frame in time-out messages ("响应帧", "设备响应帧", ...).
    //   isModbus     Modbus-RTU framing and ResponseFrameValidator::ValidateModbus instead of
    //                register frames and ResponseFrameValidator::Validate (with expectedAddress
    //                and profile).
    // Fails with ArgumentNullError("read") for an empty source, ArgumentError "请求帧长度不足。"
    // for a request shorter than 4 bytes (6 for a Modbus 0x03 read, whose register count the
    // reader needs), ArgumentOutOfRangeError("maximumFrameLength") below 10; TimeoutError for the
    // first-byte, inter-byte and whole-frame time-outs; InvalidDataError for a declared length
    // above maximumFrameLength, a Modbus byte count that does not fit the request, and every
    // validation failure; CancelledError when `cancellation` is requested.
    static std::vector<uint8_t> ReadPolledFrameAsync(const ByteReader& read, std::span<const uint8_t> request,
                                                     uint8_t expectedAddress, std::size_t maximumFrameLength,
                                                     const serial::CommunicationTimeouts& timeouts,
                                                     std::stop_token cancellation, const ProtocolProfile& profile,
                                                     std::string_view description, bool isModbus);
    static std::vector<uint8_t> ReadPolledFrameAsync(serial::ISerialPort& port, std::span<const uint8_t> request,
                                                     uint8_t expectedAddress, std::size_t maximumFrameLength,
                                                     const serial::CommunicationTimeouts& timeouts,
                                                     std::stop_token cancellation, const ProtocolProfile& profile,
                                                     std::string_view description, bool isModbus);

    // The same, with the three time-outs returned as a value instead of thrown (the other
    // errors are still thrown).
    static TimeoutOr<std::vector<uint8_t>> TryReadPolledFrame(
        const ByteReader& read, std::span<const uint8_t> request, uint8_t expectedAddress,
        std::size_t maximumFrameLength, const serial::CommunicationTimeouts& timeouts, std::stop_token cancellation,
        const ProtocolProfile& profile, std::string_view description, bool isModbus, FrameProgress* progress = nullptr);
    // On the port, a cancellation in the middle of a reply leaves the line only once the reply
    // has ended or the line has gone quiet (at most the reply's remaining wire time at the port's
    // baud rate and a quiet gap later), so that the next exchange does not meet its tail.
    // `progress`, when given, receives how far the reply had come when the call ended.
    static TimeoutOr<std::vector<uint8_t>> TryReadPolledFrame(
        serial::ISerialPort& port, std::span<const uint8_t> request, uint8_t expectedAddress,
        std::size_t maximumFrameLength, const serial::CommunicationTimeouts& timeouts, std::stop_token cancellation,
        const ProtocolProfile& profile, std::string_view description, bool isModbus, FrameProgress* progress = nullptr);

    // Every byte received until the line falls silent: ends firstByteTimeout after the start
    // when nothing comes (empty result), interByteTimeout after the last byte, or frameTimeout
    // after the first byte, whichever is first. No framing, no validation, no time-out error;
    // CancelledError when `cancellation` is requested. More than `maximumLength` bytes fail
    // with InvalidDataError at once: a device that keeps sending cannot make the store grow
    // for as long as the frame time lets it.
    static std::vector<uint8_t> ReadRawBytesAsync(const ByteReader& read, const serial::CommunicationTimeouts& timeouts,
                                                  std::size_t maximumLength, std::stop_token cancellation);
    static std::vector<uint8_t> ReadRawBytesAsync(serial::ISerialPort& port,
                                                  const serial::CommunicationTimeouts& timeouts,
                                                  std::size_t maximumLength, std::stop_token cancellation);
};

}  // namespace corvane::link
