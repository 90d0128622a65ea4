#pragma once

#include "accounts/EmailAccount.h"
#include "accounts/IMAPCredentials.h"
#include "accounts/OAuth2TokenResponse.h"
#include "mail/MessageSummary.h"
#include "platform/Channel.h"
#include "platform/Dates.h"
#include "platform/Uuid.h"
#include "records/ProcessingLogEntry.h"
#include "triage/ArchiveFolderAsks.h"
#include "triage/EmailPreview.h"
#include "triage/MonitoringState.h"
#include "triage/TriageDecisionMaker.h"
#include "triage/TriageEvent.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace vt {

class AccountManager;
class AnalyticsManager;
class Defaults;
class EvalDatasetCollector;
class IMAPClient;
class MainThread;
class MonitorLoop;
class MessageTriage;
class PendingArchiveMoves;
class ProcessingLogManager;
struct ArchiveFolderWait;
class Sleeper;

// What the application shell's rules closure returns for each decision.
struct PromptInputs {
    std::string userPreferences;     // the user's archiving rules
    std::string systemInstructions;  // the fixed system prompt
};

// The triage engine's one long-lived object. Per account it owns one monitor (a worker thread
// running the monitor loop over the account's IMAPClient) and one MonitoringState; it publishes
// TriageEvent values on one stream; it holds the decision maker, the processing log and the two
// closures of the application shell.
//
// An actor: every method is safe from any thread (never the main thread for the blocking ones:
// the monitors hop to the main thread and wait). One lock guards the maps, the decision maker and
// the start marks; it is never held across I/O, a wait or a call into another object, so
// operations interleave freely, and each re-checks the maps after its waits.
//
// Per account at most one monitor runs: a start while a monitor runs returns at once, and a start
// while another start of the same account is under way waits for that one and ends as it ended;
// a stop of the account supersedes a start under way.
// Every map entry carries the generation of the start that made it, so a monitor that ends late
// removes only its own entries.
//
// An archive move is kept durably (PendingArchiveMoves, beside the log) from just before it is
// sent until its log entry is written; whatever ends the triage in between, the account's next
// IDLE start settles it from what the server shows and writes the entry once (an entry the log
// refused is written by the monitor's next retry that finds writing working again). Every move to
// the archive folder takes one road (ArchiveMove). A message decided for the archive while the
// account has no archive folder (the server refused to make one) waits for one on disk beside
// those moves, across restarts; a refused CREATE is asked again only on a back-off
// (ArchiveFolderAsks), and at a new start of the account.
//
// The destructor stops every monitor and waits for it, and for every clean-up it started.
class EmailTriageAgent {
public:
    using LoadPreferences = std::function<PromptInputs()>;
    using TokenRefresher = std::function<OAuth2TokenResponse(const std::string& refreshToken, std::stop_token stop)>;
    using ClientFactory = std::function<std::shared_ptr<IMAPClient>(const std::string& host, std::uint16_t port)>;

    // The agent's surroundings; what is left empty takes the process-wide default.
    struct Options {
        MainThread* mainThread = nullptr;                // required: where states change and onArchived runs
        Sleeper* sleeper = nullptr;                      // back-off waits (Sleeper::system())
        std::function<Date()> now;                       // the wall clock for token expiry (Date::now)
        TokenRefresher refreshToken;                     // GoogleOAuth2Manager::refreshAccessToken
        AnalyticsManager* analytics = nullptr;           // AnalyticsManager::shared()
        EvalDatasetCollector* evalCollector = nullptr;   // EvalDatasetCollector::shared()
        Defaults* defaults = nullptr;                    // the shared suite: per-account UIDVALIDITY marks
        ClientFactory makeClient;                        // IMAPClient(host, port)
        // Told, on the monitor's thread, when a monitor ended because the decision maker found
        // no model file (the message in hand left for the next start); it must not block.
        std::function<void()> onModelUnavailable;
    };

    static constexpr std::string_view kInbox = "INBOX";
    // A token that expires within this many seconds is refreshed before a login.
    static constexpr double kTokenRefreshMarginSeconds = 300;

