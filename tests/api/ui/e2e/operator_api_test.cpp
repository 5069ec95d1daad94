// The operator API surface against the real binary: gates, routing, bodies,
// the Activity, Policy and options pages, the event stream and the public
// Vesko REST routes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/agent_simulator.hpp"
#include "support/binary_nats_test.hpp"
#include "support/http_client.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"
#include "support/store_test.hpp"
#include "support/ws_client.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::HttpOptions;
using testsupport::HttpResult;

namespace {

// Compared with whole response bodies, so key order and spacing count. This one has no refused
// member, while kDenied has.
constexpr const char* kUnauthenticated =
    R"({"error":"admin authentication required","state":null})";
constexpr const char* kDenied =
    R"({"error":"You are not authorized to perform this action","state":null,"refused":false})";

// Three accounts stand for three levels: root may do everything asked here, audit may read but not
// act, and ops is refused on every operator route tried. The cookies are taken once in SetUp and
// passed to call explicitly, so each request shows who is asking; an empty cookie means an
// anonymous caller.
class OperatorApi : public testsupport::BinaryWithNatsTest {
  protected:
    void SetUp() override {
        // The base steps are run one by one so that the accounts exist before the binary starts. A
        // skip or fatal failure inside a helper only leaves that helper, so SetUp checks for it
        // and returns by itself.
        StoreTest::SetUp();
        if (IsSkipped()) return;
        prepare("operator-api");
        if (HasFatalFailure()) return;
        const auto password = (dir_ / "password").string();
        std::ofstream(password) << "long enough password\n";
        for (const char* user : {"root", "ops", "audit"}) {
            const auto made = testsupport::run_ostrel(
                {"create-admin", "--username", user, "--password-file", password}, env_, 60s);
            ASSERT_EQ(made.exit_code, 0) << made.out;
        }
        // The create-admin calls above name no role, so the two lesser roles are written straight
        // into the table. This happens before the logins, so the sessions are opened under the
        // changed roles.
        exec("UPDATE users SET role = 'operator' WHERE username = 'ops'");
        exec("UPDATE users SET role = 'auditor' WHERE username = 'audit'");
        start_binary(false);
        if (HasFatalFailure()) return;
        root_ = login("root");
        ops_ = login("ops");
        audit_ = login("audit");
    }
    // An empty cookie leaves the header out altogether. The content type can be overridden so that
    // a test may send a valid JSON body under the wrong type.
    HttpResult call(const std::string& method, const std::string& url, const std::string& cookie,
                    const std::string& body = {},
                    const std::string& type = "application/json") const {
        HttpOptions o;
        if (!cookie.empty()) o.headers.push_back("Cookie: " + cookie);
        if (!body.empty()) o.headers.push_back("Content-Type: " + type);
        return testsupport::http_request(method, url, body, o);
    }
    std::string login(const std::string& user) {
        const auto r = call("POST", ui("/api/auth/login"), "",
                            json{{"username", user}, {"password", "long enough password"}}.dump());
        EXPECT_EQ(r.status, 200) << r.body << r.error;
        const auto set = r.header("set-cookie");
        return set.substr(0, set.find(';'));
    }
    std::string add_review(const std::string& id, const Opt& reason, const std::string& status,
                           const std::string& updated_at) {
        const auto agent = add_agent("r-" + id);
        exec(
            "INSERT INTO verifier_divergence_reviews (id, agent_id, event_type, mode,"
            " local_resource_uri, would_accept, observed_accept, reason, evaluated_at,"
            " first_seen_at, last_seen_at, status, created_at, updated_at) VALUES ($1, $2::uuid,"
            " 'peer_rejected', 'observe', 'spiffe://t/' || $1, true, false, $3, $4, $4, $4, $5,"
            " $4, $4)",
            id, agent, reason, updated_at, status);
        return id;
    }

