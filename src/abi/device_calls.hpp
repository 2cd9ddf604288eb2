// The frames of the device exports: a lease on the device handle and, for exclusive
// operations, the connection's busy flag, around a call on its spectrometer or board.
//
// Exclusive:   Exports::WithDevice(device, [&](controller::VX640Controller& c) { ... });
//              Exports::WithBoard(device, [&](board::QB730DeviceManager& b) { ... });
// Lease only:  Exports::WithSpectrometerLease / WithBoardLease, for the calls that must run
//              while an exclusive operation is in progress (stop reading, acquisition settings,
//              device information).
// An export that takes a cancellation handle wraps its operation in Handles::WithCancellation
// inside the action, so that lease is taken last and released first.
#pragma once

#include <cstdint>
#include <utility>

#include "abi/handles.hpp"
#include "board/qb730_device_manager.hpp"
#include "controller/vx640_controller.hpp"
#include "management/ports.hpp"

namespace corvane::abi::Exports {

template <class F>
decltype(auto) WithDevice(int64_t device, F&& action) {
    auto lease = Handles::Borrow<management::Connection>(device);
    return lease->Execute([&]() -> decltype(auto) { return std::forward<F>(action)(lease->Spectrometer()); });
}

template <class F>
decltype(auto) WithBoard(int64_t device, F&& action) {
    auto lease = Handles::Borrow<management::Connection>(device);
    return lease->Execute([&]() -> decltype(auto) { return std::forward<F>(action)(lease->Board()); });
}

template <class F>
decltype(auto) WithSpectrometerLease(int64_t device, F&& action) {
    auto lease = Handles::Borrow<management::Connection>(device);
    return std::forward<F>(action)(lease->Spectrometer());
}

template <class F>
decltype(auto) WithBoardLease(int64_t device, F&& action) {
    auto lease = Handles::Borrow<management::Connection>(device);
    return std::forward<F>(action)(lease->Board());
}

}  // namespace corvane::abi::Exports
