/*
 * Drives the HTTP client against an HTTPS server running inside the test process, first with plain
 * requests and then with downloads to a file. Tests register handlers on the server, send through
 * the client, and compare both the answer and the requests the server recorded. The base fixture
 * makes the client trust the server by pointing SSL_CERT_FILE at a CA shared by the suite; the
 * download fixture adds a served file of a million bytes and a destination path. Failures are told
 * apart by the kind of HttpError, while HTTP status codes come back as ordinary results. Timing
 * tests pair a long server delay with a much shorter bound on the elapsed time.
 */
#include "platform/HttpClient.h"

#include "fixtures/HttpsServer.h"
#include "fixtures/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace vt {
namespace {

using namespace std::chrono_literals;
using test::HttpsRequest;
using test::HttpsResponse;
using test::HttpsServer;

// The fixed seed gives the same bytes in each run, so a failure can be repeated. The content has
// no simple pattern, so a range written at the wrong offset shows up in a comparison.
std::string randomBytes(std::size_t n) {
    std::mt19937 rng(7);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Sizes the buffer from the file first; a missing file therefore makes file_size throw rather than
// yield an empty string.
std::string readDownloaded(const std::filesystem::path& path) {
    std::string bytes(static_cast<std::size_t>(std::filesystem::file_size(path)), '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// Truncates first, so a shorter content leaves no tail of an earlier one behind.
void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs the call and returns the kind of the HttpError it throws; other exceptions pass through and
// fail the test. If nothing is thrown, the failure is already recorded, so the value returned
// after it is only a filler, even for a test that expects the file kind.
HttpError::Kind failureKind(const std::function<void()>& call) {
    try {
        call();
    } catch (const HttpError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no HttpError thrown";
    return HttpError::Kind::file;
}

// Uses the steady clock, which adjustments of the system time do not move.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Members are built in the order they are declared and destroyed in reverse. The trust setting is
// thus in place before the server and client exist, and the client goes before the server it talks
// to.
class HttpClientTest : public testing::Test {
protected:
    // One CA for the suite: making one costs a few hundred milliseconds on a busy machine.
    static void SetUpTestSuite() {
        caDir = std::make_unique<test::TempDir>("http-ca");
        sharedCA = std::make_unique<test::TestCA>(test::TestCA::make(caDir->path()));
    }
    static void TearDownTestSuite() {
        // The CA's files lie in caDir, so the CA is released before its folder.
        sharedCA.reset();
        caDir.reset();
    }
    static inline std::unique_ptr<test::TempDir> caDir;
    static inline std::unique_ptr<test::TestCA> sharedCA;

    test::TempDir dir{"http"};
    // Binding the reference is valid because SetUpTestSuite runs before the first fixture object
    // of the suite is built.
    const test::TestCA& ca = *sharedCA;
    // SSL_CERT_FILE is where OpenSSL looks for its default CA file.
    test::ScopedEnv trust{"SSL_CERT_FILE", ca.caCert.string()};
    // A new server for each test means that request counts and recorded requests start from
    // nothing.
    HttpsServer server{ca};
    HttpClient client;

    HttpRequest get(std::string_view target) {
        HttpRequest r;
        r.url = server.url(target);
        return r;
    }
};

TEST_F(HttpClientTest, SendsMethodHeadersInOrderAndBody) {
    server.route("POST", "/token", [](const HttpsRequest&) {
        HttpsResponse r = HttpsResponse::json(201, R"({"ok":true})");
        // The same name twice in different case: the lookup further down ignores case and must
        // return the first value.
        r.headers.emplace_back("X-Answer", "first");
        r.headers.emplace_back("x-answer", "second");
        return r;
    });
    HttpRequest request = get("/token?a=1");
    request.method = "POST";
    // X-Empty checks that a header with an empty value is sent rather than dropped, and the order
    // of the list is compared below.
    request.headers = {{"X-First", "1"}, {"X-Empty", ""}, {"Authorization", "Bearer abc"}, {"X-Last", "z z"}};
    // The encoder writes a space as %20, not as a plus sign, and the ampersand as %26, so that it
    // does not split the field.
    request.body = formURLEncode({{"grant_type", "authorization_code"}, {"code", "a b&c"}});
    HttpResponse response = client.send(request);

    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, R"({"ok":true})");
    EXPECT_EQ(response.header("content-type"), "application/json");
    EXPECT_EQ(response.header("X-ANSWER"), "first");

    ASSERT_EQ(server.requestCount(), 1u);
    HttpsRequest seen = server.requests()[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/token");
    EXPECT_EQ(seen.queryParameter("a"), "1");
    EXPECT_EQ(seen.body, "grant_type=authorization_code&code=a%20b%26c");
    EXPECT_EQ(seen.formParameter("code"), "a b&c");
    // The server also sees headers that belong to HTTP itself, such as Host, so only the ones set
    // above are collected. Comparing whole vectors checks order and values together.
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& h : seen.headers)
        if (h.first.starts_with("X-") || h.first == "Authorization") ours.push_back(h);
    EXPECT_EQ(ours, request.headers);
    // Nothing added that the caller did not ask for.
    EXPECT_EQ(seen.header("Content-Type"), std::nullopt);
    EXPECT_EQ(seen.header("Expect"), std::nullopt);
}

TEST_F(HttpClientTest, EveryMethodReachesTheServerWithItsBody) {
    for (const char* method : {"GET", "HEAD", "PUT", "DELETE", "PATCH", "OPTIONS"})
        server.route(method, "/m", [](const HttpsRequest& r) { return HttpsResponse::text(200, r.method + ":" + r.body); });
    struct Case {
        const char* method;
        const char* body;
        const char* answer;
    };
    // The handler answers HEAD like the others, but an answer to HEAD carries no body, so an empty
    // string is expected there while PUT gives "PUT:put body".
    for (const Case& c : {Case{"GET", "", "GET:"}, Case{"HEAD", "", ""}, Case{"PUT", "put body", "PUT:put body"},
                          Case{"DELETE", "", "DELETE:"}, Case{"PATCH", "{}", "PATCH:{}"}, Case{"OPTIONS", "", "OPTIONS:"}}) {
        HttpRequest request = get("/m");
        request.method = c.method;
        request.body = c.body;
        HttpResponse response = client.send(request);
        EXPECT_EQ(response.status, 200) << c.method;
        EXPECT_EQ(response.body, c.answer) << c.method;
        // The last recorded request is the one just sent, since each send finishes before the next
        // begins.
        EXPECT_EQ(server.requests().back().method, c.method);
    }
}

TEST_F(HttpClientTest, StatusCodesAreAnswersNotErrors) {
    server.route("GET", "/gone", [](const HttpsRequest&) { return HttpsResponse::json(410, R"({"error":"gone"})"); });
    server.route("GET", "/fail", [](const HttpsRequest&) { return HttpsResponse::text(500, "boom"); });
    // A 204 has no body by definition, so the client must finish without waiting for one.
    server.route("POST", "/sink", [](const HttpsRequest&) { return HttpsResponse{.status = 204}; });
    // No handler is registered for this path; the server's own 404 must come back as a normal
    // answer.
    EXPECT_EQ(client.send(get("/missing")).status, 404);
    EXPECT_EQ(client.send(get("/gone")).body, R"({"error":"gone"})");
    EXPECT_EQ(client.send(get("/fail")).status, 500);
    HttpRequest post = get("/sink");
    post.method = "POST";
    post.body = R"({"event":"app_quit"})";
    HttpResponse answer = client.send(post);
    EXPECT_EQ(answer.status, 204);
    EXPECT_EQ(answer.body, "");
}

TEST_F(HttpClientTest, BodyLongerThanTheLimitIsRefusedAsItArrives) {
    const std::string body(64 * 1024, 'x');
    server.route("GET", "/big", [&](const HttpsRequest&) { return HttpsResponse::text(200, body); });
    HttpRequest request = get("/big");
    request.maxBodyBytes = body.size();
    EXPECT_EQ(client.send(request).body, body);  // exactly the limit is fine
    // One byte less than the body: 65535 allowed against 65536 sent.
    request.maxBodyBytes = body.size() - 1;
    EXPECT_EQ(failureKind([&] { client.send(request); }), HttpError::Kind::tooLarge);
    // Zero means no limit, not an empty body: all 65536 bytes must arrive.
    request.maxBodyBytes = 0;
    EXPECT_EQ(client.send(request).body.size(), body.size());
}

TEST_F(HttpClientTest, FollowsHttpsRedirectsButRefusesPlainHttp) {
    server.route("GET", "/moved", [](const HttpsRequest&) { return HttpsResponse::redirect(302, "/final"); });
    server.route("GET", "/final", [](const HttpsRequest&) { return HttpsResponse::text(200, "here"); });
    // Same host, port and path as the working server, so the scheme is the only thing to object
    // to.
    std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/final";
    server.route("GET", "/downgrade", [plain](const HttpsRequest&) { return HttpsResponse::redirect(301, plain); });
    HttpResponse followed = client.send(get("/moved"));
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "here");
    // A forbidden redirect target is reported with the same kind as a bad address given by the
    // caller.
    EXPECT_EQ(failureKind([&] { client.send(get("/downgrade")); }), HttpError::Kind::invalidURL);
}

TEST_F(HttpClientTest, RefusesBadAddressesAndHeadersWithoutSending) {
    const std::string port = std::to_string(server.port());
    // Several of these addresses carry the live server's port, so a request let through by mistake
    // could reach it and be counted at the end. The bare literals are wrapped in std::string
    // because a braced list needs a single element type.
    for (const std::string& url : {"http://127.0.0.1:" + port + "/", "ftp://127.0.0.1:" + port + "/", std::string("not a url"),
                                   std::string("https://"), std::string("/relative"), "https://127.0.0.1:" + port + "/a b"}) {
        HttpRequest r;
        r.url = url;
        EXPECT_EQ(failureKind([&] { client.send(r); }), HttpError::Kind::invalidURL) << url;
    }
    HttpRequest injected = get("/x");
    // The line break inside the value would end this header and start a second one, X-Evil, of the
    // value's own making.
    injected.headers = {{"X-Note", "a\r\nX-Evil: 1"}};
    EXPECT_EQ(failureKind([&] { client.send(injected); }), HttpError::Kind::invalidURL);
    HttpRequest badName = get("/x");
    badName.headers = {{"Bad Name", "v"}};
    EXPECT_EQ(failureKind([&] { client.send(badName); }), HttpError::Kind::invalidURL);
    HttpRequest badMethod = get("/x");
    // A method is written at the start of the request line, so spaces and a line break in it could
    // forge a whole request line.
    badMethod.method = "GET /other HTTP/1.1\r\n";
    EXPECT_EQ(failureKind([&] { client.send(badMethod); }), HttpError::Kind::invalidURL);
    // Refusal has to come before anything is sent; an error raised after sending would leave a
    // count here.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HttpClientTest, RequestTimeoutEndsASlowAnswer) {
    server.route("GET", "/slow", [](const HttpsRequest&) {
        HttpsResponse r = HttpsResponse::text(200, "late");
        // Far longer than both the 0.3 second timeout and the 5 second bound, so an answer that is
        // simply waited for cannot pass.
        r.delay = 20s;
        return r;
    });
    HttpRequest request = get("/slow");
    request.timeoutSeconds = 0.3;
    auto start = std::chrono::steady_clock::now();
    try {
        client.send(request);
        FAIL() << "no timeout";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::timedOut);
        // A timeout may pass on another try, so callers are told that repeating the request makes
        // sense.
        EXPECT_TRUE(e.isTransient());
        EXPECT_TRUE(e.description().starts_with("HttpError.timedOut(")) << e.description();
    }
    EXPECT_LT(secondsSince(start), 5.0);
}

TEST_F(HttpClientTest, CancellationEndsAWaitingRequestAtOnce) {
    server.route("GET", "/slow", [](const HttpsRequest&) {
        HttpsResponse r = HttpsResponse::text(200, "late");
        r.delay = 20s;
        return r;
    });
    std::stop_source stop;
    std::atomic<bool> cancelled{false};
    std::jthread worker([&] {
        HttpRequest request = get("/slow");
        // Zero must not count as a limit that has already expired: the request has to keep waiting
        // until it is stopped.
        request.timeoutSeconds = 0;
        try {
            client.send(request, stop.get_token());
        } catch (const HttpError& e) {
            cancelled = e.kind() == HttpError::Kind::cancelled;
        }
    });
    // Stopping only after the server has the request makes sure the client is caught waiting for
    // an answer, not before it has started.
    ASSERT_TRUE(server.waitForRequests(1));
    auto start = std::chrono::steady_clock::now();
    stop.request_stop();
    worker.join();
    EXPECT_TRUE(cancelled);
    // The server would answer after 20 seconds, so ending within half a second shows that the stop
    // interrupts the wait itself.
    EXPECT_LT(secondsSince(start), 0.5);

    // A token that was stopped beforehand must end the call as well, even though no stop arrives
    // while it runs.
    std::stop_source already;
    already.request_stop();
    EXPECT_EQ(failureKind([&] { client.send(get("/slow"), already.get_token()); }), HttpError::Kind::cancelled);
}

TEST_F(HttpClientTest, ServerWithAnUntrustedCertificateIsRefused) {
    // This CA is not the one SSL_CERT_FILE points to, so the certificate is well formed but has no
    // trusted issuer.
    test::TestCA other = test::TestCA::make(dir / "other-ca");
    HttpsServer stranger(other);
    stranger.route("GET", "/", [](const HttpsRequest&) { return HttpsResponse::text(200, "hello"); });
    HttpRequest request;
    request.url = stranger.url("/");
    try {
        client.send(request);
        FAIL() << "untrusted server accepted";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::tls);
        // Sending again would meet the same certificate, so the error is not marked as worth a
        // retry.
        EXPECT_FALSE(e.isTransient());
        EXPECT_NE(e.localizedDescription().find("certificate"), std::string::npos) << e.localizedDescription();
    }
    // The connection fails during the TLS handshake, before an HTTP request could be sent.
    EXPECT_EQ(stranger.requestCount(), 0u);
    // The same server, once its CA is the trusted one.
    test::ScopedEnv trustOther("SSL_CERT_FILE", other.caCert.string());
    // This is the client object that was just refused, so a changed SSL_CERT_FILE has to take
    // effect without making a new client.
    EXPECT_EQ(client.send(request).body, "hello");
}

TEST_F(HttpClientTest, RefusedConnectionIsATransientConnectionError) {
    HttpRequest request;
    // Nothing is expected to listen on a free port, so the system refuses the connection straight
    // away.
    request.url = "https://127.0.0.1:" + std::to_string(test::freeTcpPort()) + "/";
    try {
        client.send(request);
        FAIL() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::connection);
        EXPECT_TRUE(e.isTransient());
        EXPECT_FALSE(e.localizedDescription().empty());
    }
}

