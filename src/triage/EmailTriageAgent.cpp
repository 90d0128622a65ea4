/*
 * Runs one monitor per mail account and keeps the state that the monitors, the archive moves and
 * the shell's calls share. A start gets fresh credentials, connects a client and stores it
 * together with a MonitorLoop thread under one generation number; a stop cancels the start, joins
 * the thread and then disconnects the client. Threads that are not joined on the spot wait in
 * finishedTasks_ or background_ for reapFinished() or the destructor. mutex_ guards the maps and
 * is let go before threads are joined, clients disconnected or the main thread waited for; the
 * message ids have a mutex of their own. archiveEmail() and fetchRecentEmails() open a connection
 * of their own beside the monitor's.
 */
#include "triage/EmailTriageAgent.h"

#include "accounts/AccountError.h"
#include "accounts/AccountManager.h"
#include "accounts/GoogleOAuth2Manager.h"
#include "platform/CancellationError.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/Log.h"
#include "platform/MainThread.h"
#include "records/AnalyticsManager.h"
#include "records/EvalDatasetCollector.h"
#include "records/PendingArchiveMoves.h"
#include "records/ProcessingLogManager.h"
#include "triage/AgentError.h"
#include "triage/ArchiveFolderMissing.h"
#include "triage/ArchiveMove.h"
#include "triage/ErrorClassification.h"
#include "triage/IMAPClient.h"
#include "triage/InboxPreviews.h"
#include "triage/MessageTriage.h"
#include "triage/MonitorLoop.h"

#include <algorithm>
#include <stdexcept>

