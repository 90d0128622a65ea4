/*
 * Keeps the enrolment in the defaults and mirrors it in two caches under one mutex. Enrolling
 * validates, writes, updates the caches and then, with the mutex released, identifies the user to
 * analytics. Leaving clears the stored state and the caches, then the analytics identity.
 */
#include "records/BetaTesterManager.h"

#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/Regex.h"
#include "platform/Text.h"
#include "platform/Uuid.h"
#include "records/BetaTesterError.h"

namespace vt {

namespace {

const Regex& emailPattern() {
    static const Regex pattern("^[A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,64}$");
    return pattern;
}

}  // namespace

BetaTesterManager& BetaTesterManager::shared() {
    static BetaTesterManager instance(Defaults::shared(), AnalyticsManager::shared());
    return instance;
}

BetaTesterManager::BetaTesterManager(Defaults& defaults, AnalyticsManager& analytics)
    : defaults_(defaults), analytics_(analytics) {
    loadState();
}

void BetaTesterManager::validate(std::string_view name, std::string_view email) {
    using Case = BetaTesterError::Case;
    // The checks see trimmed copies only, while enroll() stores the originals: " Al " counts as 2
    // characters, passes, and is kept with its spaces.
    std::string trimmedName = text::trimWhitespaceAndNewlines(name);
    if (trimmedName.empty()) throw BetaTesterError(Case::nameRequired);
    std::size_t length = text::characterCount(trimmedName);
    if (length < 2) throw BetaTesterError(Case::nameTooShort);
    if (length > 100) throw BetaTesterError(Case::nameTooLong);
    std::string trimmedEmail = text::trimWhitespaceAndNewlines(email);
    if (trimmedEmail.empty()) throw BetaTesterError(Case::emailRequired);
    if (!emailPattern().fullMatch(trimmedEmail)) throw BetaTesterError(Case::invalidEmailFormat);
}

void BetaTesterManager::loadStateLocked() {
    isEnrolled_ = defaults_.boolForKey(kEnrolledKey);
    auto stored = defaults_.value(kInfoKey);
    if (!stored) return;
    try {
        info_ = BetaTesterInfo::fromJSON(*stored);
    } catch (const Error&) {
        // An unreadable record is ignored: the flag alone says whether the user is enrolled.
    }
}

// Takes the lock and delegates; info() already holds the non-recursive mutex and so calls the
// Locked form directly.
void BetaTesterManager::loadState() {
    std::lock_guard lock(mutex_);
    loadStateLocked();
}

bool BetaTesterManager::isEnrolled() {
    std::lock_guard lock(mutex_);
    // The constructor has normally filled this cache, so a flag changed directly in the defaults
    // shows only after a reload.
    if (!isEnrolled_) isEnrolled_ = defaults_.boolForKey(kEnrolledKey);
    return *isEnrolled_;
}

std::optional<BetaTesterInfo> BetaTesterManager::info() {
    std::lock_guard lock(mutex_);
    // Absence is not cached: while there is no record, each call reads the defaults again and
    // refreshes the flag too.
    if (!info_) loadStateLocked();
    return info_;
}

void BetaTesterManager::enroll(std::string_view name, std::string_view email, std::stop_token stop) {
    validate(name, email);
    BetaTesterInfo info{std::string(name), std::string(email), Date::now()};
    {
        std::lock_guard lock(mutex_);
        // The record first and the flag second, so a flag is never left true without its record.
        defaults_.set(kInfoKey, info.toJSON());
        try {
            defaults_.setBool(kEnrolledKey, true);
        } catch (const Error&) {
            // Takes the record back when the flag cannot be stored. A failure here is swallowed,
            // so the rethrow below still delivers the flag's error.
            try {
                defaults_.remove(kInfoKey);
            } catch (const Error&) {
            }
            throw;
        }
        // The caches change only after both writes have succeeded.
        info_ = info;
        isEnrolled_ = true;
    }
    // Outside the lock because delivery may block; other threads can read the state meanwhile.
    identifyBetaTester(info, stop);
}

void BetaTesterManager::identifyBetaTester(const BetaTesterInfo& info, std::stop_token stop) {
    // Without a stored installation identifier a fresh one serves this identification only.
    auto stored = defaults_.stringValue(AnalyticsManager::kInstallationUUIDKey);
    // The key is read directly because installationUUID() would create and store an identifier.
    std::string profileId = stored ? *stored : UUID::random().string();
    AnyCodableValue::Map properties{
        {"beta_tester", true},
        {"enrolled_at", iso8601String(info.enrolledAt)},
    };
    // The name goes out unsplit as the first name, with no last name.
    analytics_.identify(std::move(profileId), info.name, std::nullopt, info.email, std::move(properties), stop);
}

void BetaTesterManager::unenroll() {
    {
        std::lock_guard lock(mutex_);
        try {
            defaults_.remove(kInfoKey);
            defaults_.setBool(kEnrolledKey, false);
        } catch (const Error& e) {
            logLine("Vellumtide", "ERROR: Failed to store beta enrolment: %@", e.description());
        }
        // Also runs after a failed write, whose error was only logged.
        info_.reset();
        isEnrolled_ = false;
    }
    analytics_.clearIdentity();
}

}  // namespace vt
