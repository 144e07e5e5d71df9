// DSN checks, the prepared store request, and how a send's answer is read.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/JSONSerialization.h"
#include "platform/foundation/Log.h"
#include "sentry/DataGZip.h"
#include "sentry/SentryRequest.h"
#include "tests/support/TestHttpServer.h"

using namespace std::chrono_literals;
using platform::Value;
using Outcome = SentrySendResult::Outcome;
using zeltest::TestHttpServer;

namespace {

// The reason the DSN is refused with, or "ok <store URL>".
std::string dsnOutcome(const Value& dsn) {
    try {
        SentryRequest::cleanupDSN(dsn);
        return "ok " + SentryRequest::requestWithDSN(dsn.stringValue(), Value::dictionary())->url().absoluteString();
    } catch (const platform::InvalidArgumentException& e) {
        return e.reason();
    }
}

Value sampleEvent() {
    return platform::JSONSerialization::JSONObjectWithData(std::string(
        R"({"event_id": "0f6a6a1f4bde", "level": "fatal", "exception": {"values": [{"type": "SIGSEGV"}]},
            "extra": {"seats": 3, "ratio": 0.5}})"));
}

bool bodyIsSampleEvent(const std::string& gzipped) {
    auto plain = gunzippedWithError(Value::Bytes(gzipped.begin(), gzipped.end()), nullptr);
    const std::string json = plain ? std::string(plain->begin(), plain->end()) : "";
    return json.find("\n  ") != std::string::npos &&  // pretty-printed
           platform::JSONSerialization::JSONObjectWithData(json).isEqual(sampleEvent());
}

// Every log line while it lives.
struct LogCapture {
    std::mutex mutex;
    std::vector<std::string> lines;
    LogCapture() {
        platform::setSystemLogObserver([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        });
    }
    ~LogCapture() { platform::setSystemLogObserver({}); }
};

// Sends on a session of its own; the result and how often the completion ran.
std::pair<SentrySendResult, int> send(const SentryRequest& request) {
    auto session = platform::URLSession::sessionWithConfiguration({});
    auto promise = std::make_shared<std::promise<SentrySendResult>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto task = request.newSendTaskWithSession(*session, [promise, calls](const SentrySendResult& result) {
        if (calls->fetch_add(1) == 0) promise->set_value(result);
    });
    EXPECT_EQ(task->state(), platform::URLSessionTask::State::Suspended);
    task->resume();
    auto future = promise->get_future();
    if (future.wait_for(60s) != std::future_status::ready) return {{}, 0};
    session->delegateQueue().sync([] {});  // a second completion would have run by now
    return {future.get(), calls->load()};
}

}  // namespace

TEST(SentryDSN, AcceptsTrimmedDSNsAndRefusesEachFaultWithItsReason) {
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value(" https://abc:def@sentry.example/42 \r\n"), "ok https://sentry.example/api/42/store/"},
        {Value("\thttps://abc@sentry.example/42\n"), "ok https://sentry.example/api/42/store/"},
        {Value("http://abc:def@127.0.0.1:9000/42?x=1#f"), "ok http://127.0.0.1:9000/api/42/store/"},
        {Value("https://abc@sentry.example/sentry/42"), "ok https://sentry.example/sentry/api/42/store/"},
        {Value("https://abc@[::1]:8443/a/b/7/"), "ok https://[::1]:8443/a/b/api/7/store/"},
        {Value(), "DSN is nil"},
        {Value("sentry.example/42"), "URL scheme of DSN is missing"},
        {Value("https://abc@sentry.example/4\r\n2"), "URL scheme of DSN is missing"},
        {Value("ftp://abc@sentry.example/42"), "Unrecognized URL scheme in DSN"},
        {Value("HTTPS://abc@sentry.example/42"), "Unrecognized URL scheme in DSN"},
        {Value("https:///42"), "Host component of DSN is missing"},
        {Value("https://sentry.example/42"), "User component of DSN is missing"},
        // Decoded keys go into a header line: an escaped CR LF must not get there.
        {Value("https://abc%0D%0AX-Injected:%20yes@sentry.example/42"), "Invalid key in DSN"},
        {Value("https://ab-c@sentry.example/42"), "Invalid key in DSN"},
        {Value("https://abc:de%0Af@sentry.example/42"), "Invalid secret in DSN"},
        {Value("https://abc:def@sentry.example/"), "Project ID path component of DSN is missing"},
        {Value("https://abc@sentry.example//?x=42"), "Project ID path component of DSN is missing"},
    };
    for (const auto& [dsn, outcome] : cases) EXPECT_EQ(dsnOutcome(dsn), outcome) << dsn.description();
}

