/*
 * Keeps one logged-in server session and one IDLE watch at most, and passes mail operations on to
 * that session. An operation takes its own shared pointer to the session under the mutex and calls
 * the server after unlocking, so another thread can replace or drop the session without destroying
 * it under a running call. A watch has a pump thread that turns server events into notices on a
 * channel. Teardown moves the handles out under the lock and ends them outside it. connect() has
 * to succeed before operations that need a session.
 */
#include "triage/IMAPClient.h"

#include "mail/IdleSession.h"
#include "mail/MailServerError.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "triage/ArchiveFolderMissing.h"
#include "triage/IMAPClientError.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string_view>

namespace vt {

namespace {

constexpr std::string_view kIMAPClientTag = "Vellumtide IMAP";

}  // namespace

IMAPClient::IMAPClient(std::string host, std::uint16_t port)
    : IMAPClient(std::move(host), port, MailServerSession::Options{}) {}

IMAPClient::IMAPClient(std::string host, std::uint16_t port, MailServerSession::Options sessionOptions,
                       IdleSettings idleSettings)
    : host_(std::move(host)), port_(port), sessionOptions_(std::move(sessionOptions)), idleSettings_(idleSettings) {}

// Sends neither DONE nor LOGOUT. Closing the watch before the join lets the pump's wait for events
// end, and the pump closes the notice stream on its way out, so a reader of that stream sees its
// end.
IMAPClient::~IMAPClient() {
    std::shared_ptr<IdleSession> idle;
    std::jthread pump;
    std::shared_ptr<MailServerSession> server;
    {
        std::lock_guard lock(mutex_);
        takeIdleLocked(idle, pump);
        server = std::move(server_);
    }
    if (idle) idle->close();
    if (pump.joinable()) {
        pump.request_stop();
        pump.join();
    }
    if (server) server->disconnect();
}

void IMAPClient::connect(const IMAPCredentials& credentials, std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        // Only the reported state changes here. isConnected() looks at server_, so it stays true
        // while a reconnect is under way.
        connectionState_ = {ConnectionState::Case::connecting, {}};
    }
    // Built in a local, so the session held so far goes on serving other calls until the new one
    // has logged in and listed its folders.
    auto session = std::make_shared<MailServerSession>(host_, port_, sessionOptions_);
    std::optional<std::string> archive;
    try {
        session->connect(stop);
        if (auto* password = credentials.asPassword())
            session->login(password->username, password->password, stop);
        else if (auto* oauth = credentials.asOAuth2())
            session->authenticateXOAUTH2(oauth->email, oauth->accessToken, stop);
        // The namespaces and both listings come before archiveChoice(), which chooses from what
        // they returned.
        session->personalNamespaces(stop);
        session->listMailboxes("*", stop);
        session->listSpecialUseMailboxes(stop);
        archive = session->archiveChoice().found();
    } catch (const std::exception& e) {
        // server_ has not been touched yet, so a failed reconnect leaves the old session usable
        // even though the state now reads error.
        session->disconnect();
        std::lock_guard lock(mutex_);
        connectionState_ = {ConnectionState::Case::error, localizedDescriptionOf(e)};
        throw;
    }
    if (archive)
        logLine(kIMAPClientTag, "Archive folder: %@", *archive);
    else
        logLine(kIMAPClientTag, "Warning: no archive folder found");

    std::shared_ptr<MailServerSession> previous;
    {
        std::lock_guard lock(mutex_);
        // Session, archive name, token expiry and state change under one lock, so a reader cannot
        // pair the new session with the old account data. An archive that was not found also
        // clears the name known before.
        previous = std::move(server_);
        server_ = std::move(session);
        archiveMailboxName_ = std::move(archive);
        const auto* oauth = credentials.asOAuth2();
        accessTokenExpiresAt_ = oauth ? std::optional<Date>(oauth->expiresAt) : std::nullopt;
        connectionState_ = {ConnectionState::Case::connected, {}};
    }
    // Released without LOGOUT; its connections close with it.
    if (previous) previous->disconnect();
}

