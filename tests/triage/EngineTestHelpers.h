#pragma once

#include "platform/Error.h"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace vt::test {

// The failure of type E that `f` throws; a test failure when it throws nothing or another one.
template <class E, class F>
std::optional<E> failureOf(F f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other failure: " << describe(e);
        return std::nullopt;
    }
    ADD_FAILURE() << "nothing thrown";
    return std::nullopt;
}

// The UID ranges of the summary fetches ("UID FETCH 1:10 (... ENVELOPE ...)") among the lines
// a client sent, in order.
inline std::vector<std::string> summaryFetches(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (auto& line : lines) {
        auto at = line.find("UID FETCH ");
        if (at == std::string::npos || line.find("ENVELOPE") == std::string::npos) continue;
        auto rest = line.substr(at + 10);
        out.push_back(rest.substr(0, rest.find(' ')));
    }
    return out;
}

}  // namespace vt::test
