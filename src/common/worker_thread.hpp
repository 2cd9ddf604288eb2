// Runs a job on a thread of its own and waits for it: for work that must not run on the
// caller's thread (its thread-local state, or a stack the caller cannot spare).
#pragma once

#include <exception>
#include <thread>
#include <utility>

namespace corvane {

// Starts `job` on a new thread, joins it and raises its failure here.
template <class F>
void RunOnWorkerThread(F&& job) {
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace corvane
