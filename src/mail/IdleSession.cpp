/*
 * Runs the watch on one connection and turns server responses into a queue of events. start()
 * queues the initial events, issues IDLE on the caller's thread and then launches run() on the
 * pump thread, which reads until something ends the watch. Waits for a command's reply pass other
 * responses to forward(), so notices that arrive during a renewal still reach next(). end() only
 * raises a stop request and waits, while the pump sends DONE. The pump leaves through finish(),
 * which publishes the outcome under m_ before it closes the queue.
 */
#include "mail/IdleSession.h"

#include "mail/ImapConnection.h"
#include "mail/MailServerError.h"
#include "mail/MessageSummaryDecoder.h"

#include <limits>

namespace vt {

namespace {

using Clock = std::chrono::steady_clock;

// A deadline already passed gives zero. The cast drops fractions, so 0.4 ms left also gives zero;
// callers therefore look at the clock again before they treat the deadline as reached.
std::chrono::milliseconds remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

// "1:3,7,9:*" as ranges; nullopt when it does not read.
std::optional<std::vector<UidRange>> uidSet(std::string_view text) {
    std::vector<UidRange> out;
    auto number = [](std::string_view s) -> std::optional<std::uint32_t> {
        // The largest UID stands in for "*", so "9:*" becomes 9 to 4294967295.
        if (s == "*") return std::numeric_limits<std::uint32_t>::max();
        // Ten digits are enough for any 32-bit number and cannot overflow the 64-bit sum below.
        if (s.empty() || s.size() > 10) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (n == 0 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(n);
    };
    while (!text.empty()) {
        auto comma = text.find(',');
        auto piece = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        auto colon = piece.find(':');
        auto a = number(piece.substr(0, colon));
        auto b = colon == std::string_view::npos ? a : number(piece.substr(colon + 1));
        if (!a || !b) return std::nullopt;
        // The ends may come in either order: "7:3" gives 3 to 7, and a single "7" gives 7 to 7.
        out.push_back(UidRange{std::min(*a, *b), std::max(*a, *b)});
    }
    return out;
}

std::vector<std::string> atoms(const std::vector<ImapValue>& values) {
    std::vector<std::string> out;
    // Values without a string form are skipped, so the result can be shorter than the input.
    for (const auto& v : values)
        if (auto s = v.stringValue()) out.push_back(*s);
    return out;
}

}  // namespace

std::optional<ServerEvent> IdleSession::eventFrom(const ImapResponse& response) {
    if (response.kind != ImapResponse::Kind::untagged) return std::nullopt;
    ServerEvent event;
    if (response.isStatus()) {
        // BYE is tested before the response codes, so a BYE that carries an ALERT code still ends
        // the watch.
        if (response.status == ImapResponse::Status::bye) {
            event.kind = ServerEvent::Kind::bye;
            if (!response.text.empty()) event.text = response.text;
            return event;
        }
        if (response.code && response.code->name == "ALERT") {
            event.kind = ServerEvent::Kind::alert;
            event.text = response.text;
            return event;
        }
        if (response.code && response.code->name == "CAPABILITY") {
            event.kind = ServerEvent::Kind::capability;
            event.list = atoms(response.code->args);
            return event;
        }
        return std::nullopt;
    }
    if (response.number) {
        event.number = *response.number;
        if (response.name == "EXISTS") event.kind = ServerEvent::Kind::exists;
        else if (response.name == "EXPUNGE") event.kind = ServerEvent::Kind::expunge;
        else if (response.name == "RECENT") event.kind = ServerEvent::Kind::recent;
        else if (response.name == "FETCH") {
            event.attributes = fetchAttributes(response);
            event.sequenceNumber = *response.number;
            const ImapValue* uid = findAttribute(event.attributes, "UID");
            // With a UID the event is numbered by it and keeps the sequence number aside: "* 5
            // FETCH (UID 812 ...)" gives number 812 and sequenceNumber 5. Without one, number
            // stays 5.
            if (uid && uid->uint32Value()) {
                event.kind = ServerEvent::Kind::fetchUID;
                event.number = *uid->uint32Value();
            } else {
                event.kind = ServerEvent::Kind::fetch;
            }
        } else {
            return std::nullopt;
        }
        return event;
    }
    if (response.name == "CAPABILITY") {
        event.kind = ServerEvent::Kind::capability;
        event.list = atoms(response.data);
        return event;
    }
    if (response.name == "FLAGS" && !response.data.empty() && response.data[0].isList()) {
        event.kind = ServerEvent::Kind::flags;
        event.list = atoms(response.data[0].items);
        return event;
    }
    if (response.name == "VANISHED" && !response.data.empty()) {
        // The set is the last value, since "(EARLIER)" may stand before it, as in "VANISHED
        // (EARLIER) 41,43:116".
        const ImapValue& set = response.data.back();
        if (set.isList()) return std::nullopt;
        auto ranges = uidSet(set.text);
        if (!ranges) return std::nullopt;
        event.kind = ServerEvent::Kind::vanished;
        event.uids = std::move(*ranges);
        return event;
    }
    return std::nullopt;
}

IdleSession::IdleSession(std::shared_ptr<ImapConnection> connection, IdleSettings settings, bool idling)
    : connection_(std::move(connection)), settings_(settings), idling_(idling) {}

std::shared_ptr<IdleSession> IdleSession::start(std::shared_ptr<ImapConnection> connection, IdleSettings settings,
                                                bool idleSupported, std::vector<ServerEvent> initialEvents,
                                                std::stop_token stop) {
    std::shared_ptr<IdleSession> session(new IdleSession(std::move(connection), settings, idleSupported));
    // Queued before IDLE goes out, so they precede any notice that startIdle() forwards.
    for (auto& e : initialEvents) session->events_.send(std::move(e));
    // Still on the caller's thread: a refusal throws from here, before a pump thread exists.
    if (idleSupported) session->startIdle(stop);
    // The thread holds a plain pointer, because a shared one would keep the session from being
    // destroyed while the pump runs. The destructor joins the thread, so the pointer stays valid.
    session->pump_ = std::thread([s = session.get()] { s->run(); });
    return session;
}

IdleSession::~IdleSession() {
    // Closing the connection makes the pump's pending read fail, which lets the join below return.
    close();
    if (pump_.joinable()) pump_.join();
}

std::optional<ServerEvent> IdleSession::next(std::stop_token stop) { return events_.pop(stop); }

void IdleSession::startIdle(std::stop_token stop) {
    std::string tag = connection_->nextTag();
    connection_->write(tag + " IDLE\r\n", stop);
    while (true) {
        ImapResponse response = connection_->read(stop);
        if (response.kind == ImapResponse::Kind::continuation) {
            // Recorded only once the server accepts; forward() and the wait after DONE recognise
            // this IDLE's completion by it.
            idleTag_ = tag;
            return;
        }
        // Any tagged reply before the continuation counts as a refusal, whatever its status; BAD
        // is reported as an unsupported command.
        if (response.kind == ImapResponse::Kind::tagged && response.tag == tag) {
            auto kind = response.status == ImapResponse::Status::bad ? MailServerError::Kind::commandNotSupported
                                                                      : MailServerError::Kind::commandFailed;
            throw MailServerError(kind, "IDLE refused: " + response.text, MailServerError::RefusedBy::server);
        }
        if (auto reason = forward(response)) throw MailServerError(MailServerError::Kind::connectionFailed, *reason);
    }
}

void IdleSession::waitForCompletion(const std::string& tag, std::chrono::milliseconds timeout) {
    // One deadline covers the whole wait, so a stream of untagged notices does not extend it.
    auto deadline = Clock::now() + timeout;
    while (true) {
        auto response = connection_->readFor(remaining(deadline), {});
        if (!response) {
            if (Clock::now() < deadline) continue;
            throw MailServerError(MailServerError::Kind::timeout);
        }
        // Tested before forward(), which would take the completion of IDLE for the server ending
        // it unasked.
        if (response->kind == ImapResponse::Kind::tagged && response->tag == tag) {
            if (response->status != ImapResponse::Status::ok)
                throw MailServerError(MailServerError::Kind::commandFailed, response->text);
            return;
        }
        if (auto reason = forward(*response)) throw MailServerError(MailServerError::Kind::connectionFailed, *reason);
    }
}

void IdleSession::noop() {
    std::string tag = connection_->nextTag();
    connection_->write(tag + " NOOP\r\n", {});
    waitForCompletion(tag, connection_->timeouts().read);
}

std::optional<std::string> IdleSession::forward(const ImapResponse& response) {
    if (response.kind == ImapResponse::Kind::tagged) {
        // Only the tag of the current IDLE ends the watch; other tagged responses are dropped.
        if (idling_ && response.tag == idleTag_) return "IDLE ended by server: " + response.text;
        return std::nullopt;
    }
    auto event = eventFrom(response);
    if (!event) return std::nullopt;
    bool bye = event->kind == ServerEvent::Kind::bye;
    // Built before the event is moved into the queue, as its text is gone afterwards.
    std::string reason = "BYE: " + event->text.value_or("");
    events_.send(std::move(*event));
    if (bye) return reason;
    return std::nullopt;
}

void IdleSession::run() {
    std::string reason;
    bool endRequested = false;
    try {
        auto interval = idling_ ? settings_.renewalInterval : settings_.noopInterval;
        auto deadline = Clock::now() + interval;
        while (true) {
            auto response = connection_->readFor(remaining(deadline), endRequest_.get_token());
            if (response) {
                if (auto r = forward(*response)) {
                    reason = *r;
                    break;
                }
                // The deadline stays as it was, so a busy mailbox cannot put off the renewal.
                continue;
            }
            if (endRequest_.stop_requested()) {
                endRequested = true;
                if (idling_) {
                    // Written with an empty stop token: the end request has already fired and
                    // would abort the write.
                    connection_->write("DONE\r\n", {});
                    waitForCompletion(idleTag_, settings_.doneTimeout);
                }
                reason = "Ended by client";
                break;
            }
            if (Clock::now() < deadline) continue;
            if (idling_) {
                // Servers may drop an IDLE after 29 minutes of silence; renew well before.
                connection_->write("DONE\r\n", {});
                waitForCompletion(idleTag_, settings_.doneTimeout);
                if (settings_.postIdleNoopEnabled) {
                    auto until = Clock::now() + settings_.postIdleNoopDelay;
                    // Forwards notices until the delay is over or an end is requested; either
                    // makes readFor() return nothing.
                    while (auto early = connection_->readFor(remaining(until), endRequest_.get_token()))
                        if (auto r = forward(*early)) throw MailServerError(MailServerError::Kind::connectionFailed, *r);
                    if (!endRequest_.stop_requested()) noop();
                }
                // An end requested during the renewal finds IDLE already completed, so no second
                // DONE is sent and IDLE is not issued again.
                if (endRequest_.stop_requested()) {
                    endRequested = true;
                    reason = "Ended by client";
                    break;
                }
                startIdle({});
            } else {
                noop();
            }
            // Counted from the end of the renewal or poll, not from when it fell due.
            deadline = Clock::now() + interval;
        }
    } catch (const std::exception& e) {
        reason = localizedDescriptionOf(e);
        endRequested = endRequested || endRequest_.stop_requested();
        // A failure is kept for end() to rethrow only if an end was requested; otherwise
        // endReason() alone tells of it.
        if (endRequested) {
            std::lock_guard lock(m_);
            endFailure_ = std::current_exception();
        }
    }
    finish(reason);
}

void IdleSession::finish(std::string reason) {
    connection_->close();
    {
        // State and reason are set before the queue closes, so a caller whose next() finds the
        // sequence over can already read endReason().
        std::lock_guard lock(m_);
        finished_ = true;
        endReason_ = std::move(reason);
    }
    events_.close();
    cv_.notify_all();
}

void IdleSession::end(std::stop_token stop) {
    {
        std::lock_guard lock(m_);
        // A repeated call, or one after close(), returns without waiting for the pump.
        if (ended_ || finished_) return;
        ended_ = true;
    }
    endRequest_.request_stop();
    std::unique_lock lock(m_);
    if (!cv_.wait(lock, stop, [&] { return finished_; })) {
        // The caller gives up waiting for DONE's completion: drop the connection instead.
        lock.unlock();
        // The pump's wait for the completion now fails and leads to finish(), so the second wait
        // needs no stop token.
        connection_->close();
        lock.lock();
        cv_.wait(lock, [&] { return finished_; });
    }
    if (endFailure_) std::rethrow_exception(endFailure_);
}

void IdleSession::close() {
    {
        std::lock_guard lock(m_);
        // Makes a later end() return at once. The pump may still be running when close() returns.
        ended_ = true;
    }
    connection_->close();
}

std::optional<std::string> IdleSession::endReason() const {
    std::lock_guard lock(m_);
    return endReason_;
}

bool IdleSession::isRunning() const {
    std::lock_guard lock(m_);
    // Stays true after end() or close() is called until the pump reaches finish().
    return !finished_;
}

}  // namespace vt
