#include "mail/ImapConnection.h"

#include "mail/ResponsePace.h"
#include "platform/Channel.h"
#include "platform/Log.h"

#include <utility>  // before Boost: its awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <variant>

namespace vt {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct IoLoop::Impl {
    asio::io_context io{1};
    asio::ssl::context tls{asio::ssl::context::tls_client};
    std::optional<asio::any_io_executor> work;  // keeps run() going while connections may come
    std::thread thread;
    std::mutex m;
    bool finished = false;
    std::vector<std::weak_ptr<ImapConnection>> connections;

    // Queues `op` unless the loop is finishing: work queued after that would never run and its
    // waiter would wait for ever.
    template <class Op>
    bool post(Op op) {
        std::lock_guard lock(m);
        if (finished) return false;
        asio::post(io, std::move(op));
        return true;
    }
};

IoLoop::IoLoop() : impl_(std::make_unique<Impl>()) {
    // The system trust store; OpenSSL honours SSL_CERT_FILE and SSL_CERT_DIR here. There is
    // deliberately no way to switch verification off.
    impl_->tls.set_default_verify_paths();
    impl_->tls.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(impl_->tls.native_handle(), TLS1_2_VERSION);
    impl_->work.emplace(asio::prefer(impl_->io.get_executor(), asio::execution::outstanding_work.tracked));
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

IoLoop::~IoLoop() { finish(); }

void IoLoop::track(const std::shared_ptr<ImapConnection>& connection) {
    std::lock_guard lock(impl_->m);
    std::erase_if(impl_->connections, [](const auto& w) { return w.expired(); });
    impl_->connections.push_back(connection);
}

void IoLoop::finish() {
    std::vector<std::weak_ptr<ImapConnection>> connections;
    {
        std::lock_guard lock(impl_->m);
        impl_->finished = true;
        connections.swap(impl_->connections);
    }
    // Closing aborts every pending operation, so the loop runs out of work and returns.
    for (auto& weak : connections)
        if (auto c = weak.lock()) c->close();
    impl_->work.reset();
    if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
}

namespace {

// One asynchronous step awaited by a caller thread.
struct Waiter {
    std::mutex m;
    std::condition_variable_any cv;
    bool done = false;
    boost::system::error_code ec;

    void complete(const boost::system::error_code& e) {
        std::lock_guard lock(m);
        ec = e;
        done = true;
        cv.notify_all();
    }
    bool waitUntil(Clock::time_point deadline, std::stop_token stop) {
        std::unique_lock lock(m);
        return cv.wait_until(lock, stop, deadline, [&] { return done; });
    }
    void waitDone() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
    }
};

MailServerError notConnected(const std::optional<MailServerError>& cause) {
    std::string text = "Not connected to server";
    if (cause) text += " (" + cause->localizedDescription() + ")";
    return MailServerError(MailServerError::Kind::connectionFailed, text);
}

MailServerError cancelled() { return MailServerError(MailServerError::Kind::connectionFailed, "Operation cancelled"); }

std::string withoutBrackets(const std::string& host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

struct ImapConnection::State : std::enable_shared_from_this<ImapConnection::State> {
    using Item = std::variant<ImapResponse, MailServerError>;

    State(std::shared_ptr<IoLoop> l, ImapResponseParser::Limits limits, ResponsePace::Rule rule)
        : loop(std::move(l)), io(loop->impl().io), stream(io, loop->impl().tls), resolver(io), parser(limits),
          pace(rule, Clock::now()) {}

    std::shared_ptr<IoLoop> loop;
    asio::io_context& io;
    asio::ssl::stream<tcp::socket> stream;
    tcp::resolver resolver;
    tcp::resolver::results_type endpoints;
    ImapResponseParser parser;
    std::array<char, 64 * 1024> readBuffer{};
    Channel<Item> inbox;

    mutable std::mutex m;
    // How the response awaited comes: told every read on the loop's thread, asked by the reader.
    ResponsePace pace;
    std::optional<ImapConnection::LiteralBound> literalBound;  // of the command under way
    bool closed = false;
    std::optional<MailServerError> failure;
    std::string byeText;
    std::vector<std::function<void()>> closeListeners;

    // With `m` held: the connection is over; gives the listeners to run once `m` is released.
    std::vector<std::function<void()>> markClosed() {
        closed = true;
        auto self = shared_from_this();
        asio::post(io, [self] { self->closeSocket(); });
        return std::exchange(closeListeners, {});
    }

    // Runs `op` on the loop's thread unless the connection is closed (then false).
    template <class Op>
    bool post(Op op) {
        std::lock_guard lock(m);
        if (closed) return false;
        return loop->impl().post(std::move(op));
    }

    void closeSocket() {
        boost::system::error_code ignored;
        resolver.cancel();
        stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        stream.lowest_layer().close(ignored);
    }

    // The connection is over: the first cause is kept and handed to the reader of the inbox.
    void terminate(MailServerError cause) {
        bool first = false;
        std::vector<std::function<void()>> listeners;
        {
            std::lock_guard lock(m);
            if (!failure) {
                failure = cause;
                first = true;
            }
            if (!closed) listeners = markClosed();
        }
        if (first) inbox.send(std::move(cause));
        inbox.close();
        for (auto& listener : listeners) listener();
    }

    MailServerError transportError(const boost::system::error_code& ec) const {
        std::string bye;
        {
            std::lock_guard lock(m);
            bye = byeText;
        }
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            std::string text = "Connection closed by server (EOF)";
            if (!bye.empty()) text += " after BYE: " + bye;
            return MailServerError(MailServerError::Kind::connectionFailed, text);
        }
        if (ec == asio::error::operation_aborted) return notConnected(std::nullopt);
        return MailServerError(MailServerError::Kind::connectionFailed, ec.message());
    }

    void startRead() {
        auto self = shared_from_this();
        stream.async_read_some(asio::buffer(readBuffer),
                               [self](const boost::system::error_code& ec, std::size_t n) { self->onRead(ec, n); });
    }

    void onRead(const boost::system::error_code& ec, std::size_t n) {
        if (n > 0) {
            const auto now = Clock::now();
            bool anyWhole = false;
            std::optional<ImapConnection::LiteralBound> bound;
            {
                std::lock_guard lock(m);
                bound = literalBound;
            }
            parser.setLiteralCap(bound ? std::optional<std::uint64_t>(bound->maxBytes) : std::nullopt);
            parser.feed(std::string_view(readBuffer.data(), n));
            ImapResponse response;
            while (true) {
                auto status = parser.next(response);
                if (status == ImapResponseParser::Status::needMore) break;
                // A refused response (status refused) goes to its reader like any other, which fails
                // the one command it belongs to; the stream is still in step.
                if (status == ImapResponseParser::Status::error) {
                    const auto& e = parser.error();
                    if (e.literalOverCap && bound && bound->refusal) {
                        terminate(bound->refusal(*e.literalOverCap));
                        return;
                    }
                    terminate(MailServerError(MailServerError::Kind::connectionFailed,
                                              "Invalid response from server: " + e.message + " at byte " +
                                                  std::to_string(e.offset) + " (connection reset by client)"));
                    return;
                }
                if (response.kind == ImapResponse::Kind::untagged && response.status == ImapResponse::Status::bye) {
                    std::lock_guard lock(m);
                    byeText = response.text;
                }
                // Counted before the reader can take it, so that the next response's time starts
                // no later than its reader's wait.
                {
                    std::lock_guard lock(m);
                    pace.await(now);
                }
                anyWhole = true;
                inbox.send(std::move(response));
                response = ImapResponse{};
            }
            // The bytes of the response under way; after a whole one, what came of the next (the
            // parser counts a literal whole once announced: no more than this read brought).
            const std::uint64_t begun = anyWhole ? std::min<std::uint64_t>(n, parser.pendingResponseBytes()) : n;
            std::lock_guard lock(m);
            pace.received(begun, now);
        }
        if (ec) {
            terminate(transportError(ec));
            return;
        }
        startRead();
    }
};

ImapConnection::ImapConnection(std::shared_ptr<IoLoop> loop, std::string host, ConnectionTimeouts timeouts,
                               ImapResponseParser::Limits limits)
    : state_(std::make_shared<State>(loop, limits, ResponsePace::Rule{timeouts.read, timeouts.progressBytes})),
      loop_(std::move(loop)), host_(std::move(host)), timeouts_(timeouts) {}

ImapConnection::~ImapConnection() { close(); }

std::shared_ptr<ImapConnection> ImapConnection::open(std::shared_ptr<IoLoop> loop, const std::string& hostName,
                                                     std::uint16_t port, ConnectionTimeouts timeouts,
                                                     ImapResponseParser::Limits limits, std::stop_token stop) {
    const std::string host = withoutBrackets(hostName);
    std::shared_ptr<ImapConnection> conn(new ImapConnection(loop, host, timeouts, limits));
    loop->track(conn);
    auto st = conn->state_;
    const auto deadline = Clock::now() + timeouts.connect;

    // Runs one step of the connection set-up and waits for it; a timeout or stop closes the socket.
    auto step = [&](auto start) -> boost::system::error_code {
        auto waiter = std::make_shared<Waiter>();
        if (!st->post([st, waiter, start]() mutable { start(waiter); })) throw cancelled();
        if (!waiter->waitUntil(deadline, stop)) {
            conn->close();
            waiter->waitDone();
            if (stop.stop_requested()) throw cancelled();
            throw MailServerError(MailServerError::Kind::timeout);
        }
        return waiter->ec;
    };

    auto ec = step([st, host, port](std::shared_ptr<Waiter> w) {
        st->resolver.async_resolve(host, std::to_string(port),
                                   [st, w](const boost::system::error_code& e, tcp::resolver::results_type results) {
                                       st->endpoints = std::move(results);
                                       w->complete(e);
                                   });
    });
    if (ec) {
        conn->close();
        throw MailServerError(MailServerError::Kind::connectionFailed, "Cannot resolve " + host + ": " + ec.message());
    }

    ec = step([st](std::shared_ptr<Waiter> w) {
        asio::async_connect(st->stream.lowest_layer(), st->endpoints,
                            [w](const boost::system::error_code& e, const tcp::endpoint&) { w->complete(e); });
    });
    if (ec) {
        conn->close();
        throw MailServerError(MailServerError::Kind::connectionFailed,
                              "Cannot connect to " + host + ":" + std::to_string(port) + ": " + ec.message());
    }

    st->post([st] {
        auto& socket = st->stream.lowest_layer();
        boost::system::error_code ignored;
        // Commands are small writes answered at once: do not let Nagle hold them back.
        socket.set_option(tcp::no_delay(true), ignored);
        // A NAT or firewall that forgets a quiet connection (a watch between its renewals, the
        // command connection between commands) sends nothing, and nothing tells it otherwise:
        // probes after a minute of quiet, ten seconds apart, find it gone within two minutes.
        socket.set_option(asio::socket_base::keep_alive(true), ignored);
        const int fd = socket.native_handle();
        const int idle = 60, interval = 10, probes = 6;
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    });

    bool sniFailed = false;
    ec = step([st, host, &sniFailed](std::shared_ptr<Waiter> w) {
        SSL* ssl = st->stream.native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        boost::system::error_code parseError;
        asio::ip::make_address(host, parseError);
        if (!parseError) {
            // An address is checked against the certificate's IP entries; SNI carries names only.
            if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) sniFailed = true;
        } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) sniFailed = true;
            if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) sniFailed = true;
        }
        if (sniFailed) {
            w->complete(asio::error::invalid_argument);
            return;
        }
        st->stream.async_handshake(asio::ssl::stream_base::client,
                                   [w](const boost::system::error_code& e) { w->complete(e); });
    });
    if (ec) {
        long verify = SSL_get_verify_result(st->stream.native_handle());
        conn->close();
        if (verify != X509_V_OK)
            throw MailServerError(MailServerError::Kind::connectionFailed,
                                  "TLS certificate verification failed for " + host + ": " +
                                      X509_verify_cert_error_string(verify));
        if (sniFailed)
            throw MailServerError(MailServerError::Kind::connectionFailed, "Cannot check the certificate of " + host);
        throw MailServerError(MailServerError::Kind::connectionFailed,
                              "TLS handshake with " + host + " failed: " + st->transportError(ec).message());
    }
    // The greeting is awaited from now, however long the set-up took.
    {
        std::lock_guard lock(st->m);
        st->pace.await(Clock::now());
    }
    st->post([st] { st->startRead(); });
    return conn;
}

