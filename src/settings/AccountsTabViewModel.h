#pragma once

#include "accounts/EmailAccount.h"
#include "platform/Scheduler.h"
#include "settings/AccountRowModel.h"
#include "settings/AccountSetupModel.h"
#include "settings/AppViewModel.h"
#include "settings/MonitoringStateObject.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <exception>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vt {

// The Accounts tab: the store's accounts, one row each in the store's order, with each
// account's live status (the agent's MonitoringState, followed directly, so a change of the
// agent redraws that row at once); switching an account's monitoring on and off, removing it,
// and reconnecting one whose sign-in was refused. The list is read when the tab comes on screen
// and again after each of the tab's own actions, never polled.
//
// Every call into the account store and the agent runs on the services' task runner, so that a
// stop or a start runs to its end when the tab goes; results come back on the main thread and
// reach the tab only while it exists. Accounts are started and stopped through the application's
// AccountMonitoring, whose start waits for the model file while none exists: the row says so
// meanwhile, also in a tab opened after the start (the application holds the waits). Main thread
// only.
class AccountsTabViewModel : public AppViewModel {
    Q_OBJECT
    QML_ELEMENT
    // True until the first read of the list, states included, has finished; then never again.
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(QList<vt::AccountRowModel*> rows READ rows NOTIFY rowsChanged)
    Q_PROPERTY(bool isEmpty READ isEmpty NOTIFY rowsChanged)

public:
    // How often the relative last-sync texts are read again.
    static constexpr double kRelativeTimeRefreshSeconds = 60;

    explicit AccountsTabViewModel(QObject* parent = nullptr);
    // Loads at once.
    explicit AccountsTabViewModel(AppServices& services, QObject* parent = nullptr);
    ~AccountsTabViewModel() override;

    bool isLoading() const { return isLoading_; }
    QList<AccountRowModel*> rows() const { return rows_; }
    bool isEmpty() const { return rows_.isEmpty(); }
    AccountRowModel* row(const QString& accountId) const;
    // The state objects collected so far, by account (entries of accounts that left the list stay).
    std::size_t collectedStateCount() const { return states_.size(); }
    // Finished reads of the list.
    int loadCount() const { return loadCount_; }

    // Reads the list and collects every account's state object, then shows them.
    Q_INVOKABLE void loadAccounts();
    // Stores the row's account with its enabled flag flipped (that flag alone) and reads the list
    // again, so that the switch shows what is stored; then stops its monitoring, ending a start's
    // wait for the model file (it was on), or starts it (it was off), then reads the list again.
    // A flag that could not be stored changes nothing else, and the row's save failure says
    // why; other failures are dropped.
    Q_INVOKABLE void toggleAccount(const QString& accountId);
    // After the user confirmed: removes the account with its credentials, then stops its
    // monitoring (so that no start finds it in between), reads the list again. A list that could
    // not be stored keeps the account as it was, running or not, and the row's save failure
    // says why.
    Q_INVOKABLE void removeAccount(const QString& accountId);
    // The removal confirmation's headline, "Remove " + the address + "?", the address breakable
    // at its dots and its "@" (breakableAddress) so that a long one is not broken inside a word.
    Q_INVOKABLE QString removalTitle(const QString& email) const;
    // An OAuth account signs in again through the application; a password account needs its
    // password typed again: passwordNeeded() asks the view to open the sheet for it. An account
    // whose keyring is locked is started again with the Secret Service asked once more to unlock.
    Q_INVOKABLE void reconnectAccount(const QString& accountId);

    // The account setup sheet's completions. They work whether or not the tab still exists:
    // the new account is started by its own id (when enabled), a reconnected one is stopped and
    // started with its new credentials; the tab, while it exists, reads its list again.
    AccountSetupModel::Completion accountAddedCompletion();
    AccountSetupModel::Completion credentialsReplacedCompletion();

signals:
    void isLoadingChanged();
    void rowsChanged();
    void passwordNeeded(const QString& accountId);

protected:
    void attached() override;

private:
    // Starts the account on the task runner, after `before` there; the account counts as
    // waiting for the model meanwhile when no model file exists, and the tab, when it still
    // exists and `reload`, reads the list again after `before` and after the start.
    // `before` returns false when there is nothing to start after all.
    static void startAccount(AppServices& services, QPointer<AccountsTabViewModel> tab, const UUID& accountId,
                             std::function<bool()> before, bool reload);
    // From a worker: when `error` is a list that could not be stored, hands its text to the
    // account's row (while the tab exists) and says true.
    static bool reportedSaveFailure(AppServices& services, QPointer<AccountsTabViewModel> tab, const UUID& accountId,
                                    const std::exception& error);
    // The row's save failure, kept across reads of the list (empty: none).
    void setSaveFailure(const UUID& accountId, const QString& failure);
    void showWaiting(const UUID& accountId);
    void showWaiting(AccountRowModel& row);
    void applyLoad(const std::vector<EmailAccount>& accounts,
                   const std::vector<std::shared_ptr<MonitoringState>>& states);

    bool isLoading_ = true;
    int loadCount_ = 0;
    QList<AccountRowModel*> rows_;
    std::map<UUID, MonitoringStateObject*> states_;
    std::map<UUID, QString> saveFailures_;
    std::optional<std::size_t> waitsKey_;
    Scheduler::Handle refreshTimer_;
};

}  // namespace vt