TEST_F(HttpClientTest, ConcurrentRequestsFromSeveralThreads) {
    server.route("POST", "/echo", [](const HttpsRequest& r) { return HttpsResponse::text(200, r.body); });
    std::atomic<int> good{0};
    {
        // The threads join at the end of this inner scope, so the counter is final when it is
        // checked.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 5; ++i) {
                    HttpRequest r = get("/echo");
                    r.method = "POST";
                    // Each body is unique, from 0 to 304 (thread 2, round 3 sends 203), so an
                    // answer handed to the wrong thread does not match.
                    r.body = std::to_string(t * 100 + i);
                    // All threads go through the one shared client, unlike the other tests, which
                    // use the fixture's own.
                    if (HttpClient::shared().send(r).body == r.body) ++good;
                }
            });
    }
    EXPECT_EQ(good.load(), 20);
}

// --- downloads -------------------------------------------------------------------------------

class HttpDownloadTest : public HttpClientTest {
protected:
    // Later tests write this size out literally, as in "bytes 0-999999/1000000", so changing it
    // means changing them too.
    const std::string content = randomBytes(1'000'000);
    std::filesystem::path served = dir / "model.bin";
    // Not created here, so a test that wants a partial file has to write one first.
    std::filesystem::path destination = dir / "download.part";

