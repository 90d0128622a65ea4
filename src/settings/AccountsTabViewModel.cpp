/*
 * Shows the stored accounts as rows and carries out what the user does to them: switching on and
 * off, removing and reconnecting. Blocking work runs on the task runner and posts its outcome to
 * the main thread, where loadAccounts() leads to a full rebuild of the rows by applyLoad().
 * Because rows are replaced on each load, what must outlast them is kept by account id in states_,
 * saveFailures_ and the monitoring's model waits. Workers carry the tab as a QPointer and test it
 * only in the posted call, so an operation goes on after the tab has gone.
 */
#include "settings/AccountsTabViewModel.h"

#include "accounts/AccountError.h"
#include "accounts/AccountManager.h"
#include "app/AccountMonitoring.h"
#include "app/AppServices.h"
#include "platform/MainThread.h"
#include "platform/TaskRunner.h"
#include "settings/BreakableAddress.h"
#include "triage/EmailTriageAgent.h"

namespace vt {

namespace {

std::optional<UUID> idOf(const QString& accountId) { return UUID::parse(accountId.toStdString()); }

// From a worker: the tab, while it exists, reads its list again.
void reloadLater(AppServices& services, QPointer<AccountsTabViewModel> tab) {
    // The pointer is tested inside the posted call and not on the worker, where the tab could be
    // deleted between the test and the use.
    services.mainThread().post([tab] {
        if (tab) tab->loadAccounts();
    });
}

}  // namespace

AccountsTabViewModel::AccountsTabViewModel(QObject* parent) : AppViewModel(parent) {}

AccountsTabViewModel::AccountsTabViewModel(AppServices& services, QObject* parent) : AppViewModel(services, parent) {
    attach(services);
}

AccountsTabViewModel::~AccountsTabViewModel() {
    // The listener holds a bare `this`, so it must be gone before the tab is. The key is empty
    // when no services were ever attached.
    if (waitsKey_ && services()) services()->accountMonitoring().modelWaits().unlisten(*waitsKey_);
}

void AccountsTabViewModel::attached() {
    waitsKey_ = services()->accountMonitoring().modelWaits().listen([this](const UUID& accountId) { showWaiting(accountId); });
    refreshTimer_ = services()->scheduler().every(kRelativeTimeRefreshSeconds, [this] {
        for (AccountRowModel* row : rows_) row->refresh();
    });
    loadAccounts();
}

AccountRowModel* AccountsTabViewModel::row(const QString& accountId) const {
    // UUID text may come in either letter case, so "AB12" has to find "ab12". The row found is
    // good only until the next load replaces it.
    for (AccountRowModel* row : rows_)
        if (row->accountId().compare(accountId, Qt::CaseInsensitive) == 0) return row;
    return nullptr;
}

void AccountsTabViewModel::loadAccounts() {
    if (!services()) return;
    AppServices& services = *this->services();
    QPointer<AccountsTabViewModel> self(this);
    // The two lists are built in step: states[i] belongs to accounts[i], and applyLoad() relies on
    // that.
    services.tasks().start("load accounts", [&services, self](std::stop_token) {
        std::vector<EmailAccount> accounts = services.accountManager().accounts();
        std::vector<std::shared_ptr<MonitoringState>> states;
        states.reserve(accounts.size());
        for (const EmailAccount& account : accounts) states.push_back(services.triageAgent().ensureMonitoringState(account.id));
        services.mainThread().post([self, accounts, states] {
            if (self) self->applyLoad(accounts, states);
        });
    });
}

void AccountsTabViewModel::applyLoad(const std::vector<EmailAccount>& accounts,
                                     const std::vector<std::shared_ptr<MonitoringState>>& states) {
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        // A new id gets a null entry here and its object below. An account whose monitoring state
        // is the same one as before keeps its object across loads; only a different state gets a
        // new one.
        auto& entry = states_[accounts[i].id];
        if (entry && entry->state() == states[i]) continue;
        if (entry) entry->deleteLater();
        entry = new MonitoringStateObject(states[i], this);
    }
    // The old rows are kept until rowsChanged has been emitted, so that QML has moved to the new
    // list before they are deleted; deleteLater() then waits for the event loop.
    QList<AccountRowModel*> old = rows_;
    rows_.clear();
    for (const EmailAccount& account : accounts) {
        auto* row = new AccountRowModel(account, states_[account.id], [] { return Date::now(); }, this);
        // A fresh row knows nothing of earlier events, so its waiting mark and its failures are
        // put back from the state kept outside the rows.
        showWaiting(*row);
        if (auto failure = saveFailures_.find(account.id); failure != saveFailures_.end()) row->setSaveFailure(failure->second);
        rows_.push_back(row);
    }
    ++loadCount_;
    emit rowsChanged();
    for (AccountRowModel* row : old) row->deleteLater();
    if (isLoading_) {
        isLoading_ = false;
        emit isLoadingChanged();
    }
}

