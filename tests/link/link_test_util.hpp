// Frame builders and small helpers shared by the link tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "link/modbus_crc16.hpp"
#include "link/protocol_profile.hpp"
#include "link/register_frame_codec.hpp"
#include "serial/serial_options.hpp"
#include "support/message_of.hpp"

namespace corvane::linktest {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

inline Bytes DataReply(const link::ProtocolProfile& p, uint8_t address, uint16_t item, const Bytes& data,
                       uint16_t offset = 0, bool write = false) {
    return link::ModbusCrc16::Append(link::RegisterFrameCodec::CreateBody(
        address, write ? p.WriteCommand : p.ReadCommand, item, offset, std::span<const uint8_t>(data)));
}
inline Bytes CompactAck(const link::ProtocolProfile& p, uint8_t address) {
    const uint8_t body[] = {address, p.WriteCommand};
    return link::ModbusCrc16::Append(body);
}
inline Bytes StatusReply(uint8_t address, uint8_t code, uint16_t value) {
    const uint8_t body[] = {address, code, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return link::ModbusCrc16::Append(body);
}
inline Bytes WithCrc(Bytes body) { return link::ModbusCrc16::Append(body); }
inline Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes Pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

inline serial::CommunicationTimeouts Timeouts(int first, int frame, int gap) {
    return serial::CommunicationTimeouts(milliseconds(first), milliseconds(frame), milliseconds(gap));
}

using testkit::MessageOf;

inline milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

}  // namespace corvane::linktest
