#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vt {

// A UUID. Written upper-case, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", as the stored JSON and the
// secret-store attributes have it; parsing accepts either case.
class UUID {
public:
    UUID() = default;  // the nil UUID
    static UUID random();  // version 4, from the secure random source
    static std::optional<UUID> parse(std::string_view text);

    std::string string() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    bool isNil() const;

    auto operator<=>(const UUID&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace vt

template <>
struct std::hash<vt::UUID> {
    std::size_t operator()(const vt::UUID& u) const noexcept;
};