    void SetUp() override { writeFile(served, content); }
    // Handlers read the members above, which go before the base class's server would stop.
    void TearDown() override { server.stop(); }
};

TEST_F(HttpDownloadTest, CutDownloadResumesWithRangeAndReportsProgress) {
    // Atomic because the handler runs on the server's side, not on the test's own thread.
    std::atomic<int> calls{0};
    server.route("GET", "/model.bin", [&](const HttpsRequest& r) {
        HttpsResponse response = HttpsServer::fileResponse(r, served);
        // Only the first answer is cut, after 300,000 bytes; the second call serves the requested
        // range in full.
        if (calls++ == 0) response.cutAfterBytes = 300'000;
        return response;
    });
    HttpRequest request = get("/model.bin");

    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
    std::vector<std::pair<long, std::optional<std::string>>> answers;
    DownloadOptions options;
    options.progress = [&](std::uint64_t written, std::optional<std::uint64_t> total) { progress.emplace_back(written, total); };
    // Runs for each answer, including one whose body later breaks off, so the validator needed for
    // resuming is known even after a failed transfer.
    options.onResponse = [&](long status, const HttpHeaders& headers) {
        EXPECT_TRUE(progress.empty()) << "the answer is reported before its body is written";
        answers.emplace_back(status, rangeValidator(headers));
    };
    try {
        client.download(request, destination, options);
        FAIL() << "the cut went unnoticed";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::connection);
        EXPECT_TRUE(e.isTransient());
    }
    // The bytes that arrived stay in the file, and its size is what the next attempt starts from.
    EXPECT_EQ(std::filesystem::file_size(destination), 300'000u);
    EXPECT_EQ((std::filesystem::status(destination).permissions() & std::filesystem::perms::all), std::filesystem::perms(0600));
    ASSERT_FALSE(progress.empty());
    // The total is the full length announced by the server, although only 300,000 bytes came.
    EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{300'000}, std::optional<std::uint64_t>{1'000'000}));
    // The failed transfer still told what it was a part of.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], std::make_pair(200L, std::optional<std::string>(HttpsServer::etagOf(served))));

    // Cleared because onResponse expects no progress before the answer, and because the checks
    // below look at the second transfer alone.
    progress.clear();
    std::string hashed;
    options.resume = true;
    // The tag from the first answer makes the server continue only if the file is still the same
    // one.
    options.ifRange = answers[0].second;
    options.onChunk = [&](std::string_view chunk) { hashed += chunk; };
    DownloadResult result = client.download(request, destination, options);

    EXPECT_EQ(result.status, 206);
    EXPECT_TRUE(result.resumed);
    // Counts the whole file, not just the 700,000 bytes this transfer added.
    EXPECT_EQ(result.bytesWritten, 1'000'000u);
    EXPECT_EQ(readDownloaded(destination), content);
    // onChunk sees only newly arrived bytes. A caller hashing the file must feed in the first
    // 300,000 itself.
    EXPECT_EQ(hashed, content.substr(300'000));
    ASSERT_FALSE(progress.empty());
    // Progress also counts from the start of the file, so the first report already lies above what
    // was there before.
    EXPECT_GT(progress.front().first, 300'000u);
    EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{1'000'000}, std::optional<std::uint64_t>{1'000'000}));
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);

    auto second = server.requests().at(1);
    // Byte positions start at 0: a file of 300,000 bytes ends at position 299,999 and continues at
    // 300000.
    EXPECT_EQ(second.header("Range"), "bytes=300000-");
    EXPECT_EQ(second.header("If-Range"), *options.ifRange);
    EXPECT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers.back().first, 206);
}

