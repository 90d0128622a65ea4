/*
 * Runs one logged-in IMAP session: a command connection for listing, selecting, fetching and
 * moving mail, plus one extra connection per mailbox watch. Most commands go through run(), which
 * waits for its turn on the command connection, executes and takes in announced capabilities;
 * callers then judge the answer with requireOk and turn its untagged responses into results.
 * connect comes first, then login or authenticateXOAUTH2, whose stored credentials idle needs to
 * log its own connection in. commandMutex_ orders the commands and m_ guards the shared state;
 * where both are held, commandMutex_ is taken first, and m_ is not held across a command. After
 * the login a thread sends NOOPs when the connection has been quiet too long, and disconnect ends
 * the session for good.
 */
#include "mail/MailServerSession.h"

#include "mail/ImapCommand.h"
#include "mail/MessageSummaryDecoder.h"
#include "mail/ModifiedUtf7.h"

#include "platform/Crypto.h"
#include "platform/Log.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <set>

namespace vt {

namespace {

using Kind = MailServerError::Kind;

// Capability names are compared without regard to case, and the whole name must match:
// "AUTH=XOAUTH2" is one entry, not a key with a value.
bool contains(const std::vector<std::string>& caps, std::string_view name) {
    return std::any_of(caps.begin(), caps.end(), [&](const std::string& c) { return equalsIgnoringCase(c, name); });
}

// Values without a string form, such as nested lists, are skipped rather than failing the whole
// response.
std::vector<std::string> upperAtoms(const std::vector<ImapValue>& values) {
    std::vector<std::string> out;
    for (const auto& v : values)
        if (auto s = v.stringValue()) out.push_back(asciiUppercased(*s));
    return out;
}

// Capabilities announced in a response: a [CAPABILITY ...] code or an untagged CAPABILITY.
std::optional<std::vector<std::string>> capabilitiesIn(const ImapResponse& r) {
    if (r.code && r.code->name == "CAPABILITY") return upperAtoms(r.code->args);
    if (r.kind == ImapResponse::Kind::untagged && r.name == "CAPABILITY") return upperAtoms(r.data);
    return std::nullopt;
}

// Each announcement is a complete list, so a later one replaces an earlier one instead of adding
// to it. The completion is looked at last because it is the newest. nullopt means that nothing was
// announced, which callers must keep apart from an empty list.
std::optional<std::vector<std::string>> capabilitiesIn(const ImapConnection::Result& result) {
    std::optional<std::vector<std::string>> caps;
    for (const auto& r : result.untagged)
        if (auto c = capabilitiesIn(r)) caps = std::move(c);
    if (auto c = capabilitiesIn(result.completion)) caps = std::move(c);
    return caps;
}

// The server's words for a completion: "[AUTHENTICATIONFAILED] Authentication failed."
std::string statusText(const ImapResponse& r) {
    // The code is rendered by putting it into a throwaway "x OK" response and cutting that out
    // again: "x OK " is 5 characters and CR LF is 2, so size - 7 characters from offset 5 are the
    // bracketed code. The OK is filler and says nothing about the real status.
    std::string out;
    if (r.code) {
        ImapResponse codeOnly;
        codeOnly.kind = ImapResponse::Kind::tagged;
        codeOnly.tag = "x";
        codeOnly.status = ImapResponse::Status::ok;
        codeOnly.code = r.code;
        std::string wire = codeOnly.toWire();  // "x OK [CODE ...]\r\n"
        out = wire.substr(5, wire.size() - 7);
        if (!r.text.empty()) out += ' ';
    }
    out += r.text;
    if (out.empty()) out = "no reason given";
    return out;
}

// Turns anything but a clean OK into an exception of the caller's kind. Refusals by the parser are
// checked before the status, so a command the server completed with OK still fails if one of its
// untagged responses could not be read. The server's code name and text travel in the exception,
// apart from the readable message.
void requireOk(const ImapConnection::Result& result, Kind kind) {
    // A response the parser refused (a message's data beyond its limits, say) fails the command
    // alone: the connection stays in step and usable.
    using RefusedBy = MailServerError::RefusedBy;
    if (result.completion.refused)
        throw MailServerError(kind, "Invalid response from server: " + *result.completion.refused, RefusedBy::parser);
    for (const auto& r : result.untagged)
        if (r.refused) throw MailServerError(kind, "Invalid response from server: " + *r.refused, RefusedBy::parser);
    if (result.completion.status != ImapResponse::Status::ok)
        throw MailServerError(kind, statusText(result.completion),
                              result.completion.code ? result.completion.code->name : std::string(), result.completion.text);
}

// Reads the greeting, which a server sends unasked, so this has to run before the first command.
// OK and PREAUTH are both accepted; anything else closes the connection, with BYE reported as a
// refusal in the server's own words.
std::vector<std::string> greet(ImapConnection& conn, std::stop_token stop) {
    ImapResponse greeting = conn.read(stop);
    if (greeting.kind != ImapResponse::Kind::untagged ||
        (greeting.status != ImapResponse::Status::ok && greeting.status != ImapResponse::Status::preauth)) {
        conn.close();
        if (greeting.status == ImapResponse::Status::bye)
            throw MailServerError(Kind::greetingFailed, "Server refused the connection: " + greeting.text);
        throw MailServerError(Kind::greetingFailed, "Unexpected greeting from server");
    }
    // A greeting that carries the capabilities saves a round trip. Otherwise they are asked for,
    // and an OK without any list counts as no capabilities, so every optional feature is then
    // taken as absent.
    if (auto caps = capabilitiesIn(greeting)) return *caps;
    auto result = conn.execute(ImapCommand("CAPABILITY"), false, stop);
    requireOk(result, Kind::greetingFailed);
    return capabilitiesIn(result).value_or(std::vector<std::string>{});
}

// After a login: the capabilities it announced, or asked for.
std::vector<std::string> capabilitiesAfterLogin(ImapConnection& conn, const ImapConnection::Result& login,
                                                std::stop_token stop) {
    // Servers may offer other capabilities once the user is known, so the list from before the
    // login is not carried over.
    if (auto caps = capabilitiesIn(login)) return *caps;
    auto result = conn.execute(ImapCommand("CAPABILITY"), false, stop);
    requireOk(result, Kind::commandFailed);
    return capabilitiesIn(result).value_or(std::vector<std::string>{});
}

// Logs in on any connection, the command connection as well as a watch's, and returns the
// capabilities valid afterwards. It touches no session state; the caller stores what it needs.
// With LITERAL+, execute may send literals without waiting for the server's go-ahead.
std::vector<std::string> loginOn(ImapConnection& conn, const std::vector<std::string>& caps, std::string_view user,
                                 std::string_view password, std::stop_token stop) {
    ImapCommand command("LOGIN");
    command.sensitive().string(user).string(password);
    auto result = conn.execute(command, contains(caps, "LITERAL+"), stop);
    requireOk(result, Kind::loginFailed);
    return capabilitiesAfterLogin(conn, result, stop);
}

std::vector<std::string> xoauth2On(ImapConnection& conn, const std::vector<std::string>& caps, std::string_view email,
                                   std::string_view token, std::stop_token stop) {
    if (!contains(caps, "AUTH=XOAUTH2"))
        throw MailServerError(Kind::unsupportedAuthMechanism, "XOAUTH2 not advertised by server");
    // ^A separates the fields of the XOAUTH2 string, so one inside the email or token would start
    // a field of its own. The length 4 is given explicitly because the set contains a NUL, at
    // which a view built from the bare literal would end.
    for (std::string_view part : {email, token})
        if (part.find_first_of(std::string_view("\r\n\0\x01", 4)) != std::string_view::npos)
            throw MailServerError(Kind::invalidArgument, "An argument of AUTHENTICATE contains CR, LF, NUL or ^A");
    // "\x01" and "auth" are kept as separate literals: a hex escape takes in every hex digit that
    // follows, so "\x01auth" would begin with the single character 0x1A instead of ^A and "a".
    std::string initial = base64Encode("user=" + std::string(email) + "\x01" + "auth=Bearer " + std::string(token) + "\x01\x01");
    bool saslIR = contains(caps, "SASL-IR");
    ImapCommand command("AUTHENTICATE XOAUTH2");
    command.sensitive();
    // With SASL-IR the initial response goes out on the command line and `sent` starts as true, so
    // any challenge is answered with an empty line. Without it the handler below supplies the
    // response at the first challenge.
    if (saslIR) command.raw(initial);
    bool sent = saslIR;
    // The first empty challenge asks for the initial response; a later one carries the
    // server's error details and wants an empty line before the NO.
    auto onContinuation = [&](const ImapResponse&) -> std::string {
        if (!sent) {
            sent = true;
            return initial;
        }
        return "";
    };
    // The handler refers to `initial` and `sent` by reference, so both have to live until execute
    // returns. The command contains no literals, hence the plain false for LITERAL+.
    auto result = conn.execute(command, false, stop, onContinuation);
    OPENSSL_cleanse(initial.data(), initial.size());
    requireOk(result, Kind::authenticationFailed);
    return capabilitiesAfterLogin(conn, result, stop);
}

// Collects a mailbox's state from the untagged responses of SELECT or EXAMINE: "* 18 EXISTS" gives
// messageCount 18, "* OK [UIDVALIDITY 77]" gives uidValidity 77. Numbers of a repeated response
// replace the earlier ones, while flags are appended. Responses that fit no branch are ignored,
// since servers may mix in others.
MailboxSelection selectionFrom(const ImapConnection::Result& result) {
    MailboxSelection s;
    bool haveUidNext = false;
    for (const auto& r : result.untagged) {
        if (r.number && r.name == "EXISTS") s.messageCount = *r.number;
        else if (r.number && r.name == "RECENT") s.recentCount = *r.number;
        else if (r.name == "FLAGS" && !r.data.empty() && r.data[0].isList()) {
            for (const auto& f : r.data[0].items)
                if (auto t = f.stringValue()) s.availableFlags.push_back(*t);
        } else if (r.code && !r.code->args.empty()) {
            const auto& arg = r.code->args[0];
            if (r.code->name == "UIDNEXT" && arg.uint32Value()) {
                s.uidNext = *arg.uint32Value();
                haveUidNext = true;
            } else if (r.code->name == "UIDVALIDITY" && arg.uint32Value()) {
                s.uidValidity = *arg.uint32Value();
            } else if (r.code->name == "UNSEEN" && arg.uint32Value()) {
                s.firstUnseen = arg.uint32Value();
            } else if (r.code->name == "PERMANENTFLAGS" && arg.isList()) {
                for (const auto& f : arg.items)
                    if (auto t = f.stringValue()) s.permanentFlags.push_back(*t);
            }
        }
    }
    // READ-ONLY or READ-WRITE comes as the code of the tagged completion, not in an untagged
    // response. Without a code isReadOnly keeps its default.
    if (result.completion.code) s.isReadOnly = result.completion.code->name == "READ-ONLY";
    // 0 is no valid UIDNEXT, so it serves as the mark for "not told" that selectOn tests.
    if (!haveUidNext) s.uidNext = 0;
    return s;
}

// The UIDNEXT of a STATUS answer: "* STATUS "INBOX" (UIDNEXT 7)".
std::optional<std::uint32_t> statusUidNext(const ImapConnection::Result& result) {
    for (const auto& r : result.untagged) {
        if (r.name != "STATUS" || r.data.size() < 2 || !r.data[1].isList()) continue;
        const auto& items = r.data[1].items;
        // The list alternates names and values, so the step is 2 and the bound i + 1 keeps a
        // trailing name without a value from being read past the end. For (MESSAGES 3 UIDNEXT 7),
        // i = 2 finds the name and items[3] gives 7. A UIDNEXT of 0 is passed over.
        for (std::size_t i = 0; i + 1 < items.size(); i += 2)
            if (items[i].isAtom("UIDNEXT"))
                if (auto n = items[i + 1].uint32Value(); n && *n > 0) return n;
    }
    return std::nullopt;
}

// SELECT or EXAMINE with `command`; `status` asks the same mailbox's STATUS (UIDNEXT).
MailboxSelection selectOn(ImapConnection& conn, const std::vector<std::string>& caps, const ImapCommand& command,
                          const ImapCommand& status, std::stop_token stop) {
    // Up to three commands follow one another here directly on the connection. On the command
    // connection the caller must hold the turn for all of them, so that no other command selects a
    // different mailbox in between.
    auto result = conn.execute(command, contains(caps, "LITERAL+"), stop);
    requireOk(result, Kind::selectFailed);
    MailboxSelection selection = selectionFrom(result);
    if (selection.uidNext != 0) return selection;
    // Some servers (Courier among them) leave UIDNEXT out of the SELECT answer; STATUS tells it.
    // One above the highest UID present is only a lower bound of it, which drops back (to 1 for
    // an empty mailbox) once the newest messages leave.
    auto told = conn.execute(status, contains(caps, "LITERAL+"), stop);
    // A refused STATUS does not fail the selection, which has succeeded already; it only leads to
    // the estimate below.
    if (!told.completion.refused && told.completion.status == ImapResponse::Status::ok) {
        if (auto uidNext = statusUidNext(told)) {
            selection.uidNext = *uidNext;
            return selection;
        }
    }
    // The estimate starts at 1, right for a mailbox that has had no mail, and uidNextGuessed tells
    // the caller not to take it for the server's word. With messages present, "*" names the last
    // one: if its UID is 41, uidNext becomes 42.
    selection.uidNext = 1;
    selection.uidNextGuessed = true;
    if (selection.messageCount > 0) {
        auto last = conn.execute(ImapCommand("UID FETCH * (UID)"), false, stop);
        requireOk(last, Kind::selectFailed);
        for (const auto& r : last.untagged) {
            const auto attributes = fetchAttributes(r);  // what findAttribute points into
            // An unsolicited FETCH of another message may carry a UID too, so the maximum is kept.
            // UINT32_MAX is left out because adding 1 would wrap around to 0, the mark for "not
            // told".
            if (auto* uid = findAttribute(attributes, "UID"))
                if (auto n = uid->uint32Value(); n && *n < UINT32_MAX) selection.uidNext = std::max(selection.uidNext, *n + 1);
        }
    }
    return selection;
}

}  // namespace

MailServerSession::MailServerSession(std::string host, std::uint16_t port) : MailServerSession(std::move(host), port, Options{}) {}

// The loop is shared by the command connection and every watch's connection, so it has to keep
// running until all of them are closed; disconnect finishes it last.
MailServerSession::MailServerSession(std::string host, std::uint16_t port, Options options)
    : host_(std::move(host)), port_(port), options_(options), loop_(std::make_shared<IoLoop>()) {}

// The keep-alive thread uses a plain `this`, so it must have ended before any member goes away.
// disconnect joins it.
MailServerSession::~MailServerSession() { disconnect(); }

// Hands out a shared owner, so a command under way keeps its connection object alive when
// disconnect drops connection_. It throws before connect and after disconnect, but does not check
// whether the connection is still open.
std::shared_ptr<ImapConnection> MailServerSession::commandConnection() const {
    std::lock_guard lock(m_);
    if (!connection_) throw MailServerError(Kind::connectionFailed, "Not connected to server");
    return connection_;
}

// Takes m_ itself, so it must be called without it. A result that announces nothing leaves the
// known list as it was.
void MailServerSession::absorbCapabilities(const ImapConnection::Result& result) {
    if (auto caps = capabilitiesIn(result)) {
        std::lock_guard lock(m_);
        capabilities_ = std::move(*caps);
    }
}

// The dereference holds because Clock::now() cannot reach time_point::max(): the call returns a
// turn or throws on a stop, and does not yield nullopt.
MailServerSession::CommandTurn MailServerSession::lockCommands(std::stop_token stop) {
    return *lockCommandsUntil(stop, Clock::time_point::max());
}

// Waits for the exclusive right to use the command connection. The turn is handed lastCommandEnd_,
// from which the keep-alive thread works out how long the connection has been quiet. The right is
// not recursive: code that holds a turn must call execute on the connection, since run would wait
// for a turn that its own thread holds.
std::optional<MailServerSession::CommandTurn> MailServerSession::lockCommandsUntil(std::stop_token stop,
                                                                                  Clock::time_point deadline) {
    std::unique_lock commandLock(commandMutex_, std::defer_lock);
    // A timed mutex cannot be woken by a stop token, so the wait is cut into slices of 20 ms with
    // a look at the token after each. The lock is tried before stop and deadline are checked, so a
    // free connection is obtained even when the deadline has just passed.
    while (!commandLock.try_lock_for(std::chrono::milliseconds(20))) {
        if (stop.stop_requested()) throw MailServerError(Kind::connectionFailed, "Operation cancelled");
        if (Clock::now() >= deadline) return std::nullopt;
    }
    return CommandTurn(std::move(commandLock), lastCommandEnd_);
}

// Called with m_ held. A second login finds keeper_ joinable and starts no second thread. After
// disconnect none may start, because disconnect has already taken the thread it will join. An
// interval of zero or less turns the keep-alive off.
void MailServerSession::startKeepAlive(const std::shared_ptr<ImapConnection>& conn) {
    if (options_.keepAliveInterval <= std::chrono::milliseconds::zero() || disconnected_ || keeper_.joinable()) return;
    keeper_ = std::jthread([this, conn](std::stop_token stop) { keepAlive(stop, conn); });
}

std::chrono::milliseconds MailServerSession::keepAliveQuietUnder(std::chrono::milliseconds watchInterval,
                                                                  std::chrono::milliseconds readTimeout) {
    // A silent connection is found out once the NOOP's read time-out has run: sent this early,
    // that happens within the watch's interval of the last command (and never more often than
    // twice an interval, however long the time-out).
    return std::max(watchInterval - readTimeout, watchInterval / 2);
}

// The quiet time allowed right now: the configured interval, shortened while watches run. Since it
// is worked out afresh each time, a watch that has stopped or been destroyed no longer counts,
// without anyone having to report its end.
std::chrono::milliseconds MailServerSession::keepAliveQuiet() const {
    auto quiet = options_.keepAliveInterval;
    std::lock_guard lock(m_);
    for (const auto& watch : idles_)
        if (auto idle = watch.session.lock(); idle && idle->isRunning())
            quiet = std::min(quiet, keepAliveQuietUnder(watch.interval, options_.timeouts.read));
    return quiet;
}

void MailServerSession::keepAlive(std::stop_token stop, std::shared_ptr<ImapConnection> conn) {
    while (!stop.stop_requested() && conn->isOpen()) {
        // The due time counts from the last command's end, so ordinary traffic keeps pushing the
        // NOOP back. After each wake-up the loop computes it again instead of trusting the old
        // value, as commands may have run or a watch may have started meanwhile.
        auto due = Clock::time_point(Clock::duration(lastCommandEnd_.load())) + keepAliveQuiet();
        if (Clock::now() < due) {
            std::unique_lock lock(keeperMutex_);
            // Ends at the due time, on a stop or on a nudge. A nudge given before the wait begins
            // is not lost, because the flag is tested first. keepAliveQuiet has released m_ by
            // now, so the two mutexes are not held together.
            keeperWake_.wait_until(lock, stop, due, [&] { return keeperNudged_; });
            keeperNudged_ = false;
            continue;
        }
        if (!sendKeepAlive(stop, *conn)) return;
    }
}

// Returns whether the keep-alive loop should go on: false once the session stops or the connection
// is gone, true after a NOOP or when a NOOP turned out not to be needed.
bool MailServerSession::sendKeepAlive(std::stop_token stop, ImapConnection& conn) {
    // Held outside the try block so that the turn lasts through the checks and the NOOP below.
    std::optional<CommandTurn> turn;
    try {
        turn.emplace(lockCommands(stop));
    } catch (const MailServerError&) {
        return false;  // stopped while a command held the connection
    }
    // A command may have run (or closed the connection) while this waited for its turn.
    if (!conn.isOpen()) return false;
    // Waiting for the turn means another command was running, and its end may have moved the due
    // time. The loop then goes back to waiting instead of sending a NOOP right behind that
    // command.
    if (Clock::now() < Clock::time_point(Clock::duration(lastCommandEnd_.load())) + keepAliveQuiet()) return true;
    try {
        // The status is not checked: even a NO or BAD shows that the server still answers, which
        // is all the keep-alive wants to know.
        auto result = conn.execute(ImapCommand("NOOP"), false, stop);
        absorbCapabilities(result);
        return true;
    } catch (const MailServerError& e) {
        if (stop.stop_requested()) return false;
        // Already closed by the failure itself; closing again keeps that first cause for the
        // next command's error text.
        conn.close();
        logLine("Vellumtide IMAP", "Keep-alive NOOP to %@ failed: %@", host_, e.description());
        return false;
    }
}

// The usual way to send one command. It returns the result whatever its status, so callers must
// apply requireOk or deal with a refusal themselves. It takes both mutexes in turn and must be
// called with neither held.
ImapConnection::Result MailServerSession::run(const ImapCommand& command, std::stop_token stop,
                                              const ImapConnection::ContinuationHandler& onContinuation,
                                              const std::optional<ImapConnection::LiteralBound>& bound) {
    auto conn = commandConnection();
    auto commandLock = lockCommands(stop);
    // LITERAL+ is looked up only after the turn is won, so a list taken in by the command before
    // is already in effect.
    auto result = conn->execute(command, hasCapability("LITERAL+"), stop, onContinuation, bound);
    absorbCapabilities(result);
    return result;
}

void MailServerSession::connect(std::stop_token stop) {
    {
        // connection_ stays set even after the server has closed the connection, and disconnect is
        // final, so a session that has connected once cannot connect again. A new one is needed.
        std::lock_guard lock(m_);
        if (disconnected_) throw MailServerError(Kind::connectionFailed, "Not connected to server (the session was closed)");
        if (connection_) throw MailServerError(Kind::commandFailed, "Already connected");
    }
    // Opening and greeting can take as long as the time-outs allow, so they run without m_ and on
    // a local pointer. Other methods see the connection only after the greeting has succeeded.
    auto conn = ImapConnection::open(loop_, host_, port_, options_.timeouts, options_.limits, stop);
    std::vector<std::string> caps;
    try {
        caps = greet(*conn, stop);
    } catch (...) {
        conn->close();
        throw;
    }
    std::lock_guard lock(m_);
    // disconnect may have run during the opening, when there was no connection_ for it to close.
    // The new connection is therefore closed here.
    if (disconnected_) {
        conn->close();
        throw MailServerError(Kind::connectionFailed, "Not connected to server (the session was closed)");
    }
    connection_ = std::move(conn);
    capabilities_ = std::move(caps);
}

// Holds the turn for the login and a possible CAPABILITY after it, and stores nothing unless both
// succeed. The credentials are kept because idle has to log in a second time on a connection of
// its own.
void MailServerSession::login(std::string_view username, std::string_view password, std::stop_token stop) {
    auto conn = commandConnection();
    auto commandLock = lockCommands(stop);
    auto caps = loginOn(*conn, capabilities(), username, password, stop);
    std::lock_guard lock(m_);
    capabilities_ = std::move(caps);
    credentials_ = Credentials{false, std::string(username), std::string(password)};
    startKeepAlive(conn);
}

void MailServerSession::authenticateXOAUTH2(std::string_view email, std::string_view accessToken, std::stop_token stop) {
    auto conn = commandConnection();
    auto commandLock = lockCommands(stop);
    auto caps = xoauth2On(*conn, capabilities(), email, accessToken, stop);
    std::lock_guard lock(m_);
    capabilities_ = std::move(caps);
    // The leading true makes idle authenticate with XOAUTH2 as well. It uses the token stored here
    // as it stands, so a token that has expired by then makes the watch fail.
    credentials_ = Credentials{true, std::string(email), std::string(accessToken)};
    startKeepAlive(conn);
}

std::vector<std::string> MailServerSession::capabilities() const {
    std::lock_guard lock(m_);
    return capabilities_;
}

bool MailServerSession::hasCapability(std::string_view name) const {
    std::lock_guard lock(m_);
    return contains(capabilities_, name);
}

namespace {

// RFC 6154's attributes and RFC 8457's \Important.
bool hasSpecialUse(const MailboxEntry& m) {
    for (std::string_view a : {"\\All", "\\Archive", "\\Drafts", "\\Flagged", "\\Junk", "\\Sent", "\\Trash", "\\Important"})
        if (m.hasAttribute(a)) return true;
    return false;
}

// Reads "* LIST (attributes) delimiter name" responses. Both callers pass wireNames_, so they must
// hold m_. A NIL delimiter, meaning a flat namespace, becomes nullopt, and responses without a
// usable name are skipped.
std::vector<MailboxEntry> listEntries(const ImapConnection::Result& result, std::map<std::string, std::string>& wireNames) {
    std::vector<MailboxEntry> out;
    for (const auto& r : result.untagged) {
        if (r.name != "LIST" || r.data.size() < 3 || !r.data[0].isList()) continue;
        auto wire = r.data[2].stringValue();
        if (!wire) continue;
        MailboxEntry entry;
        for (const auto& a : r.data[0].items)
            if (auto t = a.stringValue()) entry.attributes.push_back(*t);
        entry.hierarchyDelimiter = r.data[1].isNil() ? std::nullopt : r.data[1].stringValue();
        // A name that is not valid modified UTF-7 is shown as the server sent it. The exact wire
        // form is remembered beside it, so that later commands address the mailbox by the server's
        // own spelling: "Entw&APw-rfe" is stored under "Entwürfe".
        entry.name = decodeModifiedUtf7(*wire).value_or(*wire);
        wireNames[entry.name] = *wire;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace

// The result replaces mailboxes_, which the archive lookup reads. A narrow pattern therefore also
// narrows what that lookup can find afterwards.
std::vector<MailboxEntry> MailServerSession::listMailboxes(std::string_view pattern, std::stop_token stop) {
    ImapCommand command("LIST");
    command.string("").mailbox(pattern);
    auto result = run(command, stop);
    requireOk(result, Kind::commandFailed);
    std::lock_guard lock(m_);
    mailboxes_ = listEntries(result, wireNames_);
    return mailboxes_;
}

std::vector<MailboxEntry> MailServerSession::listSpecialUseMailboxes(std::stop_token stop) {
    // Without the capability no command is sent, and the cached list is cleared so that the
    // archive lookup does not work with entries from an earlier answer.
    if (!hasCapability("SPECIAL-USE")) {
        std::lock_guard lock(m_);
        specialUseMailboxes_.clear();
        return {};
    }
    ImapCommand command("LIST (SPECIAL-USE)");
    command.string("").string("*");
    auto result = run(command, stop);
    bool plain = false;
    if (result.completion.status != ImapResponse::Status::ok) {
        // The selection option is LIST-EXTENDED's, which a server may offer SPECIAL-USE without;
        // such a server still marks its special-use mailboxes in a plain LIST (RFC 6154).
        logLine("Vellumtide IMAP", "Server refused LIST (SPECIAL-USE) (%@); using the attributes of a plain LIST",
                statusText(result.completion));
        ImapCommand fallback("LIST");
        fallback.string("").string("*");
        result = run(fallback, stop);
        requireOk(result, Kind::commandFailed);
        plain = true;
    }
    std::lock_guard lock(m_);
    specialUseMailboxes_ = listEntries(result, wireNames_);
    // A plain LIST returns ordinary mailboxes as well, so only the entries that carry a
    // special-use attribute are kept.
    if (plain) std::erase_if(specialUseMailboxes_, [](const MailboxEntry& m) { return !hasSpecialUse(m); });
    return specialUseMailboxes_;
}

namespace {

// The personal namespaces of a NAMESPACE reply: "* NAMESPACE (("INBOX." ".")) NIL NIL".
std::vector<MailNamespace> personalNamespacesIn(const ImapConnection::Result& result) {
    std::vector<MailNamespace> out;
    for (const auto& r : result.untagged) {
        // The reply holds three groups: personal, other users' and shared namespaces. Only the
        // first is read. In the example above it yields the prefix "INBOX." with the delimiter
        // "."; a first group that is not a list yields nothing.
        if (r.name != "NAMESPACE" || r.data.empty() || !r.data[0].isList()) continue;
        for (const auto& ns : r.data[0].items) {
            if (!ns.isList() || ns.items.empty()) continue;
            auto prefix = ns.items[0].stringValue();
            if (!prefix) continue;
            MailNamespace entry;
            entry.prefix = decodeModifiedUtf7(*prefix).value_or(*prefix);
            if (ns.items.size() > 1 && !ns.items[1].isNil()) entry.delimiter = ns.items[1].stringValue();
            out.push_back(std::move(entry));
        }
    }
    return out;
}

}  // namespace

// Asks the server once and keeps the answer for the rest of the session. An empty list is kept as
// well, so a server without namespaces, or one that refuses, is not asked again; only an exception
// leaves the question open.
std::vector<MailNamespace> MailServerSession::personalNamespaces(std::stop_token stop) {
    {
        std::lock_guard lock(m_);
        if (personalNamespaces_) return *personalNamespaces_;
    }
    std::vector<MailNamespace> found;
    if (hasCapability("NAMESPACE")) {
        auto result = run(ImapCommand("NAMESPACE"), stop);
        if (result.completion.status == ImapResponse::Status::ok && !result.completion.refused)
            found = personalNamespacesIn(result);
        else
            // Without them the names are read as they stand, and the lookup still finds "Archive".
            logLine("Vellumtide IMAP", "Server refused NAMESPACE (%@); reading mailbox names without a prefix",
                    result.completion.refused ? *result.completion.refused : statusText(result.completion));
    }
    std::lock_guard lock(m_);
    personalNamespaces_ = found;
    return found;
}

// Copies the four inputs under one lock, so they belong to the same moment. It sends nothing: the
// choice is only as good as what listMailboxes, listSpecialUseMailboxes and personalNamespaces
// have gathered before, so they should have run first.
ArchiveMailboxChoice MailServerSession::archiveChoice() const {
    std::lock_guard lock(m_);
    return ArchiveMailboxChoice(capabilities_, personalNamespaces_.value_or(std::vector<MailNamespace>{}),
                                specialUseMailboxes_, mailboxes_);
}

std::string MailServerSession::archiveMailbox() const {
    if (auto name = archiveChoice().found()) return *name;
    throw MailServerError(Kind::commandFailed, "No archive mailbox found");
}

// Creates the mailbox and subscribes to it. Only the creation has to succeed; a refused
// subscription is logged, because the mailbox can be used without it.
std::string MailServerSession::createArchiveMailbox(std::stop_token stop) {
    const ArchiveMailboxChoice choice = archiveChoice();
    const std::string name = choice.toCreate();
    ImapCommand create("CREATE");
    addMailboxArgument(create, name);
    auto created = run(create, stop);
    // Made meanwhile by another client (or by this program's other connection): it is there.
    const bool existed = created.completion.status == ImapResponse::Status::no && created.completion.code &&
                         created.completion.code->name == "ALREADYEXISTS";
    if (!existed) requireOk(created, Kind::createFailed);
    ImapCommand subscribe("SUBSCRIBE");
    addMailboxArgument(subscribe, name);
    auto subscribed = run(subscribe, stop);
    if (subscribed.completion.status != ImapResponse::Status::ok)
        logLine("Vellumtide IMAP", "Server refused to subscribe %@: %@", name, statusText(subscribed.completion));
    std::lock_guard lock(m_);
    // Added to the cached list so that the next archive lookup finds the mailbox without another
    // LIST. One that existed already may be listed, and is not entered twice.
    const bool listed = std::any_of(mailboxes_.begin(), mailboxes_.end(), [&](const MailboxEntry& m) { return m.name == name; });
    if (!listed) mailboxes_.push_back(MailboxEntry{name, {}, std::nullopt});
    return name;
}

// Prefers the spelling the server used in a LIST and encodes the name itself only for mailboxes
// not listed yet. It takes m_, so callers build their commands before locking it.
void MailServerSession::addMailboxArgument(ImapCommand& command, std::string_view mailbox) const {
    std::lock_guard lock(m_);
    if (auto it = wireNames_.find(std::string(mailbox)); it != wireNames_.end()) {
        command.string(it->second);
        return;
    }
    command.mailbox(mailbox);
}

ImapCommand MailServerSession::uidNextStatus(std::string_view mailbox) const {
    ImapCommand status("STATUS");
    addMailboxArgument(status, mailbox);
    status.raw("(UIDNEXT)");
    return status;
}

// Selects the mailbox on the command connection, which the UID and sequence-number commands below
// then refer to. The turn is held for the whole of selectOn, including its follow-up commands.
MailboxSelection MailServerSession::select(std::string_view mailbox, std::stop_token stop) {
    ImapCommand command("SELECT");
    addMailboxArgument(command, mailbox);
    auto conn = commandConnection();
    auto commandLock = lockCommands(stop);
    MailboxSelection selection = selectOn(*conn, capabilities(), command, uidNextStatus(mailbox), stop);
    std::lock_guard lock(m_);
    // idle compares this UIDNEXT with its own to find mail that arrived between the two
    // selections.
    lastSelection_ = std::make_pair(std::string(mailbox), selection.uidNext);
    // UIDs identify messages only within one mailbox and one UIDVALIDITY, so the record of
    // unfinished moves is dropped when either changes. Selecting the same mailbox again keeps it,
    // and a repeated move still knows what was copied.
    if (flaggedByMoves_.mailbox != mailbox || flaggedByMoves_.uidValidity != selection.uidValidity)
        flaggedByMoves_ = FlaggedByMoves{std::string(mailbox), selection.uidValidity, {}, false, {}};
    return selection;
}

// Opens a separate connection for the watch, logs it in with the stored credentials and examines
// the mailbox there, so commands can go on meanwhile. Any failure on the way closes that
// connection. The session keeps only a weak reference; the caller owns the watch.
std::shared_ptr<IdleSession> MailServerSession::idle(std::string_view mailbox, IdleSettings settings, std::stop_token stop) {
    Credentials credentials;
    std::optional<std::pair<std::string, std::uint32_t>> lastSelection;
    {
        std::lock_guard lock(m_);
        if (disconnected_ || !connection_) throw MailServerError(Kind::connectionFailed, "Not connected to server");
        if (!credentials_) throw MailServerError(Kind::commandFailed, "IDLE needs a logged-in session");
        credentials = *credentials_;
        lastSelection = lastSelection_;
    }
    ImapCommand examine("EXAMINE");
    addMailboxArgument(examine, mailbox);
    const ImapCommand status = uidNextStatus(mailbox);

    auto conn = ImapConnection::open(loop_, host_, port_, options_.timeouts, options_.limits, stop);
    std::shared_ptr<IdleSession> watch;
    bool idling = false;
    try {
        auto caps = greet(*conn, stop);
        caps = credentials.xoauth2 ? xoauth2On(*conn, caps, credentials.user, credentials.secret, stop)
                                   : loginOn(*conn, caps, credentials.user, credentials.secret, stop);
        // EXAMINE: the watch only reads, and must not take \Recent from the command connection.
        MailboxSelection selection = selectOn(*conn, caps, examine, status, stop);
        std::vector<ServerEvent> initial;
        // Mail that arrived between the caller's SELECT and this one would otherwise go
        // unreported until the next delivery.
        if (lastSelection && lastSelection->first == mailbox && selection.uidNext > lastSelection->second) {
            ServerEvent exists;
            exists.kind = ServerEvent::Kind::exists;
            exists.number = selection.messageCount;
            initial.push_back(exists);
        }
        idling = contains(caps, "IDLE");
        watch = IdleSession::start(conn, settings, idling, std::move(initial), stop);
    } catch (...) {
        conn->close();
        OPENSSL_cleanse(credentials.secret.data(), credentials.secret.size());
        throw;
    }
    OPENSSL_cleanse(credentials.secret.data(), credentials.secret.size());
    {
        std::lock_guard lock(m_);
        // A disconnect during the opening has already emptied idles_ and would not reach this
        // watch, so it is closed here.
        if (disconnected_) {
            watch->close();
            throw MailServerError(Kind::connectionFailed, "Not connected to server (the session was closed)");
        }
        std::erase_if(idles_, [](const Watch& w) { return w.session.expired(); });
        // The interval depends on how the watch works: renewing IDLE, or polling with NOOP where
        // the server lacks IDLE. keepAliveQuiet derives the command connection's quiet time from
        // it.
        idles_.push_back(Watch{watch, idling ? settings.renewalInterval : settings.noopInterval});
    }
    {
        // The keep-alive thread may be asleep until a due time computed without this watch. The
        // nudge comes after the entry in idles_, so the thread sees the shorter interval when it
        // wakes. Setting the flag under keeperMutex_ keeps the nudge from falling between its test
        // and its sleep.
        std::lock_guard lock(keeperMutex_);
        keeperNudged_ = true;
    }
    keeperWake_.notify_all();
    return watch;
}

namespace {

// The summaries of a fetch's FETCH responses, ascending by sequence number, the items a server
// splits over several responses of one message merged.
std::vector<MessageSummary> summariesOf(const ImapConnection::Result& result) {
    // Keyed by sequence number: "* 5 FETCH (UID 90)" and a later "* 5 FETCH (FLAGS (\Seen))"
    // become one entry for message 5. The map's order also gives the ascending result.
    std::map<std::uint32_t, std::vector<std::pair<std::string, ImapValue>>> bySequence;
    for (const auto& r : result.untagged) {
        if (r.name != "FETCH" || !r.number) continue;
        auto attributes = fetchAttributes(r);
        auto& merged = bySequence[*r.number];
        for (auto& a : attributes) merged.push_back(std::move(a));
    }
    std::vector<MessageSummary> out;
    out.reserve(bySequence.size());
    for (const auto& [sequence, attributes] : bySequence) out.push_back(decodeMessageSummary(sequence, attributes));
    return out;
}

// The UIDs of a UID SEARCH's SEARCH responses, ascending and once each.
std::vector<std::uint32_t> searchedUids(const ImapConnection::Result& result) {
    std::vector<std::uint32_t> uids;
    for (const auto& r : result.untagged) {
        if (r.name != "SEARCH" || r.number) continue;
        for (const auto& value : r.data)
            if (auto uid = value.uint32Value(); uid && *uid > 0) uids.push_back(*uid);
    }
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    return uids;
}

}  // namespace

std::vector<MessageSummary> MailServerSession::fetchMessageSummaries(UidRange range, std::stop_token stop,
                                                                    BodyStructure bodyStructure) {
    // UIDs start at 1. An empty range must not reach the server, because IMAP reads 5:3 the same
    // as 3:5 and would return messages nobody asked for. A range of 0 to 0 becomes 1 to 0 here and
    // returns at once.
    range.first = std::max<std::uint32_t>(range.first, 1);
    if (range.last < range.first) return {};
    ImapCommand command("UID FETCH");
    command.raw(range.toWire())
        .raw(bodyStructure == BodyStructure::fetched ? "(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)"
                                                     : "(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)");
    auto result = run(command, stop);
    requireOk(result, Kind::fetchFailed);
    // Unsolicited FETCH responses (flag changes) may be mixed in: keep the messages asked for.
    std::vector<MessageSummary> out = summariesOf(result);
    // Summaries without a UID go out here too, which is what lets the sort below dereference uid
    // unchecked.
    std::erase_if(out, [&](const MessageSummary& summary) { return !summary.uid || !range.contains(*summary.uid); });
    std::sort(out.begin(), out.end(), [](const MessageSummary& a, const MessageSummary& b) { return *a.uid < *b.uid; });
    return out;
}

// Takes sequence numbers, not UIDs, so the range refers to positions in the selected mailbox,
// which shift when messages are expunged. The result stays in the ascending order that summariesOf
// gives it.
std::vector<MessageSummary> MailServerSession::fetchSizesAt(UidRange sequenceNumbers, std::stop_token stop) {
    sequenceNumbers.first = std::max<std::uint32_t>(sequenceNumbers.first, 1);
    if (sequenceNumbers.last < sequenceNumbers.first) return {};
    ImapCommand command("FETCH");
    command.raw(sequenceNumbers.toWire()).raw("(UID FLAGS RFC822.SIZE)");
    auto result = run(command, stop);
    requireOk(result, Kind::fetchFailed);
    std::vector<MessageSummary> out = summariesOf(result);
    std::erase_if(out, [&](const MessageSummary& summary) {
        return !summary.uid || !sequenceNumbers.contains(summary.sequenceNumber);
    });
    return out;
}

// Finds messages whose internal date falls on the given day or later; SINCE ignores the time of
// day. The month names are fixed English ones as the protocol demands, independent of the locale.
std::vector<std::uint32_t> MailServerSession::searchUidsSince(int year, unsigned month, unsigned day, std::stop_token stop) {
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The month is checked before it is used as an index: month 3 reads kMonths[2], "Mar", while 0
    // or 13 would read outside the array.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31)
        throw MailServerError(Kind::invalidArgument, "No such calendar day for SEARCH SINCE");
    // date-text, quoted as every argument goes out: "5-Mar-2024".
    const std::string date = std::to_string(day) + "-" + std::string(kMonths[month - 1]) + "-" + std::to_string(year);
    ImapCommand command("UID SEARCH SINCE");
    command.string(date);
    auto result = run(command, stop);
    requireOk(result, Kind::commandFailed);
    return searchedUids(result);
}

// Twice the announced size plus 1 MiB leaves room for servers whose sizes are inexact: 1000
// announced bytes allow 1,050,576. Widening before the multiplication matters, since twice
// 3,000,000,000 no longer fits into 32 bits.
std::uint64_t MailServerSession::maxRawMessageBytes(std::uint32_t announcedSize) {
    return 2 * static_cast<std::uint64_t>(announcedSize) + (1u << 20);
}

std::string MailServerSession::fetchRawMessage(std::uint32_t uid, std::stop_token stop,
                                               std::optional<std::uint32_t> announcedSize) {
    if (uid == 0) throw MailServerError(Kind::invalidArgument, "UID 0 names no message");
    ImapCommand command("UID FETCH");
    // PEEK fetches the message without setting \Seen, so reading it here does not change what the
    // user sees as unread.
    command.raw(std::to_string(uid)).raw("(UID BODY.PEEK[])");
    std::optional<ImapConnection::LiteralBound> bound;
    // The bound exists only when the caller knows the announced size; otherwise none is passed for
    // this command. The lambda copies uid and the size, so it does not depend on this block's
    // locals.
    if (announcedSize) {
        const std::uint32_t announced = *announcedSize;
        bound = ImapConnection::LiteralBound{maxRawMessageBytes(announced), [uid, announced](std::uint64_t sent) {
                                                 return MailServerError(
                                                     Kind::fetchFailed,
                                                     "The server sent " + std::to_string(sent) + " bytes for UID " +
                                                         std::to_string(uid) + ", far more than the " +
                                                         std::to_string(announced) +
                                                         " bytes it announced: the message was not read",
                                                     MailServerError::RefusedBy::parser);
                                             }};
    }
    auto result = run(command, stop, {}, bound);
    requireOk(result, Kind::fetchFailed);
    // The message is taken out of the response where the parser put it: a copy would hold it twice.
    std::optional<std::string> body;
    for (auto& r : result.untagged) {
        if (r.name != "FETCH" || r.data.empty() || !r.data[0].isList()) continue;
        auto& items = r.data[0].items;
        std::optional<std::uint32_t> u;
        ImapValue* b = nullptr;
        // The items alternate names and values, and UID may come before or after BODY[]. Both are
        // therefore collected first and compared after the loop, which also keeps another
        // message's FETCH from being taken for this one.
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
            if (items[i].isAtom("UID")) u = items[i + 1].uint32Value();
            if (items[i].isAtom("BODY[]") && items[i + 1].isString()) b = &items[i + 1];
        }
        if (u == uid && b) body = std::move(b->text);
    }
    // Servers answer OK to a UID FETCH for a UID that does not exist and simply send no data, so
    // requireOk alone would not notice a missing message.
    if (!body) throw MailServerError(Kind::fetchFailed, "No message with UID " + std::to_string(uid));
    return std::move(*body);
}

// Uses UID MOVE where offered, and otherwise copies, flags as \Deleted and expunges. Each step
// must succeed before the next, so the original is not flagged until a copy exists. After a
// failure the call can be repeated with the same arguments. The source is the mailbox currently
// selected.
MailServerSession::MoveResult MailServerSession::move(std::uint32_t uid, std::string_view mailbox, std::stop_token stop) {
    if (uid == 0) throw MailServerError(Kind::invalidArgument, "UID 0 names no message");
    const std::string set = std::to_string(uid);
    if (hasCapability("MOVE")) {
        ImapCommand command("UID MOVE");
        command.raw(set);
        addMailboxArgument(command, mailbox);
        requireOk(run(command, stop), Kind::moveFailed);
        return MoveResult::removed;
    }
    // Copied by an earlier move whose flag or expunge the server refused: copied again, it would
    // be in the target twice.
    if (copiedTo(uid) != mailbox) {
        ImapCommand copy("UID COPY");
        copy.raw(set);
        addMailboxArgument(copy, mailbox);
        requireOk(run(copy, stop), Kind::copyFailed);
        std::lock_guard lock(m_);
        // Recorded right after the copy succeeded and before STORE can throw; otherwise a repeated
        // move would not know about the copy.
        flaggedByMoves_.copied.insert_or_assign(uid, std::string(mailbox));
    }
    ImapCommand store("UID STORE");
    store.raw(set).raw("+FLAGS.SILENT (\\Deleted)");
    requireOk(run(store, stop), Kind::storeFailed);
    MoveResult result = MoveResult::removed;
    // UID EXPUNGE removes just the UID named. Plain EXPUNGE removes every message flagged
    // \Deleted, which is why the other branch first looks at who flagged them.
    if (hasCapability("UIDPLUS")) {
        ImapCommand expunge("UID EXPUNGE");
        expunge.raw(set);
        requireOk(run(expunge, stop), Kind::expungeFailed);
    } else {
        result = expungeIfOnlyMovesDeleted(uid, mailbox, stop);
    }
    std::lock_guard lock(m_);
    // Reached only when no step threw. The entry goes even if the message stays flagged \Deleted,
    // because the move then counts as finished and awaitsRemoval turns false.
    flaggedByMoves_.copied.erase(uid);
    return result;
}

// Expunges only if every \Deleted message in the mailbox was flagged by this session's moves.
// Otherwise it leaves the message flagged and says so in its result, so that mail deleted
// elsewhere is not removed for good.
MailServerSession::MoveResult MailServerSession::expungeIfOnlyMovesDeleted(std::uint32_t uid, std::string_view mailbox,
                                                                           std::stop_token stop) {
    {
        std::lock_guard lock(m_);
        flaggedByMoves_.uids.insert(uid);
    }
    auto searched = run(ImapCommand("UID SEARCH DELETED"), stop);
    requireOk(searched, Kind::expungeFailed);
    const std::vector<std::uint32_t> deleted = searchedUids(searched);
    bool othersDeleted = false;
    bool tell = false;
    {
        std::lock_guard lock(m_);
        auto& own = flaggedByMoves_.uids;
        // No longer flagged: expunged meanwhile by another client, or taken back from deletion
        // there; either way no longer this session's to expunge.
        std::erase_if(own, [&](std::uint32_t u) { return !std::binary_search(deleted.begin(), deleted.end(), u); });
        othersDeleted = std::any_of(deleted.begin(), deleted.end(), [&](std::uint32_t u) { return !own.contains(u); });
        if (othersDeleted) {
            // The warning is logged for the first such message only. It is armed again after a
            // successful expunge, or when select starts a new record.
            tell = !flaggedByMoves_.told;
            flaggedByMoves_.told = true;
        }
    }
    if (othersDeleted) {
        // The user's own deleted mail is the user's mail program's to expunge, and this program's
        // goes with it then.
        if (tell)
            logLine("Vellumtide IMAP",
                    "Warning: server has neither MOVE nor UIDPLUS; UID %@ was copied to %@ and stays flagged \\Deleted",
                    std::to_string(uid), std::string(mailbox));
        return MoveResult::staysFlaggedDeleted;
    }
    // Empty: another client expunged the message already.
    if (!deleted.empty()) requireOk(run(ImapCommand("EXPUNGE"), stop), Kind::expungeFailed);
    {
        std::lock_guard lock(m_);
        // After the EXPUNGE none of these messages is left to track. If it failed, requireOk has
        // thrown and the UIDs stay, so a repeated move still recognizes them as its own.
        flaggedByMoves_.uids.clear();
        flaggedByMoves_.told = false;
    }
    return MoveResult::removed;
}

// True between a successful copy and the end of the move: the message is in the target already but
// has not been dealt with in the source.
bool MailServerSession::awaitsRemoval(std::uint32_t uid) const { return copiedTo(uid).has_value(); }

std::optional<std::string> MailServerSession::copiedTo(std::uint32_t uid) const {
    std::lock_guard lock(m_);
    const auto it = flaggedByMoves_.copied.find(uid);
    if (it == flaggedByMoves_.copied.end()) return std::nullopt;
    return it->second;
}

// Tells the session about a copy it did not make in this selection, so that move skips the COPY.
// It must come after select, which drops the record when the mailbox or its UIDVALIDITY differs.
void MailServerSession::rememberCopied(std::uint32_t uid, std::string_view mailbox) {
    std::lock_guard lock(m_);
    flaggedByMoves_.copied.insert_or_assign(uid, std::string(mailbox));
}

// The listener is registered or called outside m_, so it may call back into the session. Without a
// connection it runs at once on the caller's thread.
void MailServerSession::whenCommandConnectionClosed(std::function<void()> listener) {
    std::shared_ptr<ImapConnection> conn;
    {
        std::lock_guard lock(m_);
        conn = connection_;
    }
    if (conn)
        conn->whenClosed(std::move(listener));
    else
        listener();
}

void MailServerSession::logout(std::stop_token stop) {
    auto conn = commandConnection();
    // A command stuck on a silent server must not hold the logout up for its whole timeout, and
    // a stop ends the wait for its turn as it ends every other wait.
    const auto deadline = Clock::now() + options_.logoutTimeout;
    auto turn = lockCommandsUntil(stop, deadline);
    if (!turn) throw MailServerError(Kind::logoutFailed, "Another command is still running");
    conn->setDeadline(deadline);
    auto result = conn->execute(ImapCommand("LOGOUT"), false, stop);
    // Closed before the status is judged, so the connection ends even when the server refuses.
    // connection_ stays set, and disconnect is still needed to end the watches and the keep-alive
    // thread.
    conn->close();
    requireOk(result, Kind::logoutFailed);
}

// Ends the session for good; further calls return at once. Everything to be closed is moved out
// under m_ and closed after it is released, because the keep-alive thread takes m_ itself and
// joining it with the lock held could deadlock.
void MailServerSession::disconnect() {
    std::shared_ptr<ImapConnection> conn;
    std::vector<Watch> idles;
    std::jthread keeper;
    {
        std::lock_guard lock(m_);
        if (disconnected_) return;
        disconnected_ = true;
        conn = std::move(connection_);
        keeper = std::move(keeper_);
        idles.swap(idles_);
        if (credentials_) {
            OPENSSL_cleanse(credentials_->secret.data(), credentials_->secret.size());
            credentials_.reset();
        }
    }
    // Requested before the connection closes, so that a NOOP failing because of the close is
    // recognized as a stop and not logged as an error.
    keeper.request_stop();
    for (auto& watch : idles)
        if (auto idle = watch.session.lock()) idle->close();
    if (conn) conn->close();
    // The close above makes a NOOP under way fail, so this need not wait for its read time-out.
    // The loop is finished last, when the connections that use it have been closed.
    if (keeper.joinable()) keeper.join();
    loop_->finish();
}

}  // namespace vt