namespace vt {

namespace {

constexpr std::string_view kAgentTag = "Vellumtide IMAP";

// Turns the option into a reference within the initializer list, where a null pointer has to be
// caught before it is dereferenced.
MainThread& requireMainThread(MainThread* mainThread) {
    if (!mainThread) throw std::invalid_argument("EmailTriageAgent needs a main thread");
    return *mainThread;
}

}  // namespace

EmailTriageAgent::EmailTriageAgent(AccountManager& accountManager, std::shared_ptr<TriageDecisionMaker> decisionMaker,
                                   std::shared_ptr<ProcessingLogManager> processingLog, LoadPreferences loadPreferences,
                                   std::function<void()> onArchived, Options options)
    : accountManager_(accountManager),
      processingLog_(std::move(processingLog)),
      pendingMoves_(std::make_unique<PendingArchiveMoves>([log = processingLog_.get()] {
          // The null test is needed because this member is built before the constructor's body
          // refuses a missing log. The capture reads processingLog_, so that member has to be
          // declared ahead of pendingMoves_.
          return log ? log->logDirectoryURL() : std::nullopt;
      })),
      loadPreferences_(std::move(loadPreferences)),
      onArchived_(std::move(onArchived)),
      mainThread_(requireMainThread(options.mainThread)),
      sleeper_(options.sleeper ? *options.sleeper : Sleeper::system()),
      now_(options.now ? std::move(options.now) : std::function<Date()>(&Date::now)),
      refreshToken_(options.refreshToken ? std::move(options.refreshToken)
                                         : TokenRefresher(&GoogleOAuth2Manager::refreshAccessToken)),
      analytics_(options.analytics ? *options.analytics : AnalyticsManager::shared()),
      archiveFolderAsks_([&sleeper = sleeper_] { return sleeper.now(); }),
      evalCollector_(options.evalCollector ? *options.evalCollector : EvalDatasetCollector::shared()),
      defaults_(options.defaults ? *options.defaults : Defaults::shared()),
      clientFactory_(std::move(options.makeClient)),
      onModelUnavailable_(std::move(options.onModelUnavailable)),
      events_(std::make_shared<Channel<TriageEvent>>()),
      decisionMaker_(std::move(decisionMaker)) {
    if (!processingLog_) throw std::invalid_argument("EmailTriageAgent needs a processing log");
    // The agent is the log's one writer: what a killed run of it left half-written goes now.
    processingLog_->removeAbandonedTemporaryFiles();
    pendingMoves_->removeAbandonedTemporaryFiles();
}

// Takes the threads and clients out of the maps under the lock and ends them outside it, since an
// ending monitor needs the same lock in endMonitor().
EmailTriageAgent::~EmailTriageAgent() {
    std::vector<std::shared_ptr<MonitorTask>> tasks;
    std::vector<std::shared_ptr<IMAPClient>> clients;
    {
        std::lock_guard lock(mutex_);
        // From here on connectAndMonitor() stores no further monitor; a start that gets its
        // connection later closes it again.
        destroying_ = true;
        for (auto& [id, task] : monitoringTasks_) tasks.push_back(task);
        monitoringTasks_.clear();
        for (auto& [id, entry] : clients_) clients.push_back(entry.client);
        clients_.clear();
        for (auto& task : finishedTasks_) tasks.push_back(task);
        finishedTasks_.clear();
    }
    // The stop requests go out before the first join, so that the loops wind down side by side
    // instead of one after the other.
    for (auto& task : tasks) task->thread.request_stop();
    // All at once: each goodbye waits a little for a server that does not answer, and the
    // accounts' waits are not to add up.
    for (auto& client : clients) runInBackground([client] { client->disconnect(); });
    for (auto& task : tasks)
        if (task->thread.joinable()) task->thread.join();
    // Swapped out after the monitors are joined: the list then holds the disconnects started above
    // and whatever was queued while the monitors were still running.
    std::list<std::shared_ptr<BackgroundWork>> background;
    {
        std::lock_guard lock(mutex_);
        background.swap(background_);
    }
    for (auto& work : background)
        if (work->thread.joinable()) work->thread.join();
}

// Hands out a share of the ownership, so a caller in the middle of a decision keeps its maker
// alive when setDecisionMaker() puts another in its place.
std::shared_ptr<TriageDecisionMaker> EmailTriageAgent::decisionMaker() const {
    std::lock_guard lock(mutex_);
    return decisionMaker_;
}

void EmailTriageAgent::setDecisionMaker(std::shared_ptr<TriageDecisionMaker> decisionMaker) {
    std::lock_guard lock(mutex_);
    decisionMaker_ = std::move(decisionMaker);
}

std::shared_ptr<IMAPClient> EmailTriageAgent::makeClient(const std::string& host, std::uint16_t port) const {
    if (clientFactory_) return clientFactory_(host, port);
    return std::make_shared<IMAPClient>(host, port);
}

EmailAccount EmailTriageAgent::enabledAccount(const UUID& accountId) const {
    for (auto& account : accountManager_.accounts())
        if (account.id == accountId) {
            // A disabled account ends the search and is reported like an unknown one.
            if (!account.isEnabled) break;
            return account;
        }
    throw AgentError::accountNotFound(accountId);
}

// Blocks until `fn` has run. It must not be called with mutex_ held: the main thread may itself be
// waiting for that mutex, and neither would go on.
void EmailTriageAgent::onMainThread(const std::function<void()>& fn) const { mainThread_.invokeAndWait(fn); }

// Runs `work` on a thread of its own, kept in background_ until it is joined. `work` must not
// throw, as an exception that leaves a thread ends the process.
void EmailTriageAgent::runInBackground(std::function<void()> work) {
    auto entry = std::make_shared<BackgroundWork>();
    std::lock_guard lock(mutex_);
    // The thread gets a plain pointer because the entry owns the thread: with a shared pointer the
    // two would own each other. The pointer stays valid, since the entry is dropped after its
    // thread has been joined.
    entry->thread = std::jthread([raw = entry.get(), work = std::move(work)] {
        work();
        raw->done = true;
    });
    background_.push_back(std::move(entry));
}

// Joins the monitors that have been retired and the background work that is done; work still
// running stays in the list for a later call. The lists are emptied under the lock and the joins
// made outside it, because a monitor on its way out may still need the lock.
void EmailTriageAgent::reapFinished() {
    std::vector<std::shared_ptr<MonitorTask>> tasks;
    std::list<std::shared_ptr<BackgroundWork>> done;
    {
        std::lock_guard lock(mutex_);
        tasks.swap(finishedTasks_);
        for (auto it = background_.begin(); it != background_.end();) {
            if ((*it)->done) {
                done.push_back(*it);
                it = background_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // These have ended or are about to; the monitors among them were told to stop.
    for (auto& task : tasks)
        if (task->thread.joinable() && task->thread.get_id() != std::this_thread::get_id()) task->thread.join();
    // `done` is set as the thread's last step, so these joins hardly wait.
    for (auto& work : done)
        if (work->thread.joinable()) work->thread.join();
}

// Returns once the account is monitored, or throws why it is not. The first caller makes the
// StartUnderWay entry and connects; callers that come meanwhile wait for that entry and share its
// result, so that one account does not get two connections from overlapping starts.
void EmailTriageAgent::startMonitoring(const UUID& accountId, std::stop_token stop) {
    reapFinished();
    // Drops a remembered refusal, so that the next move asks the server for an archive folder
    // again instead of repeating the old answer. This happens even when the account turns out to
    // be monitored already.
    archiveFolderAsks_.forget(accountId);
    while (true) {
        std::shared_ptr<StartUnderWay> underWay;
        bool mine = false;
        {
            std::lock_guard lock(mutex_);
            if (monitoringTasks_.contains(accountId)) return;
            // The lookup inserts an empty pointer for an account with no start under way, and
            // whoever finds it empty becomes the one that connects. Look and claim share one lock,
            // so two callers cannot both take that part.
            auto& entry = starting_[accountId];
            if (!entry) {
                entry = std::make_shared<StartUnderWay>();
                mine = true;
            }
            underWay = entry;
        }
        if (mine) {
            std::exception_ptr failure;
            {
                // The start listens to a stop source of its own, because two sides can end it:
                // this caller's token, passed on here, and stopMonitoring(). If the token was
                // stopped before, the callback runs at once and the start is cancelled from the
                // outset.
                std::stop_callback forward(stop, [&underWay] { underWay->cancel.request_stop(); });
                try {
                    connectAndMonitor(accountId, underWay->cancel.get_token(), *underWay);
                } catch (...) {
                    // Held back until the entry is cleared and the waiting callers are released;
                    // rethrown from here, the exception would leave them waiting for a start that
                    // has ended.
                    failure = std::current_exception();
                }
            }
            bool superseded = false;
            {
                std::lock_guard lock(mutex_);
                // Removed before the waiting callers are woken: one that tries again then makes a
                // new entry instead of finding this ended one. `superseded` is read under mutex_
                // because stopMonitoring() writes it under that lock.
                starting_.erase(accountId);
                superseded = underWay->superseded;
            }
            {
                std::lock_guard lock(underWay->mutex);
                underWay->done = true;
                underWay->failure = failure;
                // Tells a start that was called off from one that failed by itself. If A connects
                // while B waits and A's token is stopped, A throws and B begins a start of its
                // own; if the server refuses the sign-in, both get the same exception. A start
                // asked for after stopMonitoring() likewise waits for the cancelled one to end and
                // then begins anew.
                underWay->abandoned = failure && (stop.stop_requested() || superseded);
            }
            underWay->ended.notify_all();
            if (failure) std::rethrow_exception(failure);
            return;
        }

        // Whoever asks meanwhile learns how that start ended: a caller told "started" is monitored.
        std::unique_lock lock(underWay->mutex);
        // False means that this waiting caller's own token was stopped before the start ended.
        // Only the wait is given up; the start goes on for the caller that made it.
        if (!underWay->ended.wait(lock, stop, [&] { return underWay->done; })) throw CancellationError();
        // That caller gave up, not this one: start again.
        if (underWay->abandoned) continue;
        if (underWay->failure) std::rethrow_exception(underWay->failure);
        return;
    }
}

// Does the slow part, credentials, token refresh and connect, without the lock, and takes it for
// the moment in which client and thread are stored. What happened in between is therefore checked
// again under the lock.
void EmailTriageAgent::connectAndMonitor(const UUID& accountId, std::stop_token stop, StartUnderWay& underWay) {
    const EmailAccount account = enabledAccount(accountId);
    std::shared_ptr<IMAPClient> client;
    try {
        IMAPCredentials stored = accountManager_.credentials(accountId, stop);
        IMAPCredentials fresh = freshCredentials(stored, accountId, stop);
        client = makeClient(account.imapHost, account.imapPort);
        client->connect(fresh, stop);
    } catch (const std::exception& e) {
        // A failed connect leaves the client without a session; nothing stays open. A start that
        // was called off says nothing about the account's sign-in.
        if (stop.stop_requested()) throw CancellationError();
        // A sign-in failure is also put into the account's state and sent as an event, since it
        // concerns the account and not just this call. Other failures reach the caller alone.
        if (isAuthError(e)) {
            const std::string message = localizedDescriptionOf(e);
            auto state = ensureMonitoringState(accountId);
            yield(TriageEvent::authError(accountId, message));
            state->setStatus(MonitoringState::Status::authError(message));
        }
        throw;
    }

    bool stored = false;
    bool calledOff = false;
    {
        std::lock_guard lock(mutex_);
        // Checked with the maps' lock held, which a stop of the account takes after calling the
        // start off: either this start sees that, or the stop sees the stored monitor.
        calledOff = stop.stop_requested() || underWay.superseded;
        if (!destroying_ && !calledOff) {
            // The number marks this client and this thread as a pair. When the loop of generation
            // 4 ends late, after a restart has stored generation 5, endMonitor() sees the
            // difference and leaves the newer pair in place.
            const std::uint64_t generation = ++nextGeneration_;
            clients_[accountId] = ClientEntry{generation, client};
            // Sent before the thread exists, so that `connected` comes ahead of whatever the loop
            // reports.
            yield(TriageEvent::connected(accountId));
            auto task = std::make_shared<MonitorTask>();
            task->generation = generation;
            // The thread starts while mutex_ is held: a loop that ends at once has to wait in
            // endMonitor() until its task is in the map, and so finds it there.
            task->thread = std::jthread([this, accountId, client, generation](std::stop_token loopStop) {
                MonitorLoop(*this, accountId, client, generation, loopStop).run();
            });
            monitoringTasks_[accountId] = std::move(task);
            stored = true;
        }
    }
    if (stored) return;
    // A client that was not stored has no other owner that would close its session.
    client->disconnect();
    if (calledOff) throw CancellationError();
}

// Replaces the OAuth tokens of an account and starts its monitor afresh. The kind of credentials
// is checked before the stop, so a wrong kind leaves a running monitor untouched. After the stop,
// an account that is gone or a save that fails leaves the account unmonitored.
void EmailTriageAgent::restartMonitoring(const UUID& accountId, const IMAPCredentials& credentials,
                                         std::stop_token stop) {
    const auto* oauth = credentials.asOAuth2();
    if (!oauth) throw AgentError::restartNeedsOAuth2(accountId);
    stopMonitoring(accountId);
    std::optional<EmailAccount> account;
    for (auto& candidate : accountManager_.accounts())
        if (candidate.id == accountId) account = candidate;
    if (!account) throw AccountError::accountNotFound(accountId);
    // Has to precede the start, which takes no credentials but loads the stored ones. The address
    // comes from the account, not from the credentials handed in.
    accountManager_.saveCredentials(
        IMAPCredentials::oauth2(account->email, oauth->accessToken, oauth->refreshToken, oauth->expiresAt), accountId,
        stop);
    startMonitoring(accountId, stop);
}

// Ends a start under way as well as a running monitor, and returns after the loop's thread has
// been joined and the client disconnected. With nothing running it still sends the `disconnected`
// event.
void EmailTriageAgent::stopMonitoring(const UUID& accountId) {
    std::shared_ptr<MonitorTask> task;
    std::shared_ptr<StartUnderWay> underWay;
    {
        std::lock_guard lock(mutex_);
        if (auto it = starting_.find(accountId); it != starting_.end()) {
            underWay = it->second;
            underWay->superseded = true;
        }
        if (auto it = monitoringTasks_.find(accountId); it != monitoringTasks_.end()) {
            task = std::move(it->second);
            monitoringTasks_.erase(it);
        }
    }
    // Outside the lock: the cancellation runs the stop callbacks of the start's waits.
    if (underWay) underWay->cancel.request_stop();
    if (task) {
        task->thread.request_stop();
        if (task->thread.joinable() && task->thread.get_id() != std::this_thread::get_id()) task->thread.join();
    }
    // Looked up after the join, because the ending loop may have taken the client through
    // endMonitor(). Then nothing is left here, and the client is not disconnected a second time
    // from this side.
    std::shared_ptr<IMAPClient> client;
    {
        std::lock_guard lock(mutex_);
        if (auto it = clients_.find(accountId); it != clients_.end()) {
            client = std::move(it->second.client);
            clients_.erase(it);
        }
    }
    // The disconnect ends the IDLE first, within the goodbye's own bound.
    if (client) client->disconnect();
    yield(TriageEvent::disconnected(accountId));
    reapFinished();
}

void EmailTriageAgent::stopAllMonitoring() {
    // The ids are copied first, since stopMonitoring() takes the lock itself and erases from the
    // map being walked. The accounts are stopped one after another, so their waits add up.
    std::vector<UUID> ids;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, task] : monitoringTasks_) ids.push_back(id);
    }
    for (auto& id : ids) stopMonitoring(id);
}

// The quick counterpart of stopAllMonitoring(): it asks the loops to stop and returns without
// waiting for them. The threads are left to reapFinished() or the destructor, the disconnects run
// in the background, and no `disconnected` event is sent from here.
void EmailTriageAgent::stopAll() {
    std::vector<std::shared_ptr<IMAPClient>> clients;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, task] : monitoringTasks_) {
            task->thread.request_stop();
            finishedTasks_.push_back(task);
        }
        monitoringTasks_.clear();
        for (auto& [id, entry] : clients_) clients.push_back(std::move(entry.client));
        clients_.clear();
    }
    for (auto& client : clients) runInBackground([client] { client->disconnect(); });
}