TEST_F(HttpDownloadTest, RangeAnsweredWith200ReplacesThePartialFile) {
    server.route("GET", "/model.bin", [&](const HttpsRequest&) { return HttpsResponse::text(200, content, "application/octet-stream"); });
    // These 4000 bytes are not part of the served content, so any that survive show up in the
    // comparison.
    writeFile(destination, std::string(4000, 'x'));
    DownloadOptions options;
    options.resume = true;
    DownloadResult result = client.download(get("/model.bin"), destination, options);
    EXPECT_EQ(result.status, 200);
    // The server ignored the range and sent everything, so the file must be started afresh;
    // appending would give 1,004,000 bytes.
    EXPECT_FALSE(result.resumed);
    EXPECT_EQ(result.bytesWritten, content.size());
    EXPECT_EQ(readDownloaded(destination), content);
    EXPECT_EQ(server.requests().at(0).header("Range"), "bytes=4000-");
}

TEST_F(HttpDownloadTest, ChangedFileIsSentWholeUnderIfRange) {
    server.serveFile("/model.bin", served);
    // Moves the file's date away from the present and also from the two-hours-ago date in the last
    // row. It has to happen before lastModifiedOf reads the date.
    std::filesystem::last_write_time(served, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    const std::string lastModified = HttpsServer::lastModifiedOf(served);
    struct Case {
        std::string ifRange;
        long status;  // 206: the part is continued, 200: the file comes whole
    };
    const std::vector<Case> cases = {
        {"\"an-older-version\"", 200},
        {HttpsServer::etagOf(served), 206},
        {"W/" + HttpsServer::etagOf(served), 200},  // a weak tag never matches for a range
        {lastModified, 206},
        {HttpsServer::httpDate(std::chrono::system_clock::now() - std::chrono::hours(2)), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ifRange);
        // The previous round left a complete file, so each round starts again from the first 1000
        // bytes.
        writeFile(destination, content.substr(0, 1000));
        DownloadOptions options;
        options.resume = true;
        options.ifRange = c.ifRange;
        std::string hashed;
        options.onChunk = [&](std::string_view chunk) { hashed += chunk; };
        DownloadResult result = client.download(get("/model.bin"), destination, options);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.resumed, c.status == 206);
        // Comparing inside EXPECT_TRUE keeps a failure from printing a megabyte of binary data.
        EXPECT_TRUE(readDownloaded(destination) == content);
        // After a 206 the chunks are the remaining 999,000 bytes; after a 200 they are the whole
        // file, so a hash begun on the old part has to be restarted.
        EXPECT_TRUE(hashed == (c.status == 206 ? content.substr(1000) : content));
        EXPECT_EQ(server.requests().back().header("If-Range"), c.ifRange);
    }
}

