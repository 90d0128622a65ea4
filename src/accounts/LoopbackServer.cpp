/*
 * Runs a tiny HTTP listener on its own io_context thread and passes one outcome to a caller
 * blocked in waitForCallback. start() binds the socket, arms the first accept and launches the
 * thread; a connection then goes through serve, read, judge and respond, ending in drain. The
 * first outcome, be it a redirect, a timeout, a cancellation or a listening failure, is stored
 * under the mutex, and later ones are dropped. Sockets and timers belong to the io thread once it
 * runs, so stop() and the timeout post closeAll there instead of closing anything themselves.
 */
#include "accounts/LoopbackServer.h"

#include "accounts/LoopbackServerError.h"
#include "accounts/OAuth2Error.h"
#include "accounts/URLQueryItem.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"

#include <utility>  // before Boost: its awaitable.hpp needs std::exchange

#include <boost/asio.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace vt {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kSuccessPage =
    "<html><body style=\"font-family: -apple-system, sans-serif; text-align: center; padding: 60px;\">\n"
    "<h2>Sign-in successful</h2>\n"
    "<p>You can close this tab and return to Vellumtide.</p>\n"
    "</body></html>";

constexpr std::string_view kFailurePage =
    "<html><body style=\"font-family: -apple-system, sans-serif; text-align: center; padding: 60px;\">\n"
    "<h2>Sign-in was not completed</h2>\n"
    "<p>You can close this tab and return to Vellumtide.</p>\n"
    "</body></html>";

constexpr std::string_view kBadRequestPage = "<html><body><h2>Bad request</h2></body></html>";
constexpr std::string_view kNotFoundPage = "<html><body><h2>Not found</h2></body></html>";

std::string httpResponse(int status, std::string_view reason, std::string_view page) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                      "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
                      "\r\nConnection: close\r\n\r\n";
    out += page;
    return out;
}

bool isPrintableASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
}

