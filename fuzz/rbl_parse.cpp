// .rbl package parsing on any file bytes and any file name.
// Input: mode byte, name length byte, the file name, then the file. Mode bits repair the file
// before it is parsed, so that the fuzzer also reaches the checks behind the CRCs: bit 0 sets
// the payload-size field to the real payload length, bit 1 sets the payload CRC, bit 2 sets the
// header CRC (last, over the repaired header).
// Allowed refusal: invalid data, with the message of the first check that an independent
// re-implementation of the checks finds failing. An accepted file is exactly the input, its
// header values are the fields read here, and its texts are trimmed ASCII within their fields.
// Parsing allocates the private copy of the file and a few short texts, nothing sized by a field.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "fuzz_support.hpp"
#include "update/rbl_package.hpp"

using namespace corvane;
using update::RblPackageReader;

namespace {

// Bitwise CRC-32 (reflected 0xEDB88320), independent of the library's table.
uint32_t Crc32(const uint8_t* data, std::size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

uint32_t Le32(const std::vector<uint8_t>& b, std::size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

void SetLe32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The message the checks must give, in their order; empty for a valid file.
std::string ExpectedFailure(const std::vector<uint8_t>& f) {
    if (f.size() <= 96) return "RBL 文件不包含完整的 96 字节包头和载荷。";
    if (!(f[0] == 0x52 && f[1] == 0x42 && f[2] == 0x4C && f[3] == 0x00)) return "RBL 文件标识无效。";
    if (Crc32(f.data(), 92) != Le32(f, 92)) return "RBL 包头 CRC32 校验失败。";
    if (f.size() != uint64_t{Le32(f, 88)} + 96 || Le32(f, 84) == 0)
        return "RBL 包内长度与文件长度不符，或原始长度无效。";
    if (Crc32(f.data() + 96, f.size() - 96) != Le32(f, 76)) return "RBL 载荷 CRC32 校验失败。";
    return {};
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A header text: at most `size` characters, ASCII without control bytes at its ends, and the
// field's own bytes up to the first zero byte with only white space taken off (non-ASCII bytes
// may read as a placeholder).
void CheckFieldText(const std::string& text, const std::vector<uint8_t>& f, std::size_t offset, std::size_t size,
                    const char* what) {
    fuzz::Check(text.size() <= size, what);
    for (char c : text) fuzz::Check(static_cast<unsigned char>(c) < 0x80 && c != 0, what);
    fuzz::Check(text.empty() || (!IsSpace(text.front()) && !IsSpace(text.back())), what);
    std::size_t end = 0;
    while (end < size && f[offset + end] != 0) ++end;
    std::size_t begin = 0;
    while (begin < end && IsSpace(static_cast<char>(f[offset + begin]))) ++begin;
    while (end > begin && IsSpace(static_cast<char>(f[offset + end - 1]))) --end;
    fuzz::Check(text.size() == end - begin, what);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const uint8_t b = f[offset + begin + i];
        fuzz::Check(b < 0x80 ? text[i] == static_cast<char>(b) : true, what);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const uint8_t mode = input.Byte();
    const std::vector<uint8_t> nameBytes = input.Take(input.Byte());
    std::vector<uint8_t> file = input.Rest();
    if (file.size() >= 96) {
        if (mode & 1) SetLe32(file, 88, static_cast<uint32_t>(file.size() - 96));
        if (mode & 2) SetLe32(file, 76, Crc32(file.data() + 96, file.size() - 96));
        if (mode & 4) SetLe32(file, 92, Crc32(file.data(), 92));
    }
    const std::string name(nameBytes.begin(), nameBytes.end());
    const std::string expected = ExpectedFailure(file);
    // The file in a block of its own exact size.
    std::vector<uint8_t> exact(file);
    exact.shrink_to_fit();

    fuzz::HeapMeter meter;
    try {
        const auto package = RblPackageReader::Parse(std::span<const uint8_t>(exact), name);
        fuzz::Check(expected.empty(), "a file that fails a check was accepted");
        fuzz::Check(package.Bytes() == file, "package bytes differ from the file");
        fuzz::Check(package.PackageSize() == file.size() - 96, "payload size");
        fuzz::Check(package.RawSize() == Le32(file, 84) && package.RawSize() != 0, "unpacked size");
        fuzz::Check(package.HeaderCrc() == Le32(file, 92) && package.BodyCrc() == Le32(file, 76), "CRC fields");
        fuzz::Check(package.BuildTime().time_since_epoch().count() == Le32(file, 8), "build time");
        CheckFieldText(package.Version(), file, 28, 24, "version text");
        CheckFieldText(package.Name(), file, 12, 16, "name text");
        const std::string& fileName = package.FileName();
        fuzz::Check(fileName.find('/') == std::string::npos, "file name keeps a directory");
        fuzz::Check(std::string_view(name).ends_with(fileName), "file name is not the last path component");
        const std::string built = package.Text(3);
        fuzz::Check(built.size() == 33 && built.ends_with(".0000000+00:00"), "build time text");
    } catch (const InvalidDataError& e) {
        if (expected.empty()) fuzz::Fail("a valid file was refused");
        fuzz::Check(expected == e.what(), "refused with the message of another check");
    }
    meter.Settle(exact.size() + name.size() + 2 * fuzz::HeapMeter::kErrorSlack, "Parse");
    return 0;
}