ImapResponse ImapConnection::read(std::stop_token stop) {
    const auto giveUp = [this] {
        std::lock_guard lock(state_->m);
        return state_->pace.giveUp();
    };
    while (true) {
        ResponsePace::GiveUp due = giveUp();
        const Clock::time_point until = deadline_ ? std::min(due.at, *deadline_) : due.at;
        auto wait = std::max<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(1));
        auto item = state_->inbox.popFor(wait, stop);
        if (item) {
            if (auto* response = std::get_if<ImapResponse>(&*item)) return std::move(*response);
            throw std::get<MailServerError>(*item);
        }
        if (stop.stop_requested()) {
            state_->terminate(cancelled());
            throw cancelled();
        }
        if (state_->inbox.isClosed() && state_->inbox.size() == 0) {
            std::lock_guard lock(state_->m);
            throw notConnected(state_->failure);
        }
        // Bytes that came meanwhile may have moved the give-up on.
        const auto now = Clock::now();
        due = giveUp();
        if (now >= due.at) {
            const double window = std::chrono::duration<double>(timeouts_.read).count();
            if (due.fault == ResponsePace::Fault::silence)
                logLine("Vellumtide IMAP", "No byte from %@ for %.0fs while a response was awaited — giving the connection up",
                        host_, window);
            else
                logLine("Vellumtide IMAP",
                        "Only %llu byte(s) of a response from %@ in %.0fs, fewer than the %llu it must bring — giving the "
                        "connection up",
                        due.bytes, host_, window, timeouts_.progressBytes);
        }
        if (now >= due.at || (deadline_ && now >= *deadline_)) {
            state_->terminate(MailServerError(MailServerError::Kind::timeout));
            throw MailServerError(MailServerError::Kind::timeout);
        }
    }
}

