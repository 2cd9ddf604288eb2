// corvane package info / make: the header of a firmware package (.rbl), checked by the library, and
// a package made from a firmware image.
#include "commands.hpp"
#include "common.hpp"
#include "spectrum.hpp"
#include "update.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include <unistd.h>

namespace corvane::tool {

namespace {

// Must agree with the literal 96 in Package::Json and RunPackageMake, which use the same header
// length.
constexpr size_t kHeaderSize = 96;
// Position of the 32-bit little-endian payload length, which RunPackageMake writes at the same
// offset.
constexpr size_t kPackageSizeOffset = 88;
// The largest payload the tool loads: far above any board's firmware, and a bound on what a
// header (or a FIFO behind a .rbl name) can make the tool hold.
constexpr size_t kLargestPayload = 64u << 20;

// The library's rule for package names: the last path component ends in ".rbl", any case.
bool HasRblName(const std::string& path) {
    // Only the last path component counts, so a dot in a directory name is never taken for an
    // extension: "dir.rbl/image" is tested as "image" and refused.
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    // The dot and three characters make 4: in "fw.rbl" the size is 6 and the dot at 2.
    // "fw.rbl.bak" passes this test too, but fails the comparison below with "bak".
    if (dot == std::string::npos || name.size() - dot != 4) return false;
    std::string extension = name.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return extension == "rbl";
}

// The file's bytes, never more than its header declares (plus one byte, so that a longer file
// fails the library's length check): a FIFO or a device behind the name cannot make the tool
// read on for ever.
std::string ReadPackageFile(const std::string& path) {
    InputFile file(path, "package");
    std::string bytes = file.Read(kHeaderSize);
    // A file shorter than the header goes back as it is, and the library's parser judges it. The
    // loop below would otherwise index past the end of the string.
    if (bytes.size() < kHeaderSize) return bytes;
    size_t payload = 0;
    // Assembles the length from the lowest byte up: 00 01 00 00 gives 256. The cast to unsigned
    // char matters where char is signed, since a byte such as 0x80 would otherwise extend its sign
    // over the higher bits.
    for (size_t i = 0; i < 4; ++i)
        payload |= static_cast<size_t>(static_cast<unsigned char>(bytes[kPackageSizeOffset + i])) << (8 * i);
    // Tested before the second read, because the declared number decides how much that read may
    // ask for. Exactly 67108864 bytes is still accepted.
    if (payload > kLargestPayload)
        FailWith(kExitInvalidData, fmt::format("the package {} declares a payload of {} bytes; packages of up to {} "
                                               "bytes are accepted",
                                               path, payload, kLargestPayload));
    bytes += file.Read(payload + 1);
    return bytes;
}

}  // namespace

Package::Package(const std::string& path) {
    Operation op;
    op.what = fmt::format("load the package {}", path);
    op.packageFile = true;
    op.wrongExtension = !HasRblName(path);
    // A name the library refuses, or a file that is not there, gets the library's own answer.
    if (op.wrongExtension || ::access(path.c_str(), F_OK) != 0) Check(DBUpdate_LoadPackage(path.c_str(), &handle_), op);
    const std::string bytes = ReadPackageFile(path);
    // The library parses the bytes already in memory and does not open the file again, so the
    // bound set by ReadPackageFile holds. The path is passed along with them.
    Check(DBUpdate_ParsePackage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), path.c_str(), &handle_),
          op);
}

Package::~Package() {
    // A handle of 0 means that there is no package to destroy.
    if (handle_ != 0) DBUpdate_PackageDestroy(handle_);
}

std::string Package::Text(int32_t field) const {
    return ReadText("read a package text", [&](char* buffer, size_t capacity, size_t* required) {
        return DBUpdate_GetPackageText(handle_, field, buffer, capacity, required);
    });
}

DBUpdatePackageInfo Package::Info() const {
    DBUpdatePackageInfo info{};
    info.struct_size = sizeof info;
    Check(DBUpdate_GetPackageInfo(handle_, &info), "read the package header");
    return info;
}

