#include "protocol/vx640_protocol_adapter.hpp"

#include "common/errors.hpp"
#include "link/modbus_crc16.hpp"
#include "link/protocol_profile.hpp"

namespace corvane::protocol::VX640ProtocolAdapter {

std::vector<uint8_t> AddressCommand(std::span<const uint8_t> command, uint8_t address) {
    if (command.size() <= 3) throw ArgumentError("协议命令长度不足。", "command");
    std::vector<uint8_t> out(command.begin(), command.end());
    out[0] = address;
    const std::size_t n = out.size();
    const uint16_t crc = link::ModbusCrc16::Compute(std::span<const uint8_t>(out).first(n - 2));
    out[n - 2] = static_cast<uint8_t>(crc & 0xFF);
    out[n - 1] = static_cast<uint8_t>(crc >> 8);
    return out;
}

void ThrowIfDeviceError(std::span<const uint8_t> frame) {
    constexpr auto& profile = link::kVX640Profile;
    if (frame.size() < 2) return;
    if (frame[1] != profile.ReadErrorCode && frame[1] != profile.WriteErrorCode) return;
    if (frame.size() == 6 && link::ModbusCrc16::IsIntact(frame))
        throw VX640DeviceException(frame[0], frame[1], static_cast<uint16_t>((frame[2] << 8) | frame[3]));
    throw InvalidDataError("设备异常响应长度或 CRC 无效。");
}

}  // namespace corvane::protocol::VX640ProtocolAdapter
