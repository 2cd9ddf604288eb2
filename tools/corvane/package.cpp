// corvane package info: the header of a firmware package (.rbl), checked by the library.
#include "commands.hpp"
#include "common.hpp"
#include "update.hpp"

#include <fmt/core.h>

#include <memory>

namespace corvane::tool {

Package::Package(const std::string& path) {
    Check(DBUpdate_LoadPackage(path.c_str(), &handle_), fmt::format("load the package {}", path));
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