    EmailTriageAgent(AccountManager& accountManager, std::shared_ptr<TriageDecisionMaker> decisionMaker,
                     std::shared_ptr<ProcessingLogManager> processingLog, LoadPreferences loadPreferences,
                     std::function<void()> onArchived, Options options);
    ~EmailTriageAgent();
    EmailTriageAgent(const EmailTriageAgent&) = delete;
    EmailTriageAgent& operator=(const EmailTriageAgent&) = delete;

    // The event stream: unbounded, one consumer, never closed while the agent lives.
    const std::shared_ptr<Channel<TriageEvent>>& events() const { return events_; }

    // The decision maker asked about the next message; a decision under way keeps the one it
    // started with.
    std::shared_ptr<TriageDecisionMaker> decisionMaker() const;
    void setDecisionMaker(std::shared_ptr<TriageDecisionMaker> decisionMaker);
    const LoadPreferences& loadPreferences() const { return loadPreferences_; }

    // Loads the account's credentials, makes them fresh, connects, yields `connected` and starts
    // the account's monitor; returns without waiting for its catch-up. The account's server is
    // asked for an archive folder again at its next move, whatever it refused before. Returns at once when the
    // account is monitored; while another start of it is under way, waits for that start and
    // returns or fails as it did (CancellationError when `stop` comes first; a start that was
    // itself cancelled, or superseded by a stop of the account, is made again by this one). A
    // start whose `stop` is requested before it stored the monitor stores nothing and fails with
    // CancellationError. Fails with AgentError::accountNotFound for an
    // account that is missing or disabled, or with the failure of loading, refreshing or
    // connecting; refused credentials (isAuthError: a refused refresh, or a login the server
    // refused for them) first yield `authError` and set the account's status to authError with
    // the same text. A login refused for the moment (too many connections) changes neither.
    void startMonitoring(const UUID& accountId, std::stop_token stop = {});

    // After a new Google sign-in: stops the account (a start with the old tokens under way
    // included), saves the tokens under the account's stored address and starts it again. Password credentials are refused up front
    // (AgentError::restartNeedsOAuth2), before anything is stopped; a missing account fails with
    // AccountError::accountNotFound after the stop.
    void restartMonitoring(const UUID& accountId, const IMAPCredentials& credentials, std::stop_token stop = {});

    // Stops the account's monitor and waits for it, ends its IDLE, disconnects it, and yields
    // `disconnected` without a reason (also when nothing ran). A start of the account under way
    // is cancelled and stores nothing: once this returns, no monitor of the account is stored
    // until it is started again. Never fails.
    void stopMonitoring(const UUID& accountId);
    // stopMonitoring for every account monitored when the call begins.
    void stopAllMonitoring();
    // Cancels every monitor without waiting and disconnects every client in the background;
    // yields nothing, returns at once (the machine is about to sleep).
    void stopAll();

    // The account's status object, made on first use and kept for the agent's life.
    std::shared_ptr<MonitoringState> ensureMonitoringState(const UUID& accountId);

    // Credentials usable for a login now: password credentials and tokens valid for more than
    // 300 s come back unchanged; other tokens are refreshed and the new ones saved under the
    // account's stored address (the returned ones keep the address passed in).
    IMAPCredentials freshCredentials(const IMAPCredentials& credentials, const UUID& accountId,
                                     std::stop_token stop = {});

    // Moves one INBOX message to the archive mailbox on a connection of its own, then runs
    // onArchived on the main thread. Yields no event and writes no log entry. While the account's
    // server refused to make an archive folder and is not to be asked again yet
    // (ArchiveFolderAsks), it fails at once with that refusal, connecting to nothing. Given the
    // UIDVALIDITY the UID was read under, it moves nothing when INBOX has another one now (the
    // UID may name another message) and fails with AgentError::mailboxRenumbered.
    void archiveEmail(const UUID& accountId, std::uint32_t uid, std::optional<std::uint32_t> uidValidity = std::nullopt,
                      std::stop_token stop = {});

