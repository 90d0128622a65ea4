/*
 * Loads and saves one free text of archiving rules in a defaults store, with a built-in text to
 * fall back on. The constructor settles which store is used and runs the migration, so later loads
 * and saves already see a migrated text. Both directions pass through validate(), so a text put
 * into the store by other means is checked when it is loaded.
 */
#include "records/PromptStorageManager.h"

#include "platform/Log.h"
#include "platform/Text.h"
#include "records/ValidationError.h"

#include <utility>

namespace vt {

namespace {
constexpr std::string_view kPromptStorageManagerTag = "Vellumtide";
}  // namespace

// loadPreferences() returns this text without validating it, so an edit must keep it non-empty and
// within kMaxCharacters.
const std::string PromptStorageManager::defaultPreferences =
    "These are the user preferences that tell you what types of emails to keep or to archive.\n"
    "\n"
    "Archive these types of emails:\n"
    "- Newsletters and promotional content\n"
    "- Automated notifications and alerts\n"
    "- Marketing emails and advertisements\n"
    "- Subscription updates and digests\n"
    "- Transactional emails (receipts, order confirmations, shipping notifications)\n"
    "\n"
    "Keep these types of emails in the inbox:\n"
    "- Personal correspondence from individuals\n"
    "- Work-related emails and professional communication regarding specific topics\n"
    "- Important updates and time-sensitive information\n"
    "- Calendar invitations and meeting requests\n"
    "- Direct replies to your emails\n"
    "- Security alerts, verification codes, and one-time passwords";

PromptStorageManager::PromptStorageManager(Defaults* defaults, std::string key) : defaults_(defaults), key_(std::move(key)) {
    // A store that is passed in is used as given and not owned, so it must outlive this object.
    if (!defaults_) {
        defaults_ = &Defaults::shared();
        if (defaults_ == &Defaults::standard())
            logLine(kPromptStorageManagerTag, "WARNING: Failed to create App Group UserDefaults, using standard defaults");
    }
    migrateToAppGroupIfNeeded();
}

PromptStorageManager::Validation PromptStorageManager::validate(std::string_view text) {
    if (text.empty()) return {false, "Preferences cannot be empty"};
    // Counts characters, not bytes: exactly 4000 pass and 4001 fail, however many bytes they take.
    if (text::characterCount(text) > kMaxCharacters)
        return {false, "Preferences exceed maximum length of " + std::to_string(kMaxCharacters) + " characters"};
    return {true, std::nullopt};
}

std::string PromptStorageManager::loadPreferences() const {
    auto stored = defaults_->stringValue(key_);
    if (!stored || stored->empty()) {
        logLine(kPromptStorageManagerTag, "No saved preferences found, using defaults (length=%d)", text::characterCount(defaultPreferences));
        return defaultPreferences;
    }
    auto check = validate(*stored);
    if (!check.isValid) {
        logLine(kPromptStorageManagerTag, "Saved preferences invalid (%@), using defaults", *check.message);
        return defaultPreferences;
    }
    logLine(kPromptStorageManagerTag, "Loaded user preferences (length=%d)", text::characterCount(*stored));
    // `*stored` is not a plain local variable, so without the move the return would copy the
    // string.
    return std::move(*stored);
}

void PromptStorageManager::savePreferences(std::string_view text) const {
    // Checked before the store is touched, so a rejected text leaves the previous one in place.
    auto check = validate(text);
    if (!check.isValid) {
        logLine(kPromptStorageManagerTag, "ERROR: Failed to save preferences - %@", *check.message);
        throw ValidationError(*check.message);
    }
    defaults_->setString(key_, text);
    logLine(kPromptStorageManagerTag, "Saved user preferences (length=%d)", text::characterCount(text));
}

void PromptStorageManager::migrateToAppGroupIfNeeded() {
    Defaults& standard = Defaults::standard();
    // Source and target would be the same store here. The flag stays unset, so the move can still
    // happen once the suite is available.
    if (defaults_ == &standard) return;
    if (defaults_->boolForKey(kDidMigrateKey)) return;
    try {
        auto old = standard.stringValue(key_);
        // A text already in the suite wins over the old one, even if it is empty.
        if (old && !old->empty() && !defaults_->stringValue(key_)) {
            defaults_->setString(key_, *old);
            logLine(kPromptStorageManagerTag, "Migrated preferences from standard UserDefaults to App Group (length=%d)",
                    text::characterCount(*old));
        }
        // Set even when nothing was copied. The old text stays in the standard defaults, so
        // without the flag a later reset, which removes the key from the suite, would bring it
        // back.
        defaults_->setBool(kDidMigrateKey, true);
    } catch (const Error& e) {
        // Left unflagged, so the next store tries again; building a store never fails.
        logLine(kPromptStorageManagerTag, "WARNING: Failed to migrate preferences: %@", e.description());
    }
}

}  // namespace vt