TEST(SentryRequest, CarriesTheMethodHeadersAndGzippedPrettyJSON) {
    const long long before = std::time(nullptr);
    auto request = SentryRequest::requestWithDSN("https://abc123:def456@sentry.example/42", sampleEvent());
    ASSERT_NE(request, nullptr);
    const platform::URLRequest& r = request->request();
    EXPECT_EQ(r.HTTPMethod, "POST");
    EXPECT_EQ(r.cachePolicy, platform::URLSessionConfiguration::CachePolicy::ReloadIgnoringLocalCacheData);
    EXPECT_EQ(r.timeoutInterval, 15);
    EXPECT_EQ(r.headers, (std::map<std::string, std::string>{{"Content-Encoding", "gzip"},
                                                              {"Content-Type", "application/json"},
                                                              {"User-Agent", "MaydayReporter"},
                                                              {"X-Sentry-Auth", r.headers.at("X-Sentry-Auth")}}));
    std::smatch match;
    const std::string auth = r.headers.at("X-Sentry-Auth");
    ASSERT_TRUE(std::regex_match(auth, match,
                                 std::regex("Sentry sentry_version=7,sentry_client=sentry-objc/1\\.1\\.0,"
                                            "sentry_timestamp=([0-9]+),sentry_key=abc123,sentry_secret=def456")))
        << auth;
    EXPECT_GE(std::stoll(match[1]), before);
    EXPECT_LE(std::stoll(match[1]), std::time(nullptr));
    EXPECT_TRUE(bodyIsSampleEvent(std::string(r.HTTPBody.begin(), r.HTTPBody.end())));

    auto secretless = SentryRequest::requestWithDSN("https://abc123@sentry.example/42", sampleEvent());
    EXPECT_TRUE(std::regex_match(secretless->request().headers.at("X-Sentry-Auth"),
                                 std::regex("Sentry sentry_version=7,[^ ]*,sentry_key=abc123")));
}

TEST(SentryRequest, NilEventRaisesAndAnUnserialisableOneIsLoggedAndDropped) {
    try {
        SentryRequest::requestWithDSN("https://abc@sentry.example/42", Value());
        ADD_FAILURE() << "a nil event was accepted";
    } catch (const platform::InvalidArgumentException& e) {
        EXPECT_EQ(e.reason(), "Report is nil");
    }
    LogCapture log;
    Value event = sampleEvent();
    event.setObject(Value(std::nan("")), "ratio");
    EXPECT_EQ(SentryRequest::requestWithDSN("https://abc:def@sentry.example/42", event), nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].rfind("Sentry: newHTTPBodyFromReport: Error Domain=", 0), 0u) << log.lines[0];
}

TEST(SentryRequest, RetryAfterReadsSecondsAndTheThreeDateForms) {
    const double date = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    EXPECT_EQ(SentryRequest::retryAfterSeconds(" 120 ", date), 120);
    EXPECT_EQ(SentryRequest::retryAfterSeconds("Sun, 06 Nov 1994 08:49:37 GMT", date - 90), 90);
    EXPECT_EQ(SentryRequest::retryAfterSeconds("Sunday, 06-Nov-94 08:49:37 GMT", date - 90), 90);
    EXPECT_EQ(SentryRequest::retryAfterSeconds("Sun Nov  6 08:49:37 1994", date - 90), 90);
    EXPECT_EQ(SentryRequest::retryAfterSeconds("Thu, 29 Feb 2024 00:00:00 GMT", 1709164800 - 1), 1);
    EXPECT_EQ(SentryRequest::retryAfterSeconds("Sun, 06 Nov 1994 08:49:37 GMT", date + 500), 0);
    for (const char* bad : {"", "soon", "-5", "1.5", "Thu, 29 Feb 2023 00:00:00 GMT",
                            "Sun, 06 Nov 1994 25:00:00 GMT", "Sun, 06 Xyz 1994 08:49:37 GMT"}) {
        EXPECT_FALSE(SentryRequest::retryAfterSeconds(bad, date).has_value()) << bad;
    }
}