    // The newest INBOX messages (below `beforeUID` when given), highest UID first, at most
    // `count`, scanning at most 10 windows of 50 UIDs, on a connection of its own. Each carries
    // the UIDVALIDITY its UID was read under.
    std::vector<EmailPreview> fetchRecentEmails(const UUID& accountId, int count,
                                                std::optional<std::uint32_t> beforeUID, std::stop_token stop = {});

    // The triage of one message (the monitor loop calls it; `client` has INBOX selected).
    // A message flagged \Deleted (waiting for another client's expunge) is left where it is,
    // untriaged and unlogged.
    // Completes normally when the message was skipped, decided, kept by the one-time-code gate or
    // failed with an ordinary failure (recorded in the log); rethrows connection and
    // authentication failures, the server's refusal of the raw fetch (a busy server: the command's
    // failure, not the message's) and the failure of a call stopped through `stop`, which leave
    // the message to be triaged again. An archive move whose record cannot be written is not sent:
    // AgentError::moveNotRecorded, the message left in the inbox with no entry, to be triaged again.
    void processEmail(const UUID& accountId, IMAPClient& client, const MessageSummary& summary,
                      std::stop_token stop = {});

    // Why the account has no archive folder (ArchiveFolderMissing::refusalText()), until a move
    // to its archive folder works (nullopt): set on the account's MonitoringState and told once
    // per change as TriageEvent::ArchiveFolder. The moves of the monitor and archiveEmail() tell it.
    void noteArchiveFolder(const UUID& accountId, std::optional<std::string> problem);
    // Whether the account's last archive move left its message in the inbox, flagged deleted,
    // beside the user's own deleted mail (MailServerSession::MoveResult::staysFlaggedDeleted):
    // set on the account's MonitoringState (archivedStayInInbox) and logged once when it starts to
    // hold, cleared when a move removes its message again. The moves of the monitor and
    // archiveEmail() tell it.
    void noteArchivedStayInInbox(const UUID& accountId, bool stay);
    // A monitor starts while messages wait for an archive folder: the problem is told again, for
    // listeners that forgot it (the tray forgets an account switched off), in the words last heard
    // from the server, else in `stored` (those kept with the waiting messages, after a restart).
    void tellArchiveFolderAgain(const UUID& accountId, const std::string& stored);

    // Whether the account has a monitor / a stored client.
    bool isMonitoring(const UUID& accountId) const;
    bool hasClient(const UUID& accountId) const;

    // The Message-IDs handled in this process (shared by all accounts).
    std::size_t processedMessageIdCount() const;
    bool hasProcessedMessageId(const std::string& messageId) const;

private:
    friend class ArchiveMove;
    friend class MonitorLoop;
    friend class MessageTriage;

    struct MonitorTask {
        std::uint64_t generation = 0;
        std::jthread thread;
    };
    struct ClientEntry {
        std::uint64_t generation = 0;
        std::shared_ptr<IMAPClient> client;
    };
    struct BackgroundWork {
        std::atomic<bool> done{false};
        std::jthread thread;
    };
    // A start under way, for the starts of the same account that come meanwhile.
    struct StartUnderWay {
        std::mutex mutex;
        std::condition_variable_any ended;
        bool done = false;
        std::exception_ptr failure;
        bool abandoned = false;  // it failed because its own caller stopped it, or a stop came
        // Requested by its caller's stop and by a stop of the account.
        std::stop_source cancel;
        bool superseded = false;  // a stop of the account came (guarded by the agent's mutex)
    };

    // The start itself, once this call holds the account's start mark; it stores nothing once
    // `stop` is requested or the start is superseded.
    void connectAndMonitor(const UUID& accountId, std::stop_token stop, StartUnderWay& underWay);
    std::shared_ptr<IMAPClient> makeClient(const std::string& host, std::uint16_t port) const;
    // The account from the list, enabled; AgentError::accountNotFound otherwise.
    EmailAccount enabledAccount(const UUID& accountId) const;

    void yield(TriageEvent event) { events_->send(std::move(event)); }
    void onMainThread(const std::function<void()>& fn) const;
    // Runs `work` on a thread of its own that the destructor waits for.
    void runInBackground(std::function<void()> work);
    // Joins the monitors that ended by themselves and finished background work.
    void reapFinished();
    // The monitor loop's end: drops this generation's entries; the client, when it was still the
    // loop's own, comes back to be disconnected.
    std::shared_ptr<IMAPClient> endMonitor(const UUID& accountId, std::uint64_t generation);