// Callers use the returned pointer after the lock is released, since a change to the state may
// have to wait for the main thread.
std::shared_ptr<MonitoringState> EmailTriageAgent::ensureMonitoringState(const UUID& accountId) {
    std::lock_guard lock(mutex_);
    auto& state = monitoringStates_[accountId];
    // Made under the lock, so overlapping first calls share one object; constructing it touches
    // nothing the main thread owns.
    if (!state) state = std::make_shared<MonitoringState>(mainThread_);
    return state;
}

// Returns the credentials as they are when they are not OAuth or the token lasts longer than the
// margin; else fetches a new token, stores it and returns it.
IMAPCredentials EmailTriageAgent::freshCredentials(const IMAPCredentials& credentials, const UUID& accountId,
                                                   std::stop_token stop) {
    const auto* oauth = credentials.asOAuth2();
    if (!oauth) return credentials;
    // A token that has expired gives a negative interval and one exactly at the margin is not
    // above it, so both are refreshed.
    if (oauth->expiresAt.timeIntervalSince(now_()) > kTokenRefreshMarginSeconds) return credentials;

    OAuth2TokenResponse answer = refreshToken_(oauth->refreshToken, stop);
    // The clock is read after the answer has come: a token good for 3600 seconds that arrives at
    // 12:00:00 is taken to end at 13:00:00.
    const Date expiresAt = now_().addingTimeInterval(static_cast<double>(answer.expiresIn));
    // An answer may leave out the refresh token. The old one then stays in use and has to be saved
    // again, or the next refresh would have nothing to send.
    const std::string refreshToken = answer.refreshToken ? *answer.refreshToken : oauth->refreshToken;

    // Looked up after the exchange because the account can be removed while it runs; the new token
    // is then not stored and the call throws.
    std::optional<EmailAccount> account;
    for (auto& candidate : accountManager_.accounts())
        if (candidate.id == accountId) account = candidate;
    if (!account) throw AccountError::accountNotFound(accountId);
    accountManager_.saveCredentials(IMAPCredentials::oauth2(account->email, answer.accessToken, refreshToken, expiresAt),
                                    accountId, stop);
    return IMAPCredentials::oauth2(oauth->email, answer.accessToken, refreshToken, expiresAt);
}

