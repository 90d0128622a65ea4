/*
 * Performs HTTPS requests over libcurl, either collecting the answer in memory or streaming it to
 * a file that an earlier attempt may have begun. A request is validated first, then a Transfer
 * sets up curl handles and perform() drives them, while curl's callbacks gather headers and pass
 * body pieces to an onBody function supplied by send or download. An error raised inside a
 * callback is kept in the Transfer and rethrown from perform() once curl has returned. Status and
 * headers describe the final answer, so they are read after perform() or from the first body piece
 * on. The helpers at the end encode URL text and choose a validator for resuming.
 */
#include "platform/HttpClient.h"

#include "platform/Dates.h"
#include "platform/Text.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

namespace vt {

namespace {

const char* kindName(HttpError::Kind kind) {
    switch (kind) {
    case HttpError::Kind::invalidURL: return "invalidURL";
    case HttpError::Kind::timedOut: return "timedOut";
    case HttpError::Kind::cancelled: return "cancelled";
    case HttpError::Kind::tls: return "tls";
    case HttpError::Kind::connection: return "connection";
    case HttpError::Kind::file: return "file";
    case HttpError::Kind::tooLarge: return "tooLarge";
    }
    // Reached for a value that has no case above, since the switch has no default.
    return "unknown";
}

// Folds only A to Z, whatever the locale; bytes outside that range must match exactly.
bool sameTokenIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Blanks inside the text stay. A text of blanks alone gives an empty string, because the second
// scan stops where the first one ended.
std::string trimBlanks(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

// curl_global_init runs once per process, whichever thread comes first. Its result is kept, so
// after a failed setup each later call throws the same error and does not try again.
void initializeCurlOnce() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK)
        throw HttpError(HttpError::Kind::connection, std::string("HTTP could not be set up: ") + curl_easy_strerror(result));
}

struct EasyCleanup {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiCleanup {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
// Frees the whole chain, so the pointer held must be the head of the list.
struct SlistCleanup {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlCleanup {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// RFC 9110 token characters: what a method and a header name may hold.
bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                  std::strchr("!#$%&'*+-.^_`|~", static_cast<int>(c)) != nullptr;
        // strchr also finds the terminating zero of its list, so a zero byte would pass as a
        // listed character without the second test.
        if (!ok || c == 0) return false;
    }
    return true;
}

// CR or LF would start a new header line, and a zero byte would cut the line short when it is
// handed to curl as a C string.
bool isSafeHeaderValue(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Checks what curl would otherwise take apart or pass on: the URL must be absolute https with a
// host, and neither the method nor a header may smuggle a line break into the request.
void validate(const HttpRequest& request) {
    // The unsigned cast keeps bytes from 0x80 up from counting as negative and so as control
    // characters. Zero bytes are refused here too, so c_str() below hands curl the whole address.
    for (char ch : request.url)
        if (static_cast<unsigned char>(ch) <= 0x20 || static_cast<unsigned char>(ch) == 0x7F)
            throw HttpError(HttpError::Kind::invalidURL, "The address holds a space or control character.");
    std::unique_ptr<CURLU, UrlCleanup> url(curl_url());
    // With no flags curl does not guess a scheme, so "example.com/x" fails here and is not
    // completed to some default.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
        throw HttpError(HttpError::Kind::invalidURL, "The address is not an absolute URL.");
    char* scheme = nullptr;
    char* host = nullptr;
    bool https = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme && sameTokenIgnoringCase(scheme, "https");
    bool hasHost = curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
    // Both strings belong to curl and are freed before the first throw below; curl_free accepts
    // the null left by a failed lookup.
    curl_free(scheme);
    curl_free(host);
    if (!https) throw HttpError(HttpError::Kind::invalidURL, "Only https addresses are allowed.");
    if (!hasHost) throw HttpError(HttpError::Kind::invalidURL, "The address has no host.");
    if (!isToken(request.method)) throw HttpError(HttpError::Kind::invalidURL, "The request method is not valid.");
    // The message repeats a header's name only when it is a valid token, and it never holds the
    // value.
    for (const auto& [name, value] : request.headers)
        if (!isToken(name) || !isSafeHeaderValue(value))
            throw HttpError(HttpError::Kind::invalidURL, "The request header \"" + (isToken(name) ? name : std::string("?")) +
                                                             "\" is not valid.");
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return sameTokenIgnoringCase(h.first, name); });
}

// The first match wins when a header occurs more than once.
std::optional<std::string> firstHeader(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (sameTokenIgnoringCase(n, name)) return v;
    return std::nullopt;
}

// Codes without a case of their own become connection, which isTransient() reports as worth
// another try. A new curl code that is permanent by nature needs its own case here.
HttpError::Kind kindOf(CURLcode code) {
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:  // a redirect to something other than https
    case CURLE_URL_MALFORMAT: return HttpError::Kind::invalidURL;
    case CURLE_OPERATION_TIMEDOUT: return HttpError::Kind::timedOut;
    case CURLE_ABORTED_BY_CALLBACK: return HttpError::Kind::cancelled;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: return HttpError::Kind::tls;
    default: return HttpError::Kind::connection;
    }
}

using Clock = std::chrono::steady_clock;

// One transfer on its own easy and multi handle. The multi interface lets a stop request wake
// the wait at once (curl_multi_wakeup) instead of at the next progress tick.
class Transfer {
public:
    // Registers the addresses of this object and its error buffer with curl, so a Transfer must
    // stay where it was built. The request is held by reference and must outlive it.
    explicit Transfer(const HttpRequest& request) : request_(request) {
        initializeCurlOnce();
        easy_.reset(curl_easy_init());
        multi_.reset(curl_multi_init());
        if (!easy_ || !multi_) throw HttpError(HttpError::Kind::connection, "HTTP could not be set up.");
        // An empty buffer tells perform() that curl left no text of its own.
        errorBuffer_[0] = '\0';
        CURL* h = easy_.get();
        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        // The limit holds for each redirect as well: one that leads to http ends the transfer with
        // CURLE_UNSUPPORTED_PROTOCOL, which kindOf reports as invalidURL.
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        // An eleventh redirect fails the transfer, and kindOf reports that as connection.
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 demands that the certificate names the host; a valid chain alone is not
        // enough.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // This sets the lowest version accepted; newer ones may still be negotiated.
        curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        // libcurl reads neither variable, OpenSSL-based programs do: trust what they would.
        if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(h, CURLOPT_CAINFO, file);
        if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(h, CURLOPT_CAPATH, dir);
        // These hosts are reached directly even when the environment names a proxy.
        curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
        // Keeps curl from using signals for its timeouts, which would disturb other threads of the
        // process.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);

        const std::string& method = request.method;
        // POST, PUT and PATCH count as sending a body even when it is empty, so they go out with a
        // length of 0.
        bool sendsBody = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
        // HEAD needs NOBODY: with only the method name changed, curl would wait for a body that
        // never comes.
        if (method == "HEAD") {
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else if (sendsBody) {
            // The explicit size lets a body hold zero bytes; without it curl would measure the
            // body as a C string.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            // curl keeps this pointer and does not copy the bytes, so the request's body must not
            // change until the transfer is over.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
            // POSTFIELDS makes the request a POST; this replaces just the method name and leaves
            // the body as it is.
            if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else if (method == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        // Headers go out as given; curl writes "Name;" for a header with an empty value.
        for (const auto& [name, value] : request.headers) appendHeader(value.empty() ? name + ";" : name + ": " + value);
        // Nothing the caller did not ask for: no form content type on a body, no 100-continue wait.
        if (sendsBody && !hasHeader(request.headers, "Content-Type")) appendHeader("Content-Type:");
        // A name with a colon and no value makes curl leave out the header it would add by itself.
        if (!hasHeader(request.headers, "Expect")) appendHeader("Expect:");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList_.get());
    }

    // Limits the whole transfer, connecting included. Zero or less sets no limit. A tiny value is
    // raised to 1 ms, because 0 means "no limit" to curl: 0.0004 seconds rounds to 0 and becomes
    // 1.
    void setTimeout(double seconds) {
        if (seconds > 0)
            curl_easy_setopt(easy_.get(), CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(std::llround(seconds * 1000))));
    }
    // Limits the time without any received data, not the total time; zero or less turns the check
    // off.
    void setStallLimit(double seconds) { stallSeconds_ = seconds; }

    // Called with each piece of the final response's body; returns false to abort (after
    // calling fail()).
    std::function<bool(std::string_view)> onBody;

    // The first failure is kept; later ones are mostly its consequences and would hide the cause.
    void fail(HttpError error) {
        if (!failure_) failure_ = std::make_exception_ptr(std::move(error));
    }
    void fail(std::exception_ptr error) {
        if (!failure_) failure_ = std::move(error);
    }

    // Gives 0 as long as no status line has arrived.
    long status() const {
        long code = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
    const HttpHeaders& headers() const { return headers_; }

    // Runs the transfer to its end on the calling thread. Returning normally means an answer
    // arrived, whatever its status: a 404 is not an error here.
    void perform(std::stop_token stop) {
        if (stop.stop_requested()) throw HttpError(HttpError::Kind::cancelled, "The request was cancelled.");
        CURLM* multi = multi_.get();
        if (curl_multi_add_handle(multi, easy_.get()) != CURLM_OK)
            throw HttpError(HttpError::Kind::connection, "HTTP could not be set up.");
        // The easy handle must leave the multi handle on every way out, throws included, before
        // either is cleaned up.
        struct Detach {
            CURLM* multi;
            CURL* easy;
            ~Detach() { curl_multi_remove_handle(multi, easy); }
        } detach{multi, easy_.get()};
        // Runs on the thread that requests the stop; curl_multi_wakeup may be called from there.
        // Being declared after detach, it is gone before the handles are taken apart.
        std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });

        // The stall clock starts here, so a slow connect counts as idle time too.
        lastActivity_ = Clock::now();
        int running = 1;
        while (true) {
            CURLMcode mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK) throw HttpError(HttpError::Kind::connection, curl_multi_strerror(mc));
            // Checked before the end of the transfer, because curl itself knows a failed callback
            // only as a general write error.
            if (failure_) std::rethrow_exception(failure_);
            if (!running) break;
            if (stop.stop_requested()) throw HttpError(HttpError::Kind::cancelled, "The request was cancelled.");
            int waitMs = 1000;
            if (stallSeconds_ > 0) {
                auto limit = std::chrono::duration<double>(stallSeconds_);
                auto idle = Clock::now() - lastActivity_;
                if (idle >= limit) {
                    char text[96];
                    std::snprintf(text, sizeof text, "The download stalled: no data arrived for %g seconds.", stallSeconds_);
                    throw HttpError(HttpError::Kind::timedOut, text);
                }
                // The cast drops fractions, so 1 is added to keep the wait from ending just short
                // of the limit. With a limit of 30 seconds and 29.5 idle, 501 ms remain; with 10
                // idle, 20001 ms are cut to 1000 by the clamp.
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - idle).count() + 1;
                waitMs = static_cast<int>(std::clamp<long long>(left, 1, 1000));
            }
            // Returns early on socket activity or a wakeup; the loop then looks at failure, end,
            // stop and stall again.
            mc = curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
            if (mc != CURLM_OK) throw HttpError(HttpError::Kind::connection, curl_multi_strerror(mc));
        }
        CURLcode result = CURLE_OK;
        int pending = 0;
        // curl reports the result of a finished transfer only through this queue, and a single
        // handle is attached, so one DONE message is expected.
        while (CURLMsg* msg = curl_multi_info_read(multi, &pending))
            if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        if (failure_) std::rethrow_exception(failure_);
        if (result != CURLE_OK) {
            // The buffer holds details such as the host's name; the general text for the code
            // stands in when it is empty.
            std::string text = errorBuffer_[0] ? trimBlanks(errorBuffer_) : curl_easy_strerror(result);
            throw HttpError(kindOf(result), text);
        }
    }

