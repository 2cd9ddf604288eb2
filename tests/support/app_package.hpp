// A parsed application package for the update client's tests: a pattern payload of the given
// size, name "app", version 1.0.4, as read from "app_v104.rbl".
#pragma once

#include <cstddef>
#include <memory>

#include "support/rbl_builder.hpp"
#include "update/rbl_package.hpp"

namespace corvane::testsupport {

inline std::shared_ptr<const update::RblPackage> AppPackage(std::size_t payloadSize) {
    RblBuilder builder;
    builder.payload = PatternPayload(payloadSize);
    builder.version = "1.0.4";
    builder.name = "app";
    return std::make_shared<const update::RblPackage>(update::RblPackageReader::Parse(builder.Build(), "app_v104.rbl"));
}

}  // namespace corvane::testsupport
