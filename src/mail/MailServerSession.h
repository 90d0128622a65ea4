#pragma once

#include "mail/ArchiveMailboxChoice.h"
#include "mail/IdleSession.h"
#include "mail/IdleSettings.h"
#include "mail/ImapConnection.h"
#include "mail/ImapResponseParser.h"
#include "mail/MailboxEntry.h"
#include "mail/MailNamespace.h"
#include "mail/MailboxSelection.h"
#include "mail/MailServerError.h"
#include "mail/MessageSummary.h"
#include "mail/UidRange.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vt {

// The session with one IMAP server: a command connection, and one further connection per IDLE
// watch, all driven by the session's own event-loop thread. Connections use implicit TLS from
// the first byte whatever the port, with the certificate chain verified against the system
// trust store (OpenSSL's defaults: SSL_CERT_FILE, SSL_CERT_DIR) and the host name or address
// checked; TLS 1.2 or later. Nothing turns verification off.
//
// Operations are blocking calls for worker threads (never the main thread); each takes a stop
// token and has a timeout. A stop request or a timeout in the middle of a command closes the
// command connection, whose state is then unknown. Commands run one at a time; disconnect() may
// be called at any moment from any thread, and then makes a waiting command fail.
//
// Every failure is a MailServerError. The session never reconnects by itself: once its command
// connection is gone, commands fail with connectionFailed ("Not connected to server ...") until
// the caller builds a new session.
//
// Servers log out connections that stay inactive (RFC 3501 allows 30 minutes, some providers
// far less), and the command connection sits quiet while IDLE runs on a connection of its own.
// So once logged in, the session sends NOOP on the command connection whenever no command has
// run on it for Options::keepAliveInterval, taking its turn like any command; while an IDLE
// watch runs, early enough that a command connection that went silent (a NAT that forgot it: no
// FIN, no RST) is found out within the watch's renewal interval of the last command, NOOP and
// read time-out included (keepAliveQuietUnder). A failed NOOP closes the connection, so the next
// command fails at once with the transport failure's text, and whenCommandConnectionClosed()
// says so.
class MailServerSession {
public:
    struct Options {
        ConnectionTimeouts timeouts;
        // How long logout() waits, for its turn and its reply together. A server that has not
        // answered by then is left without the LOGOUT: the connection closes all the same.
        std::chrono::milliseconds logoutTimeout{1'000};
        ImapResponseParser::Limits limits;
        // Quiet time after which a logged-in session sends NOOP; zero turns keep-alive off.
        std::chrono::milliseconds keepAliveInterval{10 * 60'000};
    };

    MailServerSession(std::string host, std::uint16_t port);
    MailServerSession(std::string host, std::uint16_t port, Options options);
    // Closes every connection (no LOGOUT) and joins the event-loop thread.
    ~MailServerSession();
    MailServerSession(const MailServerSession&) = delete;
    MailServerSession& operator=(const MailServerSession&) = delete;

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }

    // Opens the command connection and reads the greeting (and its capabilities). A refused
    // certificate fails here, before anything is sent.
    void connect(std::stop_token stop = {});

    // LOGIN with a user name and password; refused: loginFailed.
    void login(std::string_view username, std::string_view password, std::stop_token stop = {});
    // SASL XOAUTH2 with the e-mail address and access token (initial response where SASL-IR is
    // offered); refused: authenticationFailed; not offered: unsupportedAuthMechanism.
    void authenticateXOAUTH2(std::string_view email, std::string_view accessToken, std::stop_token stop = {});

    // The server's capabilities as last announced, upper-cased.
    std::vector<std::string> capabilities() const;
    bool hasCapability(std::string_view name) const;

