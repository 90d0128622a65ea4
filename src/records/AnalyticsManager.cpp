/*
 * Builds analytics events and hands them to OpenPanelAPI under the credentials given to
 * initialize, which has to come first, since send drops payloads until then. The specific track
 * methods feed track, which merges in the global properties and the current profile; track and
 * identify both end in send, where a standard exception is logged and goes no further. mutex_
 * guards the credentials, global properties, profile, cached installation UUID and in-flight
 * flags, and it is released before a request goes out. The opt-out setting, the UUID and the
 * once-only flags are kept in defaults_, outside that lock.
 */
#include "records/AnalyticsManager.h"

#include "platform/Error.h"
#include "platform/InfoKeys.h"
#include "platform/Log.h"
#include "platform/SystemInfo.h"
#include "platform/Text.h"
#include "platform/Uuid.h"

#include <utility>

namespace vt {

namespace {

constexpr std::string_view kAnalyticsManagerTag = "AnalyticsManager";

void say(std::string_view message) { logLine(kAnalyticsManagerTag, "%@", message); }

// The information key when it is present and text, else "unknown".
std::string infoOrUnknown(std::string_view key) { return infoString(key).value_or("unknown"); }

}  // namespace

AnalyticsManager& AnalyticsManager::shared() {
    // Constructed on the first call; the language guarantees that concurrent first callers get the
    // same finished instance.
    static AnalyticsManager instance(Options{});
    return instance;
}

AnalyticsManager::AnalyticsManager(Options options)
    : defaults_(options.defaults ? *options.defaults : Defaults::shared()),
      timeoutSeconds_(options.requestTimeoutSeconds) {}

// Looks in the cache first, then in defaults_, and creates an identifier only when both are empty.
// The second mutex lets a single thread do the slow part while others can still take mutex_ for
// unrelated state. Lock order is installationUUIDMutex_ before mutex_; taking them the other way
// round elsewhere could deadlock.
std::string AnalyticsManager::installationUUID() {
    {
        std::lock_guard lock(mutex_);
        if (installationUUID_) return *installationUUID_;
    }
    std::lock_guard creating(installationUUIDMutex_);
    {
        // Checked again because another thread may have filled the cache while this one waited for
        // the creation lock; without it, both would go through defaults_.
        std::lock_guard lock(mutex_);
        if (installationUUID_) return *installationUUID_;
    }
    std::string uuid;
    if (auto stored = defaults_.stringValue(kInstallationUUIDKey)) {
        uuid = *stored;
    } else {
        uuid = UUID::random().string();
        try {
            defaults_.setString(kInstallationUUIDKey, uuid);
        } catch (const Error& e) {
            // This process keeps the identifier; the next one makes another attempt.
            say("Failed to store installation UUID: " + e.description());
        }
        say("Created new installation UUID: " + uuid);
    }
    std::lock_guard lock(mutex_);
    installationUUID_ = uuid;
    return uuid;
}

void AnalyticsManager::initialize(std::string clientId, std::optional<std::string> clientSecret) {
    if (isInitialized()) {
        say("Already initialized");
        return;
    }
    // Fetched before mutex_ is taken below: installationUUID locks mutex_ itself, and calling it
    // under that lock would also reverse the lock order.
    std::string uuid = installationUUID();
    AnyCodableValue::Map globals{
        {"app_version", infoOrUnknown("CFBundleShortVersionString")},
        {"build_number", infoOrUnknown("CFBundleVersion")},
        {"macos_version", operatingSystemVersionString()},
        {"installation_uuid", uuid},
    };
    bool initializedNow = false;
    {
        std::lock_guard lock(mutex_);
        // Checked again: another initialisation may have won meanwhile; its credentials stay.
        if (!isInitialized_) {
            // An empty client ID leaves clientId_ as it was although the manager still becomes
            // initialized, which is why send tests both.
            if (!clientId.empty()) clientId_ = std::move(clientId);
            clientSecret_ = std::move(clientSecret);
            globalProperties_ = std::move(globals);
            isInitialized_ = true;
            initializedNow = true;
        }
    }
    if (!initializedNow) {
        say("Already initialized");
        return;
    }
    say("Initialized with installation UUID: " + uuid);
}

void AnalyticsManager::initializeFromInfoKeys() {
    std::string secret = infoValue(kClientSecretInfoKey);
    // An empty secret is passed on as nullopt, so "no secret" has a single form from here on.
    initialize(infoValue(kClientIDInfoKey), secret.empty() ? std::nullopt : std::optional<std::string>(secret));
}

bool AnalyticsManager::isInitialized() const {
    std::lock_guard lock(mutex_);
    return isInitialized_;
}

std::optional<std::string> AnalyticsManager::profileId() const {
    std::lock_guard lock(mutex_);
    return profileId_;
}

// Analytics counts as enabled until a choice has been stored.
bool AnalyticsManager::isAnalyticsEnabled() const { return defaults_.boolValue(kEnabledKey).value_or(true); }

void AnalyticsManager::setAnalyticsEnabled(bool enabled) {
    try {
        defaults_.setBool(kEnabledKey, enabled);
    } catch (const Error& e) {
        say("Failed to store analytics setting: " + e.description());
        // Returns early so that the log does not announce a change that was not stored.
        return;
    }
    say(enabled ? "Analytics enabled" : "Analytics disabled (user opted out)");
}

// Works on a copy of the global properties, so values given for one event don't leak into the
// next. On a shared key the caller's value wins: passing "app_version" replaces the global one for
// this event.
void AnalyticsManager::track(std::string_view name, std::optional<AnyCodableValue::Map> properties,
                             std::stop_token stop) {
    if (!isAnalyticsEnabled()) {
        say("Analytics disabled, skipping event: " + std::string(name));
        return;
    }
    TrackPayload payload;
    payload.name = std::string(name);
    {
        std::lock_guard lock(mutex_);
        AnyCodableValue::Map merged = globalProperties_;
        if (properties)
            for (auto& [key, value] : *properties) merged.insert_or_assign(key, std::move(value));
        payload.properties = std::move(merged);
        payload.profileId = profileId_;
    }
    // Called after the lock is released, because send takes mutex_ itself and then performs the
    // request.
    send(OpenPanelPayload::track(std::move(payload)), stop);
}

void AnalyticsManager::identify(std::string profileId, std::optional<std::string> firstName,
                                std::optional<std::string> lastName, std::optional<std::string> email,
                                std::optional<AnyCodableValue::Map> properties, std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        // Copied here and moved only below, since the payload needs the value too. Storing it
        // before the request means later track calls carry this profile even if the request fails.
        profileId_ = profileId;
    }
    send(OpenPanelPayload::identify(IdentifyPayload{std::move(profileId), std::move(firstName), std::move(lastName),
                                                    std::move(email), std::move(properties)}),
         stop);
}

