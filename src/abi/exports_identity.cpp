// The two port-level identification reads of a spectrometer, each one exclusive operation on
// the device's connection.
#include <string>

#include "abi/abi.hpp"
#include "abi/device_calls.hpp"
#include "corvane/corvane.h"

using namespace corvane;
using namespace corvane::abi;

extern "C" {

CORVANE_EXPORT VX640_GetCurrentCommunicationInterface(int64_t device, char* buffer, size_t capacity, size_t* required) {
    return GuardCall([&] {
        Output(required);
        const std::string text = Exports::WithDevice(
            device, [](controller::VX640Controller& c) { return c.GetCurrentCommunicationInterface(); });
        WriteText(text, buffer, capacity, required);
    });
}

CORVANE_EXPORT VX640_GetRS232BaudRate(int64_t device, char* buffer, size_t capacity, size_t* required) {
    return GuardCall([&] {
        Output(required);
        const std::string text =
            Exports::WithDevice(device, [](controller::VX640Controller& c) { return c.GetRS232BaudRate(); });
        WriteText(text, buffer, capacity, required);
    });
}

}  // extern "C"
