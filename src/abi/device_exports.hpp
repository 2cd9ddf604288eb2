// Shapes shared by the spectrometer getters and setters: an exclusive call whose result goes
// out through one typed pointer or the text-output arguments, and the acknowledgement rule of
// the setters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "abi/abi.hpp"
#include "abi/device_calls.hpp"
#include "common/errors.hpp"

namespace corvane::abi::DeviceExports {

// A write the device did not acknowledge is an I/O failure at the boundary.
inline void RequireAcknowledged(bool acknowledged) {
    if (!acknowledged) throw IoError(kNotAcknowledgedMessage);
}

// The output pointer is checked before the device is touched and written only on success.
template <class T, class Read>
int32_t Get(int64_t device, T* value, Read&& read) {
    return GuardCall([&] {
        Output(value);
        const T result =
            Exports::WithDevice(device, [&](controller::VX640Controller& c) { return static_cast<T>(read(c)); });
        *value = result;
    });
}

template <class Read>
int32_t GetText(int64_t device, char* buffer, std::size_t capacity, std::size_t* required, Read&& read) {
    return GuardCall([&] {
        Output(required);
        const std::string text = Exports::WithDevice(device, [&](controller::VX640Controller& c) { return read(c); });
        WriteText(text, buffer, capacity, required);
    });
}

template <class Write>
int32_t Set(int64_t device, Write&& write) {
    return GuardCall([&] {
        RequireAcknowledged(Exports::WithDevice(device, [&](controller::VX640Controller& c) { return write(c); }));
    });
}

// Set for a write whose argument `check` reads and checks once the handle has been found valid
// (the handle error comes first) and before the device is touched; write(controller, argument).
template <class Check, class Write>
int32_t Set(int64_t device, Check&& check, Write&& write) {
    return GuardCall([&] {
        RequireAcknowledged(Exports::WithDevice(device, [&](controller::VX640Controller& c) {
            const auto argument = check();
            return write(c, argument);
        }));
    });
}

}  // namespace corvane::abi::DeviceExports