    // LIST "" pattern: every mailbox in server order; remembered for the archive lookup.
    std::vector<MailboxEntry> listMailboxes(std::string_view pattern = "*", std::stop_token stop = {});
    // LIST (SPECIAL-USE) "" "*" where the server offers SPECIAL-USE (else empty, nothing sent);
    // remembered for the archive lookup. A server that refuses the selection option (it belongs
    // to LIST-EXTENDED) is asked for a plain LIST, whose special-use mailboxes are taken instead.
    std::vector<MailboxEntry> listSpecialUseMailboxes(std::stop_token stop = {});
    // The personal namespaces (NAMESPACE, RFC 2342), asked once per session where the server has
    // the capability and remembered for the archive lookup; empty without it, and when the server
    // refused the command or named none (logged).
    std::vector<MailNamespace> personalNamespaces(std::stop_token stop = {});
    // The rules that pick the archive mailbox, over what the session remembers: the capabilities,
    // the personal namespaces and the two listings.
    ArchiveMailboxChoice archiveChoice() const;
    // The archive mailbox that archiveChoice() finds. Throws commandFailed when there is none.
    std::string archiveMailbox() const;
    // Makes the archive mailbox that archiveChoice() names for creation (CREATE; a server that
    // answers that it exists already has it, as another client may just have made it) and
    // subscribes it (a refused SUBSCRIBE is logged, no failure); it is remembered as listed.
    // Returns its name. A refused CREATE fails with createFailed and the server's words.
    std::string createArchiveMailbox(std::stop_token stop = {});

    // SELECT. A server that leaves UIDNEXT out of its answer is asked STATUS (UIDNEXT) of the
    // mailbox; where that is refused as well, the next UID is one above the highest UID present
    // (MailboxSelection::uidNextGuessed).
    MailboxSelection select(std::string_view mailbox, std::stop_token stop = {});

    // Starts an IDLE watch of `mailbox` on a new connection, logged in as this session is.
    // The session must be logged in. The watch belongs to the caller but ends with the session.
    std::shared_ptr<IdleSession> idle(std::string_view mailbox, IdleSettings settings = {}, std::stop_token stop = {});

    // Whether a summary fetch asks for the message's BODYSTRUCTURE (the summary's `parts`).
    enum class BodyStructure { fetched, skipped };

    // UID FETCH of ENVELOPE, FLAGS, INTERNALDATE, RFC822.SIZE, BODYSTRUCTURE (unless skipped) and
    // UID for the closed range, in the selected mailbox: one summary per existing message, in
    // ascending UID order. A response refused for its content (a structure nested beyond the
    // parser's depth) fails the fetch with fetchFailed; the connection stays usable.
    std::vector<MessageSummary> fetchMessageSummaries(UidRange range, std::stop_token stop = {},
                                                      BodyStructure bodyStructure = BodyStructure::fetched);
    // FETCH (by message sequence number, not UID) of UID, FLAGS and RFC822.SIZE for the closed
    // range of sequence numbers in the selected mailbox: one summary per message there that the
    // server gave a UID for, in ascending sequence order. A number past the last message fails the
    // fetch (servers refuse the whole set).
    // Cheap whatever the messages weigh: for finding the messages next to one whose sequence
    // number a summary gave, however far apart their UIDs lie.
    std::vector<MessageSummary> fetchSizesAt(UidRange sequenceNumbers, std::stop_token stop = {});
    // UID SEARCH SINCE the calendar day (year 1 to 9999, month 1 to 12, day 1 to 31; otherwise
    // invalidArgument before anything is sent): the UIDs of the selected mailbox's messages whose
    // internal date falls on that day or later, by the server's own calendar, ascending.
    std::vector<std::uint32_t> searchUidsSince(int year, unsigned month, unsigned day, std::stop_token stop = {});
    // The whole message (BODY.PEEK[], so \Seen is not set). fetchFailed when there is no such UID.
    // Given the size the server announced for the message (RFC822.SIZE, MessageSummary::size), a
    // message it then sends much larger (over maxRawMessageBytes of it) is not read: the command
    // connection is closed at the literal's marker, before its bytes, since the stream cannot be
    // followed past it otherwise, and the fetch fails with fetchFailed (refused by the parser).
    std::string fetchRawMessage(std::uint32_t uid, std::stop_token stop = {},
                                std::optional<std::uint32_t> announcedSize = std::nullopt);
    // The most a message announced at `announcedSize` bytes may be sent as: twice that and a
    // mebibyte more (servers count a message's size in their own ways, never by so much).
    static std::uint64_t maxRawMessageBytes(std::uint32_t announcedSize);

