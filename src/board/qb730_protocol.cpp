/*
 * Turns host values into QB730 register bytes and requests, and replies back into checked values.
 * A value is encoded first, wrapped by WriteRequest, and the reply goes through Payload together
 * with its request before a Parse function sees the data. Encoders report bad input as argument
 * errors and decoders report bad device data as InvalidDataError, so the error kind tells which
 * side was wrong. No state is kept between calls, so sending the unlock before a serial-number
 * write is up to the caller.
 */
#include "board/qb730_protocol.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "board/qb730_device_exception.hpp"
#include "common/errors.hpp"
#include "link/modbus_crc16.hpp"
#include "link/register_frame_codec.hpp"
#include "link/response_frame_validator.hpp"

#ifndef CORVANE_QB730_SERIAL_ACCESS_CODE_BYTES
#  error "CORVANE_QB730_SERIAL_ACCESS_CODE_BYTES is set by the build (cache variable CORVANE_QB730_SERIAL_ACCESS_CODE)"
#endif

namespace corvane::board {

namespace {

// The serial-number access code, one for all boards; a build setting.
constexpr std::array<uint8_t, 8> kAccessCode{CORVANE_QB730_SERIAL_ACCESS_CODE_BYTES};
// An initialiser with fewer than eight bytes leaves zeros at the end of the array, and zero fails
// this check, so a code that is too short stops the build too.
static_assert(std::ranges::all_of(kAccessCode, [](uint8_t c) { return c >= 0x20 && c <= 0x7E; }),
              "the access code is printable ASCII");

constexpr const char* kSerialNumberRule = "序列号必须为 1–16 个可打印 ASCII 字符。";

bool Printable(uint8_t c) noexcept { return c >= 0x20 && c <= 0x7E; }

// `digits` is a minimum width padded with zeros: Hex(0x1F, 4) gives "001F". The values passed here
// have at most 16 bits, so the buffer is ample.
std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

}  // namespace

Qb730DeviceException::Qb730DeviceException(uint8_t address, uint8_t function, uint16_t registerNumber,
                                           uint16_t errorCode)
    : DeviceError("QB730 设备 0x" + Hex(address, 2) + " 拒绝功能 0x" + Hex(function, 2) + "、寄存器 0x" +
                  Hex(registerNumber, 4) + "，错误码 0x" + Hex(errorCode, 4) + "。"),
      address_(address),
      function_(function),
      register_(registerNumber),
      errorCode_(errorCode) {}

// High byte first: 1000 is 0x03E8 and becomes 03 E8. The range check also keeps the shift away
// from negative values.
std::vector<uint8_t> Qb730Protocol::Duty(int32_t value) {
    if (value < 0 || value > kMaximumDuty) throw ArgumentOutOfRangeError("value", "LED 占空比原始值必须为 0–1000。");
    return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
}

int32_t Qb730Protocol::ParseDuty(std::span<const uint8_t> data) {
    if (data.size() != 2) throw InvalidDataError("LED 应答数据长度不是 2 字节。");
    // 03 E8 gives 3 * 256 + 232 = 1000. Two unsigned bytes cannot form a negative number, so only
    // the upper limit needs a check.
    const int32_t value = (data[0] << 8) | data[1];
    if (value > kMaximumDuty) throw InvalidDataError("LED 返回值超出 0–1000。");
    return value;
}

std::vector<uint8_t> Qb730Protocol::SerialNumber(std::optional<std::string_view> text) {
    // The missing text is ruled out first because the checks after it dereference the optional.
    if (!text || text->empty() || text->size() > kSerialNumberBytes) throw ArgumentError(kSerialNumberRule, "value");
    if (!std::ranges::all_of(*text, [](char c) { return Printable(static_cast<uint8_t>(c)); }))
        throw ArgumentError(kSerialNumberRule, "value");
    // Among printable ASCII characters the blank is the only white space.
    if (text->find_first_not_of(' ') == std::string_view::npos) throw ArgumentError(kSerialNumberRule, "value");
    // The field is sent at full width, so a shorter text also clears what an earlier, longer one
    // left behind. A text of 16 characters has no terminating zero.
    std::vector<uint8_t> bytes(kSerialNumberBytes, 0);
    std::copy(text->begin(), text->end(), bytes.begin());
    return bytes;
}

std::string Qb730Protocol::ParseSerialNumber(std::span<const uint8_t> data) {
    if (data.size() != kSerialNumberBytes) throw InvalidDataError("序列号应答数据长度不是 16 字节。");
    // Without either end byte all 16 bytes are text; an end byte in first place gives an empty
    // string, which is not an error here.
    const auto end = std::ranges::find_if(data, [](uint8_t b) { return b == 0x00 || b == 0xFF; });
    if (!std::all_of(data.begin(), end, Printable)) throw InvalidDataError("序列号包含非 ASCII 字符。");
    return std::string(data.begin(), end);
}

std::vector<uint8_t> Qb730Protocol::UnlockSerialNumber() {
    std::vector<uint8_t> bytes(kUnlockBytes, 0);
    std::copy(kAccessCode.begin(), kAccessCode.end(), bytes.begin());
    return bytes;
}

std::string Qb730Protocol::ParseFirmwareVersion(std::span<const uint8_t> data) {
    if (data.size() != 2) throw InvalidDataError("固件版本应答数据长度不是 2 字节。");
    char text[16];
    std::snprintf(text, sizeof text, "%u.%02u", static_cast<unsigned>(data[0]), static_cast<unsigned>(data[1]));
    return text;
}

std::vector<uint8_t> Qb730Protocol::Payload(std::span<const uint8_t> reply, std::span<const uint8_t> request) {
    // The validator refuses a request too short to carry address, command and register.
    const uint8_t address = request.empty() ? 0 : request[0];
    // The indexing below has no length checks of its own, so validation has to come first.
    link::ResponseFrameValidator::Validate(reply, request, address, Profile());
    if (reply[1] == Profile().ReadErrorCode || reply[1] == Profile().WriteErrorCode)
        throw Qb730DeviceException(address, request[1], link::RegisterFrameCodec::ReadUInt16(request, 2),
                                   link::RegisterFrameCodec::ReadUInt16(reply, 2));
    return link::RegisterFrameCodec::Payload(reply);
}

std::vector<uint8_t> Qb730Protocol::ReadRequest(uint8_t address, uint16_t registerNumber) {
    return link::ModbusCrc16::Append(
        link::RegisterFrameCodec::CreateBody(address, Profile().ReadCommand, registerNumber, 0));
}

std::vector<uint8_t> Qb730Protocol::WriteRequest(uint8_t address, uint16_t registerNumber,
                                                 std::span<const uint8_t> data) {
    // The frame of RegisterFrameCodec::Write, built in one buffer of its final size: the unlock
    // request holds the access code, and no unwiped copy of it is left behind in freed memory.
    if (data.size() > 0xFFFF) throw ArgumentOutOfRangeError("data");
    std::vector<uint8_t> frame;
    // Ten bytes surround the data: address, command, three 2-byte fields and the 2-byte CRC. The
    // 17-byte unlock thus makes a 27-byte frame, and the vector never reallocates while it grows.
    frame.reserve(data.size() + 10);
    const auto n = static_cast<uint16_t>(data.size());
    frame.push_back(address);
    frame.push_back(Profile().WriteCommand);
    for (const uint16_t field : {registerNumber, uint16_t{0}, n}) {  // register, offset, length
        frame.push_back(static_cast<uint8_t>(field >> 8));
        frame.push_back(static_cast<uint8_t>(field & 0xFF));
    }
    frame.insert(frame.end(), data.begin(), data.end());
    // Computed over everything before the CRC itself. It goes out low byte first, unlike the
    // fields above.
    const uint16_t crc = link::ModbusCrc16::Compute(frame);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

void Qb730Protocol::SecureWipe(std::span<uint8_t> bytes) noexcept {
    // Writes through a volatile pointer count as observable, so they stay even when the buffer is
    // freed right afterwards.
    volatile uint8_t* p = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

}  // namespace corvane::board
