#pragma once

#include "platform/Defaults.h"
#include "records/AnalyticsOnboardingStep.h"
#include "records/AnyCodableValue.h"
#include "records/ErrorCategory.h"
#include "records/OpenPanelAPI.h"
#include "records/OpenPanelPayload.h"

#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vt {

// The one way product-usage events leave the machine. It holds the service's client
// identification, the global properties every event carries, the installation identifier and,
// after a beta enrolment, a profile identifier (in memory only). An event goes out only when the
// manager has been initialised with a client identifier and, for tracked events, the user has
// not opted out; nothing is queued or retried: an event that cannot be sent is logged and dropped.
//
// No operation fails. Operations that send block until the delivery attempt is over (sent,
// skipped, dropped or failed: at most about 10 seconds) and return early when `stop` is requested;
// callers that must not wait run them on a thread of their own. Thread-safe: several events may
// be in flight at once and reach the service in any order. Passwords, tokens and credentials are
// never passed as properties; the client secret is never logged.
class AnalyticsManager {
public:
    static constexpr std::string_view kEnabledKey = "analytics_enabled";
    static constexpr std::string_view kInstallationUUIDKey = "analytics_installation_uuid";
    static constexpr std::string_view kFirstInstallationTrackedKey = "analytics_first_installation_tracked";
    static constexpr std::string_view kFirstEmailProcessedTrackedKey = "analytics_first_email_processed_tracked";
    // Information keys with the client identification the service issued (empty: nothing is sent).
    static constexpr std::string_view kClientIDInfoKey = "AnalyticsClientID";
    static constexpr std::string_view kClientSecretInfoKey = "AnalyticsClientSecret";

    struct Options {
        // Where the setting, the installation identifier and the one-time flags live; the shared
        // defaults when null.
        Defaults* defaults = nullptr;
        double requestTimeoutSeconds = OpenPanelAPI::kTimeoutSeconds;
    };

    // The process-wide manager (shared defaults, 10-second requests).
    static AnalyticsManager& shared();

    explicit AnalyticsManager(Options options);
    AnalyticsManager(const AnalyticsManager&) = delete;
    AnalyticsManager& operator=(const AnalyticsManager&) = delete;

    // Stores the client identification and builds the global properties ("app_version",
    // "build_number", "macos_version", "installation_uuid"), once: later calls only log. An empty
    // client identifier counts as none, so such a build sends nothing.
    void initialize(std::string clientId, std::optional<std::string> clientSecret);
    // initialize() with the information keys (an empty secret counts as none).
    void initializeFromInfoKeys();

    // Read from the defaults, or created (a random upper-case UUID) and stored on first use.
    std::string installationUUID();

    // The user's setting, read afresh each time; absent means enabled.
    bool isAnalyticsEnabled() const;
    // Applies from the next tracked event; nothing is sent or cancelled.
    void setAnalyticsEnabled(bool enabled);

    // Sends the event with the global properties merged under its own (its own win), unless the
    // user opted out.
    void track(std::string_view name, std::optional<AnyCodableValue::Map> properties = std::nullopt,
               std::stop_token stop = {});

    // Keeps `profileId` for every later event until clearIdentity() and sends the description as
    // given, whatever the user's analytics setting.
    void identify(std::string profileId, std::optional<std::string> firstName, std::optional<std::string> lastName,
                  std::optional<std::string> email, std::optional<AnyCodableValue::Map> properties = std::nullopt,
                  std::stop_token stop = {});
    // Later events carry no profile identifier. Sends nothing.
    void clearIdentity();

    // "installation_first" and "first_email_processed", each handled once per installation: the
    // flag is stored whatever became of the event, and a call made while the same event is still
    // being sent sends nothing.
    void trackFirstInstallation(std::stop_token stop = {});
    void trackFirstEmailProcessed(std::stop_token stop = {});
    void trackError(ErrorCategory category, std::stop_token stop = {});
    void trackOnboardingStepCompleted(AnalyticsOnboardingStep step, std::stop_token stop = {});
    void trackOnboardingSkipped(AnalyticsOnboardingStep lastStep, std::stop_token stop = {});
    // "oauth_attempt" with "outcome" and, when given, "error" cut to its first 200 characters.
    void trackOAuthAttempt(std::string_view outcome, std::optional<std::string> error, std::stop_token stop = {});

    bool isInitialized() const;
    std::optional<std::string> profileId() const;

private:
    void send(const OpenPanelPayload& payload, std::stop_token stop);
    void trackOnce(std::string_view flagKey, std::string_view event, bool AnalyticsManager::*inFlight,
                   std::string_view alreadyLine, std::string_view doneLine, std::stop_token stop);

    Defaults& defaults_;
    const double timeoutSeconds_;

    mutable std::mutex mutex_;
    bool isInitialized_ = false;
    std::optional<std::string> clientId_;
    std::optional<std::string> clientSecret_;
    AnyCodableValue::Map globalProperties_;
    std::optional<std::string> profileId_;
    std::optional<std::string> installationUUID_;
    bool firstInstallationInFlight_ = false;
    bool firstEmailProcessedInFlight_ = false;

    // Guards only the first creation of the installation identifier, which reads and writes the
    // defaults; it is never held while anything else is called.
    std::mutex installationUUIDMutex_;
};

}  // namespace vt
