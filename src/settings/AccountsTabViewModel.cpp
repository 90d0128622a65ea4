#include "settings/AccountsTabViewModel.h"

#include "accounts/AccountError.h"
#include "accounts/AccountManager.h"
#include "app/AppServices.h"
#include "platform/MainThread.h"
#include "platform/TaskRunner.h"
#include "triage/EmailTriageAgent.h"

namespace vt {

namespace {

std::optional<UUID> idOf(const QString& accountId) { return UUID::parse(accountId.toStdString()); }

// From a worker: the tab, while it exists, reads its list again.
void reloadLater(AppServices& services, QPointer<AccountsTabViewModel> tab) {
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
    if (waitsKey_ && services()) services()->modelWaits().unlisten(*waitsKey_);
}

void AccountsTabViewModel::attached() {
    waitsKey_ = services()->modelWaits().listen([this](const UUID& accountId) { showWaiting(accountId); });
    refreshTimer_ = services()->scheduler().every(kRelativeTimeRefreshSeconds, [this] {
        for (AccountRowModel* row : rows_) row->refresh();
    });
    loadAccounts();
}

AccountRowModel* AccountsTabViewModel::row(const QString& accountId) const {
    for (AccountRowModel* row : rows_)
        if (row->accountId().compare(accountId, Qt::CaseInsensitive) == 0) return row;
    return nullptr;
}

void AccountsTabViewModel::loadAccounts() {
    if (!services()) return;
    AppServices& services = *this->services();
    QPointer<AccountsTabViewModel> self(this);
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
        auto& entry = states_[accounts[i].id];
        if (entry && entry->state() == states[i]) continue;
        if (entry) entry->deleteLater();
        entry = new MonitoringStateObject(states[i], this);
    }
    QList<AccountRowModel*> old = rows_;
    rows_.clear();
    for (const EmailAccount& account : accounts) {
        auto* row = new AccountRowModel(account, states_[account.id], [] { return Date::now(); }, this);
        row->setWaitingForModel(services()->modelWaits().contains(account.id));
        if (auto failure = failures_.find(account.id); failure != failures_.end()) row->setFailure(failure->second);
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

void AccountsTabViewModel::showWaiting(const UUID& accountId) {
    const bool waiting = services()->modelWaits().contains(accountId);
    for (AccountRowModel* row : rows_)
        if (row->account().id == accountId) row->setWaitingForModel(waiting);
}

void AccountsTabViewModel::setFailure(const UUID& accountId, const QString& failure) {
    if (failure.isEmpty())
        failures_.erase(accountId);
    else
        failures_[accountId] = failure;
    for (AccountRowModel* row : rows_)
        if (row->account().id == accountId) row->setFailure(failure);
}

bool AccountsTabViewModel::reportedSaveFailure(AppServices& services, QPointer<AccountsTabViewModel> tab,
                                               const UUID& accountId, const std::exception& error) {
    const auto* account = dynamic_cast<const AccountError*>(&error);
    if (!account || account->kind() != AccountError::Kind::saveFailed) return false;
    services.mainThread().post([tab, accountId, text = QString::fromStdString(account->localizedDescription())] {
        if (tab) tab->setFailure(accountId, text);
    });
    return true;
}

void AccountsTabViewModel::startAccount(AppServices& services, QPointer<AccountsTabViewModel> tab,
                                        const UUID& accountId, std::function<bool()> before, bool reload) {
    const bool waits = !services.hasLocalModel();
    if (waits) services.modelWaits().begin(accountId);
    services.tasks().start("start account", [&services, tab, accountId, before, reload, waits](std::stop_token stop) {
        if (before) {
            const bool start = before();
            // What `before` stored shows before the start, which may wait for the model file.
            if (reload) reloadLater(services, tab);
            if (!start) {
                services.mainThread().post([&services, accountId, waits] {
                    if (waits) services.modelWaits().end(accountId);
                });
                return;
            }
        }
        try {
            services.startAccount(accountId, stop);
        } catch (const std::exception&) {
            // The row shows what the agent made of it.
        }
        services.mainThread().post([&services, tab, accountId, reload, waits] {
            if (waits) services.modelWaits().end(accountId);
            if (tab && reload) tab->loadAccounts();
        });
    });
}

void AccountsTabViewModel::toggleAccount(const QString& accountId) {
    AccountRowModel* shown = row(accountId);
    if (!services() || !shown) return;
    AppServices& services = *this->services();
    const UUID id = shown->account().id;
    const bool wasEnabled = shown->account().isEnabled;
    setFailure(id, {});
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
        services.stopAccount(id);
        reloadLater(services, self);
    });
}

void AccountsTabViewModel::removeAccount(const QString& accountId) {
    auto id = idOf(accountId);
    if (!services() || !id) return;
    AppServices& services = *this->services();
    QPointer<AccountsTabViewModel> self(this);
    setFailure(*id, {});
    services.tasks().start("remove account", [&services, self, id = *id](std::stop_token stop) {
        services.stopAccount(id);
        try {
            services.accountManager().removeAccount(id, stop);
        } catch (const std::exception& e) {
            if (reportedSaveFailure(services, self, id, e)) {
                // Still stored: it runs again as it did, and the row says why it stayed.
                bool enabled = false;
                for (const EmailAccount& account : services.accountManager().accounts())
                    if (account.id == id) enabled = account.isEnabled;
                services.mainThread().post([&services, self, id, enabled] {
                    if (enabled)
                        startAccount(services, self, id, {}, true);
                    else if (self)
                        self->loadAccounts();
                });
                return;
            }
        }
        reloadLater(services, self);
    });
}

void AccountsTabViewModel::reconnectAccount(const QString& accountId) {
    AccountRowModel* shown = row(accountId);
    if (!services() || !shown) return;
    setFailure(shown->account().id, {});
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
        if (stored.isEnabled) startAccount(services, self, stored.id, {}, false);
    };
}

AccountSetupModel::Completion AccountsTabViewModel::credentialsReplacedCompletion() {
    AppServices& services = *this->services();
    QPointer<AccountsTabViewModel> self(this);
    return [&services, self](const EmailAccount& stored) {
        const UUID id = stored.id;
        if (stored.isEnabled)
            startAccount(
                services, self, id,
                [&services, id] {
                    services.triageAgent().stopMonitoring(id);
                    return true;
                },
                true);
        else if (self)
            self->loadAccounts();
    };
}

}  // namespace vt
