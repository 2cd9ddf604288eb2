#include "link/register_frame_codec.hpp"

#include "common/errors.hpp"
#include "link/modbus_crc16.hpp"

namespace corvane::link {

std::vector<uint8_t> RegisterFrameCodec::CreateBody(uint8_t address, uint8_t command, uint16_t item, uint16_t offset,
                                                    std::optional<std::span<const uint8_t>> data) {
    if (data && data->size() > 0xFFFF) throw ArgumentOutOfRangeError("data");
    std::vector<uint8_t> body;
    body.reserve(8 + (data ? data->size() : 0));
    body.push_back(address);
    body.push_back(command);
    body.push_back(static_cast<uint8_t>(item >> 8));
    body.push_back(static_cast<uint8_t>(item & 0xFF));
    body.push_back(static_cast<uint8_t>(offset >> 8));
    body.push_back(static_cast<uint8_t>(offset & 0xFF));
    if (data) {
        const auto n = static_cast<uint16_t>(data->size());
        body.push_back(static_cast<uint8_t>(n >> 8));
        body.push_back(static_cast<uint8_t>(n & 0xFF));
        body.insert(body.end(), data->begin(), data->end());
    }
    return body;
}

std::vector<uint8_t> RegisterFrameCodec::Write(const ProtocolProfile& profile, uint8_t address, uint16_t item,
                                               std::optional<std::span<const uint8_t>> data, uint16_t offset) {
    if (!data) throw ArgumentNullError("data");
    return ModbusCrc16::Append(CreateBody(address, profile.WriteCommand, item, offset, data));
}

std::vector<uint8_t> RegisterFrameCodec::Read(const ProtocolProfile& profile, uint8_t address, uint16_t item,
                                              uint16_t offset) {
    return ModbusCrc16::Append(CreateBody(address, profile.ReadCommand, item, offset));
}

std::vector<uint8_t> RegisterFrameCodec::Payload(std::span<const uint8_t> frame) {
    if (frame.size() <= 10) return {};
    return {frame.begin() + 8, frame.end() - 2};
}

uint16_t RegisterFrameCodec::ReadUInt16(std::span<const uint8_t> frame, std::size_t position) {
    if (position > frame.size() || frame.size() - position < 2) throw ArgumentOutOfRangeError("position");
    return static_cast<uint16_t>((frame[position] << 8) | frame[position + 1]);
}

}  // namespace corvane::link