std::optional<ImapResponse> ImapConnection::readFor(std::chrono::milliseconds wait, std::stop_token stop) {
    auto item = state_->inbox.popFor(wait, stop);
    if (item) {
        if (auto* response = std::get_if<ImapResponse>(&*item)) return std::move(*response);
        throw std::get<MailServerError>(*item);
    }
    if (state_->inbox.isClosed() && state_->inbox.size() == 0) {
        std::lock_guard lock(state_->m);
        throw notConnected(state_->failure);
    }
    return std::nullopt;
}

void ImapConnection::write(std::string bytes, std::stop_token stop) {
    auto st = state_;
    auto waiter = std::make_shared<Waiter>();
    auto buffer = std::make_shared<std::string>(std::move(bytes));
    bool posted = st->post([st, waiter, buffer] {
        asio::async_write(st->stream, asio::buffer(*buffer),
                          [waiter, buffer](const boost::system::error_code& e, std::size_t) { waiter->complete(e); });
    });
    if (!posted) {
        std::lock_guard lock(st->m);
        throw notConnected(st->failure);
    }
    if (!waiter->waitUntil(Clock::now() + timeouts_.write, stop)) {
        bool wasStopped = stop.stop_requested();
        st->terminate(wasStopped ? cancelled() : MailServerError(MailServerError::Kind::timeout));
        waiter->waitDone();
        if (wasStopped) throw cancelled();
        throw MailServerError(MailServerError::Kind::timeout);
    }
    if (waiter->ec) {
        auto error = st->transportError(waiter->ec);
        st->terminate(error);
        throw error;
    }
    // The reply is awaited from what was last sent as well as from the last whole response: a
    // connection that sat quiet for a while still waits its whole time for the reply to a new
    // command.
    std::lock_guard lock(st->m);
    st->pace.await(Clock::now());
}