// Keeps empty pieces, so "GET / HTTP/1.1" gives 3 parts but a doubled space gives 4 and judge
// refuses it. The parts are views into `line`, which must outlive them.
std::vector<std::string_view> splitAtSpaces(std::string_view line) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= line.size()) {
        auto end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        parts.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

struct LoopbackServer::Impl {
    // Kept alive by the shared_ptr each pending handler captures as well as by `connections`, so
    // erasing it from the set does not free it under a running handler.
    struct Connection {
        Connection(tcp::socket s, asio::io_context& io) : socket(std::move(s)), timer(io) {}
        tcp::socket socket;
        asio::steady_timer timer;
        std::string request;
        std::array<char, 2048> chunk{};
    };

    Impl(std::string state, Options opts) : expectedState(std::move(state)), options(opts) {}

    ~Impl() {
        work.reset();
        // Makes run() return without waiting for open connections. The join comes before the
        // members go, because handlers use `this`; the thread is not joinable when start() never
        // got that far.
        io.stop();
        if (thread.joinable()) thread.join();
    }

    // What the request in `head` (the bytes before the blank line) asks for.
    struct Verdict {
        int status = 400;
        std::optional<std::string> callbackURL;  // set for the redirect of this attempt
        bool success = false;
    };

    Verdict judge(std::string_view head) const {
        Verdict verdict;
        std::string_view line = head.substr(0, head.find("\r\n"));
        if (!isPrintableASCII(line)) return verdict;
        auto parts = splitAtSpaces(line);
        if (parts.size() != 3 || parts[0] != "GET" || !parts[2].starts_with("HTTP/1.") || !parts[1].starts_with("/"))
            return verdict;
        std::string_view target = parts[1];
        // "/?code=a&state=b" is cut to "/" and goes on, while "/favicon.ico" stays whole and gets
        // 404.
        if (target.substr(0, target.find_first_of("?#")) != "/") {
            verdict.status = 404;
            return verdict;
        }
        auto items = parseURLQuery(queryOfURL(target));
        if (!items) return verdict;
        auto state = firstValue(*items, "state");
        if (!state || !constantTimeEqual(*state, expectedState)) return verdict;
        verdict.status = 200;
        // Appends the target as received, still percent-encoded, so whoever reads the URL has to
        // decode it.
        verdict.callbackURL = std::string(kLoopbackBase) + std::to_string(port.load()) + std::string(target);
        // Only picks the page: a redirect with an error still has status 200 and a callback URL,
        // so it ends the wait.
        verdict.success = !firstValue(*items, "error") && firstValue(*items, "code");
        return verdict;
    }

    // Records the outcome once; later outcomes are dropped. True when this one counted.
    bool settle(std::optional<std::string> url, std::exception_ptr error) {
        {
            std::lock_guard lock(mutex);
            if (finished) return false;
            finished = true;
            callbackURL = std::move(url);
            failure = std::move(error);
        }
        changed.notify_all();
        return true;
    }

    // io thread only.
    void closeConnection(const std::shared_ptr<Connection>& c) {
        // May run again when the cancelled read reports its error; closing twice is harmless,
        // since errors are ignored and erasing an absent entry does nothing.
        error_code ignored;
        c->timer.cancel();
        c->socket.shutdown(tcp::socket::shutdown_both, ignored);
        c->socket.close(ignored);
        connections.erase(c);
    }

    // io thread only. Stops listening and drops every connection but `keep`.
    void closeAll(const std::shared_ptr<Connection>& keep = nullptr) {
        error_code ignored;
        acceptor.close(ignored);
        // Iterates over a copy, since closeConnection erases from `connections`.
        auto open = connections;
        for (auto& c : open)
            if (c != keep) closeConnection(c);
    }

    void accept() {
        acceptor.async_accept([this](error_code ec, tcp::socket socket) {
            // Closing the acceptor ends the loop here; is_open also catches an accept that
            // succeeded just before the close and was still queued.
            if (!acceptor.is_open() || ec == asio::error::operation_aborted) return;
            if (ec == asio::error::connection_aborted) return accept();
            if (ec) {
                settle(std::nullopt, std::make_exception_ptr(LoopbackServerError(ec.message())));
                closeAll();
                return;
            }
            // Connections still draining count too, as they stay in the set until closed.
            if (connections.size() >= options.maxConnections) {
                error_code ignored;
                socket.close(ignored);
            } else {
                serve(std::make_shared<Connection>(std::move(socket), io));
            }
            accept();
        });
    }

    void serve(std::shared_ptr<Connection> c) {
        connections.insert(c);
        // Set once for the whole request and not renewed by read, so a client sending a byte at a
        // time still runs out of time.
        c->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(options.requestTimeoutSeconds)));
        c->timer.async_wait([this, c](error_code ec) {
            if (!ec) closeConnection(c);
        });
        read(std::move(c));
    }

    void read(std::shared_ptr<Connection> c) {
        c->socket.async_read_some(asio::buffer(c->chunk), [this, c](error_code ec, std::size_t n) {
            // A connection that closes (or breaks) before its request is complete gets no answer.
            if (ec) return closeConnection(c);
            c->request.append(c->chunk.data(), n);
            // Searches all bytes so far, because the blank line may be split between two reads.
            auto end = c->request.find("\r\n\r\n");
            // With a limit of 8192 the blank line must start at 8188 or earlier. One found later
            // means at least 8193 bytes are held, so the size test below answers 400 instead of
            // reading on.
            if (end == std::string::npos || end + 4 > options.maxRequestBytes) {
                if (c->request.size() >= options.maxRequestBytes) return respond(c, httpResponse(400, "Bad Request", kBadRequestPage));
                return read(c);
            }
            Verdict verdict = judge(std::string_view(c->request).substr(0, end));
            if (verdict.status == 404) return respond(c, httpResponse(404, "Not Found", kNotFoundPage));
            if (!verdict.callbackURL) return respond(c, httpResponse(400, "Bad Request", kBadRequestPage));
            if (!settle(verdict.callbackURL, nullptr)) return closeConnection(c);  // the attempt is over
            // Stops listening before answering, and spares `c` so that the page can still be
            // written.
            closeAll(c);
            respond(c, httpResponse(200, "OK", verdict.success ? kSuccessPage : kFailurePage));
        });
    }

    void respond(const std::shared_ptr<Connection>& c, std::string bytes) {
        // The write does not own its buffer; the handler's copy of this pointer keeps the bytes
        // alive until it finishes.
        auto message = std::make_shared<std::string>(std::move(bytes));
        asio::async_write(c->socket, asio::buffer(*message), [this, c, message](error_code ec, std::size_t) {
            if (ec) return closeConnection(c);
            // Close gently: a client still sending (a request over the limit) would otherwise get
            // a reset that can swallow the answer. Read and drop until it closes, for a while.
            error_code ignored;
            c->socket.shutdown(tcp::socket::shutdown_send, ignored);
            // Replaces the request deadline, which kept running during the write; expires_after
            // cancels that earlier wait, and its handler then sees an error and does nothing.
            c->timer.expires_after(std::chrono::seconds(2));
            c->timer.async_wait([this, c](error_code timerError) {
                if (!timerError) closeConnection(c);
            });
            drain(c);
        });
    }

    void drain(std::shared_ptr<Connection> c) {
        // Overwrites `chunk` each time and stores nothing, so memory does not grow. Ends with the
        // client's close or the timer, whichever comes first.
        c->socket.async_read_some(asio::buffer(c->chunk), [this, c](error_code ec, std::size_t) {
            if (ec) return closeConnection(c);
            drain(c);
        });
    }

    const std::string expectedState;
    const Options options;

    asio::io_context io;
    // Keeps run() going between connections, and while stop() posts its close.
    std::optional<asio::any_io_executor> work{asio::prefer(io.get_executor(), asio::execution::outstanding_work.tracked)};
    tcp::acceptor acceptor{io};
    std::set<std::shared_ptr<Connection>> connections;  // io thread only
    std::atomic<std::uint16_t> port{0};

    // Guards started, finished, callbackURL and failure. Once finished, exactly one of the last
    // two is set.
    std::mutex mutex;
    std::condition_variable_any changed;
    bool started = false;
    bool finished = false;
    std::optional<std::string> callbackURL;
    std::exception_ptr failure;

    std::thread thread;
};

