#include "link/modbus_crc16.hpp"

#include <array>

#include "common/errors.hpp"

namespace corvane::link {

namespace {

// Slicing by sixteen: table k gives the effect of a byte followed by k zero bytes, so sixteen
// bytes take sixteen independent look-ups instead of a chain of sixteen dependent ones (the
// tables, 8 KiB, stay in the first-level cache). The result is the same as the bytewise table's.
constexpr std::size_t kSlices = 16;
using Tables = std::array<std::array<uint16_t, 256>, kSlices>;

constexpr Tables MakeTables() {
    Tables t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
        t[0][i] = c;
    }
    for (std::size_t k = 1; k < kSlices; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = static_cast<uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
    return t;
}
constexpr Tables kTables = MakeTables();

}  // namespace

uint16_t ModbusCrc16::Compute(std::span<const uint8_t> bytes) noexcept {
    const auto& t = kTables;
    uint32_t crc = 0xFFFF;
    const uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= kSlices; n -= kSlices, p += kSlices) {
        const unsigned low = (crc ^ p[0]) & 0xFF;
        const unsigned high = ((crc >> 8) ^ p[1]) & 0xFF;
        crc = t[15][low] ^ t[14][high] ^ t[13][p[2]] ^ t[12][p[3]] ^ t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^
              t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^
              t[1][p[14]] ^ t[0][p[15]];
    }
    if (n >= 8) {  // short frames (requests, acknowledgements) take one step of eight
        const unsigned low = (crc ^ p[0]) & 0xFF;
        const unsigned high = ((crc >> 8) ^ p[1]) & 0xFF;
        crc = t[7][low] ^ t[6][high] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        n -= 8;
        p += 8;
    }
    for (; n > 0; --n, ++p) crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFF];
    return static_cast<uint16_t>(crc);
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