private:
    void appendHeader(const std::string& line) {
        curl_slist* next = curl_slist_append(headerList_.get(), line.c_str());
        if (!next) throw HttpError(HttpError::Kind::connection, "HTTP could not be set up.");
        // curl_slist_append returns the head of the same list, so ownership is let go before the
        // reset, which would otherwise free the nodes that next points to. When the append fails,
        // the old list still belongs to headerList_.
        headerList_.release();
        headerList_.reset(next);
    }

    // curl calls this once per header line. Returning the full length tells it to go on; the blank
    // line that ends the headers has no colon and is skipped.
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        std::size_t n = size * count;
        t->lastActivity_ = Clock::now();
        std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            t->headers_.clear();  // a redirect's or a 100 Continue's headers are not the answer's
        } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            // A line that begins with a blank continues the previous value: "X-A: one" followed by
            // "  two" is kept as "one two".
            if (!t->headers_.empty()) t->headers_.back().second += " " + trimBlanks(line);
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            t->headers_.emplace_back(std::string(line.substr(0, colon)), trimBlanks(line.substr(colon + 1)));
        }
        return n;
    }

    // Returning less than n makes curl abort the transfer, which is how a refusal by onBody or an
    // exception stops it.
    static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        std::size_t n = size * count;
        t->lastActivity_ = Clock::now();
        try {
            if (t->onBody && !t->onBody(std::string_view(data, n))) return 0;
        } catch (...) {
            // Never let an exception cross libcurl's C frames; it is rethrown after the transfer.
            t->fail(std::current_exception());
            return 0;
        }
        return n;
    }

    const HttpRequest& request_;
    std::unique_ptr<CURL, EasyCleanup> easy_;
    std::unique_ptr<CURLM, MultiCleanup> multi_;
    std::unique_ptr<curl_slist, SlistCleanup> headerList_;
    char errorBuffer_[CURL_ERROR_SIZE];
    HttpHeaders headers_;
    // Set by callbacks while curl is on the stack, and rethrown by perform().
    std::exception_ptr failure_;
    double stallSeconds_ = 0;
    // Moved on by each header line and body piece, and compared with stallSeconds_ in perform().
    Clock::time_point lastActivity_;
};

