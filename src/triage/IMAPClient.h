#pragma once

#include "accounts/IMAPCredentials.h"
#include "mail/MailServerSession.h"
#include "mail/MailboxEntry.h"
#include "mail/MessageSummary.h"
#include "platform/Channel.h"
#include "platform/Dates.h"
#include "triage/NewEmailEvent.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vt {

class IdleSession;

// The program's only door to an IMAP server: one server session of the IMAP library for one
// account, with the few operations the engine needs. Connections always use implicit TLS,
// whatever the port.
//
// An actor: every method is safe from any thread. Operations are blocking calls for worker
// threads; the client's lock is never held while the server is waited for, so disconnect() and
// stopIdle() may run while another operation waits (that operation then fails with the
// library's error). Callers keep one client per account and issue one operation at a time on it,
// stopping excepted. Library failures (MailServerError) pass through unchanged; operations that
// need a connection fail with IMAPClientError::notConnected while there is none. The client
// never retries or reconnects by itself.
//
// Destroying a client closes its connections without LOGOUT; callers that keep a client end it
// with disconnect().
class IMAPClient {
public:
    struct ConnectionState {
        enum class Case { disconnected, connecting, connected, error };
        Case value = Case::disconnected;
        std::string message;  // the failure's user-facing description, for `error`
        bool operator==(const ConnectionState&) const = default;
    };

    // What startIdle() gives: the mailbox's next UID and UIDVALIDITY as SELECT reported them
    // (the next UID guessed from the messages present where the server told none:
    // MailboxSelection::uidNextGuessed), and the stream of new-mail notices. The stream is closed
    // when the server says BYE, the connection drops or the IDLE is ended; nothing is ever lost
    // from it while it is open.
    struct IdleStart {
        std::uint32_t uidNext = 0;
        std::uint32_t uidValidity = 0;
        bool uidNextGuessed = false;
        std::shared_ptr<Channel<NewEmailEvent>> events;
    };

