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

struct RegisterFrameReader {
    // The port's Read as a byte source. The port must outlive the returned function.
    static ByteReader FromPort(serial::ISerialPort& port);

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
    static TimeoutOr<std::vector<uint8_t>> TryReadPolledFrame(const ByteReader& read, std::span<const uint8_t> request,
                                                               uint8_t expectedAddress, std::size_t maximumFrameLength,
                                                               const serial::CommunicationTimeouts& timeouts,
                                                               std::stop_token cancellation,
                                                               const ProtocolProfile& profile,
                                                               std::string_view description, bool isModbus);
    static TimeoutOr<std::vector<uint8_t>> TryReadPolledFrame(serial::ISerialPort& port, std::span<const uint8_t> request,
                                                               uint8_t expectedAddress, std::size_t maximumFrameLength,
                                                               const serial::CommunicationTimeouts& timeouts,
                                                               std::stop_token cancellation,
                                                               const ProtocolProfile& profile,
                                                               std::string_view description, bool isModbus);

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
