#include "app/AccountMonitoring.h"

#include "accounts/AccountError.h"
#include "accounts/AccountManager.h"
#include "app/NetworkPathMonitor.h"
#include "platform/CancellationError.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "triage/AgentError.h"
#include "triage/EmailTriageAgent.h"

namespace vt {

namespace {

constexpr std::string_view kAccountMonitoringTag = "Vellumtide";

Error blockedStart() { return Error(AccountMonitoring::kBlockedStartText, "AppDelegate.versionBlocked"); }

}  // namespace

AccountMonitoring::AccountMonitoring(Parts parts) : parts_(std::move(parts)) {}

AccountMonitoring::~AccountMonitoring() { shutDown(); }

// MARK: The agent start

void AccountMonitoring::startEnabledAccounts(std::stop_token stop) {
    if (blocked_) {
        logLine(kAccountMonitoringTag, "Version blocked, IMAP agent not started");
        return;
    }
    std::vector<EmailAccount> enabled;
    for (EmailAccount& account : accountManager().accounts())
        if (account.isEnabled) enabled.push_back(std::move(account));
    if (enabled.empty()) {
        logLine(kAccountMonitoringTag, "No IMAP accounts configured, agent not started");
        return;
    }
    if (!parts_.ensureLocalModel()) {
        std::vector<StartsAwaitingModel::Start> starts;
        for (const EmailAccount& account : enabled) starts.push_back({account.id, account.email, true});
        awaitModel(starts, stop);
        return;
    }
    logLine(kAccountMonitoringTag, "Starting IMAP agent for %d account(s)", static_cast<int>(enabled.size()));
    if (parts_.agentStarting) parts_.agentStarting();
    for (const EmailAccount& account : enabled) {
        if (stop.stop_requested() || blocked_) return;
        startMonitoringWithRetry(account, stop);
    }
}

std::exception_ptr AccountMonitoring::startMonitoringWithRetry(const EmailAccount& account, std::stop_token stop) {
    try {
        startOneAccount(account.id, stop);
        logLine(kAccountMonitoringTag, "Started monitoring account: %@", account.email);
        return nullptr;
    } catch (const CancellationError&) {
        return std::current_exception();
    } catch (const std::exception& e) {
        if (stop.stop_requested()) return std::current_exception();
        logLine(kAccountMonitoringTag, "Failed to start monitoring %@: %@", account.email, localizedDescriptionOf(e));
        // A blocked version is no network trouble: nothing to retry.
        if (blocked_) return std::current_exception();
        logLine(kAccountMonitoringTag, "Will retry when network becomes available");
    }
    if (!waitForNetwork(stop)) return std::make_exception_ptr(CancellationError());
    try {
        startOneAccount(account.id, stop);
        logLine(kAccountMonitoringTag, "Started monitoring account %@ after network restored", account.email);
        return nullptr;
    } catch (const CancellationError&) {
        return std::current_exception();
    } catch (const std::exception& e) {
        if (!stop.stop_requested())
            logLine(kAccountMonitoringTag, "Retry after network restore also failed for %@: %@", account.email,
                    localizedDescriptionOf(e));
        return std::current_exception();
    }
}

bool AccountMonitoring::waitForNetwork(std::stop_token stop) {
    if (!parts_.network->waitUntilSatisfied(stop)) return false;
    parts_.sleeper->sleep(2, stop);
    return !stop.stop_requested();
}

void AccountMonitoring::startOneAccount(const UUID& accountId, std::stop_token stop) {
    if (blocked_) throw blockedStart();
    triageAgent().startMonitoring(accountId, stop);
    stopIfBlocked(accountId);
}

void AccountMonitoring::stopIfBlocked(const UUID& accountId) {
    // A block found while this start was under way: the stop of all monitoring may have run
    // before the account was stored.
    if (!blocked_) return;
    triageAgent().stopMonitoring(accountId);
    throw blockedStart();
}

// MARK: One account

void AccountMonitoring::start(const UUID& accountId, std::stop_token stop) {
    if (blocked_) throw blockedStart();
    if (parts_.ensureLocalModel()) {
        startOneAccount(accountId, stop);
        return;
    }
    std::string email;
    for (const EmailAccount& account : accountManager().accounts())
        if (account.id == accountId) email = account.email;
    std::vector<StartsAwaitingModel::Handle> entries = awaitModel({{accountId, email, false}}, stop);
    awaitingModel_.wait(entries.front(), stop);
}

void AccountMonitoring::stop(const UUID& accountId) {
    awaitingModel_.cancel(accountId);
    triageAgent().stopMonitoring(accountId);
}

void AccountMonitoring::restartWithCredentials(const UUID& accountId, const IMAPCredentials& credentials,
                                               std::stop_token stop) {
    if (parts_.hasLocalModel() || parts_.ensureLocalModel()) {
        triageAgent().restartMonitoring(accountId, credentials, stop);
        stopIfBlocked(accountId);
        return;
    }
    // The account starts again only with a local model, as every start does: the new tokens are
    // kept now, and it waits for the file beside the other starts.
    const auto* tokens = credentials.asOAuth2();
    if (!tokens) throw AgentError::restartNeedsOAuth2(accountId);
    triageAgent().stopMonitoring(accountId);
    std::optional<EmailAccount> account;
    for (EmailAccount& candidate : accountManager().accounts())
        if (candidate.id == accountId) account = std::move(candidate);
    if (!account) throw AccountError::accountNotFound(accountId);
    accountManager().saveCredentials(
        IMAPCredentials::oauth2(account->email, tokens->accessToken, tokens->refreshToken, tokens->expiresAt), accountId,
        stop);
    start(accountId, stop);
}

// MARK: Waiting for the model

std::vector<StartsAwaitingModel::Handle> AccountMonitoring::awaitModel(
    const std::vector<StartsAwaitingModel::Start>& starts, std::stop_token stop) {
    logLine(kAccountMonitoringTag, "Waiting for AI model download before starting IMAP agent…");
    std::vector<StartsAwaitingModel::Handle> entries;
    for (const StartsAwaitingModel::Start& start : starts) entries.push_back(awaitingModel_.add(start));
    // A file installed since the check above found none: the model status's follower may have
    // taken the registry before these were in it.
    if (parts_.hasLocalModel()) {
        std::vector<StartsAwaitingModel::Handle> taken;
        for (const auto& entry : entries)
            if (awaitingModel_.take(entry)) taken.push_back(entry);
        startTaken(taken, stop);
    }
    return entries;
}

void AccountMonitoring::startWaitingAccounts() {
    std::vector<StartsAwaitingModel::Handle> entries = awaitingModel_.takeAll();
    if (entries.empty()) return;
    tasks_.start("Starting the accounts that waited for the model",
                 [this, entries](std::stop_token stop) { startTaken(entries, stop); });
}

void AccountMonitoring::startTaken(const std::vector<StartsAwaitingModel::Handle>& entries, std::stop_token stop) {
    std::vector<EmailAccount> stored = accountManager().accounts();
    int agentStarts = 0;
    for (const auto& entry : entries)
        if (std::optional<StartsAwaitingModel::Start> start = awaitingModel_.begin(entry); start && start->withRetry)
            ++agentStarts;
    if (agentStarts > 0) {
        logLine(kAccountMonitoringTag, "Starting IMAP agent for %d account(s)", agentStarts);
        if (parts_.agentStarting) parts_.agentStarting();
    }
    for (const auto& entry : entries) {
        // Switched off or removed meanwhile: not started.
        std::optional<StartsAwaitingModel::Start> start = awaitingModel_.begin(entry);
        if (!start) continue;
        std::exception_ptr failure;
        if (stop.stop_requested()) {
            failure = std::make_exception_ptr(CancellationError());
        } else if (blocked_) {
            failure = std::make_exception_ptr(blockedStart());
        } else if (start->withRetry) {
            EmailAccount account;
            account.id = start->accountId;
            account.email = start->email;
            for (const EmailAccount& candidate : stored)
                if (candidate.id == start->accountId) account = candidate;
            failure = startMonitoringWithRetry(account, stop);
        } else {
            try {
                startOneAccount(start->accountId, stop);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        awaitingModel_.settle(entry, failure);
    }
}

}  // namespace vt