std::string ImapConnection::nextTag() { return "V" + std::to_string(++tagCounter_); }

ImapConnection::Result ImapConnection::execute(const ImapCommand& command, bool literalPlus, std::stop_token stop,
                                               const ContinuationHandler& onContinuation,
                                               const std::optional<LiteralBound>& bound) {
    // The bound is in force before the command goes out, and lifted once its completion is in:
    // every reply to it comes in between.
    struct BoundInForce {
        State& state;
        bool set;
        BoundInForce(State& st, const std::optional<LiteralBound>& b) : state(st), set(b.has_value()) {
            if (!set) return;
            std::lock_guard lock(state.m);
            state.literalBound = b;
        }
        ~BoundInForce() {
            if (!set) return;
            std::lock_guard lock(state.m);
            state.literalBound.reset();
        }
    } inForce(*state_, bound);
    const std::string tag = nextTag();
    auto pieces = command.pieces(tag, literalPlus);
    Result result;
    auto protocolFault = [&](const std::string& what) {
        MailServerError error(MailServerError::Kind::connectionFailed,
                              "Unexpected " + what + " from server during " + command.verb() + " (connection reset by client)");
        state_->terminate(error);
        return error;
    };
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        write(std::move(pieces[i]), stop);
        if (i + 1 == pieces.size()) break;
        // A synchronising literal: the server must agree before its bytes are sent.
        while (true) {
            ImapResponse response = read(stop);
            if (response.kind == ImapResponse::Kind::continuation) break;
            if (response.kind == ImapResponse::Kind::tagged && response.tag == tag) {
                result.completion = std::move(response);
                return result;
            }
            result.untagged.push_back(std::move(response));
        }
    }
    while (true) {
        ImapResponse response = read(stop);
        switch (response.kind) {
            case ImapResponse::Kind::untagged: result.untagged.push_back(std::move(response)); break;
            case ImapResponse::Kind::continuation:
                if (!onContinuation) throw protocolFault("continuation request");
                write(onContinuation(response) + "\r\n", stop);
                break;
            case ImapResponse::Kind::tagged:
                if (response.tag != tag) throw protocolFault("tag " + response.tag);
                result.completion = std::move(response);
                return result;
        }
    }
}

void ImapConnection::close() {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(state_->m);
        if (state_->closed) return;
        if (!state_->failure) state_->failure = MailServerError(MailServerError::Kind::connectionFailed, "Connection closed by client");
        listeners = state_->markClosed();
        state_->inbox.close();
    }
    for (auto& listener : listeners) listener();
}

bool ImapConnection::isOpen() const {
    std::lock_guard lock(state_->m);
    return !state_->closed;
}

void ImapConnection::whenClosed(std::function<void()> listener) {
    {
        std::lock_guard lock(state_->m);
        if (!state_->closed) {
            state_->closeListeners.push_back(std::move(listener));
            return;
        }
    }
    listener();
}

}  // namespace vt
