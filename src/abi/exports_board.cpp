// The QB730 board exports: LED duties and serial number of a connected board, each one exclusive
// operation on the board's connection.
#include <string>

#include "abi/abi.hpp"
#include "abi/device_calls.hpp"
#include "corvane/corvane.h"

using namespace corvane;
using namespace corvane::abi;

namespace {

constexpr std::size_t kChannels = board::Qb730DeviceState::kChannelCount;

}  // namespace

extern "C" {

CORVANE_EXPORT QB730_GetLedDuty(int64_t device, int32_t* duties, size_t capacity, size_t* count) {
    return GuardCall([&] {
        // The count is known before the board is asked, so a caller learns it from any failure.
        *Output(count) = kChannels;
        if (duties == nullptr || capacity < kChannels) throw AbiError(kBufferError, "Four LED channels required.");
        const board::Qb730DeviceState state =
            Exports::WithBoard(device, [](board::QB730DeviceManager& b) { return b.Controller().ReadAsync(); });
        WriteInt32s(state.Duties(), duties, capacity, count);
    });
}

CORVANE_EXPORT QB730_SetLedDuty(int64_t device, int32_t channel, int32_t value, int32_t* readBack) {
    return GuardCall([&] {
        Output(readBack);
        *readBack = Exports::WithBoard(
            device, [&](board::QB730DeviceManager& b) { return b.Controller().WriteDutyAsync(channel, value); });
    });
}

CORVANE_EXPORT QB730_GetSerialNumber(int64_t device, char* buffer, size_t capacity, size_t* required) {
    return GuardCall([&] {
        Output(required);
        const std::string serial = Exports::WithBoard(
            device, [](board::QB730DeviceManager& b) { return b.Controller().ReadSerialNumberAsync(); });
        WriteText(serial, buffer, capacity, required);
    });
}

CORVANE_EXPORT QB730_SetSerialNumber(int64_t device, const char* serialNumber) {
    return GuardCall([&] {
        const std::string text = ReadText(serialNumber);
        Exports::WithBoard(device, [&](board::QB730DeviceManager& b) {
            b.Controller().WriteSerialNumberAsync(std::string_view(text));
        });
    });
}

}  // extern "C"