// An id without a row is ignored: when its row is made, applyLoad() reads the waiting state
// itself.
void AccountsTabViewModel::showWaiting(const UUID& accountId) {
    for (AccountRowModel* row : rows_)
        if (row->account().id == accountId) showWaiting(*row);
}

void AccountsTabViewModel::showWaiting(AccountRowModel& row) {
    const ModelWaits& waits = services()->accountMonitoring().modelWaits();
    row.setWaitingForModel(waits.contains(row.account().id));
    std::optional<std::string> failure = waits.retryFailure(row.account().id);
    // No failure is passed on as nullopt, which clears the text of an earlier one.
    row.setStartFailure(failure ? std::optional<QString>(QString::fromStdString(*failure)) : std::nullopt,
                        waits.keyringLocked(row.account().id));
}

// The text goes both into the map, for rows made by later loads, and onto the row shown now. An
// empty text clears both.
void AccountsTabViewModel::setSaveFailure(const UUID& accountId, const QString& failure) {
    if (failure.isEmpty())
        saveFailures_.erase(accountId);
    else
        saveFailures_[accountId] = failure;
    for (AccountRowModel* row : rows_)
        if (row->account().id == accountId) row->setSaveFailure(failure);
}

bool AccountsTabViewModel::reportedSaveFailure(AppServices& services, QPointer<AccountsTabViewModel> tab,
                                               const UUID& accountId, const std::exception& error) {
    // Only a failed save is reported and gives true; for another error nothing is posted and the
    // caller decides how to go on. The text is copied before posting, since the exception does not
    // outlive the caller's catch block.
    const auto* account = dynamic_cast<const AccountError*>(&error);
    if (!account || account->kind() != AccountError::Kind::saveFailed) return false;
    services.mainThread().post([tab, accountId, text = QString::fromStdString(account->localizedDescription())] {
        if (tab) tab->setSaveFailure(accountId, text);
    });
    return true;
}

void AccountsTabViewModel::startAccount(AppServices& services, QPointer<AccountsTabViewModel> tab,
                                        const UUID& accountId, std::function<bool()> before, bool reload) {
    // Read once and carried along, so that begin() and end() stay paired: if the model arrives
    // during the start, the wait begun here is still ended. begin() comes before the task is
    // queued, so the row can show the wait at once.
    const bool waits = !services.hasLocalModel();
    if (waits) services.accountMonitoring().modelWaits().begin(accountId);
    services.tasks().start("start account", [&services, tab, accountId, before, reload, waits](std::stop_token stop) {
        if (before) {
            const bool start = before();
            // What `before` stored shows before the start, which may wait for the model file.
            if (reload) reloadLater(services, tab);
            // `before` called the start off, so the wait begun above has to be ended on this path
            // too.
            if (!start) {
                services.mainThread().post([&services, accountId, waits] {
                    if (waits) services.accountMonitoring().modelWaits().end(accountId);
                });
                return;
            }
        }
        try {
            services.accountMonitoring().start(accountId, stop);
        } catch (const std::exception&) {
            // The row shows what the agent made of it.
        }
        // Reached after a failed start as well, since the exception stops at the catch above;
        // otherwise the row would go on waiting.
        services.mainThread().post([&services, tab, accountId, reload, waits] {
            if (waits) services.accountMonitoring().modelWaits().end(accountId);
            if (tab && reload) tab->loadAccounts();
        });
    });
}

