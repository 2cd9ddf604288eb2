// Runs a callable when the scope ends, whichever way it ends (the callable must not throw).
#pragma once

#include <utility>

namespace corvane {

template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F onExit) : onExit_(std::move(onExit)) {}
    ~ScopeExit() { onExit_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F onExit_;
};

}  // namespace corvane
