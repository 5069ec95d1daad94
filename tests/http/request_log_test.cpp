/*
 * Sends requests through a router wrapped in the request_log layer and searches the captured log
 * text for the expected line. Level, path, status and the absence of the query string are checked
 * that way. The last test installs its own subscriber at info level instead of the debug capture,
 * to see what happens when the line is filtered out.
 */
#include "http/request_log.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "log_capture.hpp"

namespace {

// The path stays undecoded, so raw bytes reach the log as they were sent. Without a "?" the
// position is npos and substr returns the whole target.
http::Request make(std::string method, std::string target) {
    http::Request r;
    r.method = std::move(method);
    auto q = target.find('?');
    r.target = target;
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    return r;
}

TEST(RequestLog, OneLinePerRequestAtTheLevelOfItsPath) {
    http::Router r;
    auto ok = [](http::Request&) { return http::Response::text(200, "ok"); };
    r.get("/health", ok).get("/readyz", ok).get("/assets/*file", ok).get("/api/ui/agents", ok);
    // The explicit return type is needed: a lambda that only throws would be deduced to return
    // void.
    r.get("/api/ui/fails",
          [](http::Request&) -> http::Response { throw std::runtime_error("boom"); });
    // Added after the routes because a layer wraps only the routes registered before it.
    r.layer(http::request_log());

    struct Case {
        const char* method;
        const char* target;
        const char* expected;  // level, message and the fields before latency_ms
    };
    // Each expected text ends at "latency_ms=" because the number after it varies. The first
    // target carries a token in its query, which must not show up in the path field.
    const std::vector<Case> cases = {
        {"GET", "/api/ui/agents?token=secret",
         "INFO korvane_ostrel::http: http request method=GET path=/api/ui/agents status=200 "
         "latency_ms="},
        {"GET", "/health",
         "DEBUG korvane_ostrel::http: http request method=GET path=/health status=200 latency_ms="},
        {"GET", "/readyz",
         "DEBUG korvane_ostrel::http: http request method=GET path=/readyz status=200 latency_ms="},
        {"GET", "/assets/app.js",
         "DEBUG korvane_ostrel::http: http request method=GET path=/assets/app.js status=200 "
         "latency_ms="},
        // Only the exact paths are quiet.
        {"GET", "/healthz",
         "INFO korvane_ostrel::http: http request method=GET path=/healthz status=404 latency_ms="},
        {"DELETE", "/api/ui/agents",
         "INFO korvane_ostrel::http: http request method=DELETE path=/api/ui/agents status=405 "
         "latency_ms="},
        {"GET", "/api/ui/fails",
         "INFO korvane_ostrel::http: http request method=GET path=/api/ui/fails status=500 "
         "latency_ms="},
        // Bytes of a path that are not UTF-8 are written as escapes.
        {"GET", "/\xff\xfe/caf\xc3\xa9",
         "INFO korvane_ostrel::http: http request method=GET path=\"/\\xff\\xfe/caf\xc3\xa9\" "
         "status=404 latency_ms="},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so a match cannot come from an earlier request.
        httptest::LogCapture log;
        auto req = make(c.method, c.target);
        // The handler that throws must not end the loop: its exception becomes the 500 that the
        // table expects.
        r.handle(req);
        std::string text = log.text();
        EXPECT_NE(text.find(c.expected), std::string::npos) << c.target << "\n" << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
}

// The two health paths match exactly, while "/assets/" is a prefix that includes its slash, so
// "/assets" alone is not quiet.
TEST(RequestLog, QuietPaths) {
    for (const char* p : {"/health", "/readyz", "/assets/", "/assets/a/b.css"})
        EXPECT_TRUE(http::is_quiet_path(p)) << p;
    for (const char* p : {"/", "/health/", "/assets", "/api/health", "/readyz/x"})
        EXPECT_FALSE(http::is_quiet_path(p)) << p;
}

}  // namespace

// With the default filter a quiet path writes nothing, yet a failing handler
// there still gets its answer from the layer.
TEST(RequestLog, FilteredOutLineStillAnswersAFailure) {
    // LogCapture cannot serve here because it lets debug events through, and the line for /health
    // is a debug event.
    std::ostringstream out;
    auto mine = std::make_shared<logging::Subscriber>(
        logging::Filter::parse("info"), std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    auto previous = logging::install(mine);
    http::Router r;
    r.get("/health", [](http::Request&) -> http::Response { throw std::runtime_error("boom"); });
    r.layer(http::request_log());
    auto req = make("GET", "/health");
    const auto res = r.handle(req);
    // The sink refers to the local stream, so the previous subscriber has to be back before that
    // stream is destroyed.
    logging::install(previous);
    EXPECT_EQ(res.status, 500u);
    EXPECT_EQ(out.str().find("http request"), std::string::npos) << out.str();
}
