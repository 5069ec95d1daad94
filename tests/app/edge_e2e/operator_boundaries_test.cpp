// What a signed-in operator's browser, an MCP client and hostile pages can
// make the real binary do: bodies nested too deep, live event streams that
// outlive their session, streams that cost memory, requests from another
// origin and path or query texts that are not text.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "core/encoding.hpp"
#include "crypto/primitives.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/ostrel_process.hpp"
#include "support/ws_client.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::HttpOptions;
using testsupport::HttpResult;
using testsupport::WsClient;

namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "root password long enough";

std::string last_line(const std::string& out) {
    auto end = out.find_last_not_of('\n');
    if (end == std::string::npos) return {};
    const auto start = out.rfind('\n', end);
    const auto from = start == std::string::npos ? 0 : start + 1;
    return out.substr(from, end - from + 1);
}

// One server with MCP on and a super administrator, shared by the suite.
class OperatorBoundaries : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!testsupport::database_available()) return;
        db_ = new testsupport::TestDatabase();
        env_ = testsupport::base_env(db_->url());
        dir_ = fs::temp_directory_path() /
               ("boundaries-e2e-" + std::to_string(::getpid()) + "-" + db_->name());
        fs::create_directories(dir_);
        std::ofstream(dir_ / "installation.toml") << "[mcp]\nenabled = true\n";
        env_["APP_SECRET"] = "boundaries e2e app secret";
        env_["KORVANE_LOGIN_RATE_LIMIT"] = "1000/60";  // the suite signs in often
        env_["KORVANE_INSTALLATION_FILE"] = (dir_ / "installation.toml").string();
        std::ofstream(dir_ / "password") << kPassword << "\n";
        const auto made = testsupport::run_ostrel(
            {"create-admin", "--username", "root", "--password-file", (dir_ / "password").string()},
            env_, 60s);
        if (made.exit_code != 0) ADD_FAILURE() << made.out;
        const auto minted = testsupport::run_ostrel(
            {"mcp-token", "--label", "probe", "--scope", "read"}, env_, 60s);
        if (minted.exit_code != 0) ADD_FAILURE() << minted.out;
        mcp_token_ = last_line(minted.out);
        std::unique_ptr<testsupport::OstrelProcess> started;
        if (!testsupport::start_ostrel(started, env_, [](testsupport::OstrelProcess& p) {
                return p.wait_http(url("/api/ui/access"), 60s);
            }))
            ADD_FAILURE() << started->output();
        server_ = started.release();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        delete db_;
        db_ = nullptr;
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void SetUp() override {
        KORVANE_REQUIRE_DB();
        ASSERT_TRUE(server_ && server_->running());
    }

    static std::string origin() { return "http://127.0.0.1:" + env_.at("KORVANE_UI_PORT"); }
    static std::string url(const std::string& path) { return origin() + path; }
    static unsigned short ui_port() {
        return static_cast<unsigned short>(std::stoi(env_.at("KORVANE_UI_PORT")));
    }

    static HttpResult request(const std::string& method, const std::string& path,
                              const std::string& body, std::vector<std::string> headers) {
        HttpOptions o;
        o.headers = std::move(headers);
        return testsupport::http_request(method, url(path), body, o);
    }
    // "session=<token>" of a fresh sign-in.
    static std::string sign_in() {
        const auto r = request("POST", "/api/auth/login",
                               json{{"username", "root"}, {"password", kPassword}}.dump(),
                               {"Content-Type: application/json"});
        EXPECT_EQ(r.status, 200) << r.body << r.error;
        const auto set = r.header("set-cookie");
        return set.substr(0, set.find(';'));
    }
    static HttpResult mcp_post(const std::string& body) {
        return request("POST", "/mcp", body,
                       {"Authorization: Bearer " + mcp_token_, "Content-Type: application/json",
                        "Accept: application/json, text/event-stream"});
    }
    static std::string cookie_header(const std::string& cookie) { return "Cookie: " + cookie; }
    static HttpResult access_action(const std::string& cookie, const json& action) {
        return request("POST", "/api/ui/access/action", action.dump(),
                       {"Content-Type: application/json", cookie_header(cookie)});
    }
    static std::string scalar(const std::string& sql) {
        return db_->pool()->autocommit([&](pqxx::nontransaction& tx) {
            const auto r = tx.exec(sql);
            return r.empty() || r[0][0].is_null() ? std::string() : r[0][0].as<std::string>();
        });
    }
    static std::string session_hash(const std::string& cookie) {
        const auto token = cookie.substr(cookie.find('=') + 1);
        return core::hex_encode(crypto::sha256(crypto::view(token)));
    }
    // A live event stream opened with the session's cookie from the server's own page.
    static std::unique_ptr<WsClient> stream(const std::string& cookie,
                                            const std::string& from = origin()) {
        std::vector<std::pair<std::string, std::string>> headers = {{"Cookie", cookie}};
        if (!from.empty()) headers.emplace_back("Origin", from);
        return std::make_unique<WsClient>(ui_port(), "/api/ui/events", headers);
    }
    // One dashboard event: the first use of a new MCP token is recorded as activity.
    static void raise_event() {
        const auto minted = testsupport::run_ostrel(
            {"mcp-token", "--label", "event", "--scope", "read"}, env_, 60s);
        ASSERT_EQ(minted.exit_code, 0) << minted.out;
        const auto r = request(
            "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
            {"Authorization: Bearer " + last_line(minted.out), "Content-Type: application/json",
             "Accept: application/json, text/event-stream"});
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // The status the upgrade of /api/ui/events answers (101 when it upgrades).
    static unsigned handshake_status(const std::string& cookie, const std::string& from) {
        testsupport::RawConnection c(ui_port());
        c.send("GET /api/ui/events HTTP/1.1\r\nHost: 127.0.0.1:" + env_.at("KORVANE_UI_PORT") +
               "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: "
               "13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nCookie: " +
               cookie + "\r\n" + (from.empty() ? std::string() : "Origin: " + from + "\r\n") +
               "\r\n");
        return c.read().result_int();
    }
    // The process still runs and answers.
    static void expect_serving(const std::string& after) {
        ASSERT_TRUE(server_->running()) << after << "\n" << server_->output();
        const auto r = testsupport::http_get(url("/api/ui/access"));
        EXPECT_EQ(r.status, 401) << after << ": " << r.error;
    }

    static inline testsupport::TestDatabase* db_ = nullptr;
    static inline std::map<std::string, std::string> env_;
    static inline fs::path dir_;
    static inline std::string mcp_token_;
    static inline testsupport::OstrelProcess* server_ = nullptr;
};

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST_F(OperatorBoundaries, McpBodiesNestedTooDeepAreInvalidRequestsAndTheServerKeepsServing) {
    struct Case {
        std::size_t depth;
        long status;
        int code;  // 0: answered as a call
    };
    const std::vector<Case> cases = {
        {300000, 400, -32600},  // 600 KB, once enough to overflow a worker's stack
        {200, 400, -32600},
        {60, 200, 0},
    };
    for (const auto& c : cases) {
        const auto body = R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"x":)" +
                          nested(c.depth) + "}}";
        const auto r = mcp_post(body);
        EXPECT_EQ(r.status, c.status) << c.depth << ": " << r.body << r.error;
        if (c.code != 0) {
            const auto answer = json::parse(r.body, nullptr, false);
            ASSERT_TRUE(answer.is_object()) << r.body << r.error;
            EXPECT_EQ(answer.value("/error/code"_json_pointer, 0), c.code) << r.body;
            EXPECT_EQ(answer.value("/error/message"_json_pointer, ""), "Invalid Request");
        } else {
            EXPECT_NE(r.body.find("\"tools\""), std::string::npos) << r.body;
        }
        expect_serving("an MCP body nested " + std::to_string(c.depth) + " deep");
    }
    // Text that is no JSON stays a parse error.
    const auto broken = mcp_post("{\"jsonrpc\":");
    EXPECT_EQ(broken.status, 400);
    EXPECT_NE(broken.body.find("-32700"), std::string::npos) << broken.body;
}

