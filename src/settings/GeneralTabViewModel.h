#pragma once

#include "settings/AppViewModel.h"
// moc cannot read the C++20 library headers these bring in; it needs none of their names.
#ifndef Q_MOC_RUN
#include "app/DailyArchiveCounter.h"
#include "platform/LoginItem.h"
#endif

#include <QString>

#include <optional>

namespace vt {

class Defaults;

// The General tab's own settings: launch at login (the autostart desktop file), automatic
// updates ("SUAutomaticallyUpdate" in the standard defaults, which nothing on Linux acts on: the
// tab shows that switch off and unavailable, and the key keeps what was stored), the
// count badge of the tray icon (the counter's stored state, only its enabled flag changed), the
// way back to the quit confirmation ("skipQuitConfirmation" in the standard defaults), feedback
// and the setup guide. The analytics and beta rows have view models of their own. Main thread
// only; the settings are small local files read and written at once.
class GeneralTabViewModel : public AppViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(bool automaticInstallEnabled READ automaticInstallEnabled WRITE setAutomaticInstallEnabled NOTIFY
                   automaticInstallEnabledChanged)
    Q_PROPERTY(bool automaticInstallAvailable READ automaticInstallAvailable CONSTANT)
    Q_PROPERTY(QString automaticUpdatesCaption READ automaticUpdatesCaption CONSTANT)
    Q_PROPERTY(bool hasCounter READ hasCounter NOTIFY counterEnabledChanged)
    Q_PROPERTY(bool counterEnabled READ counterEnabled WRITE setCounterEnabled NOTIFY counterEnabledChanged)
    Q_PROPERTY(bool skipQuitConfirmation READ skipQuitConfirmation NOTIFY skipQuitConfirmationChanged)
    Q_PROPERTY(bool feedbackFormAvailable READ feedbackFormAvailable CONSTANT)

public:
    static constexpr const char* kAutomaticallyUpdateKey = "SUAutomaticallyUpdate";
    static constexpr double kSetupGuideDelaySeconds = 0.2;

    struct Options {
        std::optional<LoginItem> loginItem;  // LoginItem::mainApp() when absent
        Defaults* standardDefaults = nullptr;  // Defaults::standard() when null
    };

    explicit GeneralTabViewModel(QObject* parent = nullptr);
    explicit GeneralTabViewModel(AppServices& services, QObject* parent = nullptr);
    GeneralTabViewModel(AppServices& services, Options options, QObject* parent = nullptr);
    ~GeneralTabViewModel() override;

    bool launchAtLogin() const { return launchAtLogin_; }
    // A change registers or unregisters the login item; when that fails the switch takes the
    // item's real state, which is again a change.
    void setLaunchAtLogin(bool enabled);
    bool automaticInstallEnabled() const { return automaticInstallEnabled_; }
    void setAutomaticInstallEnabled(bool enabled);
    // Whether anything installs updates by itself: never on Linux, where the version check opens
    // the download page instead, so the switch shows off and cannot be turned on.
    static bool automaticInstallAvailable() { return false; }
    // What happens instead, under the switch.
    static QString automaticUpdatesCaption();
    bool hasCounter() const;
    bool counterEnabled() const;
    void setCounterEnabled(bool enabled);
    bool skipQuitConfirmation() const { return skipQuitConfirmation_; }

    // Makes the tray's Quit ask again.
    Q_INVOKABLE void resetQuitConfirmation();
    // Whether a feedback form address is configured (the button is disabled otherwise).
    static bool feedbackFormAvailable();
    Q_INVOKABLE void openFeedbackForm();
    // Opens the wizard 0.2 s from now, even when this tab is gone by then (the tab closes its
    // window first).
    Q_INVOKABLE void rerunSetupGuide();

signals:
    void launchAtLoginChanged();
    void automaticInstallEnabledChanged();
    void counterEnabledChanged();
    void skipQuitConfirmationChanged();

protected:
    void attached() override;

private:
    void updateLaunchAtLogin(bool enabled);
    Defaults& standard() const;

    Options options_;
    std::optional<LoginItem> loginItem_;
    bool launchAtLogin_ = false;
    bool automaticInstallEnabled_ = false;
    bool skipQuitConfirmation_ = false;
    DailyArchiveCounter::EnabledToken counterToken_;
};

}  // namespace vt