// Archives one message on a connection made for this call. The steps that can fail come in order
// of cost: the account, a remembered refusal, the credentials, and then the connection.
void EmailTriageAgent::archiveEmail(const UUID& accountId, std::uint32_t uid, std::optional<std::uint32_t> uidValidity,
                                    std::stop_token stop) {
    const EmailAccount account = enabledAccount(accountId);
    // A new connection knows no archive folder: while the server is not to be asked again, there
    // is nothing to connect for.
    if (std::optional<ArchiveFolderMissing> refused = archiveFolderAsks_.inForce(accountId)) {
        noteArchiveFolder(accountId, refused->refusalText());
        throw *refused;
    }
    IMAPCredentials fresh = freshCredentials(accountManager_.credentials(accountId, stop), accountId, stop);
    auto client = makeClient(account.imapHost, account.imapPort);
    client->connect(fresh, stop);
    try {
        client->selectMailbox(kInbox, stop);
        // A UID names a message only under the UIDVALIDITY it was read with. If a preview was read
        // under 7 and the inbox now has 8, UID 42 may be another message, so the call throws
        // before anything is moved. Without a given value the check is skipped.
        if (uidValidity && client->selectedUidValidity() != *uidValidity)
            throw AgentError::mailboxRenumbered(accountId, *uidValidity, client->selectedUidValidity());
        ArchiveMove::toArchive(*this, accountId, *client, uid, stop);
    } catch (...) {
        // The connection belongs to this call, so it is closed on the failing path too. A failed
        // connect lies outside the try, as it leaves no session to close.
        client->disconnect();
        throw;
    }
    client->disconnect();
    onMainThread(onArchived_);
}

