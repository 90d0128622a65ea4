#pragma once

#include "platform/Defaults.h"

#include <optional>
#include <string>
#include <string_view>

namespace vt {

// The user's archiving rules: one free text kept in the shared defaults suite under `key`,
// checked against two limits, with the built-in `defaultPreferences` whenever no usable text is
// stored. A store holds no copy of the text: every load reads the defaults again, so a save made
// through any other store is seen at once. Cheap to build (the rules loader builds one per
// decision). Not shared between threads: each user builds its own; the defaults themselves are
// thread-safe.
class PromptStorageManager {
public:
    static constexpr std::string_view kUserPreferencesKey = "vellumtide.userPreferences";
    static constexpr std::string_view kDidMigrateKey = "vellumtide.didMigrateToAppGroup";
    static constexpr std::size_t kMaxCharacters = 4000;

    // The built-in rules: 700 characters, 16 lines joined by line feeds.
    static const std::string defaultPreferences;

    struct Validation {
        bool isValid = false;
        std::optional<std::string> message;  // present exactly when isValid is false
    };

    // Without a store, the shared suite; when that cannot be opened, the standard defaults (with a
    // WARNING line). Then moves a text an earlier version kept in the standard defaults into the
    // suite, once.
    explicit PromptStorageManager(Defaults* defaults = nullptr, std::string key = std::string(kUserPreferencesKey));

    // The stored text when present, not empty and valid (exactly as stored); otherwise
    // defaultPreferences. Writes nothing.
    std::string loadPreferences() const;

    // Stores a valid text unchanged (no trimming). Throws ValidationError with the message of
    // validate() for an invalid one and stores nothing.
    void savePreferences(std::string_view text) const;

    // Empty: "Preferences cannot be empty". More than 4000 user-perceived characters: "Preferences
    // exceed maximum length of 4000 characters". White space alone is valid.
    static Validation validate(std::string_view text);

    // Where the text lives; the rules editor's reset removes `key()` from `defaults()` itself.
    Defaults& defaults() const { return *defaults_; }
    const std::string& key() const { return key_; }

private:
    void migrateToAppGroupIfNeeded();

    Defaults* defaults_;
    std::string key_;
};

}  // namespace vt