nlohmann::json Package::Json() const {
    const DBUpdatePackageInfo info = Info();
    // The sum for file_size fits 32 bits, since a loaded payload is at most 67108864 bytes and
    // gives 67108960 with its header. The CRCs become text padded to eight digits, so 0x1A2B shows
    // as 0x00001A2B.
    return {{"file_name", Text(DBUPDATE_PACKAGE_FIELD_FILE_NAME)},
            {"name", Text(DBUPDATE_PACKAGE_FIELD_NAME)},
            {"version", Text(DBUPDATE_PACKAGE_FIELD_VERSION)},
            {"build_time", Text(DBUPDATE_PACKAGE_FIELD_BUILD_TIME)},
            {"raw_size", info.raw_size},
            {"package_size", info.package_size},
            {"file_size", info.package_size + 96u},
            {"header_crc", fmt::format("0x{:08X}", info.header_crc)},
            {"body_crc", fmt::format("0x{:08X}", info.body_crc)}};
}

namespace {

// Expects the document built by Package::Json: a key renamed or given another type there must
// change here too, since get<> throws on a type mismatch. The check text is the caller's own
// statement; nothing is verified here.
void PrintPackage(const nlohmann::json& doc, const std::string& check) {
    PrintFields(
        {{"file", doc["file_name"].get<std::string>()},
         {"name", doc["name"].get<std::string>()},
         {"version", doc["version"].get<std::string>()},
         {"build time", doc["build_time"].get<std::string>() + " (UTC)"},
         {"payload", fmt::format("{} bytes (unpacked {} bytes)", doc["package_size"].get<uint32_t>(),
                                 doc["raw_size"].get<uint32_t>())},
         {"file size", fmt::format("{} bytes (96-byte header and the payload)", doc["file_size"].get<uint32_t>())},
         {"header CRC-32", doc["header_crc"].get<std::string>()},
         {"payload CRC-32", doc["body_crc"].get<std::string>()},
         {"check", check}});
}

void RunPackageInfo(const std::string& path) {
    Package package(path);
    nlohmann::json doc = package.Json();
    // Set without a test, because the constructor has already had the library check the file and a
    // refused package does not get this far.
    doc["valid"] = true;
    if (JsonOutput()) {
        PrintJson(doc);
        return;
    }
    PrintPackage(doc, "valid: identification, lengths and both CRC-32 values match");
}

// The standard CRC-32 (reflected 0xEDB88320) that the package header carries.
uint32_t Crc32(const uint8_t* bytes, size_t count) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        // Shifts out one bit without a branch: 0 - (crc & 1) is all ones when the low bit is set
        // and zero otherwise, so the polynomial is applied only in the first case. A crc of 1
        // becomes 0xEDB88320, a crc of 2 becomes 1.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Writes the low byte first whatever the host's byte order: 0x01020304 at offset 8 puts 04 03 02
// 01 into bytes 8 to 11. The caller must ensure that offset + 3 lies inside the vector.
void PutUInt32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    for (int k = 0; k < 4; ++k) bytes[offset + k] = static_cast<uint8_t>(value >> (8 * k));
}

// The two optional members stay empty when their option is not given, and RunPackageMake then
// derives the value.
struct MakeOptions {
    std::string payload;
    std::string out;
    std::string version;
    std::optional<std::string> name;
    std::optional<int64_t> buildTime;
};

// A header text: printable ASCII, no longer than its field.
void CheckHeaderText(const char* option, const std::string& text, size_t field) {
    if (text.empty() || text.size() > field)
        FailWith(kExitUsage, fmt::format("{} '{}' must have 1 to {} characters", option, text, field));
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E) FailWith(kExitUsage, fmt::format("{} '{}' must be printable ASCII", option, text));
}

