// Simulated devices beside the shared library: the spectrometer and board simulators (built
// without the library) on pseudo-terminals, a manager per test and bounded background calls.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "abi_support.hpp"
#include "corvane/corvane.h"
#include "sim/qb730_simulator.hpp"
#include "sim/vx640_simulator.hpp"

namespace abitest {

// A manager for one test; destroying it closes the device handles it owns.
class ManagerScope {
public:
    ManagerScope() { EXPECT_EQ(VX640Net_ManagerCreate(&handle_), VX640NET_OK) << LastError(); }
    ~ManagerScope() {
        if (handle_ != 0) {
            EXPECT_EQ(VX640Net_ManagerDestroy(handle_), VX640NET_OK) << LastError();
        }
    }
    ManagerScope(const ManagerScope&) = delete;
    ManagerScope& operator=(const ManagerScope&) = delete;
    int64_t Handle() const { return handle_; }

    // A device handle for the device of `protocol` on `port` (0 on failure, reported).
    int64_t Connect(int32_t protocol, const std::string& port, const char* serial = nullptr) const {
        int64_t device = -1;
        const int32_t code = VX640Net_ManagerConnect(handle_, protocol, port.c_str(), serial, 0, &device);
        EXPECT_EQ(code, VX640NET_OK) << port << ": " << LastError();
        return code == VX640NET_OK ? device : 0;
    }

private:
    int64_t handle_ = 0;
};

// The result code and last-error message of an export called on another thread.
struct CallResult {
    int32_t code = -1;
    std::string message;
};

// Runs `call` on its own thread. Result() waits a bounded time; a call that does not return by
// then is reported, `unblock` is tried once, and a call that still hangs aborts the test
// program rather than leaving it hanging.
class BackgroundCall {
public:
    explicit BackgroundCall(std::function<int32_t()> call, std::function<void()> unblock = {})
        : unblock_(std::move(unblock)) {
        future_ = std::async(std::launch::async, [call = std::move(call)] {
            CallResult r;
            r.code = call();
            r.message = LastError();
            return r;
        });
    }
    ~BackgroundCall() {
        if (future_.valid()) Result();
    }
    BackgroundCall(const BackgroundCall&) = delete;
    BackgroundCall& operator=(const BackgroundCall&) = delete;

    bool Done() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

    CallResult Result(std::chrono::seconds limit = std::chrono::seconds(20)) {
        if (future_.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "background call did not return within " << limit.count() << " s";
            if (unblock_) unblock_();
            if (future_.wait_for(limit) != std::future_status::ready) {
                std::fprintf(stderr, "background call still blocked; aborting\n");
                std::abort();
            }
        }
        return future_.get();
    }

private:
    std::function<void()> unblock_;
    std::future<CallResult> future_;
};

// A two-call text output of an export taking (handle, buffer, capacity, required).
inline std::string TextOf(int32_t (*get)(int64_t, char*, size_t, size_t*), int64_t handle, int32_t* code = nullptr) {
    size_t required = 0;
    get(handle, nullptr, 0, &required);
    std::string text(required == 0 ? 1 : required, '\0');
    const int32_t c = get(handle, text.data(), text.size(), &required);
    if (code) *code = c;
    if (c != VX640NET_OK) return "<failed: " + LastError() + ">";
    text.resize(required - 1);
    return text;
}

}  // namespace abitest