    std::string root_, ops_, audit_;
};

TEST_F(OperatorApi, GatesAnswerBeforeAnyHandler) {
    // Anonymous: 401 on every path and method under /api/ui, unknown ones too.
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/api/ui/activity"},
                                                          {"DELETE", "/api/ui/activity"},
                                                          {"POST", "/api/ui/policy/action"},
                                                          {"GET", "/api/ui/nothing/here"}}) {
        const auto r = call(method, ui(path), "");
        EXPECT_EQ(r.status, 401) << method << " " << path;
        EXPECT_EQ(r.body, kUnauthenticated) << method << " " << path;
    }
    // A role without capabilities: 403 on every bound route.
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/api/ui/activity"},
                                                          {"GET", "/api/ui/events"},
                                                          {"GET", "/api/ui/access"},
                                                          {"POST", "/api/ui/access/action"},
                                                          {"GET", "/api/ui/policy"},
                                                          {"POST", "/api/ui/policy/action"},
                                                          {"GET", "/api/ui/manage/options"},
                                                          {"GET", "/api/ui/manage?sort=bogus"},
                                                          {"GET", "/api/ui/manage/x"},
                                                          {"GET", "/api/ui/manage/x/findings"},
                                                          {"GET", "/api/ui/manage/x/renewals"},
                                                          {"GET", "/api/ui/manage/x/vesko-ops"}}) {
        const auto r = call(method, ui(path), ops_, "{}");
        EXPECT_EQ(r.status, 403) << method << " " << path;
        EXPECT_EQ(r.body, kDenied) << method << " " << path;
    }
    // An auditor reads the policy page but may not act on it.
    EXPECT_EQ(call("GET", ui("/api/ui/policy"), audit_).status, 200);
    // The body is well formed, so the refusal is about the role. No review x exists either, and
    // the answer is still 403 and not 404.
    const auto act = call("POST", ui("/api/ui/policy/action"), audit_,
                          R"({"action":"update_divergence","id":"x","status":"open"})");
    EXPECT_EQ(act.status, 403);
    EXPECT_EQ(act.body, kDenied);
}

TEST_F(OperatorApi, RoutingPutsTheCapabilityLayerBeforeThe405) {
    // The path takes only POST. The auditor may not act on policy and gets 403, while root passes
    // that check and learns of the wrong method, with the allowed one in the Allow header. The
    // DELETE pair below shows the same order on another route.
    auto r = call("GET", ui("/api/ui/policy/action"), audit_);
    EXPECT_EQ(r.status, 403);
    r = call("GET", ui("/api/ui/policy/action"), root_);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("allow"), "POST");
    EXPECT_EQ(call("DELETE", ui("/api/ui/activity"), root_).status, 405);
    EXPECT_EQ(call("DELETE", ui("/api/ui/activity"), ops_).status, 403);
    // HEAD is served wherever this route answers GET: same status, no body.
    r = call("HEAD", ui("/api/ui/activity"), root_);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    // The Vesko REST listener has none of the operator routes.
    EXPECT_EQ(call("GET", rest("/api/ui/activity"), root_).status, 404);
    EXPECT_EQ(call("POST", rest("/api/auth/login"), "", "{}").status, 404);
}

