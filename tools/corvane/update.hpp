// Firmware packages and update reports as RAII objects, shared by package, query and update.
#pragma once

#include <corvane/corvane.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::tool {

// A loaded and checked .rbl package.
class Package {
public:
    explicit Package(const std::string& path);
    ~Package();
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;
    int64_t handle() const { return handle_; }
    std::string Text(int32_t field) const;  // DBUPDATE_PACKAGE_FIELD_*
    DBUpdatePackageInfo Info() const;
    nlohmann::json Json() const;

private:
    int64_t handle_ = 0;
};

// A query or update report.
class Report {
public:
    Report() = default;
    ~Report();
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;
    int64_t* out() { return &handle_; }
    int64_t handle() const { return handle_; }
    DBUpdateResultInfo Info() const;
    std::string Text(int32_t field) const;  // DBUPDATE_RESULT_FIELD_*
    std::vector<std::string> Diagnostics() const;

private:
    int64_t handle_ = 0;
};

}  // namespace corvane::tool