TEST_F(OperatorBoundaries, OtherBodyReadersRefuseDeepNestingWith400) {
    const auto cookie = sign_in();
    const auto deep = R"({"csr_pem":)" + nested(1000) + "}";
    for (const std::string path : {"/api/ca/issue", "/api/ui/access/action"}) {
        const auto r =
            request("POST", path, deep, {"Content-Type: application/json", "Cookie: " + cookie});
        EXPECT_EQ(r.status, 400) << path << ": " << r.body << r.error;
        EXPECT_NE(r.body.find("Failed to parse the request body as JSON: recursion limit exceeded"),
                  std::string::npos)
            << path << ": " << r.body;
        expect_serving(path);
    }
}

TEST_F(OperatorBoundaries, LiveEventsEndWithTheSessionThatOpenedThem) {
    const auto root = sign_in();
    auto root_stream = stream(root);
    // A second operator whose streams each way of ending a session closes.
    const auto made = access_action(root, {{"action", "create_user"},
                                           {"username", "watcher"},
                                           {"password", kPassword},
                                           {"role", "admin"}});
    ASSERT_EQ(made.status, 200) << made.body;
    const auto watcher_id = scalar("SELECT id FROM users WHERE username = 'watcher'");
    auto sign_in_watcher = [] {
        const auto r = request("POST", "/api/auth/login",
                               json{{"username", "watcher"}, {"password", kPassword}}.dump(),
                               {"Content-Type: application/json"});
        EXPECT_EQ(r.status, 200) << r.body;
        const auto set = r.header("set-cookie");
        return set.substr(0, set.find(';'));
    };
    struct Case {
        std::string name;
        std::function<void(const std::string& cookie)> end;
    };
    const std::vector<Case> cases = {
        {"logout",
         [](const std::string& cookie) {
             const auto r = request("POST", "/api/auth/logout", "", {cookie_header(cookie)});
             EXPECT_EQ(r.status, 200) << r.body;
         }},
        {"password reset",
         [&](const std::string&) {
             const auto r = access_action(root, {{"action", "reset_password"},
                                                 {"user_id", watcher_id},
                                                 {"password", std::string(kPassword) + "!"}});
             EXPECT_EQ(r.status, 200) << r.body;
         }},
        {"expiry",
         [](const std::string& cookie) {
             // The session runs out two seconds from now.
             scalar(
                 "UPDATE sessions SET expires_at = to_char((now() + interval '2 seconds') AT "
                 "TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"+00:00\"') WHERE "
                 "token_hash = '" +
                 session_hash(cookie) + "'");
         }},
        {"user deletion",
         [&](const std::string&) {
             const auto r =
                 access_action(root, {{"action", "delete_user"}, {"user_id", watcher_id}});
             EXPECT_EQ(r.status, 200) << r.body;
         }},
    };
    for (const auto& c : cases) {
        // An earlier case may have changed the password.
        access_action(
            root, {{"action", "reset_password"}, {"user_id", watcher_id}, {"password", kPassword}});
        const auto cookie = sign_in_watcher();
        if (c.name == "expiry") c.end(cookie);
        auto watched = stream(cookie);
        if (c.name != "expiry") c.end(cookie);
        EXPECT_FALSE(watched->read(6s)) << c.name;
        EXPECT_EQ(watched->close_code(), std::optional<unsigned>(1008)) << c.name;
    }
    // The other session's stream kept going.
    raise_event();
    const auto event = root_stream->read(10s);
    ASSERT_TRUE(event) << server_->output();
    EXPECT_NE(event->find("ActivityRecorded"), std::string::npos) << *event;
}