std::vector<EmailPreview> EmailTriageAgent::fetchRecentEmails(const UUID& accountId, int count,
                                                              std::optional<std::uint32_t> beforeUID,
                                                              std::stop_token stop) {
    reapFinished();
    const EmailAccount account = enabledAccount(accountId);
    IMAPCredentials fresh = freshCredentials(accountManager_.credentials(accountId, stop), accountId, stop);
    auto client = makeClient(account.imapHost, account.imapPort);
    client->connect(fresh, stop);
    // The disconnect runs on its own so the previews come back at once; it runs on every path
    // past the connect.
    struct DisconnectLater {
        EmailTriageAgent& agent;
        std::shared_ptr<IMAPClient> client;
        ~DisconnectLater() {
            // Runs when the function is left, by return or by exception. The background thread
            // holds its own share of the client, which outlives this call until the disconnect is
            // through.
            agent.runInBackground([client = std::move(client)] { client->disconnect(); });
        }
    } disconnectLater{*this, client};

    const std::uint32_t uidNext = client->selectMailbox(kInbox, stop);
    auto previews = InboxPreviews::scan(*client, uidNext, count, beforeUID, stop);
    // Stamped on the previews so that a later archiveEmail() can tell whether their UIDs still
    // name the same messages.
    for (EmailPreview& preview : previews) preview.uidValidity = client->selectedUidValidity();
    return previews;
}

