// Small concurrency pieces of the management layer: a piece of work on its own thread that its
// owner awaits and joins, and a one-permit gate that can be tried, awaited with a cancellation
// token and released by another thread than the one that took it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/errors.hpp"

namespace corvane::management {

// Runs `work` on a thread of its own. The object owns the thread: Join (or the destructor) joins
// it. The work must not hold the last reference to its own task.
class BackgroundTask {
public:
    static std::shared_ptr<BackgroundTask> Start(std::function<void()> work) {
        auto task = std::shared_ptr<BackgroundTask>(new BackgroundTask);
        BackgroundTask* self = task.get();
        task->thread_ = std::thread([self, work = std::move(work)]() mutable {
            std::exception_ptr error;
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
            work = nullptr;  // captured state goes before the completion is seen
            self->Complete(error);
        });
        return task;
    }

    ~BackgroundTask() { Join(); }
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    bool IsCompleted() const {
        std::lock_guard lock(mutex_);
        return completed_;
    }
    // Waits for the work to end; does not raise its failure.
    void Wait() const {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return completed_; });
    }
    // True when the work ended before `deadline`; false at the deadline or once `token` is
    // requested.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token token) const {
        std::unique_lock lock(mutex_);
        return done_.wait_until(lock, token, deadline, [this] { return completed_; });
    }
    // The failure of the finished work, or null.
    std::exception_ptr Error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }
    // Waits for the work and joins the thread; safe to call from several threads, never from
    // the task's own thread.
    void Join() {
        std::lock_guard lock(joinMutex_);
        if (thread_.joinable()) thread_.join();
    }

private:
    BackgroundTask() = default;

    void Complete(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            error_ = std::move(error);
            completed_ = true;
        }
        done_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable_any done_;
    bool completed_ = false;
    std::exception_ptr error_;
    std::mutex joinMutex_;
    std::thread thread_;
};

// A semaphore with one permit.
class Gate {
public:
    bool TryAcquire() {
        std::lock_guard lock(mutex_);
        if (taken_) return false;
        taken_ = true;
        return true;
    }
    // Waits for the permit; a requested token ends the wait with CancelledError.
    void Acquire(std::stop_token token) {
        std::unique_lock lock(mutex_);
        if (token.stop_requested() || !freed_.wait(lock, token, [this] { return !taken_; })) throw CancelledError();
        taken_ = true;
    }
    void Release() noexcept {
        {
            std::lock_guard lock(mutex_);
            taken_ = false;
        }
        freed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable_any freed_;
    bool taken_ = false;
};

// Releases a taken gate at the end of a scope.
class GateHold {
public:
    explicit GateHold(Gate& gate) noexcept : gate_(&gate) {}
    ~GateHold() {
        if (gate_) gate_->Release();
    }
    GateHold(const GateHold&) = delete;
    GateHold& operator=(const GateHold&) = delete;

private:
    Gate* gate_;
};

}  // namespace corvane::management
