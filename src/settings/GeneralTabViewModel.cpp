/*
 * Serves a settings page from members that copy three stored settings, while the counter's flag is
 * asked of the counter at each read. attached() takes the copies and announces them; after that
 * the setters keep copy and store in step. The login item is shown first and put right if
 * registering fails, whereas the values in the defaults are stored first and shown once that
 * worked. Calls that need the services do nothing, or answer false, while there are none.
 */
#include "settings/GeneralTabViewModel.h"

#include "app/AppServices.h"
#include "app/FeedbackForm.h"
#include "app/MenubarController.h"
#include "platform/Defaults.h"
#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/Scheduler.h"

namespace vt {

namespace {
constexpr const char* kGeneralTabViewModelTag = "Vellumtide";
}  // namespace

GeneralTabViewModel::GeneralTabViewModel(QObject* parent) : AppViewModel(parent) {}

GeneralTabViewModel::GeneralTabViewModel(AppServices& services, QObject* parent)
    : GeneralTabViewModel(services, Options{}, parent) {}

GeneralTabViewModel::GeneralTabViewModel(AppServices& services, Options options, QObject* parent)
    : AppViewModel(services, parent), options_(std::move(options)) {
    // options_ is set by now, so attached() finds the login item and the defaults given there.
    attach(services);
}

GeneralTabViewModel::~GeneralTabViewModel() = default;

Defaults& GeneralTabViewModel::standard() const {
    return options_.standardDefaults ? *options_.standardDefaults : Defaults::standard();
}

void GeneralTabViewModel::attached() {
    loginItem_ = options_.loginItem ? *options_.loginItem : LoginItem::mainApp();
    launchAtLogin_ = loginItem_->isEnabled();
    automaticInstallEnabled_ = standard().boolForKey(kAutomaticallyUpdateKey);
    skipQuitConfirmation_ = standard().boolForKey(MenubarController::kSkipQuitConfirmationKey);
    if (auto* counter = services()->counter())
        counterToken_ = counter->observeEnabled([this](const bool&) { emit counterEnabledChanged(); });
    emit launchAtLoginChanged();
    emit automaticInstallEnabledChanged();
    emit skipQuitConfirmationChanged();
    emit counterEnabledChanged();
}

void GeneralTabViewModel::setLaunchAtLogin(bool enabled) {
    // An equal value ends here, which also stops the correction in updateLaunchAtLogin() once the
    // shown state matches the item's.
    if (!loginItem_ || enabled == launchAtLogin_) return;
    launchAtLogin_ = enabled;
    emit launchAtLoginChanged();
    updateLaunchAtLogin(enabled);
}

void GeneralTabViewModel::updateLaunchAtLogin(bool enabled) {
    try {
        if (enabled) {
            loginItem_->registerItem();
        } else {
            loginItem_->unregisterItem();
        }
    } catch (const Error& error) {
        logLine(kGeneralTabViewModelTag, "Failed to update launch-at-login: %@", error.localizedDescription());
        // If registering failed and the item is still off, this takes the flag from true back to
        // false, announces it and unregisters; if the item turns out to be on, nothing more
        // happens.
        setLaunchAtLogin(loginItem_->isEnabled());
    }
}

void GeneralTabViewModel::setAutomaticInstallEnabled(bool enabled) {
    if (enabled == automaticInstallEnabled_) return;
    try {
        standard().setBool(kAutomaticallyUpdateKey, enabled);
    } catch (const Error& error) {
        logLine(kGeneralTabViewModelTag, "ERROR: Failed to store %@: %@", kAutomaticallyUpdateKey, error.localizedDescription());
        emit automaticInstallEnabledChanged();  // the switch goes back to the stored value
        return;
    }
    automaticInstallEnabled_ = enabled;
    emit automaticInstallEnabledChanged();
}

QString GeneralTabViewModel::automaticUpdatesCaption() {
    return QStringLiteral("New versions open their download page in your browser.");
}

bool GeneralTabViewModel::hasCounter() const { return services() && services()->counter(); }

bool GeneralTabViewModel::counterEnabled() const {
    auto* counter = services() ? services()->counter() : nullptr;
    return counter && counter->isEnabled();
}

void GeneralTabViewModel::setCounterEnabled(bool enabled) {
    auto* counter = services() ? services()->counter() : nullptr;
    if (!counter) return;
    // The state is loaded whole and saved whole, so that its other fields keep their values.
    auto state = counter->loadState();
    state.isEnabled = enabled;
    counter->saveState(state);
    // A store that could not be written publishes nothing: the switch goes back.
    emit counterEnabledChanged();
}

void GeneralTabViewModel::resetQuitConfirmation() {
    try {
        standard().setBool(MenubarController::kSkipQuitConfirmationKey, false);
    } catch (const Error& error) {
        logLine(kGeneralTabViewModelTag, "ERROR: Failed to store %@: %@", MenubarController::kSkipQuitConfirmationKey,
                error.localizedDescription());
        // The flag keeps its value here, so no signal is due.
        return;
    }
    skipQuitConfirmation_ = false;
    emit skipQuitConfirmationChanged();
}

// Without vt:: the name would find this method first and call itself without end.
bool GeneralTabViewModel::feedbackFormAvailable() { return vt::feedbackFormAvailable(); }

void GeneralTabViewModel::openFeedbackForm() {
    if (services()) vt::openFeedbackForm(*services());
}

void GeneralTabViewModel::rerunSetupGuide() {
    if (!services()) return;
    AppServices& services = *this->services();
    // The callback holds the services and not this view model, which may be gone when it runs; the
    // services must outlive the delay.
    services.scheduler().after(kSetupGuideDelaySeconds, [&services] { services.rerunSetupGuide(); }).release();
}

}  // namespace vt