    IMAPClient(std::string host, std::uint16_t port);
    // `sessionOptions`: the library's time-outs and parser limits; `idleSettings`: how the IDLE
    // watch renews itself (tests shorten them).
    IMAPClient(std::string host, std::uint16_t port, MailServerSession::Options sessionOptions,
               IdleSettings idleSettings = {});
    ~IMAPClient();
    IMAPClient(const IMAPClient&) = delete;
    IMAPClient& operator=(const IMAPClient&) = delete;

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }

    // Connects a new session, logs in (LOGIN, or XOAUTH2 with the e-mail and access token), asks
    // the personal namespaces, lists the mailboxes and finds the archive mailbox. On success the
    // new session replaces any held before (which is closed without LOGOUT). On failure the new
    // session is closed, the one held before stays, connectionState() records the failure and the
    // error propagates unchanged.
    // A missing archive mailbox is no failure: it surfaces only in moveToArchive().
    void connect(const IMAPCredentials& credentials, std::stop_token stop = {});

    // Ends a running IDLE, logs out and closes the session. Never fails; archiveMailboxName()
    // stays as it was. The IDLE's DONE and the LOGOUT go out together and are waited for at most
    // the session's logout time-out as a whole (a server that answers is let go politely; a silent
    // one is not waited for), and not at all once `stop` is requested.
    void disconnect(std::stop_token stop = {}) noexcept;

    // SELECT; the mailbox's next UID. The selection stays in force for later fetches and moves.
    std::uint32_t selectMailbox(std::string_view mailbox, std::stop_token stop = {});

    // SELECT (for the next UID) and IDLE on the mailbox, on a connection of the library's own.
    // An IDLE this client still ran is closed first. The stream also closes when the session's
    // command connection is over, since no notice could be acted on any more.
    IdleStart startIdle(std::string_view mailbox, std::stop_token stop = {});
    // Ends a running IDLE (DONE); errors are ignored. A stop gives up the wait for the server's
    // answer and closes the watch's connection. The stream closes when the library ends the
    // IDLE's events.
    void stopIdle(std::stop_token stop = {}) noexcept;

    // The summaries of [fromUID, toUID] in the selected mailbox (without the body structure:
    // `parts` stays empty), fetched in ranges of at most
    // `batchSize` UIDs, one request after another in ascending order, concatenated. Empty without
    // contacting the server when toUID < fromUID (or batchSize is 0). A failed request fails the
    // whole call.
    std::vector<MessageSummary> fetchMessageSummaries(std::uint32_t fromUID, std::uint32_t toUID,
                                                      std::uint32_t batchSize, std::stop_token stop = {});

    // The UID, flags and size of the messages at the sequence numbers [fromSequence, toSequence]
    // of the selected mailbox (MailServerSession::fetchSizesAt).
    std::vector<MessageSummary> fetchSizesAt(std::uint32_t fromSequence, std::uint32_t toSequence,
                                             std::stop_token stop = {});

    // The UIDs of the selected mailbox's messages whose internal date falls on the UTC calendar day
    // of `date` or later, ascending (UID SEARCH SINCE: the server counts days by its own calendar,
    // so a caller that needs every message after an instant asks from the day before).
    std::vector<std::uint32_t> searchSince(Date date, std::stop_token stop = {});

    // The complete message (all headers and body) as bytes, without setting \Seen. Given the size
    // the server announced for it (MessageSummary::size), a message the server sends much larger
    // is not read and fails the fetch (MailServerSession::fetchRawMessage); the session's command
    // connection is then closed.
    std::string fetchRawMessage(std::uint32_t uid, std::stop_token stop = {},
                                std::optional<std::uint32_t> announcedSize = std::nullopt);

    // Moves the message from the selected mailbox to the archive mailbox found by connect(). When
    // none is known, the mailboxes are listed again first and the one found is taken; when there is
    // still none, the archive mailbox is made (ArchiveMailboxChoice::toCreate(): "Archive" in the
    // personal namespace, or without NAMESPACE where the listed folders lie) and subscribed, and
    // the message moved there. Either is kept as archiveMailboxName(). A CREATE the server
    // refuses fails with ArchiveFolderMissing. Says whether the message left the selected mailbox
    // or stays there flagged \Deleted (MailServerSession::move).
    MailServerSession::MoveResult moveToArchive(std::uint32_t uid, std::stop_token stop = {});
    // The folder moveToArchive() moves to, found or made as it would (nothing is moved): the
    // archive mailbox known, else the one a new listing finds, else the one made. Fails as
    // moveToArchive() does, a refused CREATE with ArchiveFolderMissing.
    std::string findOrMakeArchiveMailbox(std::stop_token stop = {});
    // Whether a move of this message in the selected mailbox copied it and was refused its flag or
    // expunge (MailServerSession::awaitsRemoval): flagged \Deleted or not, it is still to leave,
    // and moveToArchive() no longer copies it. false without a session.
    bool awaitsRemoval(std::uint32_t uid) const;
    // The mailbox that move copied it to (MailServerSession::copiedTo); nullopt without a session.
    std::optional<std::string> copiedTo(std::uint32_t uid) const;
    // Tells the session of a copy an earlier session's move made (MailServerSession::rememberCopied);
    // nothing without a session.
    void rememberCopied(std::uint32_t uid, std::string_view mailbox);
    // The archive mailbox known, or, without one, the one a new listing finds (then kept);
    // nullopt when there is none. Makes nothing.
    std::optional<std::string> findArchiveMailbox(std::stop_token stop = {});

    // The UIDVALIDITY the last SELECT (selectMailbox or startIdle) reported; 0 before any.
    std::uint32_t selectedUidValidity() const;
    // Whether the next UID of the last SELECT was guessed from the messages present
    // (MailboxSelection::uidNextGuessed).
    bool selectedUidNextGuessed() const;

    // When the access token the held session logged in with expires (an XOAUTH2 login): every
    // IDLE the session starts logs in with that same token. None for a password login, or
    // without a session.
    std::optional<Date> accessTokenExpiresAt() const;

    std::optional<std::string> archiveMailboxName() const;
    ConnectionState connectionState() const;
    bool isConnected() const;

private:
    std::shared_ptr<MailServerSession> requireServer() const;
    // The session, or none.
    std::shared_ptr<MailServerSession> currentServer() const;
    std::string findOrMakeArchiveMailbox(const std::shared_ptr<MailServerSession>& server, std::stop_token stop);
    // Lists the mailboxes again and finds the archive mailbox (kept when found).
    std::optional<std::string> lookUpArchiveMailbox(const std::shared_ptr<MailServerSession>& server, std::stop_token stop);
    void rememberArchiveMailbox(const MailServerSession& server, const std::string& name);
    // Takes the running IDLE and its pump out of the client (under the lock).
    void takeIdleLocked(std::shared_ptr<IdleSession>& idle, std::jthread& pump);
    // DONE (errors ignored; a stop closes the watch instead), then waits for the pump to close
    // the stream.
    static void endIdle(const std::shared_ptr<IdleSession>& idle, std::jthread& pump, std::stop_token stop) noexcept;

    const std::string host_;
    const std::uint16_t port_;
    const MailServerSession::Options sessionOptions_;
    const IdleSettings idleSettings_;

    mutable std::mutex mutex_;  // guards the fields below; never held across a server call
    std::shared_ptr<MailServerSession> server_;
    std::shared_ptr<IdleSession> idleSession_;
    std::jthread idlePump_;  // moves the IDLE's notices into its stream
    std::optional<std::string> archiveMailboxName_;
    ConnectionState connectionState_;
    std::uint32_t selectedUidValidity_ = 0;
    bool selectedUidNextGuessed_ = false;
    std::optional<Date> accessTokenExpiresAt_;
};

}  // namespace vt