void EmailTriageAgent::processEmail(const UUID& accountId, IMAPClient& client, const MessageSummary& summary,
                                    std::stop_token stop) {
    MessageTriage(*this, accountId, client, summary, stop).run();
}

// Called for a loop that is ending. It takes out the entries of this generation and returns the
// client for the caller to close, or null when a stop has taken it already. The thread is passed
// to finishedTasks_ because it cannot join itself.
std::shared_ptr<IMAPClient> EmailTriageAgent::endMonitor(const UUID& accountId, std::uint64_t generation) {
    std::shared_ptr<IMAPClient> client;
    std::lock_guard lock(mutex_);
    if (auto it = monitoringTasks_.find(accountId); it != monitoringTasks_.end() && it->second->generation == generation) {
        // This thread is ending; whoever reaps next joins it.
        finishedTasks_.push_back(std::move(it->second));
        monitoringTasks_.erase(it);
    }
    if (auto it = clients_.find(accountId); it != clients_.end() && it->second.generation == generation) {
        client = std::move(it->second.client);
        clients_.erase(it);
    }
    return client;
}

bool EmailTriageAgent::isMonitoring(const UUID& accountId) const {
    std::lock_guard lock(mutex_);
    return monitoringTasks_.contains(accountId);
}

// Can differ from isMonitoring(): while stopMonitoring() joins the loop, the monitor is out of its
// map and the client may still be listed.
bool EmailTriageAgent::hasClient(const UUID& accountId) const {
    std::lock_guard lock(mutex_);
    return clients_.contains(accountId);
}