TEST(SentryRequestSend, SortsAnswersIntoDeliveredRefusedAndRetry) {
    struct Case {
        int status;
        Outcome outcome;
        std::string retryAfter;
        std::optional<double> seconds;
    };
    const std::vector<Case> cases = {{200, Outcome::Delivered, "", {}},   {204, Outcome::Delivered, "", {}},
                                     {400, Outcome::Refused, "", {}},     {413, Outcome::Refused, "", {}},
                                     {401, Outcome::Retry, "", {}},       {403, Outcome::Retry, "", {}},
                                     {503, Outcome::Retry, "120", {}},    {302, Outcome::Retry, "", {}},
                                     {429, Outcome::Retry, "120", 120.0}, {429, Outcome::Retry, "later", {}}};
    const Case* current = nullptr;
    TestHttpServer server([&current](const TestHttpServer::Request&) {
        TestHttpServer::Response response;
        response.status = current->status;
        if (!current->retryAfter.empty()) response.headers["Retry-After"] = current->retryAfter;
        response.body = "{\"error\": \"bad key publickey:secretkey\"}";
        return response;
    });
    const std::string dsn = "http://publickey:secretkey@127.0.0.1:" + std::to_string(server.port()) + "/sentry/42";
    auto request = SentryRequest::requestWithDSN(dsn, sampleEvent());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        current = &c;
        LogCapture log;
        const auto [result, calls] = send(*request);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.statusCode, c.status);
        EXPECT_EQ(result.retryAfterSeconds, c.seconds);
        EXPECT_EQ(result.error.has_value(), c.outcome == Outcome::Retry);
        if (result.error) {
            EXPECT_EQ(result.error->domain + " " + std::to_string(result.error->code),
                      "newSendTaskWithReport " + std::to_string(c.status));
        }
        // Only the status is logged, never the answer that may echo the keys.
        EXPECT_EQ(log.lines, c.outcome == Outcome::Refused
                                 ? std::vector<std::string>{"Sentry: Error: Returned http status " +
                                                            std::to_string(c.status)}
                                 : std::vector<std::string>{});
    }
    const auto received = server.requests();
    ASSERT_EQ(received.size(), cases.size());
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].path, "/sentry/api/42/store/");
    EXPECT_EQ(received[0].headers.at("content-encoding"), "gzip");
    EXPECT_NE(received[0].headers.at("x-sentry-auth").find(",sentry_key=publickey,sentry_secret=secretkey"),
              std::string::npos);
    EXPECT_TRUE(bodyIsSampleEvent(received[0].body));
}

TEST(SentryRequestSend, RefusedConnectionAsksForRetryAndNoBlockIsNeeded) {
    const std::string dsn = "http://abc@127.0.0.1:" + std::to_string(TestHttpServer::unusedPort()) + "/42";
    auto request = SentryRequest::requestWithDSN(dsn, sampleEvent());
    const auto [result, calls] = send(*request);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result.outcome, Outcome::Retry);
    EXPECT_EQ(result.statusCode, 0);
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->domain, platform::kURLErrorDomain);
    EXPECT_EQ(result.error->code, platform::URLErrorCannotConnectToHost);

    // Without a completion block (and with the request object gone) the task still runs to its end.
    auto session = platform::URLSession::sessionWithConfiguration({});
    auto task = request->newSendTaskWithSession(*session, nullptr);
    request.reset();
    task->resume();
    for (int i = 0; i < 6000 && task->state() != platform::URLSessionTask::State::Completed; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    session->delegateQueue().sync([] {});
    EXPECT_EQ(task->state(), platform::URLSessionTask::State::Completed);
}