void IMAPClient::disconnect(std::stop_token stop) noexcept {
    std::shared_ptr<IdleSession> idle;
    std::jthread pump;
    std::shared_ptr<MailServerSession> server;
    {
        std::lock_guard lock(mutex_);
        // Whoever takes the handles owns them. A concurrent stopIdle() or second disconnect()
        // finds them empty and ends nothing twice.
        takeIdleLocked(idle, pump);
        server = std::move(server_);
        accessTokenExpiresAt_.reset();
        connectionState_ = {ConnectionState::Case::disconnected, {}};
    }
    // The watch and the commands have connections of their own: their goodbyes go at the same
    // time, and neither waits past the logout's time-out, so that a server gone silent holds up
    // no stop and no quit.
    const auto deadline = std::chrono::steady_clock::now() + sessionOptions_.logoutTimeout;
    // Serves two causes with one token: the caller's stop, forwarded by the callback, and the
    // deadline, after which it is requested below. forward is declared later and so destroyed
    // first; its callback cannot reach a dead source.
    std::stop_source goodbye;
    std::stop_callback forward(stop, [&goodbye] { goodbye.request_stop(); });
    // A thread's join has no time-out, so the end of the watch is signalled through this flag. The
    // _any variant of the condition variable is the one that can also wait on a stop token.
    struct WatchEnd {
        std::mutex mutex;
        std::condition_variable_any ended;
        bool done = false;
    } watchEnd;
    std::jthread endingWatch;
    if (idle || pump.joinable()) {
        // Captures locals by reference, so this thread has to be joined before the function
        // returns.
        endingWatch = std::jthread([&] {
            endIdle(idle, pump, goodbye.get_token());
            std::lock_guard lock(watchEnd.mutex);
            watchEnd.done = true;
            watchEnd.ended.notify_all();
        });
    }
    if (server) {
        try {
            // Runs on the calling thread while endingWatch sends DONE. An exception must not leave
            // this noexcept function, as that would end the program.
            server->logout(goodbye.get_token());
        } catch (...) {
        }
    }
    if (endingWatch.joinable()) {
        std::unique_lock lock(watchEnd.mutex);
        // The deadline was set before the logout, so its time counts too: with a time-out of 5
        // seconds and a logout that took 3, at most 2 are left here. The predicate covers a watch
        // that ended before the wait began.
        watchEnd.ended.wait_until(lock, goodbye.get_token(), deadline, [&] { return watchEnd.done; });
    }
    // Without effect if the watch has ended already; otherwise it makes endIdle() give up waiting
    // for the server, so that the join does not hang on a silent one.
    goodbye.request_stop();
    if (endingWatch.joinable()) endingWatch.join();
    if (server) server->disconnect();
}

std::optional<Date> IMAPClient::accessTokenExpiresAt() const {
    std::lock_guard lock(mutex_);
    return accessTokenExpiresAt_;
}

// Returns an owning copy: a disconnect() running meanwhile may close the session, but the object
// lives until the operation lets go of it.
std::shared_ptr<MailServerSession> IMAPClient::requireServer() const {
    std::lock_guard lock(mutex_);
    if (!server_) throw IMAPClientError::notConnected();
    return server_;
}

std::shared_ptr<MailServerSession> IMAPClient::currentServer() const {
    std::lock_guard lock(mutex_);
    return server_;
}

// The caller holds mutex_ and passes empty handles. Assigning to a jthread that still ran would
// stop and join it, which here would mean waiting under the lock.
void IMAPClient::takeIdleLocked(std::shared_ptr<IdleSession>& idle, std::jthread& pump) {
    idle = std::move(idleSession_);
    idleSession_.reset();
    pump = std::move(idlePump_);
}

// The pump is stopped only after end() has returned or thrown, so notices that arrive until then
// can still reach the stream. Does nothing when both handles are empty.
void IMAPClient::endIdle(const std::shared_ptr<IdleSession>& idle, std::jthread& pump, std::stop_token stop) noexcept {
    if (idle) {
        try {
            idle->end(stop);
        } catch (...) {
        }
    }
    if (pump.joinable()) {
        pump.request_stop();
        pump.join();
    }
}

std::uint32_t IMAPClient::selectMailbox(std::string_view mailbox, std::stop_token stop) {
    const MailboxSelection selection = requireServer()->select(mailbox, stop);
    // Locked only once the server has answered. If SELECT throws, the values of the previous
    // selection stay.
    std::lock_guard lock(mutex_);
    selectedUidValidity_ = selection.uidValidity;
    selectedUidNextGuessed_ = selection.uidNextGuessed;
    return selection.uidNext;
}

std::uint32_t IMAPClient::selectedUidValidity() const {
    std::lock_guard lock(mutex_);
    return selectedUidValidity_;
}

bool IMAPClient::selectedUidNextGuessed() const {
    std::lock_guard lock(mutex_);
    return selectedUidNextGuessed_;
}

