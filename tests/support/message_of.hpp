// The message of the error a call raises, for tests that compare exact texts.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace testkit {

// Runs `f` and returns the message of the error of type E it raises; an error of another kind,
// or none, is a test failure (and gives "").
template <class E, class F>
std::string MessageOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected error: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no error raised";
    return {};
}

}  // namespace testkit
