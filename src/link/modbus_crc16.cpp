#include "link/modbus_crc16.hpp"

#include <array>

#include "common/errors.hpp"

namespace corvane::link {

namespace {
constexpr std::array<uint16_t, 256> MakeTable() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
        t[i] = c;
    }
    return t;
}
constexpr auto kTable = MakeTable();
}  // namespace

uint16_t ModbusCrc16::Compute(std::span<const uint8_t> bytes) noexcept {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) crc = static_cast<uint16_t>((crc >> 8) ^ kTable[(crc ^ b) & 0xFF]);
    return crc;
}

uint16_t ModbusCrc16::Compute(std::span<const uint8_t> bytes, std::size_t start, std::size_t count) {
    if (start > bytes.size() || count > bytes.size() - start) throw ArgumentOutOfRangeError("count");
    return Compute(bytes.subspan(start, count));
}

std::vector<uint8_t> ModbusCrc16::Append(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> out(bytes.begin(), bytes.end());
    const uint16_t crc = Compute(bytes);
    out.push_back(static_cast<uint8_t>(crc & 0xFF));
    out.push_back(static_cast<uint8_t>(crc >> 8));
    return out;
}

}  // namespace corvane::link
