// Exports of the call frame itself: the last-error text and the library version.
#include "abi/abi.hpp"
#include "corvane/corvane.h"

using namespace corvane;

namespace {
constexpr const char* kVersion = CORVANE_VERSION_STRING;  // from the build: the project version
}

extern "C" {

CORVANE_EXPORT VX640Net_GetLastError(char* buffer, size_t capacity, size_t* required_size) {
    // Reads the slot without touching it, whatever happens.
    return abi::GuardCall([&] { abi::WriteText(abi::LastError(), buffer, capacity, required_size); },
                          /*keepLastError=*/true);
}

CORVANE_EXPORT VX640Net_GetVersion(char* buffer, size_t capacity, size_t* required_size) {
    return abi::GuardCall([&] { abi::WriteText(kVersion, buffer, capacity, required_size); });
}

}  // extern "C"