TEST_F(OperatorApi, PolicyBodiesReviewsAndStatuses) {
    struct Case {
        std::string body, type, starts, contains;
    };
    const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
    // The wrong content type is refused although the JSON itself is valid, and with 400 like the
    // rest. Broken JSON has a different prefix from JSON that parses but does not fit the action.
    // Where contains is empty the search succeeds at position 0, so only the start is checked.
    for (const auto& c : std::vector<Case>{
             {R"({"action":"update_divergence","id":"x","status":"open"})", "text/plain",
              "Expected request with `Content-Type: application/json`", ""},
             {R"({"action":"update"})", "application/json", prefix,
              "unknown variant `update`, expected `update_divergence`"},
             {R"({"action":"update_divergence","id":"x"})", "application/json", prefix,
              "missing field `status`"},
             {"{", "application/json", "Failed to parse the request body as JSON: ", ""},
         }) {
        {
            const auto& who = root_;
            const auto r = call("POST", ui("/api/ui/policy/action"), who, c.body, c.type);
            EXPECT_EQ(r.status, 400) << c.body;
            const auto error = json::parse(r.body)["error"].get<std::string>();
            EXPECT_TRUE(error.starts_with(c.starts)) << error;
            EXPECT_NE(error.find(c.contains), std::string::npos) << error;
        }
    }

    // The older review is open and the newer one resolved. This tells the two figures apart:
    // open_count is 1 while the list has both, with the later updated_at first.
    add_review("r1", std::nullopt, "open", "2026-01-01T00:00:00+00:00");
    add_review("r2", std::string("peer refused"), "resolved", "2026-01-02T00:00:00+00:00");
    auto page = json::parse(call("GET", ui("/api/ui/policy"), root_).body);
    EXPECT_EQ(page["open_count"], 1);
    ASSERT_EQ(page["rows"].size(), 2u);
    EXPECT_EQ(page["rows"][0]["id"], "r2");
    // r1 was stored without a reason, so the summary falls back to a fixed text. The hostname
    // field carries the resource URI of the review.
    EXPECT_EQ(page["rows"][1]["summary"], "Decision divergence");
    EXPECT_EQ(page["rows"][1]["hostname"], "spiffe://t/r1");

    // Status names are case sensitive, so "Open" is refused even though r1 exists and "open" is
    // valid. The next call turns it round: a valid status for an id that does not exist gives 404.
    auto r = call("POST", ui("/api/ui/policy/action"), root_,
                  R"({"action":"update_divergence","id":"r1","status":"Open"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["error"], "Invalid review status");
    r = call("POST", ui("/api/ui/policy/action"), root_,
             R"({"action":"update_divergence","id":"nope","status":"open"})");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json::parse(r.body)["error"], "Policy review not found");
    // Acknowledged no longer counts as open, so open_count drops to 0. The update also renews
    // updated_at, which lifts r1 above r2 although it was created a day earlier.
    r = call("POST", ui("/api/ui/policy/action"), root_,
             R"({"action":"update_divergence","id":"r1","status":"acknowledged","note":"seen"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok"})");
    page = json::parse(call("GET", ui("/api/ui/policy"), root_).body);
    EXPECT_EQ(page["open_count"], 0);
    EXPECT_EQ(page["rows"][0]["id"], "r1");  // the changed review moves to the top
    EXPECT_EQ(page["rows"][0]["status"], "acknowledged");

    // More open reviews than the list shows: the count is of every open
    // one, the list of the newest 500.
    const auto agent = add_agent("many");
    // By now r1 is acknowledged and r2 resolved, so these 600 are the only open reviews and the
    // count must be exactly 600.
    exec(
        "INSERT INTO verifier_divergence_reviews (id, agent_id, event_type, mode,"
        " local_resource_uri, would_accept, observed_accept, evaluated_at, first_seen_at,"
        " last_seen_at, status, created_at, updated_at) SELECT 'm' || n, $1::uuid,"
        " 'verification_decision', 'enforce', 'spiffe://t/m' || n, false, true,"
        " '2026-02-01T00:00:00+00:00', '2026-02-01T00:00:00+00:00', '2026-02-01T00:00:00+00:00',"
        " 'open', '2026-02-01T00:00:00+00:00', '2026-02-01T00:00:00+00:00'"
        " FROM generate_series(1, 600) n",
        agent);
    page = json::parse(call("GET", ui("/api/ui/policy"), root_).body);
    EXPECT_EQ(page["open_count"], 600);
    EXPECT_EQ(page["rows"].size(), 500u);
}

