// A one-shot completion signal: completed once, awaited by any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace corvane::controller {

class CompletionSignal {
public:
    CompletionSignal() = default;
    CompletionSignal(const CompletionSignal&) = delete;
    CompletionSignal& operator=(const CompletionSignal&) = delete;

    // A signal that has already completed (the state of a controller with no acquisition).
    static std::shared_ptr<CompletionSignal> Completed() {
        auto signal = std::make_shared<CompletionSignal>();
        signal->Complete();
        return signal;
    }

    // Returns false when the signal had already completed.
    bool Complete() {
        {
            std::lock_guard lock(mutex_);
            if (completed_) return false;
            completed_ = true;
        }
        cv_.notify_all();
        return true;
    }

    bool IsCompleted() const {
        std::lock_guard lock(mutex_);
        return completed_;
    }

    void Wait() const {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return completed_; });
    }

    // True when the signal completed within `timeout`.
    bool WaitFor(std::chrono::steady_clock::duration timeout) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return completed_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool completed_ = false;
};

}  // namespace corvane::controller