LoopbackServer::LoopbackServer(std::string expectedState) : LoopbackServer(std::move(expectedState), Options{}) {}

LoopbackServer::LoopbackServer(std::string expectedState, Options options)
    : impl_(std::make_unique<Impl>(std::move(expectedState), options)) {}

LoopbackServer::~LoopbackServer() = default;

void LoopbackServer::start() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->started) throw LoopbackServerError("already started");
        if (impl_->finished) throw LoopbackServerError("stopped");
        // Stays set when listening fails below, so a failed server cannot be started again.
        impl_->started = true;
    }
    error_code ec;
    auto& acceptor = impl_->acceptor;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
        throw LoopbackServerError(ec.message());
    }
    impl_->port = acceptor.local_endpoint(ec).port();
    // The last use of the acceptor on this thread; the io thread has it from here on.
    impl_->accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

std::uint16_t LoopbackServer::assignedPort() const { return impl_->port.load(); }

std::string LoopbackServer::waitForCallback(double timeoutSeconds, std::stop_token stop) {
    // A negative timeout counts as 0. Even then the loop looks at `finished` first, so a redirect
    // already received is returned.
    auto limit = std::chrono::duration_cast<BootClock::duration>(std::chrono::duration<double>(std::max(0.0, timeoutSeconds)));
    auto deadline = BootClock::now() + limit;
    std::unique_lock lock(impl_->mutex);
    while (!impl_->finished) {
        if (stop.stop_requested()) {
            // stop() locks the same mutex through settle, so holding it here would deadlock. The
            // next pass finds `finished` set and leaves.
            lock.unlock();
            this->stop();
            lock.lock();
            continue;
        }
        auto now = BootClock::now();
        if (now >= deadline) {
            impl_->finished = true;
            impl_->failure = std::make_exception_ptr(OAuth2Error::authorizationFailed("Sign-in timed out. Please try again."));
            lock.unlock();
            asio::post(impl_->io, [impl = impl_.get()] { impl->closeAll(); });
            lock.lock();
            break;
        }
        // Waits in slices so that time the machine spent suspended (which the boot clock counts
        // and the steady clock does not) ends the wait soon after the wake.
        auto slice = std::min<BootClock::duration>(deadline - now, std::chrono::seconds(1));
        impl_->changed.wait_for(lock, stop, slice, [&] { return impl_->finished; });
    }
    if (impl_->callbackURL) return *impl_->callbackURL;
    std::rethrow_exception(impl_->failure);
}

void LoopbackServer::stop() {
    impl_->settle(std::nullopt, std::make_exception_ptr(OAuth2Error::authorizationFailed("Sign-in was cancelled.")));
    asio::post(impl_->io, [impl = impl_.get()] { impl->closeAll(); });
}

}  // namespace vt