IMAPClient::IdleStart IMAPClient::startIdle(std::string_view mailbox, std::stop_token stop) {
    auto server = requireServer();
    // Selecting before the watch starts gives the caller a base line: a message that arrives in
    // between gets a UID at or above uidNext, so a fetch from there finds it without a notice.
    MailboxSelection selection = server->select(mailbox, stop);
    {
        std::lock_guard lock(mutex_);
        selectedUidValidity_ = selection.uidValidity;
        selectedUidNextGuessed_ = selection.uidNextGuessed;
    }
    // The previous watch is taken down only after this one runs, so if SELECT or IDLE throws, the
    // old watch goes on undisturbed.
    std::shared_ptr<IdleSession> idle = server->idle(mailbox, idleSettings_, stop);

    auto events = std::make_shared<Channel<NewEmailEvent>>();
    // Reads the watch until its events end, whoever ends it; after a BYE it keeps draining
    // into a closed stream.
    std::jthread pump([idle, events](std::stop_token pumpStop) {
        while (auto event = idle->next(pumpStop)) {
            // The number in an EXISTS is the mailbox's message count, not a UID. Kinds other than
            // exists and bye are passed over.
            if (event->kind == ServerEvent::Kind::exists)
                events->send(NewEmailEvent{event->number, Date::now()});
            else if (event->kind == ServerEvent::Kind::bye)
                events->close();
        }
        events->close();
    });

    // Notices that could no longer be acted on (no SELECT, no FETCH) are no watch: the caller
    // learns of a lost command connection as of a lost watch, and reconnects.
    server->whenCommandConnectionClosed([weak = std::weak_ptr<Channel<NewEmailEvent>>(events)] {
        if (auto stream = weak.lock()) stream->close();
    });

    std::shared_ptr<IdleSession> previous;
    std::jthread previousPump;
    {
        std::lock_guard lock(mutex_);
        // Empties idlePump_ before the new pump is moved in. Otherwise that assignment would join
        // the old pump while mutex_ is held.
        takeIdleLocked(previous, previousPump);
        idleSession_ = idle;
        idlePump_ = std::move(pump);
    }
    // A watch nobody ends any more would hold its connection until the session goes.
    if (previous) previous->close();
    if (previousPump.joinable()) {
        previousPump.request_stop();
        previousPump.join();
    }
    return IdleStart{selection.uidNext, selection.uidValidity, selection.uidNextGuessed, std::move(events)};
}

void IMAPClient::stopIdle(std::stop_token stop) noexcept {
    std::shared_ptr<IdleSession> idle;
    std::jthread pump;
    {
        std::lock_guard lock(mutex_);
        takeIdleLocked(idle, pump);
    }
    endIdle(idle, pump, stop);
}

std::vector<MessageSummary> IMAPClient::fetchMessageSummaries(std::uint32_t fromUID, std::uint32_t toUID,
                                                              std::uint32_t batchSize, std::stop_token stop) {
    // Comes before the range check, so even an empty range throws notConnected when there is no
    // session.
    auto server = requireServer();
    std::vector<MessageSummary> result;
    if (toUID < fromUID || batchSize == 0) return result;
    // 64 bits wide, so that adding batchSize near the top of the UID range cannot wrap round to
    // small UIDs.
    std::uint64_t first = fromUID;
    while (true) {
        // For UIDs 1 to 250 in batches of 100 the requests are 1-100, 101-200 and 201-250. The
        // last unclamped end is 300, which reaches toUID and ends the loop.
        const std::uint64_t unclampedLast = first + batchSize - 1;
        const auto last = static_cast<std::uint32_t>(std::min<std::uint64_t>(unclampedLast, toUID));
        // Nothing here reads a message's structure: asking for it would only let one message's
        // odd structure fail the summaries of its neighbours.
        auto part = server->fetchMessageSummaries(UidRange{static_cast<std::uint32_t>(first), last}, stop,
                                                  MailServerSession::BodyStructure::skipped);
        result.insert(result.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
        if (unclampedLast >= toUID) break;
        first = std::uint64_t{last} + 1;
    }
    return result;
}

std::vector<MessageSummary> IMAPClient::fetchSizesAt(std::uint32_t fromSequence, std::uint32_t toSequence,
                                                     std::stop_token stop) {
    // The range type is the one used for UIDs, but here it carries sequence numbers.
    return requireServer()->fetchSizesAt(UidRange{fromSequence, toSequence}, stop);
}

std::vector<std::uint32_t> IMAPClient::searchSince(Date date, std::stop_token stop) {
    auto server = requireServer();
    const Date day = storableDate(date);
    // Rounds down, not towards zero, so that half a second before 1970 counts as second -1 and
    // falls on 31 December 1969. In the same way 90000 seconds gives day 1, which is 2 January
    // 1970.
    const auto seconds = static_cast<std::int64_t>(std::floor(day.timeIntervalSince1970()));
    const std::chrono::sys_days days{std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds{std::chrono::seconds{seconds}})};
    const std::chrono::year_month_day ymd{days};
    return server->searchUidsSince(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                   static_cast<unsigned>(ymd.day()), stop);
}