    // The decision of a message left in the inbox because its archive move could not be recorded,
    // kept for the next attempt at it so that the model is not asked again (one per account: the
    // monitor goes no further until it is through). See MessageTriage.
    struct HeldDecision {
        std::uint32_t uidValidity = 0;
        std::uint32_t uid = 0;
        std::optional<std::string> messageId;
        TriageDecision decision;
    };
    void holdDecision(const UUID& accountId, HeldDecision held);
    // Takes out the account's held decision when it is this message's under this UIDVALIDITY;
    // nullopt otherwise. One held under another UIDVALIDITY names no message any more and goes.
    std::optional<TriageDecision> takeHeldDecision(const UUID& accountId, std::uint32_t uidValidity, std::uint32_t uid,
                                                   const std::optional<std::string>& messageId);
    // Whether the account's held decision is that of `uid` under this UIDVALIDITY: its monitor
    // loop takes the message again with it.
    bool holdsDecision(const UUID& accountId, std::uint32_t uidValidity, std::uint32_t uid) const;

    // A message decided ARCHIVE whose move failed for want of an archive folder (none found, and
    // the server refused to make one): its entry records the failure, and the message stays in the
    // inbox until the account has an archive folder; then its monitor moves it, with this decision,
    // and rewrites the entry (MonitorLoop). Kept beside the pending moves, so that it outlives the
    // process; throws what the file throws when it cannot take it.
    void waitForArchiveFolder(const ArchiveFolderWait& wait);
    std::vector<ArchiveFolderWait> waitingForArchiveFolder(const UUID& accountId) const;
    void stopWaitingForArchiveFolder(const UUID& accountId, std::uint32_t uid);

    // processedMessageIds; see MessageTriage and MonitorLoop.
    bool insertMessageId(const std::string& messageId);  // false when already present
    bool containsMessageId(const std::string& messageId) const;
    void forgetMessageId(const std::string& messageId);
    void trimMessageIds();

    AccountManager& accountManager_;
    const std::shared_ptr<ProcessingLogManager> processingLog_;
    // Archive moves sent but not yet in the log, beside the log; see MessageTriage and MonitorLoop.
    const std::unique_ptr<PendingArchiveMoves> pendingMoves_;
    const LoadPreferences loadPreferences_;
    const std::function<void()> onArchived_;
    MainThread& mainThread_;
    Sleeper& sleeper_;
    const std::function<Date()> now_;
    const TokenRefresher refreshToken_;
    AnalyticsManager& analytics_;
    ArchiveFolderAsks archiveFolderAsks_;
    EvalDatasetCollector& evalCollector_;
    Defaults& defaults_;
    const ClientFactory clientFactory_;
    const std::function<void()> onModelUnavailable_;
    const std::shared_ptr<Channel<TriageEvent>> events_;

    mutable std::mutex mutex_;  // guards the fields below
    std::shared_ptr<TriageDecisionMaker> decisionMaker_;
    std::map<UUID, std::shared_ptr<MonitorTask>> monitoringTasks_;
    std::map<UUID, ClientEntry> clients_;
    std::map<UUID, std::shared_ptr<MonitoringState>> monitoringStates_;
    std::map<UUID, std::shared_ptr<StartUnderWay>> starting_;  // starts between their check and their store
    std::uint64_t nextGeneration_ = 0;
    std::vector<std::shared_ptr<MonitorTask>> finishedTasks_;  // ended or cancelled, to be joined
    std::list<std::shared_ptr<BackgroundWork>> background_;
    bool destroying_ = false;
    std::map<UUID, HeldDecision> heldDecisions_;
    std::map<UUID, std::optional<std::string>> archiveProblems_;
    std::set<UUID> archivedStayInInbox_;

    mutable std::mutex messageIdsMutex_;
    std::unordered_set<std::string> processedMessageIds_;
};

}  // namespace vt
