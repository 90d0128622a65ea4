#pragma once

#include <gtest/gtest.h>

#include <stdexcept>

namespace vt::test {

// Runs `fn` and returns the exception of type E it threw; a test failure when it threw none.
template <class E, class Fn>
E errorOf(Fn&& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e;
    }
    ADD_FAILURE() << "expected exception not thrown";
    throw std::runtime_error("expected exception not thrown");
}

}  // namespace vt::test
