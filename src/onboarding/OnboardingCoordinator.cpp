/*
 * Decides which wizard screen comes next and reports the user's way through to analytics. appear()
 * records the start, reads whether accounts are stored and begins a background check of the model
 * file; the two resulting flags let advance() skip steps. When no step is left, advance() calls
 * complete(), which stores the flag and posts the completion notification. Destroying a started
 * but unfinished wizard reports a skip instead. Background tasks get copied values or references
 * to services, and the fields here are changed on the main thread.
 */
#include "onboarding/OnboardingCoordinator.h"

#include "accounts/AccountManager.h"
#include "app/AppServices.h"
#include "app/ui/AppHandle.h"
#include "decision/ModelDownloadManager.h"
#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "platform/Scheduler.h"
#include "platform/TaskRunner.h"
#include "records/AnalyticsManager.h"

#include <cmath>
#include <stdexcept>

namespace vt {

namespace {
constexpr std::string_view kOnboardingCoordinatorTag = "Vellumtide";

// Analytics events of the wizard go out from work of their own that nothing waits for.
void sendAnalytics(AppServices& services, std::function<void(AnalyticsManager&, std::stop_token)> send) {
    // The task captures the analytics manager and not the coordinator, so an event sent from the
    // coordinator's destructor can still go out after the object is gone.
    AnalyticsManager& analytics = services.analytics();
    services.tasks().start("onboarding analytics",
                           [&analytics, send = std::move(send)](std::stop_token stop) { send(analytics, stop); });
}
}  // namespace

OnboardingCoordinator::OnboardingCoordinator(QObject* parent) : QObject(parent) {
    // A wizard opened again after completion starts with isComplete_ true, so closing it is not
    // reported as a skip.
    isComplete_ = stateManager_.hasCompletedOnboarding();
    currentStep_ = OnboardingStep::welcome;
}

OnboardingCoordinator::OnboardingCoordinator(AppServices& services, QObject* parent) : OnboardingCoordinator(parent) {
    services_ = &services;
}

OnboardingCoordinator::~OnboardingCoordinator() {
    // services() throws when no app was given, and an exception leaving a destructor would end the
    // program.
    if (services_) trackOnboardingSkipped();
}

void OnboardingCoordinator::setApp(AppHandle* app) {
    if (app_ == app) return;
    app_ = app;
    // Kept in step with app_: passing null clears it too, after which services() throws and the
    // destructor reports nothing.
    services_ = app ? &app->services() : nullptr;
    emit appChanged();
}

AppServices& OnboardingCoordinator::services() const {
    if (!services_) throw std::logic_error("OnboardingCoordinator: no app was given");
    return *services_;
}

QString OnboardingCoordinator::currentStepName() const {
    const std::string_view name = caseName(currentStep_);
    // A string_view need not end in a null character, so the length is passed along.
    return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

void OnboardingCoordinator::setModelDownloaded(bool value) {
    if (isModelDownloaded_ == value) return;
    isModelDownloaded_ = value;
    emit isModelDownloadedChanged();
}

void OnboardingCoordinator::setHasConnectedAccounts(bool value) {
    if (hasConnectedAccounts_ == value) return;
    hasConnectedAccounts_ = value;
    emit hasConnectedAccountsChanged();
}

void OnboardingCoordinator::setCurrentStep(OnboardingStep step) {
    if (currentStep_ == step) return;
    currentStep_ = step;
    emit currentStepChanged();
}

void OnboardingCoordinator::appear() {
    AppServices& s = services();
    trackOnboardingStarted();
    // The list lives in memory: reading it does not reach the secret store.
    setHasConnectedAccounts(!s.accountManager().accounts().empty());

    // The window may close before the check ends. The task only carries this pointer; it is tested
    // in the posted function, on the main thread where the coordinator lives and dies, so it
    // cannot go stale between test and use.
    QPointer<OnboardingCoordinator> self(this);
    ModelDownloadManager& models = s.modelManager();
    MainThread& main = s.mainThread();
    // Until the result arrives isModelDownloaded_ keeps its old value, false at first. Leaving the
    // welcome screen before then leads to the download step even if the file is there.
    s.tasks().start("model file check", [self, &models, &main](std::stop_token) {
        const bool downloaded = models.validatedStatus().kind() == ModelStatus::Kind::downloaded;
        main.post([self, downloaded] {
            if (self) self->setModelDownloaded(downloaded);
        });
    });
}

void OnboardingCoordinator::advance() {
    std::optional<OnboardingStep> next;
    switch (currentStep_) {
    case OnboardingStep::welcome:
        // With the model present and an account stored, welcome goes straight to customizePrompt;
        // with the model alone it goes to accountConnection.
        if (!isModelDownloaded_)
            next = OnboardingStep::modelDownload;
        else
            next = hasConnectedAccounts_ ? OnboardingStep::customizePrompt : OnboardingStep::accountConnection;
        break;
    case OnboardingStep::modelDownload:
        next = hasConnectedAccounts_ ? OnboardingStep::customizePrompt : OnboardingStep::accountConnection;
        break;
    case OnboardingStep::accountConnection: next = OnboardingStep::customizePrompt; break;
    case OnboardingStep::customizePrompt: next = OnboardingStep::inboxCleanup; break;
    case OnboardingStep::inboxCleanup: next = OnboardingStep::completion; break;
    // Leaves next empty, which is what sends the last screen to complete() below.
    case OnboardingStep::completion: break;
    }
    if (!next) {
        complete();
        return;
    }
    setCurrentStep(*next);
    // The event names the step just entered: going from welcome to modelDownload sends the one for
    // modelDownload. The event for welcome goes out in trackOnboardingStarted().
    trackStepCompleted(*next);
}

bool OnboardingCoordinator::advanceFrom(OnboardingStep from) {
    // Two requests from the download screen, say its button and then its timer, move the wizard
    // once: the first changes currentStep_ and the second returns false here.
    if (currentStep_ != from) return false;
    advance();
    return true;
}

bool OnboardingCoordinator::advanceFrom(int from) {
    const auto step = onboardingStepFromRawValue(from);
    // A number that is no step gives an empty optional and so false, without moving the wizard.
    return step && advanceFrom(*step);
}

void OnboardingCoordinator::complete() {
    AppServices& s = services();
    // Guards the signal only; the steps below run on each call. The flag is set even if storing
    // fails, which keeps the destructor from reporting a finished wizard as skipped.
    if (!isComplete_) {
        isComplete_ = true;
        emit isCompleteChanged();
    }
    try {
        stateManager_.setHasCompletedOnboarding(true);
    } catch (const std::exception& e) {
        // The agent still starts now; the wizard opens again at the next launch.
        logLine(kOnboardingCoordinatorTag, "ERROR: Failed to store onboarding completion: %@", describe(e));
    }
    // Both times are from the scheduler's clock, so they can be subtracted; 95.7 seconds are sent
    // as 95. The duration is 0 if complete() runs without a recorded start.
    const long long duration =
        onboardingStartTime_ ? static_cast<long long>(std::trunc(s.scheduler().now() - *onboardingStartTime_)) : 0;
    sendAnalytics(s, [duration](AnalyticsManager& analytics, std::stop_token stop) {
        analytics.track("onboarding_completed", AnyCodableValue::Map{{"duration_seconds", duration}}, stop);
    });
    logLine(kOnboardingCoordinatorTag, "Analytics: Onboarding completed (duration: %@s)", duration);
    NotificationCenter::defaultCenter().post(kOnboardingDidCompleteNotification);
}

void OnboardingCoordinator::completeAndClose() {
    complete();
    emit dismissRequested();
}

void OnboardingCoordinator::trackOnboardingStarted() {
    // A second appear() keeps the first start time, so the duration covers the whole visit.
    if (hasTrackedOnboardingStart_) return;
    AppServices& s = services();
    hasTrackedOnboardingStart_ = true;
    onboardingStartTime_ = s.scheduler().now();
    // Both events share one task so that the start is tracked before the welcome step; separate
    // tasks would not promise that order.
    sendAnalytics(s, [](AnalyticsManager& analytics, std::stop_token stop) {
        analytics.track("onboarding_started", std::nullopt, stop);
        analytics.trackOnboardingStepCompleted(AnalyticsOnboardingStep::welcome, stop);
    });
    logLine(kOnboardingCoordinatorTag, "Analytics: Onboarding started");
}

void OnboardingCoordinator::trackStepCompleted(OnboardingStep step) {
    const AnalyticsOnboardingStep mapped = analyticsStep(step);
    sendAnalytics(services(), [mapped](AnalyticsManager& analytics, std::stop_token stop) {
        analytics.trackOnboardingStepCompleted(mapped, stop);
    });
}

void OnboardingCoordinator::trackOnboardingSkipped() {
    // The window goes away once; a second report of the same leaving would count it twice.
    if (!hasTrackedOnboardingStart_ || isComplete_ || hasReportedSkip_) return;
    hasReportedSkip_ = true;
    // The step is read now and copied into the task, because the destructor calls this and
    // currentStep_ is gone soon after.
    const AnalyticsOnboardingStep mapped = analyticsStep(currentStep_);
    sendAnalytics(services(), [mapped](AnalyticsManager& analytics, std::stop_token stop) {
        analytics.trackOnboardingSkipped(mapped, stop);
    });
    logLine(kOnboardingCoordinatorTag, "Analytics: Onboarding skipped at step: %@", caseName(currentStep_));
}

// The step changes last, so the account and the cleared flag are already in place when
// currentStepChanged brings up the account screen.
void OnboardingCoordinator::redirectToAccountConnection(const EmailAccount& account) {
    reconnectAccount_ = account;
    emit reconnectAccountChanged();
    setHasConnectedAccounts(false);
    setCurrentStep(OnboardingStep::accountConnection);
}

QString OnboardingCoordinator::reconnectEmail() const {
    return reconnectAccount_ ? QString::fromStdString(reconnectAccount_->email) : QString();
}

// False also when there is no account to connect again.
bool OnboardingCoordinator::reconnectWithGoogle() const {
    return reconnectAccount_ && reconnectAccount_->authType == AuthType::oauth2;
}

}  // namespace vt
