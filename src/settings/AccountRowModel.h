#pragma once

#include "accounts/EmailAccount.h"
#include "settings/MonitoringStateObject.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace vt {

// One row of the Accounts tab: the account as the store held it when the list was read, and its
// live status from the agent's MonitoringState. The row's status texts follow every change of
// that state. Main thread only.
class AccountRowModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the Accounts tab")
    Q_PROPERTY(QString accountId READ accountId CONSTANT)
    Q_PROPERTY(QString email READ email CONSTANT)
    // "Gmail", "Outlook" or "IMAP".
    Q_PROPERTY(QString providerName READ providerName CONSTANT)
    // "OAuth" or "App Password".
    Q_PROPERTY(QString signInKind READ signInKind CONSTANT)
    Q_PROPERTY(bool isEnabled READ isEnabled CONSTANT)
    Q_PROPERTY(vt::MonitoringStateObject* monitoringState READ monitoringState CONSTANT)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
    // The Theme colour of the status text: "orange", "red", "green", "tertiary" or "secondary".
    Q_PROPERTY(QString statusTone READ statusTone NOTIFY statusChanged)
    // A small spinner before the text (reconnecting, or a start waiting for the AI model).
    Q_PROPERTY(bool showsSpinner READ showsSpinner NOTIFY statusChanged)
    // The warning symbol and the Reconnect button (the sign-in was refused, or the keyring is
    // locked).
    Q_PROPERTY(bool showsReconnect READ showsReconnect NOTIFY statusChanged)
    // The warning symbol alone (no Reconnect): the account has no archive folder.
    Q_PROPERTY(bool showsWarning READ showsWarning NOTIFY statusChanged)
    // While the status says "No archive folder": why, in the server's words (empty otherwise).
    Q_PROPERTY(QString archiveProblem READ archiveProblem NOTIFY statusChanged)
    // While the account's archived messages also stay in its inbox, marked deleted
    // (MonitoringState::archivedStayInInbox), a note that says so, whatever the status (empty
    // otherwise). Information: the status cell is not changed by it.
    Q_PROPERTY(QString archiveNote READ archiveNote NOTIFY statusChanged)
    // Why the last change made on this row could not be stored (empty: nothing went wrong).
    Q_PROPERTY(QString saveFailure READ saveFailure NOTIFY saveFailureChanged)

public:
    struct Status {
        QString text;
        QString tone;
        bool spinner = false;
        bool reconnect = false;
        bool warning = false;
        bool operator==(const Status&) const = default;
    };
    static constexpr const char* kWaitingForModelText = "Waiting for AI model";
    static constexpr const char* kKeyringLockedText = "Keyring locked";
    static constexpr const char* kNoArchiveFolderText = "No archive folder";
    static constexpr const char* kArchivedStayInInboxText =
        "Archived messages also stay in the inbox, marked deleted, until your mail program removes them.";

    // What the status cell shows. An account that synced at least once shows when that was,
    // connected or not; "Connected" and "Disconnected" only appear before the first sync. A
    // start of this account that waits for the model file shows that instead of the state, and
    // one that is being retried the failure it is retried after (a locked keyring in words of its
    // own, with Reconnect, which asks to unlock it); a connected account whose
    // monitor left a message in the inbox after a failure shows that failure, and one whose
    // monitor reconnects after the server turned its login away for now the server's words. A
    // connected account without an archive folder (`archiveProblem`, MonitoringState) says so in
    // red, with the warning symbol, before any of the connected texts.
    static Status describe(const MonitoringState::Status& status, std::optional<Date> lastSyncDate,
                           bool waitingForModel, Date now, const std::optional<QString>& startFailure = std::nullopt,
                           bool keyringLocked = false, const std::optional<std::string>& archiveProblem = std::nullopt);
    static QString providerName(EmailProvider provider);

    // `state` must outlive the row (the tab keeps both). `now` is the clock of the relative
    // last-sync text.
    AccountRowModel(EmailAccount account, MonitoringStateObject* state, std::function<Date()> now,
                    QObject* parent = nullptr);

    const EmailAccount& account() const { return account_; }
    QString accountId() const { return QString::fromStdString(account_.id.string()); }
    QString email() const { return QString::fromStdString(account_.email); }
    QString providerName() const { return providerName(account_.provider); }
    QString signInKind() const;
    bool isEnabled() const { return account_.isEnabled; }
    MonitoringStateObject* monitoringState() const { return state_; }

    Status status() const { return status_; }
    QString statusText() const { return status_.text; }
    QString statusTone() const { return status_.tone; }
    bool showsSpinner() const { return status_.spinner; }
    bool showsReconnect() const { return status_.reconnect; }
    bool showsWarning() const { return status_.warning; }
    QString archiveProblem() const { return archiveProblem_; }
    QString archiveNote() const { return archiveNote_; }

    QString saveFailure() const { return saveFailure_; }
    void setSaveFailure(const QString& failure);

    bool isWaitingForModel() const { return waitingForModel_; }
    void setWaitingForModel(bool waiting);
    void setStartFailure(std::optional<QString> failure, bool keyringLocked = false);
    // The start is being retried because the keyring is locked (Reconnect asks to unlock it).
    bool isKeyringLocked() const { return startFailure_ && keyringLocked_; }
    // Reads the clock again (the relative last-sync text ages).
    void refresh();

signals:
    void statusChanged();
    void saveFailureChanged();

private:
    EmailAccount account_;
    QPointer<MonitoringStateObject> state_;
    std::function<Date()> now_;
    bool waitingForModel_ = false;
    std::optional<QString> startFailure_;
    bool keyringLocked_ = false;
    Status status_;
    QString archiveProblem_;
    QString archiveNote_;
    QString saveFailure_;
};

}  // namespace vt
