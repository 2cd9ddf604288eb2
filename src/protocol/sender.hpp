// Builders of every VX640 request. Each returns a new frame and holds no state. Builders that say
// "body" leave the CRC to the caller (MathMethod::CRC16Coder); the others return complete frames.
// Every frame carries address 1; the send path re-addresses it (VX640ProtocolAdapter::AddressCommand).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/func_item.hpp"

namespace corvane::protocol::VX640Protocol {

// A write value of one of the types the any-value write accepts. Views only: the builder copies
// what it needs before it returns. std::monostate stands for a missing value.
using ParameterValue =
    std::variant<std::monostate, std::span<const uint8_t>, std::string_view, int32_t, int64_t, std::span<const double>>;

namespace Sender {

// 8-byte read request.
std::vector<uint8_t> GetReadCommand(FuncItem item);

// Write-request body (8 + width bytes) carrying the first `width` bytes of `bytes`.
std::vector<uint8_t> SetCommand(FuncItem item, int32_t width, std::span<const uint8_t> bytes);

// Write requests with a data field of exactly `width` bytes.
std::vector<uint8_t> GetSetCommand(FuncItem item, int32_t width, int32_t value);
std::vector<uint8_t> GetSetCommand(FuncItem item, int32_t width, int64_t value);
std::vector<uint8_t> GetSetCommand(FuncItem item, int32_t width, const ParameterValue& value);

// `value` when it fits an integer field of `width` bytes (signed minimum to unsigned maximum);
// `width` must lie in 1..maximumWidth.
int64_t ValidateIntegerWidth(int64_t value, int32_t width, int32_t maximumWidth);

// 25-byte unlock body: a 17-byte field holding the pass phrase's UTF-8 bytes, zero-padded.
std::vector<uint8_t> SetMasterModeCommand(FuncItem item, std::string_view text);
// 27-byte unlock frame for UnlockMasterMode; the pass phrase is cut to 16 characters (code
// points, so a cut never splits a character).
std::vector<uint8_t> SetMasterMode(std::string_view text);

// 12-byte write of the 16-bit output-line mask (bit k = states[k]).
std::vector<uint8_t> SetUserOutputIO(std::span<const int32_t> states);

// 12-byte on/off writes: 00 AA for on, 00 00 for off.
std::vector<uint8_t> SetFilterState(bool on);
std::vector<uint8_t> SetCuterState(bool on);
std::vector<uint8_t> SetSpectrumOutputOrder(bool on);

// 14-byte software acquisition request; the average count is clamped to 1..128.
std::vector<uint8_t> AcquireSpectra(uint64_t integrationTime, int32_t averageTimes);
// 8-byte hardware-triggered acquisition request.
std::vector<uint8_t> HardwareTriggerSpectra();
// 14-byte pixel-segment request.
std::vector<uint8_t> SignalOfSpecifiedPixelSegment(int32_t source, int32_t startPixel, int32_t length);

}  // namespace Sender
}  // namespace corvane::protocol::VX640Protocol
