// corvane package info: the header of a firmware package (.rbl), checked by the library.
#include "commands.hpp"
#include "common.hpp"
#include "update.hpp"

#include <fmt/core.h>

#include <memory>

#include <unistd.h>

namespace corvane::tool {

namespace {

constexpr size_t kHeaderSize = 96;
constexpr size_t kPackageSizeOffset = 88;
// The largest payload the tool loads: far above any board's firmware, and a bound on what a
// header (or a FIFO behind a .rbl name) can make the tool hold.
constexpr size_t kLargestPayload = 64u << 20;

// The library's rule for package names: the last path component ends in ".rbl", any case.
bool HasRblName(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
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
    if (bytes.size() < kHeaderSize) return bytes;
    size_t payload = 0;
    for (size_t i = 0; i < 4; ++i)
        payload |= static_cast<size_t>(static_cast<unsigned char>(bytes[kPackageSizeOffset + i])) << (8 * i);
    if (payload > kLargestPayload)
        FailWith(kExitInvalidData, fmt::format("the package {} declares a payload of {} bytes; packages of up to {} "
                                               "bytes are accepted",
                                               path, payload, kLargestPayload));
    bytes += file.Read(payload + 1);
    return bytes;
}

}  // namespace

Package::Package(const std::string& path) {
    // A name the library refuses, or a file that is not there, gets the library's own answer.
    if (!HasRblName(path) || ::access(path.c_str(), F_OK) != 0) Check(DBUpdate_LoadPackage(path.c_str(), &handle_), fmt::format("load the package {}", path));
    const std::string bytes = ReadPackageFile(path);
    Check(DBUpdate_ParsePackage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), path.c_str(), &handle_),
          fmt::format("load the package {}", path));
}

Package::~Package() {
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

void RunPackageInfo(const std::string& path) {
    Package package(path);
    const nlohmann::json doc = package.Json();
    if (JsonOutput()) {
        PrintJson(doc);
        return;
    }
    PrintFields({{"file", doc["file_name"].get<std::string>()},
                 {"name", doc["name"].get<std::string>()},
                 {"version", doc["version"].get<std::string>()},
                 {"build time", doc["build_time"].get<std::string>()},
                 {"payload", fmt::format("{} bytes (unpacked {} bytes)", doc["package_size"].get<uint32_t>(),
                                         doc["raw_size"].get<uint32_t>())},
                 {"header CRC-32", doc["header_crc"].get<std::string>()},
                 {"payload CRC-32", doc["body_crc"].get<std::string>()},
                 {"check", "identification, lengths and both CRC-32 values are valid"}});
}

}  // namespace

void AddPackageCommand(CLI::App& app) {
    auto* package = app.add_subcommand("package", "firmware packages (.rbl)");
    package->require_subcommand(1);
    auto path = std::make_shared<std::string>();
    auto* info = package->add_subcommand("info", "check a package and show its header");
    info->add_option("FILE", *path, "the .rbl file")->required();
    info->callback([path] { RunPackageInfo(*path); });
}

}  // namespace corvane::tool
