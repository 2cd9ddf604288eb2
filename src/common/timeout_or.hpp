// A result, or the time-out that ended the wait for it, handed back as a value.
//
// A device that does not answer is an ordinary end of an exchange. Thrown, its TimeoutError
// unwinds through every frame between the frame reader and the boundary, stopping at each
// cleanup on the way: about a hundred thousand instructions, run cache-cold after the wait,
// which costs more CPU than the wait itself. The frame exchange carries the time-out up as a
// value instead; Take() throws it where a caller wants the exception after all.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "common/errors.hpp"

namespace corvane {

template <class T>
class TimeoutOr {
public:
    TimeoutOr(T value) : value_(std::move(value)) {}                   // NOLINT: implicit, as a return value
    TimeoutOr(TimeoutError timeout) : timeout_(std::move(timeout)) {}  // NOLINT

    bool TimedOut() const noexcept { return timeout_.has_value(); }
    // The time-out, or null when there is a value.
    const TimeoutError* Timeout() const noexcept { return timeout_ ? &*timeout_ : nullptr; }

    // The value; throws the time-out when there is none.
    T& Value() & {
        if (timeout_) throw *timeout_;
        return *value_;
    }
    T Take() && {
        if (timeout_) throw *timeout_;
        return std::move(*value_);
    }

    // f(value) as the new value, or the same time-out.
    template <class F>
    auto Then(F&& f) && -> TimeoutOr<std::invoke_result_t<F, T&&>> {
        if (timeout_) return std::move(*timeout_);
        return std::forward<F>(f)(std::move(*value_));
    }

private:
    std::optional<T> value_;
    std::optional<TimeoutError> timeout_;
};

template <class T>
inline constexpr bool kIsTimeoutOr = false;
template <class T>
inline constexpr bool kIsTimeoutOr<TimeoutOr<T>> = true;

}  // namespace corvane