    // What a move left in the mailbox it moved the message from.
    enum class MoveResult {
        removed,              // the message is gone from it
        staysFlaggedDeleted,  // the message stays in it, flagged \Deleted, for another client's expunge
    };

    // Moves one message from the selected mailbox: UID MOVE where offered; otherwise UID COPY,
    // UID STORE +FLAGS.SILENT (\Deleted) and, with UIDPLUS, UID EXPUNGE of that UID alone.
    // Without UIDPLUS only a plain EXPUNGE removes the original, and it removes every message
    // flagged deleted, those the user flagged in another client included. So UID SEARCH DELETED
    // asks first, and EXPUNGE goes out only when the search finds nothing but messages this
    // session's moves flagged in the selected mailbox (under its UIDVALIDITY): the one just
    // flagged, and those of earlier moves still there. Otherwise nothing is expunged and the
    // original stays flagged \Deleted (staysFlaggedDeleted), with the earlier ones, until another
    // client expunges them; a log line says so at the first such move, and again at the first
    // after a move whose EXPUNGE went out.
    // The search and the expunge are two commands: a message another client flags \Deleted
    // between them is expunged as well. That window is left open.
    // Refusals: of the MOVE moveFailed, of the COPY copyFailed (both leave the target as it
    // was); of the STORE storeFailed, of the SEARCH or the EXPUNGE expungeFailed (the copy is
    // made then, and the next move of the message to the same mailbox, while the selection lasts,
    // only flags and expunges it: awaitsRemoval()).
    MoveResult move(std::uint32_t uid, std::string_view mailbox, std::stop_token stop = {});
    // Whether the message of the selected mailbox was copied by a move whose flag or expunge the
    // server refused: it may be flagged \Deleted by that move, and is still to leave the mailbox.
    bool awaitsRemoval(std::uint32_t uid) const;
    // The mailbox such a move copied the message to; nullopt when none did.
    std::optional<std::string> copiedTo(std::uint32_t uid) const;
    // A message of the selected mailbox that an earlier session's move copied to `mailbox` and did
    // not remove (it may be flagged \Deleted by that move): taken as this session's own, so that
    // its next move to `mailbox` only flags and expunges it. Forgotten as the session's own are.
    void rememberCopied(std::uint32_t uid, std::string_view mailbox);
    // The quiet time after which a NOOP goes out while a watch renews itself every
    // `watchInterval`: the interval less the read time-out, and at least half the interval.
    static std::chrono::milliseconds keepAliveQuietUnder(std::chrono::milliseconds watchInterval,
                                                         std::chrono::milliseconds readTimeout);

    // Runs `listener` once the command connection is over (closed by either side, failed, timed
    // out), on the thread that ended it, or at once when there is none; it must not block. A
    // watch outlives it, but its notices can no longer be acted on through this session.
    void whenCommandConnectionClosed(std::function<void()> listener);

    // LOGOUT, then the command connection closes. Waits at most Options::logoutTimeout, and not
    // at all once stop is requested; logoutFailed when another command held the connection that
    // long.
    void logout(std::stop_token stop = {});
    // Closes every connection and joins the thread; later calls fail. Never throws.
    void disconnect();

private:
    struct Credentials {
        bool xoauth2 = false;
        std::string user;
        std::string secret;
    };

    using Clock = std::chrono::steady_clock;