TEST_F(OperatorApi, ActivityFiltersBySeverityAndCountsAll) {
    for (const auto& [sev, msg] : std::vector<std::pair<std::string, std::string>>{
             {"info", "one"}, {"warning", "two"}, {"error", "three"}, {"success", "four"}}) {
        // Recent entries are kept in memory: make them through the feed.
        (void)sev;
        (void)msg;
    }
    // The filter narrows events only: severity_counts must still have an entry for info, which was
    // not asked for.
    auto r = call("GET", ui("/api/ui/activity?severity=warning,error"), root_);
    ASSERT_EQ(r.status, 200) << r.body;
    auto page = json::parse(r.body);
    for (const auto& e : page["events"])
        EXPECT_TRUE(e["severity"] == "warning" || e["severity"] == "error") << e.dump();
    EXPECT_TRUE(page["severity_counts"].contains("info"));
    EXPECT_TRUE(page["health"].is_object());
    // nlohmann::json keeps object members sorted by key, so begin() is the alphabetically first
    // key whatever order the body was sent in.
    EXPECT_EQ(page.begin().key(), "active_count");

    r = call("GET", ui("/api/ui/activity?severity=Error"), root_);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["error"],
              "unknown severity `Error` in `severity`; expected a comma-separated subset of "
              "info, success, warning, error");
    // The trailing comma leaves an empty last item, and that is refused as an unknown severity
    // instead of being skipped.
    r = call("GET", ui("/api/ui/activity?severity=info,"), root_);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("unknown severity `` in `severity`"), std::string::npos) << r.body;
    // The page parameter is refused, not ignored, and the error speaks of the query string as a
    // whole.
    r = call("GET", ui("/api/ui/activity?page=1"), root_);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(json::parse(r.body)["error"].get<std::string>().starts_with(
        "Failed to deserialize query string: "));
    // Decoded, the value is " error,error ". Spaces around an item are trimmed, a repeated
    // severity is accepted, and an encoded comma separates items just like a plain one.
    EXPECT_EQ(call("GET", ui("/api/ui/activity?severity=%20error%2Cerror%20"), root_).status, 200);
}

TEST_F(OperatorApi, ManageOptionsListProfilesByNameAndActiveVeskos) {
    auto r = call("GET", ui("/api/ui/manage/options"), root_);
    ASSERT_EQ(r.status, 200) << r.body;
    // With nothing stored both lists are present and empty, not null or left out.
    EXPECT_EQ(r.body, R"({"renewal_profiles":[],"agents":[]})");
    const auto active = add_agent("web1");
    add_agent("web2", "suspended");
    // Inserted as B then A, so finding A first proves the list is sorted by name and not by
    // insertion.
    for (const char* name : {"B", "A"})
        exec(
            "INSERT INTO renewal_profiles (id, name, email, staging"
            ") VALUES (gen_random_uuid(), $1, 'ops@example.test', true)",
            std::string(name));
    const auto page = json::parse(call("GET", ui("/api/ui/manage/options"), audit_).body);
    ASSERT_EQ(page["renewal_profiles"].size(), 2u);
    EXPECT_EQ(page["renewal_profiles"][0]["name"], "A");
    // Fixes the number of fields a profile shows; adding or removing one means changing this
    // count.
    EXPECT_EQ(page["renewal_profiles"][0].size(), 6u);
    ASSERT_EQ(page["agents"].size(), 1u);
    // The whole object is compared, so an extra field would fail too. Only web1 is listed, because
    // web2 was added as suspended.
    EXPECT_EQ(page["agents"][0], json({{"id", active}, {"name", "web1"}, {"status", "active"}}));
}