void AnalyticsManager::clearIdentity() {
    {
        std::lock_guard lock(mutex_);
        // Changes local state only, with no request; events built from now on have no profile ID.
        profileId_.reset();
    }
    say("Cleared user identity, reverting to anonymous");
}

// Copies the credentials under the lock and sends without it, so a slow request does not block
// other callers. An empty local clientId stands for both "not initialized" and "no client ID".
void AnalyticsManager::send(const OpenPanelPayload& payload, std::stop_token stop) {
    std::string clientId;
    std::optional<std::string> clientSecret;
    {
        std::lock_guard lock(mutex_);
        if (isInitialized_ && clientId_) {
            clientId = *clientId_;
            clientSecret = clientSecret_;
        }
    }
    if (clientId.empty()) {
        say("Not initialized, skipping event");
        return;
    }
    try {
        OpenPanelAPI::send(payload, clientId, clientSecret, stop, timeoutSeconds_);
    } catch (const std::exception& e) {
        say("Failed to send event: " + describe(e));
    }
}

// Sends an event and then records it in defaults_ under flagKey, so that later calls and later
// runs skip it. inFlight points to the member flag that covers the gap between those two steps: a
// second caller arriving meanwhile returns at once instead of sending a duplicate.
void AnalyticsManager::trackOnce(std::string_view flagKey, std::string_view event, bool AnalyticsManager::*inFlight,
                                 std::string_view alreadyLine, std::string_view doneLine, std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        if (this->*inFlight) return;
        this->*inFlight = true;
    }
    // Clears the in-flight flag on every way out, exceptions included. The destructor locks
    // mutex_, so this function must not hold it when returning.
    struct Done {
        AnalyticsManager* self;
        bool AnalyticsManager::*flag;
        ~Done() {
            std::lock_guard lock(self->mutex_);
            self->*flag = false;
        }
    } done{this, inFlight};

    // Read only after the in-flight flag is claimed. Read earlier, it could be false while another
    // thread was still finishing, and the event would go out twice.
    if (defaults_.boolForKey(flagKey)) {
        if (!alreadyLine.empty()) say(alreadyLine);
        return;
    }
    track(event, std::nullopt, stop);
    try {
        defaults_.setBool(flagKey, true);
    } catch (const Error& e) {
        say("Failed to store " + std::string(flagKey) + ": " + e.description());
        // With nothing stored, the next call finds the flag unset and tracks the event again.
        return;
    }
    say(doneLine);
}

void AnalyticsManager::trackFirstInstallation(std::stop_token stop) {
    trackOnce(kFirstInstallationTrackedKey, "installation_first", &AnalyticsManager::firstInstallationInFlight_,
              "First installation already tracked", "Tracked first installation", stop);
}

void AnalyticsManager::trackFirstEmailProcessed(std::stop_token stop) {
    // The empty text makes repeat calls silent, where the first-installation event logs a line.
    trackOnce(kFirstEmailProcessedTrackedKey, "first_email_processed", &AnalyticsManager::firstEmailProcessedInFlight_,
              "", "Tracked first email processed", stop);
}

void AnalyticsManager::trackError(ErrorCategory category, std::stop_token stop) {
    track("error_occurred", AnyCodableValue::Map{{"category", rawValue(category)}}, stop);
}

void AnalyticsManager::trackOnboardingStepCompleted(AnalyticsOnboardingStep step, std::stop_token stop) {
    track("onboarding_step_completed", AnyCodableValue::Map{{"step", rawValue(step)}}, stop);
}

void AnalyticsManager::trackOnboardingSkipped(AnalyticsOnboardingStep lastStep, std::stop_token stop) {
    track("onboarding_skipped", AnyCodableValue::Map{{"last_step", rawValue(lastStep)}}, stop);
}

void AnalyticsManager::trackOAuthAttempt(std::string_view outcome, std::optional<std::string> error,
                                         std::stop_token stop) {
    AnyCodableValue::Map properties{{"outcome", outcome}};
    // Limits the error text through text::prefix with 200; without an error the key is left out
    // altogether.
    if (error) properties.insert_or_assign("error", text::prefix(*error, 200));
    track("oauth_attempt", std::move(properties), stop);
}

}  // namespace vt
