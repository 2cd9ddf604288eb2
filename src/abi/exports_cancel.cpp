// Cancellation sources the host creates, triggers from any thread and destroys.
#include "abi/abi.hpp"
#include "abi/handles.hpp"
#include "corvane/corvane.h"

using namespace corvane::abi;

extern "C" {

CORVANE_EXPORT VX640Net_CancelCreate(int64_t* cancel) {
    return GuardCall([&] {
        Output(cancel);
        *cancel = Handles::Add(std::make_shared<CancellationSource>());
    });
}

CORVANE_EXPORT VX640Net_CancelRequest(int64_t cancel) {
    return GuardCall([&] {
        // Registered reactions run here, on the calling thread, on the first request only.
        auto lease = Handles::Borrow<CancellationSource>(cancel);
        lease->Source().request_stop();
    });
}

CORVANE_EXPORT VX640Net_CancelDestroy(int64_t cancel) {
    return GuardCall([&] { Handles::Close<CancellationSource>(cancel); });
}

}  // extern "C"
