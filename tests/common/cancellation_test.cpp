// Cancellation across threads: a wait cancelled the moment it began ends at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stop_token>
#include <thread>

#include "common/cancellation.hpp"

namespace {

using namespace std::chrono_literals;
using corvane::CancelledError;

// Each round cancels a sleeping thread right after it started, so that the sleep's stop callback
// is removed while the cancelling thread may still be running it. That removal must wait for the
// callback and then go on; a platform whose wait misses the wake-up hangs here (libstdc++ for
// mingw without POSIX semaphores did, within a few rounds).
TEST(Cancellation, SleepCancelledFromAnotherThreadEndsAtOnce) {
    for (int round = 0; round < 300; ++round) {
        std::stop_source source;
        std::atomic<bool> started{false};
        auto sleeper = std::async(std::launch::async, [&] {
            started = true;
            try {
                corvane::CancellableSleep(30s, source.get_token());
            } catch (const CancelledError&) {
                return true;
            }
            return false;
        });
        while (!started) std::this_thread::yield();
        source.request_stop();
        if (sleeper.wait_for(20s) != std::future_status::ready) {
            // The hung thread would keep the test program from ending: report and leave.
            std::fprintf(stderr, "round %d: the cancelled sleep did not end\n", round);
            std::fflush(stderr);
            std::_Exit(1);
        }
        ASSERT_TRUE(sleeper.get()) << "round " << round << ": the sleep ended without the cancellation";
    }
}

}  // namespace