TEST_F(HttpDownloadTest, OnlyAStrongValidatorGoesIntoIfRange) {
    // The two dates are exactly one second apart, the smallest distance at which the modification
    // date counts as strong.
    const std::string modified = "Sun, 06 Nov 1994 08:49:37 GMT";
    const std::string later = "Sun, 06 Nov 1994 08:49:38 GMT";
    struct Case {
        HttpHeaders headers;
        std::optional<std::string> validator;
    };
    // The second row also covers a lower-case header name and spaces around the tag, which are
    // trimmed. An empty result means that the answer offers nothing fit for If-Range.
    const std::vector<Case> cases = {
        {{{"ETag", "\"abc\""}, {"Last-Modified", modified}, {"Date", later}}, "\"abc\""},
        {{{"etag", " \"abc\" "}}, "\"abc\""},
        // Holding a tag, weak or broken, the client must not fall back on the date.
        {{{"ETag", "W/\"abc\""}, {"Last-Modified", modified}, {"Date", later}}, std::nullopt},
        {{{"ETag", "abc"}, {"Last-Modified", modified}, {"Date", later}}, std::nullopt},
        {{{"ETag", "\"a\"b\""}}, std::nullopt},
        {{{"Last-Modified", modified}, {"Date", later}}, modified},
        // A date is strong only when the answer came at least a second after it.
        {{{"Last-Modified", modified}, {"Date", modified}}, std::nullopt},
        {{{"Last-Modified", modified}}, std::nullopt},
        {{{"Last-Modified", "yesterday"}, {"Date", later}}, std::nullopt},
        {{{"Content-Length", "5"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Labels the case with the value of its first header, so each row needs at least one
        // header.
        SCOPED_TRACE(c.headers.front().second);
        EXPECT_EQ(rangeValidator(c.headers), c.validator);
    }
}

TEST_F(HttpDownloadTest, OtherAnswersLeaveTheFileAsItWas) {
    server.serveFile("/model.bin", served);
    writeFile(destination, content);  // already complete: the range is unsatisfiable
    DownloadOptions options;
    options.resume = true;
    DownloadResult complete = client.download(get("/model.bin"), destination, options);
    // The request starts at position 1000000, one past the last byte, so there is nothing left to
    // send.
    EXPECT_EQ(complete.status, 416);
    EXPECT_FALSE(complete.resumed);
    // Nothing was transferred; the figure is the size of the file already there.
    EXPECT_EQ(complete.bytesWritten, content.size());
    EXPECT_EQ(readDownloaded(destination), content);

    // Without resume a good answer would replace the file, so it must not be emptied before the
    // status is known.
    DownloadResult missing = client.download(get("/nothing.bin"), destination, DownloadOptions{});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(readDownloaded(destination), content);
    EXPECT_EQ(client.download(get("/nothing.bin"), dir / "never.bin", {}).status, 404);
    // An error status must not leave an empty new file behind either.
    EXPECT_FALSE(std::filesystem::exists(dir / "never.bin"));
}

TEST_F(HttpDownloadTest, RangeThatDoesNotContinueTheFileIsRefused) {
    server.route("GET", "/model.bin", [&](const HttpsRequest&) {
        // The client holds 5000 bytes and asks for the rest, but this answer covers positions 0 to
        // 99. Appending it would spoil the file, so the download fails and leaves the file
        // untouched.
        HttpsResponse r = HttpsResponse::text(206, content.substr(0, 100), "application/octet-stream");
        r.headers.emplace_back("Content-Range", "bytes 0-99/1000000");
        return r;
    });
    writeFile(destination, content.substr(0, 5000));
    DownloadOptions options;
    options.resume = true;
    EXPECT_EQ(failureKind([&] { client.download(get("/model.bin"), destination, options); }), HttpError::Kind::connection);
    EXPECT_EQ(readDownloaded(destination), content.substr(0, 5000));
}

TEST_F(HttpDownloadTest, PartialAnswerFromTheFirstByteToAPlainRequestIsNoResumption) {
    server.route("GET", "/model.bin", [&](const HttpsRequest&) {
        HttpsResponse r = HttpsResponse::text(206, content, "application/octet-stream");
        // The range covers the whole file from its first byte, so it can be written like a 200.
        r.headers.emplace_back("Content-Range", "bytes 0-999999/1000000");
        return r;
    });
    std::string hashed;
    DownloadOptions options;
    options.onChunk = [&](std::string_view chunk) { hashed += chunk; };
    DownloadResult result = client.download(get("/model.bin"), destination, options);
    EXPECT_EQ(result.status, 206);
    // A 206 alone does not mean resumption; that takes an existing part that was continued.
    EXPECT_FALSE(result.resumed);
    EXPECT_TRUE(hashed == content);
    EXPECT_TRUE(readDownloaded(destination) == content);
}

TEST_F(HttpDownloadTest, StalledTransferTimesOut) {
    server.route("GET", "/model.bin", [&](const HttpsRequest& r) {
        HttpsResponse response = HttpsServer::fileResponse(r, served);
        // Sends 1000 bytes and then falls silent for 30 seconds with the connection still open, so
        // only a watch on the flow of data can notice.
        response.pauseAfterBytes = 1000;
        response.pauseFor = 30s;
        return response;
    });
    DownloadOptions options;
    // Limits the time without new data, not the length of the whole download.
    options.stallSeconds = 1.0;
    auto start = std::chrono::steady_clock::now();
    try {
        client.download(get("/model.bin"), destination, options);
        FAIL() << "stall not detected";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::timedOut);
        EXPECT_NE(e.localizedDescription().find("stalled"), std::string::npos);
    }
    EXPECT_LT(secondsSince(start), 5.0);
    // What arrived before the stall stays on disk, ready for a later resume.
    EXPECT_EQ(std::filesystem::file_size(destination), 1000u);
}

TEST_F(HttpDownloadTest, CancellationMidDownloadKeepsWhatArrived) {
    server.route("GET", "/model.bin", [&](const HttpsRequest& r) {
        HttpsResponse response = HttpsServer::fileResponse(r, served);
        response.pauseAfterBytes = 64 * 1024;
        response.pauseFor = 30s;
        return response;
    });
    std::stop_source stop;
    // Written by the progress callback during the worker's download and read by the test's thread,
    // hence atomic.
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> cancelled{false};
    std::jthread worker([&] {
        DownloadOptions options;
        options.progress = [&](std::uint64_t n, std::optional<std::uint64_t>) { received = n; };
        try {
            client.download(get("/model.bin"), destination, options, stop.get_token());
        } catch (const HttpError& e) {
            cancelled = e.kind() == HttpError::Kind::cancelled;
        }
    });
    // Waits until all 65536 bytes sent before the pause are reported, so the stop falls into the
    // silence and the final file size is known exactly.
    ASSERT_TRUE(test::eventually([&] { return received.load() == 64 * 1024; }));
    auto start = std::chrono::steady_clock::now();
    stop.request_stop();
    worker.join();
    EXPECT_TRUE(cancelled);
    EXPECT_LT(secondsSince(start), 0.5);
    EXPECT_EQ(std::filesystem::file_size(destination), 64u * 1024);
}

TEST_F(HttpDownloadTest, UnwritableDestinationIsAFileError) {
    server.serveFile("/model.bin", served);
    // The parent folder does not exist, so the destination cannot be opened; a local fault gets
    // its own kind, apart from network errors.
    EXPECT_EQ(failureKind([&] { client.download(get("/model.bin"), dir / "no-such-folder" / "f", {}); }), HttpError::Kind::file);
}

// Checks the test server itself, because the resume tests above rely on its handling of ranges.
TEST_F(HttpDownloadTest, FixtureServesRangesAsHttpDoes) {
    server.serveFile("/model.bin", served);
    // Sets the Range header by hand and uses send, so the client's own resume logic plays no part.
    auto withRange = [&](std::string range) {
        HttpRequest r = get("/model.bin");
        r.headers = {{"Range", std::move(range)}};
        return client.send(r);
    };
    HttpResponse middle = withRange("bytes=10-19");
    EXPECT_EQ(middle.status, 206);
    // Both ends of a range are included, so 10-19 is ten bytes.
    EXPECT_EQ(middle.body, content.substr(10, 10));
    EXPECT_EQ(middle.header("Content-Range"), "bytes 10-19/1000000");
    // A range without a start asks for the last bytes: here positions 999,995 to 999,999.
    HttpResponse tail = withRange("bytes=-5");
    EXPECT_EQ(tail.body, content.substr(999'995));
    HttpResponse beyond = withRange("bytes=2000000-");
    EXPECT_EQ(beyond.status, 416);
    // With a 416 the star stands in place of a range, and the number still tells the file's full
    // length.
    EXPECT_EQ(beyond.header("Content-Range"), "bytes */1000000");
    HttpResponse whole = client.send(get("/model.bin"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(whole.header("ETag"), HttpsServer::etagOf(served));
    HttpRequest head = get("/model.bin");
    head.method = "HEAD";
    HttpResponse headAnswer = client.send(head);
    // The length is that of the body a GET would get; the client must not wait for those bytes
    // after a HEAD.
    EXPECT_EQ(headAnswer.header("Content-Length"), "1000000");
    EXPECT_EQ(headAnswer.body, "");
}

}  // namespace
}  // namespace vt
