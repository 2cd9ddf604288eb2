#include "link/modbus_crc16.hpp"

#include <array>

#include "common/errors.hpp"

namespace corvane::link {

namespace {

// Slicing by eight: table k gives the effect of a byte followed by k zero bytes, so eight bytes
// take eight independent look-ups instead of a chain of eight dependent ones. The result is
// the same as the bytewise table's.
using Tables = std::array<std::array<uint16_t, 256>, 8>;

constexpr Tables MakeTables() {
    Tables t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
        t[0][i] = c;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = static_cast<uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
    return t;
}
constexpr Tables kTables = MakeTables();

}  // namespace

uint16_t ModbusCrc16::Compute(std::span<const uint8_t> bytes) noexcept {
    uint16_t crc = 0xFFFF;
    const uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 8; n -= 8, p += 8) {
        const unsigned low = (crc ^ p[0]) & 0xFF;
        const unsigned high = ((crc >> 8) ^ p[1]) & 0xFF;
        crc = static_cast<uint16_t>(kTables[7][low] ^ kTables[6][high] ^ kTables[5][p[2]] ^ kTables[4][p[3]] ^
                                    kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]]);
    }
    for (; n > 0; --n, ++p) crc = static_cast<uint16_t>((crc >> 8) ^ kTables[0][(crc ^ *p) & 0xFF]);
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
