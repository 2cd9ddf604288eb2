// Builds .rbl firmware packages for tests, the make-rbl tool and fuzz seeds. Self-contained (its
// own bitwise CRC-32), so it checks the library rather than repeating it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace corvane::testsupport {

inline uint32_t ReferenceCrc32(std::span<const uint8_t> bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void PutUInt32(std::vector<uint8_t>& bytes, std::size_t offset, uint32_t value) {
    for (int k = 0; k < 4; ++k) bytes[offset + k] = static_cast<uint8_t>(value >> (8 * k));
}

inline uint32_t GetUInt32(std::span<const uint8_t> bytes, std::size_t offset) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | bytes[offset + k];
    return v;
}

// Recomputes the header CRC (bytes 0-91 into 92) after a header was edited.
inline void FixHeaderCrc(std::vector<uint8_t>& file) {
    PutUInt32(file, 92, ReferenceCrc32(std::span<const uint8_t>(file).first(92)));
}

struct RblBuilder {
    std::vector<uint8_t> payload{0x00};
    std::string name = "app";
    std::string version = "1.0.0";
    uint32_t buildTime = 0;           // Unix seconds
    uint32_t rawSize = 0;             // 0 = the payload size
    uint32_t reserved4 = 0x00000001;  // producer fields, carried unchanged
    uint8_t reservedFill = 0x5A;

    // Copies `text` into a field of `size` bytes; longer texts are cut to the field.
    static void PutText(std::vector<uint8_t>& file, std::size_t offset, std::size_t size, const std::string& text) {
        std::memcpy(file.data() + offset, text.data(), text.size() < size ? text.size() : size);
    }

    std::vector<uint8_t> Build() const {
        std::vector<uint8_t> file(96 + payload.size(), 0);
        file[0] = 'R';
        file[1] = 'B';
        file[2] = 'L';
        file[3] = 0;
        PutUInt32(file, 4, reserved4);
        PutUInt32(file, 8, buildTime);
        PutText(file, 12, 16, name);
        PutText(file, 28, 24, version);
        std::memset(file.data() + 52, reservedFill, 24);
        PutUInt32(file, 76, ReferenceCrc32(payload));
        PutUInt32(file, 80, 0xA5A5A5A5u);
        PutUInt32(file, 84, rawSize != 0 ? rawSize : static_cast<uint32_t>(payload.size()));
        PutUInt32(file, 88, static_cast<uint32_t>(payload.size()));
        std::copy(payload.begin(), payload.end(), file.begin() + 96);
        FixHeaderCrc(file);
        return file;
    }
};

// A deterministic payload of `size` bytes in which every byte value occurs, including the
// YMODEM control bytes.
inline std::vector<uint8_t> PatternPayload(std::size_t size, uint32_t seed = 1) {
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<uint8_t>((x >> 16) ^ i);
    }
    return out;
}

}  // namespace corvane::testsupport
