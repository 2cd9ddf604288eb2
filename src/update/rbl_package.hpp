// The .rbl firmware package: a 96-byte header followed by the payload the board stores. A package
// is only ever built from a file that passed every check, and it never changes afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::update {

// Text selectors of a package (the values of DBUPDATE_PACKAGE_FIELD_*).
enum class RblPackageField : int32_t {
    Version = 0,
    Name = 1,
    FileName = 2,
    BuildTime = 3,
};

class RblPackage {
public:
    RblPackage(std::vector<uint8_t> bytes, std::string fileName, std::string version, std::string name,
               std::chrono::sys_seconds buildTime, uint32_t rawSize, uint32_t packageSize, uint32_t headerCrc,
               uint32_t bodyCrc);

    // The whole file, header included, exactly as read.
    const std::vector<uint8_t>& Bytes() const noexcept { return bytes_; }
    const std::string& FileName() const noexcept { return fileName_; }
    const std::string& Version() const noexcept { return version_; }
    const std::string& Name() const noexcept { return name_; }
    std::chrono::sys_seconds BuildTime() const noexcept { return buildTime_; }
    uint32_t RawSize() const noexcept { return rawSize_; }
    uint32_t PackageSize() const noexcept { return packageSize_; }
    uint32_t HeaderCrc() const noexcept { return headerCrc_; }
    uint32_t BodyCrc() const noexcept { return bodyCrc_; }

    // The selected text; the build time in the round-trip form. Any other selector is the
    // argument error "Unknown package field.".
    std::string Text(int32_t field) const;

private:
    std::vector<uint8_t> bytes_;
    std::string fileName_;
    std::string version_;
    std::string name_;
    std::chrono::sys_seconds buildTime_;
    uint32_t rawSize_;
    uint32_t packageSize_;
    uint32_t headerCrc_;
    uint32_t bodyCrc_;
};

class RblPackageReader {
public:
    static constexpr std::size_t HeaderSize = 96;

    // Header layout (offsets of the fields the library reads).
    static constexpr std::size_t BuildTimeOffset = 8;
    static constexpr std::size_t NameOffset = 12;
    static constexpr std::size_t NameSize = 16;
    static constexpr std::size_t VersionOffset = 28;
    static constexpr std::size_t VersionSize = 24;
    static constexpr std::size_t BodyCrcOffset = 76;
    static constexpr std::size_t RawSizeOffset = 84;
    static constexpr std::size_t PackageSizeOffset = 88;
    static constexpr std::size_t HeaderCrcOffset = 92;

    // Reads and checks the file at `path` (UTF-8). The extension must be .rbl in any letter
    // case ("请选择 .rbl 固件包。", invalid data) before the file is opened; a file that cannot be
    // read is an I/O error, one the process may not read an access-denied error.
    static RblPackage Read(const std::string& path);

    // Checks `bytes` as a whole .rbl file and builds the package (a private copy of the bytes);
    // `fileName` is reduced to its last path component. Every failed check is invalid data.
    static RblPackage Parse(std::span<const uint8_t> bytes, std::string_view fileName);

    // Little-endian uint32 at `offset`.
    static uint32_t UInt32(std::span<const uint8_t> bytes, std::size_t offset);
    // Standard CRC-32 (reflected 0xEDB88320, init and final XOR 0xFFFFFFFF) of bytes[start, start + count).
    static uint32_t Crc32(std::span<const uint8_t> bytes, std::size_t start, std::size_t count);
    static uint32_t Crc32(std::span<const uint8_t> bytes) { return Crc32(bytes, 0, bytes.size()); }

    // The last path component of `path` ('/' everywhere, also '\\' on Windows).
    static std::string LastPathComponent(std::string_view path);
};

}  // namespace corvane::update
