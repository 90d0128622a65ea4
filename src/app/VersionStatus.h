/*
 * Holds the policy's answer as one of four cases in a variant, some with a text. The static
 * functions build a status, and callers read it through value() or the two tests.
 */
#pragma once

#include <string>
#include <variant>

namespace vt {

// The version policy's answer for the running build. Equal when the case and the text are equal.
class VersionStatus {
public:
    struct Supported {
        bool operator==(const Supported&) const = default;
    };
    struct UpdateAvailable {
        std::string latestVersion;  // the short version of the newest offered build
        bool operator==(const UpdateAvailable&) const = default;
    };
    struct Deprecated {
        std::string reason;
        bool operator==(const Deprecated&) const = default;
    };
    // Has the same shape as Deprecated but is a type of its own, so the two differ even with the
    // same reason.
    struct Blocked {
        std::string reason;
        bool operator==(const Blocked&) const = default;
    };
    using Value = std::variant<UpdateAvailable, Deprecated, Blocked, Supported>;

    // Names the case because a default-constructed variant would hold its first alternative,
    // UpdateAvailable with an empty version.
    VersionStatus() : value_(Supported{}) {}
    VersionStatus(Value value) : value_(std::move(value)) {}

    static VersionStatus supported() { return VersionStatus(Supported{}); }
    static VersionStatus updateAvailable(std::string latestVersion) {
        return VersionStatus(UpdateAvailable{std::move(latestVersion)});
    }
    static VersionStatus deprecated(std::string reason) { return VersionStatus(Deprecated{std::move(reason)}); }
    static VersionStatus blocked(std::string reason) { return VersionStatus(Blocked{std::move(reason)}); }

    const Value& value() const { return value_; }
    // False for an available update and for a deprecated build too, though neither of those is
    // blocked.
    bool isSupported() const { return std::holds_alternative<Supported>(value_); }
    bool isBlocked() const { return std::holds_alternative<Blocked>(value_); }
    bool operator==(const VersionStatus&) const = default;

private:
    Value value_;
};

}  // namespace vt
