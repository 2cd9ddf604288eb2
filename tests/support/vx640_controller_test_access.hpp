// What controller tests reach beyond the VX640Controller front: the session of the operation
// running on the calling thread, the last spectrum handed to the subscribers, and the clock the
// protected writes' stopwatch reads.
#pragma once

#include <utility>

#include "controller/vx640_controller.hpp"

namespace corvane::controller {

class VX640ControllerTestAccess {
public:
    static SerialSession* CurrentSession(const VX640Controller& controller) noexcept {
        return controller.CurrentSession();
    }
    static SpectrumModels LastPublishedSpectrum(const VX640Controller& controller) {
        return controller.LastPublishedSpectrum();
    }
    static void SetStopwatchClock(VX640Controller& controller, VX640Controller::StopwatchClock clock) {
        controller.protected_.SetStopwatchClock(std::move(clock));
    }
};

}  // namespace corvane::controller