// "bytes a-b/total" (total may be "*").
struct ContentRange {
    // Both ends are inclusive, so the range holds last - first + 1 bytes.
    std::uint64_t first = 0, last = 0;
    std::optional<std::uint64_t> total;
};

std::optional<ContentRange> parseContentRange(std::string_view value) {
    std::string v = trimBlanks(value);
    if (v.rfind("bytes ", 0) != 0) return std::nullopt;
    ContentRange r;
    char totalText[32] = {0};
    unsigned long long first = 0, last = 0;
    if (std::sscanf(v.c_str() + 6, "%llu-%llu/%31s", &first, &last, totalText) != 3 || last < first) return std::nullopt;
    r.first = first;
    r.last = last;
    if (std::strcmp(totalText, "*") != 0) {
        char* end = nullptr;
        // strtoull reports an overflow only through errno and never clears it, so an old value
        // would look like a failure.
        errno = 0;
        unsigned long long total = std::strtoull(totalText, &end, 10);
        if (errno || !end || *end || total <= last) return std::nullopt;
        r.total = total;
    }
    return r;
}

// Text left after the number, as in "1024, 1024", or an overflow counts as no length at all. The
// caller then treats the size as unknown.
std::optional<std::uint64_t> parseLength(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(value->c_str(), &end, 10);
    if (errno || !end || *end) return std::nullopt;
    return n;
}