std::size_t EmailTriageAgent::processedMessageIdCount() const {
    std::lock_guard lock(messageIdsMutex_);
    return processedMessageIds_.size();
}

bool EmailTriageAgent::hasProcessedMessageId(const std::string& messageId) const { return containsMessageId(messageId); }

void EmailTriageAgent::waitForArchiveFolder(const ArchiveFolderWait& wait) { pendingMoves_->addWait(wait); }

std::vector<ArchiveFolderWait> EmailTriageAgent::waitingForArchiveFolder(const UUID& accountId) const {
    return pendingMoves_->waitsForAccount(accountId);
}

void EmailTriageAgent::stopWaitingForArchiveFolder(const UUID& accountId, std::uint32_t uid) {
    try {
        pendingMoves_->removeWait(accountId, uid);
    } catch (const std::exception& e) {
        // Still listed, it is looked for again, and let go again once it is not in the inbox.
        logLine(kAgentTag, "Failed to forget that UID %u waits for an archive folder: %@", uid, localizedDescriptionOf(e));
    }
}

// Reports the problem even if it is unchanged, unlike noteArchiveFolder(). A problem noted in this
// run wins over `stored`: with "B" known and "A" stored, "B" is told; with none known, "A" is told
// and kept, so that noting "A" again stays silent.
void EmailTriageAgent::tellArchiveFolderAgain(const UUID& accountId, const std::string& stored) {
    std::string problem = stored;
    {
        std::lock_guard lock(mutex_);
        auto& known = archiveProblems_[accountId];
        if (known) problem = *known;
        known = problem;
    }
    ensureMonitoringState(accountId)->setArchiveProblem(problem);
    yield(TriageEvent::archiveFolder(accountId, std::move(problem)));
}

void EmailTriageAgent::noteArchiveFolder(const UUID& accountId, std::optional<std::string> problem) {
    {
        std::lock_guard lock(mutex_);
        // A new entry starts out empty, which makes the first "no problem" silent. Noting nothing,
        // "X", "X", nothing, nothing in turn reports twice: the first "X" and the first time it is
        // cleared.
        auto [it, added] = archiveProblems_.try_emplace(accountId);
        if (!added && it->second == problem) return;
        if (added && !problem) return;  // nothing was wrong
        it->second = problem;
    }
    ensureMonitoringState(accountId)->setArchiveProblem(problem);
    yield(TriageEvent::archiveFolder(accountId, std::move(problem)));
}

