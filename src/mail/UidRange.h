#pragma once

#include <cstdint>
#include <string>

namespace vt {

// A closed range of message UIDs, first <= last.
struct UidRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;

    bool contains(std::uint32_t uid) const { return uid >= first && uid <= last; }
    // "7" or "7:12", as a sequence set on the wire.
    std::string toWire() const { return first == last ? std::to_string(first) : std::to_string(first) + ":" + std::to_string(last); }
    bool operator==(const UidRange&) const = default;
};

}  // namespace vt