std::string systemError(const std::string& what, const std::filesystem::path& path, int error) {
    return what + " " + path.string() + ": " + std::strerror(error);
}

// The destination of a download, opened only once the answer is known to carry the file.
class DestinationFile {
public:
    explicit DestinationFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~DestinationFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    DestinationFile(const DestinationFile&) = delete;
    DestinationFile& operator=(const DestinationFile&) = delete;

    // Appending keeps the bytes of an earlier attempt, otherwise the file is emptied. Mode 0600
    // applies only when the file is created here.
    void open(bool append) {
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
        fd_ = ::open(path_.c_str(), flags, 0600);
        if (fd_ < 0) throw HttpError(HttpError::Kind::file, systemError("Cannot open", path_, errno));
    }
    bool isOpen() const { return fd_ >= 0; }

    void write(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            // A write that takes nothing without an error is reported as a full disk, so the loop
            // cannot spin on it.
            if (n <= 0) throw HttpError(HttpError::Kind::file, systemError("Cannot write", path_, n < 0 ? errno : ENOSPC));
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Reports write errors that show up only on closing, which the destructor would drop. Does
    // nothing when no file was opened.
    void close() {
        if (fd_ < 0) return;
        int rc = ::close(fd_);
        // Cleared before the result is checked, so that the destructor does not close the same
        // number again after a throw.
        fd_ = -1;
        if (rc != 0 && errno != EINTR) throw HttpError(HttpError::Kind::file, systemError("Cannot write", path_, errno));
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// A missing path or anything but a regular file counts as 0, so a download starts from the
// beginning.
std::uint64_t sizeOf(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

HttpError::HttpError(Kind kind, std::string message)
    : Error(message, std::string("HttpError.") + kindName(kind) + "(" + message + ")"), kind_(kind) {}

// Besides network trouble, connection covers unmapped curl codes, a range that does not fit and a
// download that ended early.
bool HttpError::isTransient() const noexcept { return kind_ == Kind::timedOut || kind_ == Kind::connection; }

std::optional<std::string> HttpResponse::header(std::string_view name) const { return firstHeader(headers, name); }

HttpClient::HttpClient() { initializeCurlOnce(); }

HttpClient::~HttpClient() = default;

// Built on the first call, also when several threads arrive at once; it throws if curl cannot be
// set up.
HttpClient& HttpClient::shared() {
    static HttpClient client;
    return client;
}

// Returns whatever status the server gave; exceptions stand for requests that got no usable
// answer.
HttpResponse HttpClient::send(const HttpRequest& request, std::stop_token stop) {
    validate(request);
    Transfer transfer(request);
    transfer.setTimeout(request.timeoutSeconds);
    HttpResponse response;
    transfer.onBody = [&](std::string_view data) {
        // Checked before the piece is added, so the body never exceeds the limit. With a limit of
        // 1000 and 900 bytes held, a piece of 100 fits and one of 101 fails. A limit of 0 means
        // none.
        if (request.maxBodyBytes > 0 && response.body.size() + data.size() > request.maxBodyBytes) {
            transfer.fail(HttpError(HttpError::Kind::tooLarge,
                                    "The response is larger than " + std::to_string(request.maxBodyBytes) + " bytes."));
            return false;
        }
        response.body.append(data);
        return true;
    };
    transfer.perform(stop);
    response.status = transfer.status();
    response.headers = transfer.headers();
    return response;
}

DownloadResult HttpClient::download(const HttpRequest& request, const std::filesystem::path& destination,
                                    const DownloadOptions& options, std::stop_token stop) {
    validate(request);
    // Without resume the old size is ignored, so no Range is sent and a successful answer replaces
    // the file.
    const std::uint64_t existing = options.resume ? sizeOf(destination) : 0;
    HttpRequest effective = request;
    if (existing > 0) {
        // Ranges count from 0, so a file of 500 bytes asks for "bytes=500-", the first byte it
        // lacks.
        effective.headers.emplace_back("Range", "bytes=" + std::to_string(existing) + "-");
        // If the file on the server no longer matches this validator, the server answers 200 with
        // the whole file instead of a part that would not fit.
        if (options.ifRange) effective.headers.emplace_back("If-Range", *options.ifRange);
    }
    // The If-Range value comes from the options and has not been checked yet.
    validate(effective);
    Transfer transfer(effective);
    // Only the stall limit is set here, not request.timeoutSeconds: a large file may take long as
    // long as data keeps coming.
    transfer.setStallLimit(options.stallSeconds);

    DestinationFile file(destination);
    bool decided = false, carriesFile = false;
    // Counts the bytes of the whole file, those of an earlier attempt included, so it can be
    // compared with expected and maxBytes.
    std::uint64_t written = existing;
    std::optional<std::uint64_t> expected;
    long status = 0;

    // The status and headers are complete when the first body byte arrives: only then does the
    // answer decide whether the file is replaced, continued or left alone.
    auto decide = [&] {
        decided = true;
        status = transfer.status();
        if (status == 200) {
            expected = parseLength(firstHeader(transfer.headers(), "Content-Length"));
        } else if (status == 206) {
            auto range = parseContentRange(firstHeader(transfer.headers(), "Content-Range").value_or(""));
            // With 100 bytes on disk only a range that starts at 100 fits; any other start would
            // leave a gap or repeat bytes.
            if (!range || range->first != existing)
                throw HttpError(HttpError::Kind::connection, "The server answered with a range that does not continue the file.");
            // Without a total the end of this range serves: last 199 means 200 bytes in the file.
            expected = range->total ? range->total : std::optional<std::uint64_t>(range->last + 1);
        } else {
            return;
        }
        // Refused before the file is touched.
        if (expected && options.maxBytes && *expected > *options.maxBytes)
            throw HttpError(HttpError::Kind::tooLarge, "The server announced " + std::to_string(*expected) + " bytes, more than the " +
                                                           std::to_string(*options.maxBytes) + " bytes this file may have.");
        // A 200 empties the file even when a resume was asked for, because its body starts at byte
        // 0.
        file.open(status == 206 && existing > 0);
        written = status == 206 ? existing : 0;
        carriesFile = true;
        if (options.onResponse) options.onResponse(status, transfer.headers());
    };
    transfer.onBody = [&](std::string_view data) {
        if (!decided) decide();
        // The body of any other status, such as an error page, is read and dropped, and the
        // destination stays as it was.
        if (!carriesFile) return true;
        // A host that sends more than it said, or that never ends, is stopped at the limit: it
        // could fill the disk.
        if (expected && written + data.size() > *expected)
            throw HttpError(HttpError::Kind::tooLarge,
                            "The server sent more than the " + std::to_string(*expected) + " bytes it announced.");
        if (options.maxBytes && written + data.size() > *options.maxBytes)
            throw HttpError(HttpError::Kind::tooLarge, "The server sent more than the " + std::to_string(*options.maxBytes) +
                                                           " bytes this file may have.");
        // Sees each new piece before it is written, so a throw here keeps that piece out of the
        // file. Bytes left from an earlier attempt are not passed to it.
        if (options.onChunk) options.onChunk(data);
        file.write(data);
        written += data.size();
        if (options.progress) options.progress(written, expected);
        return true;
    };
    transfer.perform(stop);
    // Runs outside curl's callbacks, so an exception goes straight to the caller. An empty 200
    // still creates or empties the file here.
    if (!decided) decide();  // an answer without a body
    file.close();

    DownloadResult result;
    result.status = status;
    result.headers = transfer.headers();
    result.resumed = status == 206 && existing > 0;
    // When the answer carried no file, this is the size of what lies at the destination already.
    result.bytesWritten = carriesFile ? written : sizeOf(destination);
    // A server may send a shorter range than was asked for, and curl checks only the length of
    // that part. For a 200, curl itself fails a body shorter than its Content-Length.
    if (status == 206 && expected && written != *expected)
        throw HttpError(HttpError::Kind::connection, "The download ended before the file was complete.");
    return result;
}

// Picks the value to send as If-Range when resuming, or nullopt when the headers offer none that
// vouches for identical bytes.
std::optional<std::string> rangeValidator(const HttpHeaders& headers) {
    if (auto etag = firstHeader(headers, "ETag")) {
        const std::string tag = trimBlanks(*etag);
        // Accepts one quoted text without inner quotes: "abc" passes with its quotes, while
        // W/"abc" is a weak tag and fails on its first character.
        const bool strong = tag.size() >= 2 && tag.front() == '"' && tag.back() == '"' &&
                            tag.find('"', 1) == tag.size() - 1;
        // Holding a tag, a client must not fall back on the date either.
        if (!strong) return std::nullopt;
        return tag;
    }
    const auto modified = firstHeader(headers, "Last-Modified");
    const auto date = firstHeader(headers, "Date");
    if (!modified || !date) return std::nullopt;
    const auto modifiedAt = parseRFC5322Date(*modified), answeredAt = parseRFC5322Date(*date);
    // HTTP dates count whole seconds. If both stamps are equal, the file could change again within
    // that second and keep its Last-Modified, so the date would not tell the two versions apart.
    if (!modifiedAt || !answeredAt || answeredAt->timeIntervalSince(*modifiedAt) < 1) return std::nullopt;
    return trimBlanks(*modified);
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: "é" turns
// into "%C3%A9". A slash is escaped too, so this suits single components, not whole URLs.
std::string percentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            // The high four bits come first: byte 0x2F gives 2 and 15, written as "%2F".
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

// A "+" stays a "+" and is not read as a space. A broken escape fails the whole text.
std::optional<std::string> percentDecode(std::string_view text) {
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two digits must follow: "%4" has size 2 and fails, "%41" has size 3 and passes.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own step passes the percent sign.
        i += 2;
    }
    // Checked on the whole result, because one character may be spread over several escapes.
    if (!text::isValidUTF8(out)) return std::nullopt;
    return out;
}

// Keeps the order of the fields and any repeated names. A space becomes "%20", not "+", so
// percentDecode can read the parts back.
std::string formURLEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // Each field adds at least "=", so out is empty only before the first one, even when names
        // and values are empty.
        if (!out.empty()) out += '&';
        out += percentEncode(name);
        out += '=';
        out += percentEncode(value);
    }
    return out;
}

}  // namespace vt