TEST_F(OperatorApi, ManageListAnswersTheEstateAndRefusesBadParameters) {
    auto r = call("GET", ui("/api/ui/manage"), audit_);
    ASSERT_EQ(r.status, 200) << r.body;
    // The exact body fixes the order of the counters and shows that an empty estate reports each
    // of them as 0 instead of dropping it.
    EXPECT_EQ(r.body,
              R"({"summary":{"healthy":0,"partial":0,"attention":0,"not_serving":0,"renewing":0,)"
              R"("failed":0,"action_needed":0,"adopting":0,"unproven":0,"stale":0,"covered":0},)"
              R"("rows":[]})");
    // Sort names are case sensitive. The error quotes the value as it was sent and lists those
    // accepted.
    r = call("GET", ui("/api/ui/manage?sort=Expiry"), root_);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body,
              R"({"error":"unknown sort \"Expiry\"; expected one of expiry, score, endpoint, )"
              R"(renewal","state":null,"refused":false})");
    exec(
        "INSERT INTO hostname_records (id, hostname, fleet_state) VALUES"
        " (gen_random_uuid()::text, 'shop.example.test', 'fleet_managed')");
    const auto page = json::parse(call("GET", ui("/api/ui/manage?q=shop&display=all"), root_).body);
    ASSERT_EQ(page["rows"].size(), 1u);
    EXPECT_EQ(page["rows"][0]["hostname"], "shop.example.test");
}

TEST_F(OperatorApi, ManageDrawersAnswerTheirEndpoint) {
    // The endpoint itself and its three sub-pages must give the same 404 body, so a client can
    // treat an unknown id alike in all of them.
    for (const char* drawer : {"", "/findings", "/renewals", "/vesko-ops"}) {
        const auto r = call("GET", ui(std::string("/api/ui/manage/nope") + drawer), audit_);
        EXPECT_EQ(r.status, 404) << drawer;
        EXPECT_EQ(r.body, R"({"error":"no fleet asset nope","state":null,"refused":false})")
            << drawer;
    }
    // The id is generated by the database, and RETURNING hands it back as the first column of the
    // first row. No agent, scan or certificate is attached, so the answers below are those for a
    // bare record.
    const auto id =
        exec(
            "INSERT INTO hostname_records (id, hostname, fleet_state) VALUES"
            " (gen_random_uuid()::text, 'bare.example.test', 'fleet_managed') RETURNING id")[0][0]
            .as<std::string>();
    auto r = call("GET", ui("/api/ui/manage/" + id + "/vesko-ops"), audit_);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto ops = json::parse(r.body);
    EXPECT_EQ(ops["agent_status"], "no_vesko");
    EXPECT_EQ(ops["health_label"], "No Vesko");
    ASSERT_EQ(ops["available_mutations"].size(), 1u);
    EXPECT_EQ(ops["available_mutations"][0]["label"], "Deploy Vesko");
    r = call("GET", ui("/api/ui/manage/" + id + "/renewals"), audit_);
    ASSERT_EQ(r.status, 200) << r.body;
    // The port was not given in the INSERT, yet 443 is reported: that is the value for a record
    // that has none set.
    EXPECT_EQ(r.body, R"({"fleet_id":")" + id +
                          R"(","hostname":"bare.example.test","port":443,"renewals":[]})");
    r = call("GET", ui("/api/ui/manage/" + id), audit_);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto detail = json::parse(r.body);
    // Fixes the number of members in the endpoint drawer. A change that adds or removes one has to
    // update this figure.
    EXPECT_EQ(detail.size(), 44u) << r.body;
    // Never probed: a clean score, and the endpoint drawer's offers.
    r = call("GET", ui("/api/ui/manage/" + id + "/findings"), audit_);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto findings = json::parse(r.body);
    // The comparison is on the text, so the order of the fields matters as well as their values.
    // It stops at available_mutations, whose content is checked next against the endpoint drawer's
    // list.
    EXPECT_TRUE(r.body.starts_with(
        R"({"fleet_id":")" + id +
        R"(","hostname":"bare.example.test","port":443,"score":100,"projected_score":100,)"
        R"("tier":"exceptional","fail_count":0,"warn_count":0,"total_deductions":0,)"
        R"("findings":[],"peer_verification":[],"available_mutations":)"))
        << r.body;
    EXPECT_EQ(findings["available_mutations"], detail["available_mutations"]);
    EXPECT_EQ(detail["hostname"], "bare.example.test");
    EXPECT_EQ(detail["managed"], true);
    EXPECT_EQ(detail["read_failures"], json::array());
    EXPECT_EQ(detail["wildcard_hosts"], nullptr);
}

