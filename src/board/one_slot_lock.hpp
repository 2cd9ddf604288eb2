// A lock with one slot that a caller waits for, and whose wait can be cancelled. Unlike a mutex it
// may be released by another thread than the one that took it, and it is held across device I/O
// (which a std::mutex in this code base never is).
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "common/errors.hpp"

namespace corvane::board {

class OneSlotLock {
public:
    // Waits until the slot is free and takes it. A token that is requested before the slot is
    // taken ends the wait with CancelledError (also when the slot happens to be free).
    void Acquire(std::stop_token token) {
        std::unique_lock lock(m_);
        if (token.stop_requested()) throw CancelledError();
        if (!cv_.wait(lock, token, [this] { return !held_; })) throw CancelledError();
        held_ = true;
    }
    // Waits without limit.
    void Acquire() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return !held_; });
        held_ = true;
    }
    void Release() noexcept {
        {
            std::lock_guard lock(m_);
            held_ = false;
        }
        cv_.notify_one();
    }

private:
    std::mutex m_;
    std::condition_variable_any cv_;
    bool held_ = false;
};

// Holds the slot for a scope.
class OneSlotGuard {
public:
    OneSlotGuard(OneSlotLock& lock, std::stop_token token) : lock_(lock) { lock_.Acquire(std::move(token)); }
    explicit OneSlotGuard(OneSlotLock& lock) : lock_(lock) { lock_.Acquire(); }
    ~OneSlotGuard() { lock_.Release(); }
    OneSlotGuard(const OneSlotGuard&) = delete;
    OneSlotGuard& operator=(const OneSlotGuard&) = delete;

private:
    OneSlotLock& lock_;
};

}  // namespace corvane::board