    // The command connection held for one command. Its release marks the connection as last
    // used, which is where the keep-alive's quiet time starts.
    struct CommandTurn {
        CommandTurn(std::unique_lock<std::timed_mutex> l, std::atomic<Clock::rep>& used) : lock(std::move(l)), lastUsed(&used) {}
        CommandTurn(CommandTurn&&) = default;
        ~CommandTurn() {
            if (lock.owns_lock()) lastUsed->store(Clock::now().time_since_epoch().count());
        }
        std::unique_lock<std::timed_mutex> lock;
        std::atomic<Clock::rep>* lastUsed;
    };

    std::shared_ptr<ImapConnection> commandConnection() const;
    // Waits for the command connection's turn; fails (connectionFailed) when stop is requested.
    CommandTurn lockCommands(std::stop_token stop);
    // The same, giving up (nullopt) once `deadline` has passed.
    std::optional<CommandTurn> lockCommandsUntil(std::stop_token stop, Clock::time_point deadline);
    // The quiet time after which the keep-alive sends NOOP: keepAliveInterval, or
    // keepAliveQuietUnder() of a running watch when that is shorter.
    std::chrono::milliseconds keepAliveQuiet() const;
    void startKeepAlive(const std::shared_ptr<ImapConnection>& conn);  // with m_ held
    void keepAlive(std::stop_token stop, std::shared_ptr<ImapConnection> conn);
    bool sendKeepAlive(std::stop_token stop, ImapConnection& conn);
    ImapConnection::Result run(const ImapCommand& command, std::stop_token stop,
                               const ImapConnection::ContinuationHandler& onContinuation = {},
                               const std::optional<ImapConnection::LiteralBound>& bound = {});
    // After a move's COPY and STORE on a server without UIDPLUS: the plain EXPUNGE, where the
    // search finds no message flagged \Deleted but those of this session's moves.
    MoveResult expungeIfOnlyMovesDeleted(std::uint32_t uid, std::string_view mailbox, std::stop_token stop);
    void addMailboxArgument(ImapCommand& command, std::string_view mailbox) const;
    // STATUS <mailbox> (UIDNEXT).
    ImapCommand uidNextStatus(std::string_view mailbox) const;
    void absorbCapabilities(const ImapConnection::Result& result);

    const std::string host_;
    const std::uint16_t port_;
    const Options options_;
    std::shared_ptr<IoLoop> loop_;

    mutable std::mutex m_;                 // guards the fields below
    std::shared_ptr<ImapConnection> connection_;
    bool disconnected_ = false;
    std::vector<std::string> capabilities_;
    std::optional<Credentials> credentials_;
    std::vector<MailboxEntry> mailboxes_;
    std::vector<MailboxEntry> specialUseMailboxes_;
    std::optional<std::vector<MailNamespace>> personalNamespaces_;  // once asked
    std::map<std::string, std::string> wireNames_;   // decoded name -> name as the server sent it
    std::optional<std::pair<std::string, std::uint32_t>> lastSelection_;  // mailbox, UIDNEXT
    // The messages this session's moves flagged \Deleted and left in the selected mailbox, as far
    // as the last search saw; forgotten when another mailbox or UIDVALIDITY is selected.
    struct FlaggedByMoves {
        std::string mailbox;
        std::uint32_t uidValidity = 0;
        std::set<std::uint32_t> uids;
        bool told = false;  // the log line said that they stay
        // Copied by a move that did not finish, with the mailbox they were copied to.
        std::map<std::uint32_t, std::string> copied;
    };
    FlaggedByMoves flaggedByMoves_;
    struct Watch {
        std::weak_ptr<IdleSession> session;
        std::chrono::milliseconds interval;  // how often it renews IDLE (or polls)
    };
    std::vector<Watch> idles_;

    std::timed_mutex commandMutex_;        // one command at a time on the command connection
    std::atomic<Clock::rep> lastCommandEnd_{Clock::now().time_since_epoch().count()};

    std::mutex keeperMutex_;               // guards keeperNudged_
    std::condition_variable_any keeperWake_;  // a watch started: the quiet time may be shorter now
    bool keeperNudged_ = false;
    std::jthread keeper_;                  // the keep-alive once logged in; guarded by m_, last to go
};

}  // namespace vt