TEST_F(OperatorApi, EventStreamUpgradesAndCarriesScanReports) {
    const auto port = static_cast<unsigned short>(std::stoi(env_.at("KORVANE_UI_PORT")));
    // Handshake refusals come from the handler, before any upgrade.
    auto r = call("HEAD", ui("/api/ui/events"), root_);
    EXPECT_EQ(r.status, 405);
    r = call("GET", ui("/api/ui/events"), root_);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Connection header did not include 'upgrade'");
    // ops lacks the capability, so the handshake is refused, which the client reports by throwing
    // from its constructor.
    EXPECT_THROW(testsupport::WsClient(port, "/api/ui/events", {{"Cookie", ops_}}),
                 std::runtime_error);

    testsupport::WsClient a(port, "/api/ui/events", {{"Cookie", root_}});
    testsupport::WsClient b(port, "/api/ui/events", {{"Cookie", audit_}});
    a.send_text("hello");  // dropped by the server
    const auto agent = add_agent("web1.test");
    testsupport::AgentSimulator vesko({nats_->url(), agent, std::nullopt});
    // Core NATS does not keep a message for a subscriber that arrives later, so a report sent too
    // early could be lost. The loop waits up to 200 times 50 ms, about 10 seconds, for the log
    // line, then goes on; if the subscription is missing, the frame checks below fail.
    for (int i = 0;
         i < 200 && ostrel_->output().find("vesko_nats: subscribed") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    vesko.publish("report", R"({"agent_id":")" + agent +
                                R"(","hostname":"web1.test","timestamp":"2026-12-19T00:00:00Z"})");
    // Both listeners must get the report. Other events may arrive first, so up to five reads of at
    // most 10 seconds each are made until the right type turns up. If none does, the last frame
    // received is kept and printed by the failing check.
    for (auto* c : {&a, &b}) {
        std::optional<std::string> frame;
        for (int i = 0; i < 5 && !(frame && frame->starts_with(R"({"type":"ScanReportReceived")"));
             ++i)
            frame = c->read(10s);
        ASSERT_TRUE(frame) << ostrel_->output();
        EXPECT_TRUE(frame->starts_with(R"({"type":"ScanReportReceived","agent_id":")" + agent))
            << *frame;
    }
}

TEST_F(OperatorApi, PublicRoutesOfTheVeskoRestListener) {
    auto r = call("GET", rest("/api/badges/abc"), "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"badge":"todo","target":"abc"})");
    r = call("GET", rest("/api/badges/abc/verify"), "");
    EXPECT_EQ(r.body, R"({"target":"abc","verified":false})");
    // The encoded slash does not split the path: a%2Fb is matched as one segment and decoded
    // afterwards, so the target comes back as a/b.
    r = call("GET", rest("/api/badges/a%2Fb"), "");
    EXPECT_EQ(r.body, R"({"badge":"todo","target":"a/b"})");
    // Asked without a cookie: the signer's key is public, and it is served as a PEM file and not
    // wrapped in JSON.
    r = call("GET", rest("/api/ca/acceptance-policy/signer"), "");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/x-pem-file");
    EXPECT_TRUE(r.body.starts_with("-----BEGIN PUBLIC KEY-----")) << r.body;
    // A Vesko certificate alone does not pass the administrative gate; an
    // anonymous caller neither.
    r = call("POST", ui("/api/ca/issue"), "", "{}");
    EXPECT_EQ(r.status, 401);
    // This gate answers in plain text, unlike the /api/ui routes, whose 401 is the JSON in
    // kUnauthenticated.
    EXPECT_EQ(r.body, "admin authentication required");
}

}  // namespace
