// Cancellation on std::stop_token: checks, cancellable waits and linked sources.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "common/errors.hpp"

namespace corvane {

inline void ThrowIfCancellationRequested(const std::stop_token& token) {
    if (token.stop_requested()) throw CancelledError();
}

// Sleeps for `duration` unless cancellation is requested first; then throws CancelledError.
inline void CancellableSleep(std::chrono::steady_clock::duration duration, const std::stop_token& token) {
    ThrowIfCancellationRequested(token);
    if (duration <= std::chrono::steady_clock::duration::zero()) return;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, token, duration, [] { return false; });
    ThrowIfCancellationRequested(token);
}

// A stop source that is requested when any of its parent tokens is. Keep it alive while the
// linked token is in use; the parents' callbacks are removed when it is destroyed.
class LinkedStopSource {
public:
    LinkedStopSource() = default;
    explicit LinkedStopSource(std::initializer_list<std::stop_token> parents) {
        for (const auto& p : parents) Link(p);
    }
    LinkedStopSource(const LinkedStopSource&) = delete;
    LinkedStopSource& operator=(const LinkedStopSource&) = delete;

    void Link(const std::stop_token& parent) {
        if (!parent.stop_possible()) return;
        callbacks_.push_back(std::make_unique<Callback>(parent, Requester{&source_}));
    }
    std::stop_token Token() const noexcept { return source_.get_token(); }
    void Cancel() noexcept { source_.request_stop(); }
    bool IsCancellationRequested() const noexcept { return source_.stop_requested(); }

private:
    struct Requester {
        std::stop_source* source;
        void operator()() const noexcept { source->request_stop(); }
    };
    using Callback = std::stop_callback<Requester>;
    std::stop_source source_;
    std::vector<std::unique_ptr<Callback>> callbacks_;
};

// The token requested when either of two tokens is. Where one of them can never be requested
// (or both are the same) it is the other one itself, so the common case needs no stop source
// and no callbacks; otherwise it is a linked source's, which lives as long as this object.
class JoinedStopToken {
public:
    JoinedStopToken(const std::stop_token& a, const std::stop_token& b) {
        if (!b.stop_possible() || a == b) {
            token_ = a;
        } else if (!a.stop_possible()) {
            token_ = b;
        } else {
            linked_.emplace(std::initializer_list<std::stop_token>{a, b});
            token_ = linked_->Token();
        }
    }
    JoinedStopToken(const JoinedStopToken&) = delete;
    JoinedStopToken& operator=(const JoinedStopToken&) = delete;

    const std::stop_token& Token() const noexcept { return token_; }

private:
    std::optional<LinkedStopSource> linked_;
    std::stop_token token_;
};

}  // namespace corvane
