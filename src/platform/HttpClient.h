#pragma once

#include "platform/Error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt {

// What can go wrong with a request, before or instead of an HTTP answer. HTTP statuses are not
// errors here: a 404 or 500 is an HttpResponse.
class HttpError : public Error {
public:
    enum class Kind {
        invalidURL,     // not an absolute https URL (plain http is refused, redirects included), or a
                        // method or header that would break the request (line breaks, bad names)
        timedOut,       // the request's timeout, or a download stalled for stallSeconds
        cancelled,      // stop was requested
        tls,            // certificate or handshake failure (the certificate is always verified)
        connection,     // refused, reset, DNS failure, cut off mid-body, …
        file,           // a download's destination could not be written
        tooLarge,       // the answer's body is longer than the request's maxBodyBytes, or a
                        // download's longer than it announced or than its maxBytes
    };
    HttpError(Kind kind, std::string message);
    Kind kind() const noexcept { return kind_; }
    // True for failures a retry may cure: timedOut and connection.
    bool isTransient() const noexcept;

private:
    Kind kind_;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent in this order, as given; an empty value is sent as an empty header ("Name:").
    HttpHeaders headers;
    std::string body;
    // Whole-request limit in seconds; 0 means none. download() ignores it and uses stallSeconds.
    // Redirects are followed (https only, at most 10).
    double timeoutSeconds = 60;
    // The longest body send() takes, in bytes; 0 means no limit. A longer answer is cut off as it
    // arrives and fails with Kind::tooLarge. download() ignores it.
    std::size_t maxBodyBytes = 0;
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;  // of the final response, in received order
    std::string body;
    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

struct DownloadOptions {
    // Resume a partial file already at the destination with "Range: bytes=<size>-" (and If-Range
    // with `ifRange` when given). A 206 answer appends; a 200 answer replaces the file from the
    // start. A 206 whose Content-Range does not begin at <size> fails with Kind::connection and
    // leaves the file alone. Without `ifRange` the server continues whatever the address holds
    // now, even a different file: a caller that cannot give one should start over instead.
    bool resume = false;
    // The validator of the answer that began the partial file, as rangeValidator() gives it.
    std::optional<std::string> ifRange;
    // A transfer that receives no byte for this long fails with Kind::timedOut.
    double stallSeconds = 30;
    // The most the destination file may hold, in bytes; none when unset. An answer that
    // announces more (its Content-Length, or the total of its Content-Range) fails before a byte
    // is written; one that sends more fails as it passes the limit. Either way with
    // Kind::tooLarge, and what was written stays in the file as after any failure.
    std::optional<std::uint64_t> maxBytes;
    // Called on the transfer thread after every chunk written, with the bytes of the destination
    // file so far and the expected final size when known.
    std::function<void(std::uint64_t bytesWritten, std::optional<std::uint64_t> expectedTotal)> progress;
    // Called with each chunk before it is written (a hash over the file, say). Chunks are those of
    // the answer only: after a 206 the part already on disk is not passed again, after a 200 they
    // start at the file's first byte.
    std::function<void(std::string_view chunk)> onChunk;
    // Called on the transfer thread with the status and headers of an answer that carries the
    // file (200 or 206), before any of its body is written: it runs also when the transfer then
    // fails midway, which is when a caller needs the validator of what is now on disk.
    std::function<void(long status, const HttpHeaders& headers)> onResponse;
};

struct DownloadResult {
    long status = 0;            // 200 or 206 on success; other statuses leave the file as it was
    HttpHeaders headers;
    std::uint64_t bytesWritten = 0;  // size of the destination file at the end
    bool resumed = false;       // a 206 continued the partial file that was on disk
};

// What may go into If-Range to resume the body of an answer with these headers later (RFC 9110
// 13.1.5): its ETag when that is strong; with no ETag at all, its Last-Modified when the Date
// shows it at least a second old (a weaker date may cover two versions of the file). Nullopt
// otherwise, a weak ETag included: then only a fresh download is safe.
std::optional<std::string> rangeValidator(const HttpHeaders& headers);

// HTTPS requests over libcurl. TLS is always verified against the system trust store (the file
// named by SSL_CERT_FILE when that variable is set, as OpenSSL itself does); only https URLs are
// accepted, redirects included. Blocking; safe to use from several threads at once.
class HttpClient {
public:
    HttpClient();
    ~HttpClient();

    HttpResponse send(const HttpRequest& request, std::stop_token stop = {});

    // Streams the body of a GET into `destination` (created 0600) once the answer is 200 or 206.
    // Throws HttpError; what arrived before a failure or cancellation stays in the file, so that
    // a later call can resume it. A 206 that ends before its range does is Kind::connection; an
    // answer that sends more than its Content-Length (or its range) says is Kind::tooLarge as soon
    // as it passes it.
    DownloadResult download(const HttpRequest& request, const std::filesystem::path& destination,
                            const DownloadOptions& options, std::stop_token stop = {});

    static HttpClient& shared();
};

// "application/x-www-form-urlencoded" body from name-value pairs, in the given order.
std::string formURLEncode(const std::vector<std::pair<std::string, std::string>>& fields);
// Percent-encodes everything outside the RFC 3986 unreserved set (a space becomes "%20").
std::string percentEncode(std::string_view text);
// Undoes percent-encoding ("+" stays "+"); nullopt for a malformed escape or a result that is not
// valid UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace vt