std::string IMAPClient::fetchRawMessage(std::uint32_t uid, std::stop_token stop,
                                        std::optional<std::uint32_t> announcedSize) {
    return requireServer()->fetchRawMessage(uid, stop, announcedSize);
}

MailServerSession::MoveResult IMAPClient::moveToArchive(std::uint32_t uid, std::stop_token stop) {
    // One session serves both the folder search and the move. The UID belongs to the mailbox
    // selected there, and a session installed by connect() in between would not have that
    // selection.
    auto server = requireServer();
    const std::string archive = findOrMakeArchiveMailbox(server, stop);
    return server->move(uid, archive, stop);
}

std::string IMAPClient::findOrMakeArchiveMailbox(std::stop_token stop) {
    return findOrMakeArchiveMailbox(requireServer(), stop);
}

// Tries the cheapest source first: the name already known, then a new listing, then CREATE. The
// last two keep what they find or make, so later moves need neither.
std::string IMAPClient::findOrMakeArchiveMailbox(const std::shared_ptr<MailServerSession>& server, std::stop_token stop) {
    if (std::optional<std::string> known = archiveMailboxName()) return *known;
    if (std::optional<std::string> found = lookUpArchiveMailbox(server, stop)) return *found;
    std::string created;
    try {
        created = server->createArchiveMailbox(stop);
    } catch (const MailServerError& e) {
        // Only a refusal by the server itself becomes ArchiveFolderMissing. Other failures are
        // passed on unchanged, so a caller can tell them from a folder that cannot be made.
        if (e.refusedBy() != MailServerError::RefusedBy::server) throw;
        const std::string folder = server->archiveChoice().toCreate();
        logLine(kIMAPClientTag, "Warning: no archive folder, and the server refused to create %@: %@", folder, e.message());
        throw ArchiveFolderMissing(folder, e);
    }
    logLine(kIMAPClientTag, "Created the archive folder %@", created);
    rememberArchiveMailbox(*server, created);
    return created;
}

bool IMAPClient::awaitsRemoval(std::uint32_t uid) const { return copiedTo(uid).has_value(); }

std::optional<std::string> IMAPClient::copiedTo(std::uint32_t uid) const {
    const std::shared_ptr<MailServerSession> server = currentServer();
    if (!server) return std::nullopt;
    return server->copiedTo(uid);
}

void IMAPClient::rememberCopied(std::uint32_t uid, std::string_view mailbox) {
    if (const std::shared_ptr<MailServerSession> server = currentServer()) server->rememberCopied(uid, mailbox);
}

std::optional<std::string> IMAPClient::findArchiveMailbox(std::stop_token stop) {
    // Asked for first because the known name outlives disconnect(): without a session this throws
    // instead of returning the old name.
    auto server = requireServer();
    if (auto known = archiveMailboxName()) return known;
    return lookUpArchiveMailbox(server, stop);
}

std::optional<std::string> IMAPClient::lookUpArchiveMailbox(const std::shared_ptr<MailServerSession>& server,
                                                             std::stop_token stop) {
    // The folders are listed again: one made since the last listing (in another client, or by
    // this program's other connection) is the one to use.
    server->listMailboxes("*", stop);
    server->listSpecialUseMailboxes(stop);
    std::optional<std::string> found = server->archiveChoice().found();
    // A search without a result is not remembered, so the next call lists the folders again.
    if (found) {
        logLine(kIMAPClientTag, "Archive folder: %@", *found);
        rememberArchiveMailbox(*server, *found);
    }
    return found;
}

void IMAPClient::rememberArchiveMailbox(const MailServerSession& server, const std::string& name) {
    std::lock_guard lock(mutex_);
    // A session that has been replaced meanwhile speaks for the old connection only.
    if (server_.get() == &server) archiveMailboxName_ = name;
}

std::optional<std::string> IMAPClient::archiveMailboxName() const {
    std::lock_guard lock(mutex_);
    return archiveMailboxName_;
}

IMAPClient::ConnectionState IMAPClient::connectionState() const {
    std::lock_guard lock(mutex_);
    return connectionState_;
}

bool IMAPClient::isConnected() const {
    std::lock_guard lock(mutex_);
    // Tells whether a session is held, not whether its connection still works: after a drop this
    // stays true until disconnect() takes the session away.
    return server_ != nullptr;
}

}  // namespace vt