void AccountsTabViewModel::toggleAccount(const QString& accountId) {
    AccountRowModel* shown = row(accountId);
    if (!services() || !shown) return;
    AppServices& services = *this->services();
    const UUID id = shown->account().id;
    // The direction comes from the row the user saw, not from a new read of the store.
    const bool wasEnabled = shown->account().isEnabled;
    setSaveFailure(id, {});
    QPointer<AccountsTabViewModel> self(this);
    if (!wasEnabled) {
        startAccount(
            services, self, id,
            [&services, self, id] {
                try {
                    services.accountManager().setEnabled(id, true);
                } catch (const std::exception& e) {
                    // Not stored, so not switched on: the row says why.
                    if (reportedSaveFailure(services, self, id, e)) return false;
                    // Started all the same; the start finds what the store holds.
                }
                return true;
            },
            true);
        return;
    }
    // The store is changed before monitoring stops, so a reported save failure leaves the account
    // running, as the list still says. The first reload shows the switch off without waiting for
    // stop(); the second picks up what stop() changed.
    services.tasks().start("stop account", [&services, self, id](std::stop_token) {
        try {
            services.accountManager().setEnabled(id, false);
        } catch (const std::exception& e) {
            // Still stored as on, it keeps running: the row says why.
            if (reportedSaveFailure(services, self, id, e)) {
                reloadLater(services, self);
                return;
            }
        }
        reloadLater(services, self);
        // Also ends a start of it that waits for the model file.
        services.accountMonitoring().stop(id);
        reloadLater(services, self);
    });
}

// Works from the id alone, so unlike toggleAccount() it needs no row; text that is not a UUID does
// nothing.
void AccountsTabViewModel::removeAccount(const QString& accountId) {
    auto id = idOf(accountId);
    if (!services() || !id) return;
    AppServices& services = *this->services();
    QPointer<AccountsTabViewModel> self(this);
    setSaveFailure(*id, {});
    services.tasks().start("remove account", [&services, self, id = *id](std::stop_token stop) {
        try {
            services.accountMonitoring().remove(id, stop);
        } catch (const std::exception& e) {
            // Still stored, it goes on as it was: the row says why it stayed.
            reportedSaveFailure(services, self, id, e);
        }
        reloadLater(services, self);
    });
}

QString AccountsTabViewModel::removalTitle(const QString& email) const {
    return QStringLiteral("Remove ") + breakableAddress(email) + QStringLiteral("?");
}

// The order of the checks matters: a locked keyring comes first, because a password account would
// otherwise be asked for a password that is still stored. Then a password account asks for a new
// one through passwordNeeded, and the other sign-in types authenticate again.
void AccountsTabViewModel::reconnectAccount(const QString& accountId) {
    AccountRowModel* shown = row(accountId);
    if (!services() || !shown) return;
    setSaveFailure(shown->account().id, {});
    // Nothing is wrong with the sign-in: the Secret Service is asked once more to unlock.
    if (shown->isKeyringLocked()) {
        services()->accountMonitoring().unlockKeyringAndStart(shown->account().id);
        return;
    }
    if (shown->account().authType == AuthType::password) {
        emit passwordNeeded(shown->accountId());
        return;
    }
    services()->reauthenticate(shown->account().id);
    loadAccounts();
}

AccountSetupModel::Completion AccountsTabViewModel::accountAddedCompletion() {
    AppServices& services = *this->services();
    QPointer<AccountsTabViewModel> self(this);
    return [&services, self](const EmailAccount& stored) {
        if (self) self->loadAccounts();
        // Started even when the tab has gone. No reload is asked for, as the list was already
        // requested above; an account stored as off is only listed.
        if (stored.isEnabled) startAccount(services, self, stored.id, {}, false);
    };
}

AccountSetupModel::Completion AccountsTabViewModel::credentialsReplacedCompletion() {
    AppServices& services = *this->services();
    QPointer<AccountsTabViewModel> self(this);
    return [&services, self](const EmailAccount& stored) {
        const UUID id = stored.id;
        // The stop is passed as `before`, so it runs on the worker and in the same task as the
        // start, which cannot overtake it. An account that is switched off has its credentials
        // replaced but is not started; only the list is read again.
        if (stored.isEnabled)
            // What the old credentials were doing is called off first.
            startAccount(
                services, self, id,
                [&services, id] {
                    services.accountMonitoring().stop(id);
                    return true;
                },
                true);
        else if (self)
            self->loadAccounts();
    };
}

}  // namespace vt