TEST_F(OperatorBoundaries, AStreamCostsLittleAndOnlyTheServersOwnPagesOpenOne) {
    const auto cookie = sign_in();
    const auto other_port = "http://127.0.0.1:" + env_.at("KORVANE_VESKO_REST_PORT");
    struct Case {
        std::string origin;
        unsigned status;
    };
    for (const auto& c : std::vector<Case>{{other_port, 403},
                                           {"http://evil.example", 403},
                                           {"null", 403},
                                           {origin(), 101},
                                           {"", 101}})  // no browser: no Origin
        EXPECT_EQ(handshake_status(cookie, c.origin), c.status) << c.origin;

    // A session holds a few streams, not any number.
    std::vector<std::unique_ptr<WsClient>> held;
    for (int i = 0; i < 8; ++i) held.push_back(stream(cookie));
    EXPECT_EQ(handshake_status(cookie, origin()), 429u);
    EXPECT_EQ(handshake_status(sign_in(), origin()), 101u);  // another session may
    held.back()->close();
    held.pop_back();
    unsigned again = 0;
    for (int i = 0; i < 50 && again != 101; ++i) {
        std::this_thread::sleep_for(100ms);
        again = handshake_status(cookie, origin());
    }
    EXPECT_EQ(again, 101u) << "a closed stream makes room";
    // (that one ended with its connection)
    for (int i = 0; i < 50 && held.size() < 8; ++i) {
        std::this_thread::sleep_for(100ms);
        try {
            held.push_back(stream(cookie));
        } catch (const std::runtime_error&) {
        }
    }
    ASSERT_EQ(held.size(), 8u);

    // A small message is dropped; a large one ends that stream alone, at once.
    held[0]->send_text(std::string(1024, 'a'));
    // The server may cut the stream before the whole message is written.
    try {
        held[1]->send_text(std::string(256 * 1024, 'a'));
    } catch (const std::exception&) {
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(held[1]->read(8s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    if (held[1]->close_code()) {
        EXPECT_EQ(*held[1]->close_code(), 1009u);
    }
    raise_event();
    const auto event = held[0]->read(10s);
    ASSERT_TRUE(event) << server_->output();
    EXPECT_NE(event->find("ActivityRecorded"), std::string::npos) << *event;
    expect_serving("large stream messages");
}

TEST_F(OperatorBoundaries, CookieWritesFromAnotherOriginAre403) {
    const auto cookie = sign_in();
    const auto sibling = "Origin: http://127.0.0.1:" + env_.at("KORVANE_VESKO_REST_PORT");
    struct Case {
        std::string method, path;
        std::vector<std::string> headers;
        long status;  // 0: anything but 403
    };
    const std::vector<Case> cases = {
        {"POST", "/api/ca/token", {sibling}, 403},
        {"POST", "/api/ca/revoke/00", {"Origin: http://shop.evil.example"}, 403},
        {"POST", "/api/admin/ca/rotate", {"Referer: http://evil.example/page"}, 403},
        {"POST", "/api/admin/ca/reload-intermediate", {"Origin: null"}, 403},
        {"POST", "/veskos/installer/download", {sibling}, 403},
        {"DELETE", "/api/admin/profiles/x", {sibling}, 403},
        {"POST", "/api/auth/logout", {sibling}, 403},
        // The server's own pages, clients that name no origin, reads, and
        // requests without a session cookie are left alone.
        {"POST", "/api/ca/token", {"Origin: " + origin()}, 0},
        {"POST", "/api/ca/token", {"Referer: " + origin() + "/settings"}, 0},
        {"POST", "/api/ca/token", {}, 0},
        {"GET", "/api/ui/access", {sibling}, 0},
    };
    for (const auto& c : cases) {
        auto headers = c.headers;
        headers.push_back(cookie_header(cookie));
        const auto r = request(c.method, c.path, "", headers);
        if (c.status == 403) {
            EXPECT_EQ(r.status, 403) << c.method << " " << c.path << ": " << r.body;
            EXPECT_EQ(r.body,
                      R"({"error":"Cross-origin request refused","state":null,"refused":false})")
                << c.path;
        } else {
            EXPECT_NE(r.status, 403) << c.method << " " << c.path << ": " << r.body;
            EXPECT_NE(r.status, 0) << r.error;
        }
    }
    // The refused logout left the session signed in.
    const auto still = request("GET", "/api/ui/access", "", {cookie_header(cookie)});
    EXPECT_EQ(still.status, 200) << still.body;
    const auto login = request("POST", "/api/auth/login",
                               json{{"username", "root"}, {"password", kPassword}}.dump(),
                               {"Content-Type: application/json", sibling});
    EXPECT_EQ(login.status, 200) << "no cookie, nothing to borrow: " << login.body;
}

TEST_F(OperatorBoundaries, PathAndQueryTextsThatAreNoTextAre400) {
    const auto cookie = sign_in();
    const auto rest = "http://127.0.0.1:" + env_.at("KORVANE_VESKO_REST_PORT");
    struct Case {
        std::string url;
        std::string body;  // the whole answer
    };
    const auto refused_query = [](const std::string& name) {
        return R"({"error":"Failed to deserialize query string: Invalid UTF-8 in `)" + name +
               R"(`","state":null,"refused":false})";
    };
    const std::vector<Case> cases = {
        {url("/api/ui/manage?sort=%FF"), refused_query("sort")},
        {url("/api/ui/manage?view=a%C3"), refused_query("view")},
        {url("/api/ui/manage?display=%ED%A0%80"), refused_query("display")},  // a surrogate
        {url("/api/ui/manage?sort=expiry%00x"),
         R"({"error":"Failed to deserialize query string: NUL character in `sort`","state":null,"refused":false})"},
        {url("/api/ui/manage/%FF"), "Invalid URL: Invalid UTF-8 in `fleet_id`"},
        {url("/api/ui/manage/5d0c7b2e-8f4a-4c55-9b47-3f1e2a6d9c10%00junk"),
         "Invalid URL: NUL character in `fleet_id`"},
        {url("/api/ui/manage/%FF/findings"), "Invalid URL: Invalid UTF-8 in `fleet_id`"},
        {rest + "/api/badges/%FF", "Invalid URL: Invalid UTF-8 in `target`"},
        {rest + "/api/badges/%FF/verify", "Invalid URL: Invalid UTF-8 in `target`"},
    };
    const auto errors_before = server_->output().size();
    for (const auto& c : cases) {
        HttpOptions o;
        o.headers.push_back(cookie_header(cookie));
        const auto r = testsupport::http_get(c.url, o);
        EXPECT_EQ(r.status, 400) << c.url << ": " << r.body << r.error;
        EXPECT_EQ(r.body, c.body) << c.url;
    }
    // Text still reads as text.
    const auto badge = testsupport::http_get(rest + "/api/badges/caf%C3%A9%2Fx");
    EXPECT_EQ(badge.status, 200);
    EXPECT_EQ(badge.body, R"({"badge":"todo","target":"café/x"})");
    EXPECT_EQ(server_->output().substr(errors_before).find(" ERROR "), std::string::npos)
        << server_->output().substr(errors_before);
    expect_serving("path and query texts");
}

}  // namespace
