/*
 * Loads a firmware file into memory, validates it and builds a package object from it. Read checks
 * the extension, collects the file in chunks and passes the bytes to Parse, which can also be
 * given bytes directly. Parse tests the length, identification, header CRC, declared sizes and
 * finally the payload CRC, and turns header fields into text only after all of these pass. Failed
 * content checks surface as InvalidDataError, while file-system failures become access-denied or
 * I/O errors.
 */
#include "update/rbl_package.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#ifdef _WIN32
#  include <filesystem>
#endif

#include "common/errors.hpp"
#include "update/round_trip_time.hpp"

namespace corvane::update {

namespace {

constexpr uint8_t kIdentification[4] = {0x52, 0x42, 0x4C, 0x00};  // "RBL" and a zero byte

// The largest file that can possibly be valid: the header and a payload of UINT32_MAX bytes.
constexpr uint64_t kMaxFileLength = RblPackageReader::HeaderSize + uint64_t{std::numeric_limits<uint32_t>::max()};

const char* const kTooShort = "RBL 文件不包含完整的 96 字节包头和载荷。";
const char* const kBadIdentification = "RBL 文件标识无效。";
const char* const kBadHeaderCrc = "RBL 包头 CRC32 校验失败。";
const char* const kBadLength = "RBL 包内长度与文件长度不符，或原始长度无效。";
const char* const kBadBodyCrc = "RBL 载荷 CRC32 校验失败。";
const char* const kNotRbl = "请选择 .rbl 固件包。";

// Each entry is the CRC register after eight shift steps on one byte value. For i = 128, seven
// plain shifts give 1, and the eighth shifts that bit out and leaves 0xEDB88320.
constexpr std::array<uint32_t, 256> MakeCrc32Table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr auto kCrc32Table = MakeCrc32Table();

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// ASCII text of a fixed header field: up to the first zero byte or the field's end; bytes
// outside ASCII become '?'; white space trimmed at both ends.
std::string FieldText(std::span<const uint8_t> field) {
    std::string text;
    for (uint8_t b : field) {
        if (b == 0) break;
        // Each byte is replaced on its own, so a two-byte UTF-8 character shows up as two question
        // marks.
        text.push_back(b < 0x80 ? static_cast<char>(b) : '?');
    }
    std::size_t begin = 0, end = text.size();
    while (begin < end && IsAsciiSpace(text[begin])) ++begin;
    while (end > begin && IsAsciiSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Checks 2 to 4, which need only the header and the length of the whole file.
void CheckHeader(std::span<const uint8_t> header, uint64_t fileLength) {
    // The header span must already hold HeaderSize bytes, because memcmp does no bounds check.
    if (std::memcmp(header.data(), kIdentification, sizeof kIdentification) != 0)
        throw InvalidDataError(kBadIdentification);
    // The sum covers bytes 0 to 91, which leaves out the stored CRC itself at offset 92.
    if (RblPackageReader::Crc32(header, 0, RblPackageReader::HeaderCrcOffset) !=
        RblPackageReader::UInt32(header, RblPackageReader::HeaderCrcOffset))
        throw InvalidDataError(kBadHeaderCrc);
    // Held in 64 bits so that adding the header size cannot wrap: 0xFFFFFFFF + 96 would come out
    // as 95 in 32 bits. A size field of 1000 demands a file of exactly 1096 bytes.
    const uint64_t payloadSize = RblPackageReader::UInt32(header, RblPackageReader::PackageSizeOffset);
    if (fileLength != payloadSize + RblPackageReader::HeaderSize ||
        RblPackageReader::UInt32(header, RblPackageReader::RawSizeOffset) == 0)
        throw InvalidDataError(kBadLength);
}

bool HasRblExtension(std::string_view path) {
    const std::string name = RblPackageReader::LastPathComponent(path);
    const auto dot = name.rfind('.');
    // The last dot must be followed by exactly three characters: "fw.rbl" has length 6 and its dot
    // at 2, giving 4. A name that is only ".rbl" passes too.
    if (dot == std::string::npos || name.size() - dot != 4) return false;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(name[dot + 1]) == 'r' && lower(name[dot + 2]) == 'b' && lower(name[dot + 3]) == 'l';
}

[[noreturn]] void ThrowFileError(const std::string& path, int err) {
    const std::string message = "无法读取固件包 " + path + "：" + std::strerror(err);
    if (err == EACCES || err == EPERM) throw AccessDeniedError(message);
    throw IoError(message);
}

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

std::unique_ptr<std::FILE, FileCloser> OpenForReading(const std::string& path) {
    // Cleared so that a value left by an earlier call is not reported as the cause; if it is still
    // zero after a failed open, EIO stands in.
    errno = 0;
#ifdef _WIN32
    // Going through u8string makes the path decode the bytes as UTF-8 instead of the narrow code
    // page.
    const std::filesystem::path native(std::u8string(path.begin(), path.end()));
    std::FILE* f = ::_wfopen(native.c_str(), L"rb");
    if (f == nullptr && errno == EACCES) {
        // Windows refuses to open a folder as a file with access denied; elsewhere reading one
        // fails as an I/O error, and so it does here.
        std::error_code ec;
        if (std::filesystem::is_directory(native, ec)) ThrowFileError(path, EISDIR);
    }
#else
    std::FILE* f = std::fopen(path.c_str(), "rb");
#endif
    if (f == nullptr) ThrowFileError(path, errno != 0 ? errno : EIO);
    return std::unique_ptr<std::FILE, FileCloser>(f);
}

}  // namespace

RblPackage::RblPackage(std::vector<uint8_t> bytes, std::string fileName, std::string version, std::string name,
                       std::chrono::sys_seconds buildTime, uint32_t rawSize, uint32_t packageSize, uint32_t headerCrc,
                       uint32_t bodyCrc)
    : bytes_(std::move(bytes)),
      fileName_(std::move(fileName)),
      version_(std::move(version)),
      name_(std::move(name)),
      buildTime_(buildTime),
      rawSize_(rawSize),
      packageSize_(packageSize),
      headerCrc_(headerCrc),
      bodyCrc_(bodyCrc) {}

std::string RblPackage::Text(int32_t field) const {
    switch (static_cast<RblPackageField>(field)) {
        case RblPackageField::Version: return version_;
        case RblPackageField::Name: return name_;
        case RblPackageField::FileName: return fileName_;
        case RblPackageField::BuildTime: return FormatRoundTrip(buildTime_);
    }
    throw ArgumentError("Unknown package field.");
}

uint32_t RblPackageReader::UInt32(std::span<const uint8_t> bytes, std::size_t offset) {
    // Subtracting after the first test keeps a huge offset from wrapping past the check, as offset
    // + 4 could.
    if (offset > bytes.size() || bytes.size() - offset < 4) throw ArgumentOutOfRangeError("offset");
    // Each byte is widened to unsigned first, since uint8_t would otherwise promote to signed int
    // before the shift. Bytes 78 56 34 12 give 0x12345678.
    return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 | uint32_t{bytes[offset + 2]} << 16 |
           uint32_t{bytes[offset + 3]} << 24;
}

uint32_t RblPackageReader::Crc32(std::span<const uint8_t> bytes, std::size_t start, std::size_t count) {
    if (start > bytes.size()) throw ArgumentOutOfRangeError("start");
    if (count > bytes.size() - start) throw ArgumentOutOfRangeError("count");
    // An empty range returns 0, because the initial value and the final XOR cancel out. The ASCII
    // digits "123456789" give 0xCBF43926.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes.subspan(start, count)) crc = kCrc32Table[(crc ^ b) & 0xFFu] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

std::string RblPackageReader::LastPathComponent(std::string_view path) {
#ifdef _WIN32
    const auto cut = path.find_last_of("/\\");
#else
    const auto cut = path.find_last_of('/');
#endif
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

RblPackage RblPackageReader::Parse(std::span<const uint8_t> bytes, std::string_view fileName) {
    // Must come before first(HeaderSize), which requires that many bytes. A file of exactly 96
    // bytes is refused too, so a package always has a payload.
    if (bytes.size() <= HeaderSize) throw InvalidDataError(kTooShort);
    const auto header = bytes.first(HeaderSize);
    CheckHeader(header, bytes.size());
    const uint32_t bodyCrc = UInt32(header, BodyCrcOffset);
    // Runs last because it is the only check that walks the whole payload.
    if (Crc32(bytes, HeaderSize, bytes.size() - HeaderSize) != bodyCrc) throw InvalidDataError(kBadBodyCrc);

    return RblPackage(
        std::vector<uint8_t>(bytes.begin(), bytes.end()), LastPathComponent(fileName),
        FieldText(header.subspan(VersionOffset, VersionSize)), FieldText(header.subspan(NameOffset, NameSize)),
        std::chrono::sys_seconds{std::chrono::seconds{UInt32(header, BuildTimeOffset)}}, UInt32(header, RawSizeOffset),
        UInt32(header, PackageSizeOffset), UInt32(header, HeaderCrcOffset), bodyCrc);
}

RblPackage RblPackageReader::Read(const std::string& path) {
    if (!HasRblExtension(path)) throw InvalidDataError(kNotRbl);
    auto file = OpenForReading(path);

    // Read to the end, but never hold more than the largest file that could be valid: a longer
    // one fails the header checks without the rest of it being read.
    std::vector<uint8_t> bytes;
    constexpr std::size_t kChunk = 1 << 16;
    for (;;) {
        if (bytes.size() > kMaxFileLength) {
            CheckHeader(std::span<const uint8_t>(bytes).first(HeaderSize), bytes.size());
            throw InvalidDataError(kBadLength);  // not reached: the length check above fails
        }
        const std::size_t old = bytes.size();
        // Grown before the read and cut back to what arrived, so no zero padding reaches the
        // length and CRC checks.
        bytes.resize(old + kChunk);
        const std::size_t got = std::fread(bytes.data() + old, 1, kChunk, file.get());
        bytes.resize(old + got);
        // A short read means either end of file or an error, and ferror tells them apart. A
        // 70000-byte file takes reads of 65536 and 4464 bytes; one of exactly 65536 needs a second
        // read that returns 0.
        if (got < kChunk) {
            if (std::ferror(file.get())) ThrowFileError(path, errno != 0 ? errno : EIO);
            break;
        }
    }
    return Parse(bytes, path);
}

}  // namespace corvane::update