void EmailTriageAgent::noteArchivedStayInInbox(const UUID& accountId, bool stay) {
    {
        std::lock_guard lock(mutex_);
        // Membership in the set is the value last noted, so only a change goes further and the log
        // line is not repeated for each message. An account not yet in the set counts as false.
        if (stay == archivedStayInInbox_.contains(accountId)) return;
        if (stay)
            archivedStayInInbox_.insert(accountId);
        else
            archivedStayInInbox_.erase(accountId);
    }
    if (stay)
        logLine(kAgentTag,
                "Archived messages also stay in INBOX, flagged \\Deleted, until the user's mail program expunges them: "
                "the user has messages of their own flagged \\Deleted there, which an EXPUNGE would remove too");
    ensureMonitoringState(accountId)->setArchivedStayInInbox(stay);
}

// Keeps one decision per account; a newer one takes the place of the one held.
void EmailTriageAgent::holdDecision(const UUID& accountId, HeldDecision held) {
    std::lock_guard lock(mutex_);
    heldDecisions_.insert_or_assign(accountId, std::move(held));
}

// Gives out a held decision once, to the message it was made for. With UIDVALIDITY 7 and UID 42
// held, asking for UID 43 under 7 leaves it in place for its own message, while asking under 8
// discards it, because its UID no longer names that message.
std::optional<TriageDecision> EmailTriageAgent::takeHeldDecision(const UUID& accountId, std::uint32_t uidValidity,
                                                                 std::uint32_t uid,
                                                                 const std::optional<std::string>& messageId) {
    std::lock_guard lock(mutex_);
    auto it = heldDecisions_.find(accountId);
    if (it == heldDecisions_.end()) return std::nullopt;
    if (it->second.uidValidity != uidValidity) {
        heldDecisions_.erase(it);
        return std::nullopt;
    }
    if (it->second.uid != uid || it->second.messageId != messageId) return std::nullopt;
    TriageDecision decision = std::move(it->second.decision);
    heldDecisions_.erase(it);
    return decision;
}

// Only looks: nothing is removed, and the Message-ID is not compared. takeHeldDecision() can
// therefore still come back empty after a true from here.
bool EmailTriageAgent::holdsDecision(const UUID& accountId, std::uint32_t uidValidity, std::uint32_t uid) const {
    std::lock_guard lock(mutex_);
    const auto it = heldDecisions_.find(accountId);
    return it != heldDecisions_.end() && it->second.uidValidity == uidValidity && it->second.uid == uid;
}

// Test and insertion share one lock, so of two callers with the same id just one gets true.
bool EmailTriageAgent::insertMessageId(const std::string& messageId) {
    std::lock_guard lock(messageIdsMutex_);
    return processedMessageIds_.insert(messageId).second;
}

bool EmailTriageAgent::containsMessageId(const std::string& messageId) const {
    std::lock_guard lock(messageIdsMutex_);
    return processedMessageIds_.contains(messageId);
}

void EmailTriageAgent::forgetMessageId(const std::string& messageId) {
    std::lock_guard lock(messageIdsMutex_);
    processedMessageIds_.erase(messageId);
}

void EmailTriageAgent::trimMessageIds() {
    std::lock_guard lock(messageIdsMutex_);
    // Nothing happens up to 1000 ids; beyond that the set shrinks to 500, so that the copying is
    // not repeated at each insertion. With 1001 ids `drop` is 501: indexes 0 to 500 go and 501 to
    // 1000 stay.
    if (processedMessageIds_.size() <= 1000) return;
    // The set has no age order: the members that come last in its iteration order survive.
    const std::size_t drop = processedMessageIds_.size() - 500;
    std::unordered_set<std::string> kept;
    std::size_t index = 0;
    for (auto& id : processedMessageIds_)
        if (index++ >= drop) kept.insert(id);
    processedMessageIds_ = std::move(kept);
}

}  // namespace vt