void RunPackageMake(const MakeOptions& o) {
    // Only the derived name is cut to fit: "sensor_firmware_main.bin" gives "sensor_firmware_",
    // while an explicit --name over 16 characters is refused below. A derived name passes the same
    // check, so a payload file name with non-ASCII characters needs --name.
    std::string name = o.name.value_or(std::filesystem::path(o.payload).stem().string().substr(0, 16));
    CheckHeaderText("--version", o.version, 24);
    CheckHeaderText("--name", name, 16);
    // Stricter than HasRblName, as the comparison is case-sensitive: an output name ending in
    // ".RBL" is refused here, though such a package can be loaded.
    if (std::filesystem::path(o.out).extension() != ".rbl")
        FailWith(kExitUsage, fmt::format("{}: the package file name must end in .rbl", o.out));
    const int64_t buildTime = o.buildTime.value_or(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // The time is kept in 64 bits up to this test, so that a value out of range is seen before the
    // header's 32-bit cast. Without it, -1 would be stored as 4294967295.
    if (buildTime < 0 || buildTime > 0xFFFFFFFFll)
        FailWith(kExitUsage, fmt::format("--time {} is outside the range 0..4294967295 (Unix seconds)", buildTime));

    std::ifstream in(o.payload, std::ios::binary);
    if (!in) FailWith(kExitFailure, fmt::format("cannot read the payload {}", o.payload), "file");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (payload.empty()) FailWith(kExitUsage, fmt::format("the payload {} is empty", o.payload));
    if (payload.size() > 0xFFFFFFFFull - 96)
        FailWith(kExitUsage, fmt::format("the payload {} is too large for a package", o.payload));

    // The 96-byte header (little-endian fields); the producer's reserved fields stay zero.
    std::vector<uint8_t> file(96 + payload.size(), 0);
    file[0] = 'R';
    file[1] = 'B';
    file[2] = 'L';
    PutUInt32(file, 8, static_cast<uint32_t>(buildTime));
    // The length checks above keep the texts inside their fields: the name takes bytes 12 to 27,
    // the version 28 to 51. A text that fills its field has no terminating zero; a shorter one is
    // padded by the zeros already there.
    std::copy(name.begin(), name.end(), file.begin() + 12);
    std::copy(o.version.begin(), o.version.end(), file.begin() + 28);
    PutUInt32(file, 76, Crc32(payload.data(), payload.size()));
    // The payload is stored as it is, so both size fields hold the same number. The one at 88 is
    // what ReadPackageFile relies on.
    PutUInt32(file, 84, static_cast<uint32_t>(payload.size()));
    PutUInt32(file, 88, static_cast<uint32_t>(payload.size()));
    // Covers bytes 0 to 91, everything before the CRC itself, so it has to come after every other
    // header field. Copying the payload afterwards does not affect it.
    PutUInt32(file, 92, Crc32(file.data(), 92));
    std::copy(payload.begin(), payload.end(), file.begin() + 96);
    WriteFile(o.out, std::string(file.begin(), file.end()));

    // Read back through the library, as an update would.
    Package package(o.out);
    nlohmann::json doc = package.Json();
    doc["valid"] = true;
    doc["file"] = o.out;
    if (JsonOutput()) {
        PrintJson(doc);
        return;
    }
    fmt::print("wrote {}\n", o.out);
    PrintPackage(doc, "valid: read back and checked by the library");
}

}  // namespace

void AddPackageCommand(CLI::App& app) {
    auto* package = app.add_subcommand("package", "firmware packages (.rbl): check one, or make one from an image");
    package->require_subcommand(1);
    // The parse, and with it the callback, runs after this function has returned. CLI11 keeps a
    // reference to the string, and the copy of the shared pointer in the callback keeps that
    // string alive.
    auto path = std::make_shared<std::string>();
    auto* info = package->add_subcommand("info", "check a package and show its header");
    info->add_option("FILE", *path, "the .rbl file")->required();
    info->callback([path] { RunPackageInfo(*path); });

    auto make = std::make_shared<MakeOptions>();
    auto* makeCommand = package->add_subcommand(
        "make", "wrap a firmware image into a .rbl package (header with name, version, build time and CRC-32 values)");
    makeCommand->add_option("PAYLOAD", make->payload, "the firmware image the board stores")->required();
    makeCommand->add_option("OUT", make->out, "the package to write (name ending in .rbl)")->required();
    // After "make" this is the firmware's version text; the program's own --version flag belongs
    // to the top-level command.
    makeCommand->add_option("--version", make->version, "firmware version text, 1 to 24 characters (e.g. 1.1.0)")
        ->required();
    makeCommand->add_option("--name", make->name, "name text, 1 to 16 characters (default: the payload's file name)");
    makeCommand->add_option("--time", make->buildTime, "build time in Unix seconds (default: now)");
    makeCommand->callback([make] { RunPackageMake(*make); });
}

}  // namespace corvane::tool
