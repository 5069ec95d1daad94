// The Manage page's actions against the real binary, with PostgreSQL,
// nats-server and a simulated Vesko that answers the renewal pre-flight.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "crypto/keys.hpp"
#include "crypto/openssl.hpp"
#include "db/inventory/scans.hpp"
#include "support/agent_simulator.hpp"
#include "support/binary_nats_test.hpp"
#include "support/csr.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"
#include "support/scan_pki.hpp"
#include "support/spawn.hpp"
#include "support/store_test.hpp"
#include "support/ws_client.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::HttpOptions;
using testsupport::HttpResult;

namespace {

// Compared byte for byte, so the order of the keys counts as well as their values.
constexpr const char* kDenied =
    R"({"error":"You are not authorized to perform this action","state":null,"refused":false})";

// Facts with which a renewal passes the pre-flight: the service is reachable, a served certificate
// file is known and a deploy hook exists. A test that needs a refusal copies them and takes some
// away, as ARefusalIsNamedAfterTheFindingThatBlocks does with the served files and the hook.
json preflight_facts() {
    return {{"type", "preflight"},
            {"served_reachable", true},
            {"cert_dirs", {"/etc/tls"}},
            {"served_cert_files", {"/etc/tls/site/cert.pem"}},
            {"deploy_hook_present", true}};
}

// The search resumes one character after the last hit, so overlapping matches count: "aa" occurs
// twice in "aaa". An empty `what` would match at every position and give the length plus one.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Runs the real server and judges it from outside: requests go in through `call` and `action`, and
// results are read from the HTTP answer, from the database with `value`, and from the commands the
// simulated Veskos received. A test usually adds agents and servings first, then attaches
// simulators with `vesko`, then acts. The sessions of an administrator and an auditor are ready
// when the test body begins.
class ManageActions : public testsupport::BinaryWithNatsTest {
  protected:
    // The order matters. `prepare` comes before the environment and the files in `dir_` are
    // touched, the accounts are made with that environment, the auditor's role is set, and the
    // server starts last, so both logins see the final roles.
    void SetUp() override {
        StoreTest::SetUp();
        // A skip or a fatal failure inside a called function leaves that function alone, so it has
        // to be looked for here; otherwise the setup would go on without a database or a prepared
        // environment.
        if (IsSkipped()) return;
        prepare("manage-actions");
        if (HasFatalFailure()) return;
        env_["APP_SECRET"] = "manage actions test application secret";
        // The added endpoints are issued by the built-in CA.
        env_["KORVANE_INTERNAL_DOMAINS"] = "example.com";
        const auto password = (dir_ / "password").string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before `create-admin` reads it. `login` repeats the same password, without the
        // line end.
        std::ofstream(password) << "long enough password\n";
        // `create-admin` makes administrators, so "audit" starts as one too and is turned into an
        // auditor by the UPDATE after the loop.
        for (const char* user : {"root", "audit"}) {
            const auto made = testsupport::run_ostrel(
                {"create-admin", "--username", user, "--password-file", password}, env_, 60s);
            ASSERT_EQ(made.exit_code, 0) << made.out;
        }
        exec("UPDATE users SET role = 'auditor' WHERE username = 'audit'");
        start();
    }
    // Kept apart from SetUp so that a test can stop the server, change `env_` and start it again.
    // The cookies are taken anew each time. A fatal failure in here does not end the calling test,
    // which may check HasFatalFailure itself.
    void start() {
        start_binary();
        if (HasFatalFailure()) return;
        root_ = login("root");
        audit_ = login("audit");
    }
    // The simulators are connected to the NATS server of the fixture, so they are destroyed before
    // the base class takes its servers down.
    void TearDown() override {
        veskos_.clear();
        BinaryWithNatsTest::TearDown();
    }

    // An empty cookie sends no Cookie header, which is how `login` asks before it has a session,
    // and an empty body sends no Content-Type. The timeout is that of the client; a test that
    // keeps the server waiting on purpose passes a longer one.
    HttpResult call(const std::string& method, const std::string& path, const std::string& cookie,
                    const std::string& body = {}, long timeout_ms = 30000) const {
        HttpOptions o;
        o.timeout_ms = timeout_ms;
        if (!cookie.empty()) o.headers.push_back("Cookie: " + cookie);
        if (!body.empty()) o.headers.push_back("Content-Type: application/json");
        return testsupport::http_request(method, ui(path), body, o);
    }
    // `fleet_id` may be the id of a hostname record or of a serving; the tests use both for the
    // same asset. An empty `who` stands for the administrator's session.
    HttpResult action(const std::string& fleet_id, const json& body,
                      const std::string& who = {}) const {
        return call("POST", "/api/ui/manage/" + fleet_id + "/action", who.empty() ? root_ : who,
                    body.dump());
    }
    std::string login(const std::string& user) {
        const auto r = call("POST", "/api/auth/login", "",
                            json{{"username", user}, {"password", "long enough password"}}.dump());
        // An EXPECT, because the ASSERT macros return without a value and cannot be used in a
        // function that returns a string.
        EXPECT_EQ(r.status, 200) << r.body << r.error;
        const auto set = r.header("set-cookie");
        // Keeps the `name=value` pair and drops the cookie's attributes, which start at the first
        // semicolon. Without a semicolon `find` gives npos and the whole header is kept.
        return set.substr(0, set.find(';'));
    }
    // A Vesko that answers the renewal pre-flight (or stays silent).
    testsupport::AgentSimulator& vesko(const std::string& agent, bool silent = false,
                                       json facts = preflight_facts()) {
        auto sim = std::make_unique<testsupport::AgentSimulator>(
            testsupport::AgentSimulator::Options{nats_->url(), agent});
        // The handler outlives this call, so `silent` and `facts` are captured by value. A
        // reference to either would dangle as soon as `vesko` returns.
        sim->on_command([silent, facts](const json& c) -> std::optional<std::string> {
            // The pre-flight is the one command answered here. Others, such as `internal_ca` or
            // `revoke_cert`, get no acknowledgement, so what they started stays queued or pending
            // until a test publishes an ack of its own.
            if (silent || c.value("command", "") != "renewal_preflight") return std::nullopt;
            return testsupport::AgentSimulator::ack(c["id"].get<std::string>(), "completed",
                                                    facts);
        });
        // The vector holds pointers, so the reference returned stays valid while further
        // simulators are added and the vector grows. It ends with `veskos_.clear()`, which a test
        // may call before its own end.
        veskos_.push_back(std::move(sim));
        return *veskos_.back();
    }
    // `lane` becomes the issuance path. The counter keeps the names apart when one test asks for
    // the same lane twice: "p-builtin_ca-1", then "p-builtin_ca-2".
    std::string profile(const std::string& lane = "builtin_ca") {
        const auto id = value(
            "INSERT INTO renewal_profiles (id, name, email, issuance_path, delivery_mode)"
            " VALUES (gen_random_uuid(), $1, 'ops@example.test', $2, 'vesko_local')"
            " RETURNING id::text",
            "p-" + lane + "-" + std::to_string(++profiles_), lane);
        return id;
    }
    // A built-in CA profile on the host's record.
    void bind_builtin(const std::string& host) {
        // One built-in profile is made on first use and shared by the later hosts of the same
        // test. The UPDATE creates no record, so the host must already have one, for instance from
        // `add_serving`; for an unknown host nothing would change.
        if (builtin_.empty()) builtin_ = profile();
        exec("UPDATE hostname_records SET renewal_policy_id = $1::uuid WHERE hostname = $2",
             builtin_, host);
    }
    // A command without a verb is kept as an empty string, so positions in the result match
    // positions in `cmds`.
    static std::vector<std::string> verbs(const std::vector<json>& cmds) {
        std::vector<std::string> out;
        for (const auto& c : cmds) out.push_back(c.value("command", ""));
        return out;
    }

    std::vector<std::unique_ptr<testsupport::AgentSimulator>> veskos_;
    std::string root_, audit_;
    int profiles_ = 0;
    // Empty until the first `bind_builtin`. A test that passes it as a `profile_id` has to bind a
    // host before that.
    std::string builtin_;

    // A certificate of `host` that the agent's discovery found in a file at
    // `path` (seen `at`, or now); its certificate id.
    std::string agent_file(const std::string& agent, const std::string& host,
                           const std::string& serial, const std::string& fingerprint,
                           const std::string& subject, const std::string& path,
                           const std::optional<std::string>& at = std::nullopt) {
        // The observation is tied to the host on port 443, whatever port its serving has. Callers
        // pass the bare hex digest; the "sha256:" prefix is put on here.
        CertSpec c;
        c.target_id = db::scans::synthetic_target_id(host, 443);
        c.serial = serial;
        c.fingerprint_sha256 = "sha256:" + fingerprint;
        c.subject = subject;
        c.sans = json::array({host}).dump();
        c.source = "agent_discovery";
        // Sets the discovery time together with the last sighting written below, so that two
        // observations given different times have a definite newer one.
        if (at) c.discovered_at = *at;
        const auto id = add_cert(c);
        // Ties the observation to the agent and to a file, in a second step after `add_cert`. With
        // no `at` the parameter is NULL and COALESCE takes the database's present time.
        exec(
            "UPDATE certificate_observations SET agent_id = $2::uuid, vesko_id = $2,"
            " cert_file_path = $3, last_observed_at = COALESCE($4, canonical_now())"
            " WHERE id = $1",
            id, agent, path, at);
        return id;
    }
};

TEST_F(ManageActions, TheFrameRefusesBeforeAnyArm) {
    // The server's output may already hold the phrase, so the check further down compares the
    // difference and not the total.
    const auto before = count_of(ostrel_->output(), "manage action");
    // The administrator has the capability for a renew, so this request gets past the permission
    // check and fails on the asset that does not exist.
    auto missing = action("nosuch", {{"action", "renew"}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"no fleet asset nosuch","state":null,"refused":false})");

    // One body per tag; an auditor holds none of the three capabilities.
    const std::vector<json> bodies = {
        {{"action", "renew"}},
        {{"action", "emergency_renew"}, {"reason", "the key leaked overnight"}},
        {{"action", "adopt_key"}},
        {{"action", "probe_now"}},
        {{"action", "scan_now"}},
        {{"action", "revoke"}, {"cert_id", "c"}},
        {{"action", "demote"}},
        {{"action", "adopt"}, {"profile_id", "p"}},
        {{"action", "autopilot"}, {"enabled", true}},
        {{"action", "rename_vesko"}, {"agent_id", "a"}, {"name", "n"}},
        {{"action", "renewal_config"}},
        {{"action", "policy"}, {"profile_id", "p"}},
        {{"action", "dns_verify"}, {"renewal_id", "r"}},
        {{"action", "cancel_renewal"}, {"renewal_id", "r"}},
        {{"action", "retry_verification"}, {"renewal_id", "r"}},
        {{"action", "verify_failed_renewal"}, {"renewal_id", "r"}},
        {{"action", "verify_grace"}, {"seconds", 60}},
        {{"action", "wildcard_add_host"}, {"hostname", "a.example.com"}},
        {{"action", "wildcard_remove_host"}, {"target_id", "t"}},
        {{"action", "deliver_replica"}, {"vesko_id", "v"}},
        {{"action", "deploy_vesko"}},
        {{"action", "reenroll_vesko"}},
        {{"action", "disable_vesko"}},
        {{"action", "enable_vesko"}},
        {{"action", "remove_from_certificate"}},
        {{"action", "delete"}, {"confirm_hostname", "x"}},
    };
    // The asset is as absent as before, yet the answer is 403 and not 404: the capability is
    // checked before the asset is looked up, so a user without it cannot learn from the answer
    // which ids exist.
    for (const auto& b : bodies) {
        auto r = action("nosuch", b, audit_);
        EXPECT_EQ(r.status, 403) << b.dump() << " " << r.body;
        EXPECT_EQ(r.body, kDenied) << b.dump();
    }
    // A body naming no action is refused by the reader, before anything is logged.
    auto unknown = action("nosuch", {{"action", "reboot"}});
    // Here too the asset is missing, but the body is read first, so the unknown tag gives 400
    // before any lookup could give 404.
    EXPECT_EQ(unknown.status, 400);
    EXPECT_NE(unknown.body.find("unknown variant `reboot`"), std::string::npos) << unknown.body;

    std::string log;
    // The log line comes from another process and can arrive after the HTTP answer. Up to 40
    // rounds of 50 ms give it two seconds.
    for (int i = 0; i < 40; ++i) {
        log = ostrel_->output();
        if (count_of(log, "manage action") > before) break;
        std::this_thread::sleep_for(50ms);
    }
    // Only the dispatched request is logged, once.
    EXPECT_EQ(count_of(log, "manage action") - before, 1u) << log;
    // The log writes a missing state as an empty string, where the HTTP body of the same refusal
    // has null.
    EXPECT_NE(log.find("manage action actor=user:root fleet_id=nosuch action=renew outcome=error "
                       "status=404 state=\"\" error=\"no fleet asset nosuch\""),
              std::string::npos)
        << log;
}

TEST_F(ManageActions, RenewRefusesUnprovenEndpointsThenQueuesOnce) {
    const auto agent = add_agent("vesko-web");
    // `add_serving` also makes the hostname record, which is looked up next. Nobody has seen the
    // service present a certificate yet, so its proof state is still that of a candidate, and the
    // first renew is refused for that.
    const auto serving = add_serving("svc.internal", 443, agent);
    const auto record = value("SELECT id FROM hostname_records WHERE hostname = 'svc.internal'");
    auto& sim = vesko(agent);

    auto candidate = action(record, {{"action", "renew"}});
    EXPECT_EQ(candidate.status, 409);
    EXPECT_EQ(candidate.body,
              R"({"error":"this service has never been observed actually serving a certificate",)"
              R"("state":"candidate","refused":false})");
    // The refusal has two spellings: the HTTP answer gives the state "candidate", while the audit
    // log keeps the code `unproven_endpoint` with a text of its own.
    EXPECT_EQ(value("SELECT detail FROM audit_log WHERE event_type = 'command_refused'"),
              "renew svc.internal:443 refused: [unproven_endpoint] hostname has never been "
              "observed actually serving a certificate");

    // Stands in for a scan that saw the service present a certificate. Together with the bound
    // profile it clears the way for the renew, which is then asked through the serving's id and no
    // longer through the record's.
    exec("UPDATE hostname_records SET proof_state = 'served_observed' WHERE id = $1", record);
    bind_builtin("svc.internal");
    const auto port = static_cast<unsigned short>(std::stoi(env_.at("KORVANE_UI_PORT")));
    // Opened before the renew, so that the event it causes finds a connected dashboard.
    testsupport::WsClient dashboard(port, "/api/ui/events", {{"Cookie", root_}});
    auto ok = action(serving, {{"action", "renew"}});
    ASSERT_EQ(ok.status, 200) << ok.body << ostrel_->output();
    EXPECT_EQ(ok.body, R"({"result":"ok"})");
    // The simulator acknowledges the pre-flight, and only then does the issuance command follow.
    // That second command gets no ack, which is why the renewal is still "queued" below and why
    // the repeated renew meets one in progress.
    const auto cmds = sim.wait_commands(2);
    ASSERT_EQ(verbs(cmds), (std::vector<std::string>{"renewal_preflight", "internal_ca"}));
    const auto renewal = value("SELECT id::text FROM renewals WHERE initiated_by = 'api_manage'");
    ASSERT_FALSE(renewal.empty());
    EXPECT_EQ(value("SELECT status FROM renewals WHERE id = $1::uuid", renewal), "queued");
    // The status carries the id of the issuance command, `cmds[1]`, and not that of the pre-flight
    // before it.
    EXPECT_EQ(value("SELECT last_command_status FROM servings WHERE id = $1", serving),
              "renew_queued:" + cmds[1]["id"].get<std::string>());
    const auto detail =
        json::parse(value("SELECT detail FROM audit_log WHERE event_type = 'renewal_requested'"));
    // Compared as parsed JSON, so the order of keys in the stored text does not matter.
    EXPECT_EQ(detail, (json{{"hostname", "svc.internal"},
                            {"method", "builtin_ca"},
                            {"override_preflight", false},
                            {"port", 443},
                            {"renewal_id", renewal}}));
    EXPECT_EQ(value("SELECT target_id FROM audit_log WHERE event_type = 'renewal_requested'"),
              serving);
    // The dashboard learns of the change.
    const std::string changed =
        json{{"type", "FleetAssetChanged"}, {"fleet_id", serving}, {"hostname", "svc.internal"}}
            .dump();
    std::optional<std::string> frame;
    // Other events may come first, so up to ten frames are read until one mentions the change. The
    // condition looks at the last frame before reading on, which leaves the matching one in
    // `frame` for the checks below.
    for (int i = 0; i < 10 && !(frame && frame->find("FleetAssetChanged") != std::string::npos);
         ++i)
        frame = dashboard.read(5s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(json::parse(*frame), json::parse(changed)) << *frame;

    // The first renewal is still queued because its issuance was not acknowledged, so a second
    // request for the same service is turned away instead of queuing another.
    auto again = action(serving, {{"action", "renew"}});
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, R"({"error":"a renewal is already in progress for this service",)"
                          R"("state":"renewal_active","refused":false})");
}

TEST_F(ManageActions, AddEndpointMintsTheEndpointAndQueuesItsFirstIssuance) {
    const auto agent = add_agent("vesko-add");
    auto& sim = vesko(agent);
    const auto prof = profile();
    auto add = [&](const json& body) {
        return call("POST", "/api/ui/manage/endpoints", root_, body.dump());
    };
    const json base = {
        {"hostname", " WWW.Example.com "},
        {"port", 443},
        {"profile_id", prof},
        {"agent_id", agent},
        {"additional_names", {"", "Alt.Example.com", "alt.example.com", "www.example.com"}}};

    struct Refusal {
        json patch;
        long status;
        std::string body_prefix;
    };
    // Each patch changes one field of a body that is otherwise accepted, so the refusal can come
    // from that field alone. Ports 0 and 65536 lie just outside the allowed range. The stored text
    // is the beginning of the answer, since the rest of it is not checked.
    const std::vector<Refusal> refusals = {
        {{{"port", 0}}, 400, R"({"error":"port must be between 1 and 65535")"},
        {{{"port", 65536}}, 400, R"({"error":"port must be between 1 and 65535")"},
        {{{"agent_id", "abc"}}, 400, R"({"error":"invalid agent id (not a uuid): abc)"},
        {{{"profile_id", "nope"}}, 400, R"({"error":"invalid renewal profile id: nope)"},
        {{{"hostname", "localhost"}},
         400,
         R"({"error":"\"localhost\" is not a valid hostname - letters, digits, hyphens and dots only, no port or path")"},
        {{{"hostname", "*.Example.com"}},
         409,
         R"({"error":"a wildcard endpoint can only be issued via DNS-01 - pick a DNS-01 renewal profile","state":"wildcard_requires_dns01")"},
        {{{"additional_names", {"*.example.com"}}},
         400,
         R"({"error":"additional name \"*.example.com\" is not a valid hostname - one plain name per line, no wildcards")"},
    };
    for (const auto& r : refusals) {
        auto body = base;
        // A merge patch replaces an array as a whole, so the patch for `additional_names` leaves
        // just the wildcard in the list and none of the base's names.
        body.merge_patch(r.patch);
        auto res = add(body);
        EXPECT_EQ(res.status, r.status) << r.patch.dump() << " " << res.body;
        // `rfind` with start position 0 can match at the very beginning only, which makes this a
        // test for a prefix.
        EXPECT_EQ(res.body.rfind(r.body_prefix, 0), 0u) << r.patch.dump() << " " << res.body;
    }
    // None of the refused requests left a serving behind. This has to be asked before the valid
    // request, which creates them.
    EXPECT_EQ(value("SELECT count(*) FROM servings"), "0");

    auto ok = add(base);
    ASSERT_EQ(ok.status, 200) << ok.body << ostrel_->output();
    const auto record = value("SELECT id FROM hostname_records WHERE hostname = 'www.example.com'");
    // The answer names the hostname record, not the serving minted with it. The lookup above uses
    // the lowered and trimmed name, so it would find nothing if the host had been stored as typed.
    EXPECT_EQ(ok.body, json({{"fleet_id", record}}).dump());
    EXPECT_EQ(value("SELECT fleet_state FROM hostname_records WHERE id = $1", record),
              "fleet_managed");
    EXPECT_EQ(value("SELECT renewal_policy_id::text FROM hostname_records WHERE id = $1", record),
              prof);
    EXPECT_EQ(value("SELECT delivery_mode FROM servings WHERE hostname = 'www.example.com'"),
              "vesko_local");
    // One renewal is counted for the whole request although two names were given.
    EXPECT_EQ(value("SELECT count(*) FROM renewals WHERE initiated_by = 'api_add_endpoint'"), "1");
    // The extra name is minted on the same Vesko and port.
    EXPECT_EQ(value("SELECT count(*) FROM servings WHERE hostname = 'alt.example.com' AND port = "
                    "443 AND agent_id = $1::uuid",
                    agent),
              "1");
    // Four commands are awaited, but only the two declarations are picked out. Their order is
    // checked: the endpoint itself first, then the extra name.
    const auto cmds = sim.wait_commands(4);
    std::vector<std::string> declared;
    for (const auto& c : cmds)
        if (c.value("command", "") == "declare_serving")
            declared.push_back(c["payload"]["hostname"].get<std::string>() + ":" +
                               std::to_string(c["payload"]["port"].get<int>()));
    EXPECT_EQ(declared, (std::vector<std::string>{"www.example.com:443", "alt.example.com:443"}))
        << json(cmds).dump();

    auto again = add(base);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, R"({"error":"this endpoint is already in the fleet",)"
                          R"("state":"already_fleet","refused":false})");
}

// What the sweep would silently ignore is refused; what fails part-way is
// undone, so the operator can ask again.
TEST_F(ManageActions, IgnoredInputsAreRefusedAndFailedStepsLeaveNothingHalfDone) {
    const auto agent = add_agent("vesko-inputs");
    vesko(agent);

    // renewal_config: a window the sweep cannot read is a 400 with the reader's text.
    const auto managed = add_hostname_record("win.example.com");
    add_serving("win.example.com", 443, agent);
    struct Window {
        json patch;
        long status;
        std::string error;
    };
    // The refused windows come first and the accepted one last, so the stored value read after the
    // loop shows what the last request saved. "Tue" is accepted next to the lower-case names in
    // the error text, so case does not matter for a day.
    const std::vector<Window> windows = {
        {{{"days", {"funday"}}},
         400,
         "unknown deploy-window day `funday`, expected one of `mon`, `tue`, `wed`, `thu`, `fri`, "
         "`sat`, `sun`"},
        {{{"days", {"mon"}}, {"deploy_start", "25:99"}},
         400,
         "invalid deploy-window time `25:99`, expected HH:MM from 00:00 to 23:59"},
        {{{"days", {"Tue"}}, {"deploy_start", "01:00"}, {"deploy_end", "03:30"}}, 200, ""},
    };
    for (const auto& w : windows) {
        auto body = json{{"action", "renewal_config"}};
        body.merge_patch(w.patch);
        const auto r = action(managed, body);
        EXPECT_EQ(r.status, w.status) << w.patch.dump() << " " << r.body;
        // An empty `error` marks the case that succeeds and has no error text to compare.
        if (!w.error.empty()) {
            EXPECT_EQ(json::parse(r.body).value("error", ""), w.error) << r.body;
        }
    }
    // This is how PostgreSQL prints jsonb: shorter keys first, so "end", "days", "start", with a
    // space after each colon. The day keeps the spelling it was sent with.
    EXPECT_EQ(value("SELECT deploy_window::text FROM hostname_records WHERE id = $1", managed),
              R"({"end": "03:30", "days": ["Tue"], "start": "01:00"})");

    // add-endpoint: a first issuance the pre-flight refuses leaves the host as it was.
    const auto builtin = profile();
    // One of the two hosts is known beforehand, unmanaged and without a profile; the other has no
    // record. The failed request must restore the first and remove every trace of the second.
    exec("INSERT INTO hostname_records (id, hostname, fleet_state) VALUES"
         " (gen_random_uuid()::text, 'known.public.test', 'fleet_unmanaged')");
    // Both names lie outside example.com, the domain SetUp gives the server as internal.
    for (const std::string host : {"fresh.public.test", "known.public.test"}) {
        const auto r = call("POST", "/api/ui/manage/endpoints", root_,
                            json{{"hostname", host},
                                 {"port", 443},
                                 {"profile_id", builtin},
                                 {"agent_id", agent}}
                                .dump());
        EXPECT_EQ(r.status, 409) << host << " " << r.body;
        EXPECT_EQ(value("SELECT count(*) FROM servings WHERE hostname = $1", host), "0");
        // Folds the record into one text. No row makes `string_agg` NULL and so "none"; the known
        // host without a profile reads "fleet_unmanaged -". A profile left behind would show its
        // id in place of the dash.
        EXPECT_EQ(value("SELECT coalesce(string_agg(fleet_state || ' ' ||"
                        " coalesce(renewal_policy_id::text, '-'), ','), 'none')"
                        " FROM hostname_records WHERE hostname = $1",
                        host),
                  host == "fresh.public.test" ? "none" : "fleet_unmanaged -")
            << host;
    }

    // adopt: a failure part-way leaves the endpoint unmanaged, and the retry adopts it.
    const auto unmanaged = add_hostname_record("adopt.example.com", "fleet_unmanaged");
    add_serving("adopt.example.com", 443, agent);
    const auto dns = profile("local_dns");
    // Taking the table away makes the adoption fail at the step that needs it. It is renamed back
    // right after the request and before any check, so that the retry finds it.
    exec("ALTER TABLE acme_domain_allowlist RENAME TO acme_domain_allowlist_away");
    const auto failed = action(unmanaged, {{"action", "adopt"}, {"profile_id", dns}});
    exec("ALTER TABLE acme_domain_allowlist_away RENAME TO acme_domain_allowlist");
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_EQ(value("SELECT fleet_state FROM hostname_records WHERE id = $1", unmanaged),
              "fleet_unmanaged");
    // The same request as before. It succeeds only if the failed attempt left nothing that stands
    // in its way.
    const auto retried = action(unmanaged, {{"action", "adopt"}, {"profile_id", dns}});
    EXPECT_EQ(retried.status, 200) << retried.body;
    EXPECT_EQ(value("SELECT fleet_state FROM hostname_records WHERE id = $1", unmanaged),
              "fleet_managed");
}

TEST_F(ManageActions, DeployVeskoAnswersAnInstallCommandWithSafeUrlsOnly) {
    const auto agent = add_agent("vesko-d");
    const auto serving = add_serving("svc.internal", 443, agent);
    // A REST URL a shell would act on counts as unset.
    exec(
        "INSERT INTO ostrel_settings (key, value, updated_at) VALUES ('vesko_rest_url',"
        " 'https://ostrel.example:8443;reboot', canonical_now())");
    auto r = action(serving, {{"action", "deploy_vesko"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const auto body = json::parse(r.body);
    EXPECT_EQ(body["result"], "enrollment");
    // The token is 64 lower-case hex digits, so it needs no quoting in the command line checked
    // below.
    const std::string token = body["token"];
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    const int expires = body["expires_in_seconds"];
    // The token lives for an hour. The lower bound leaves room for the seconds that pass before
    // the answer is made.
    EXPECT_GT(expires, 3500);
    EXPECT_LE(expires, 3600);
    std::vector<std::string> lines;
    std::string cmd = body["install_command"];
    // Splits at line ends. `at <= cmd.size()` lets the last line through although no newline
    // follows it: there `nl` becomes the size, and `at` then passes it and ends the loop. "a\nb"
    // gives "a" and "b". A newline at the very end would add an empty line, which the count of
    // seven below would show.
    for (std::size_t at = 0; at <= cmd.size();) {
        auto nl = cmd.find('\n', at);
        if (nl == std::string::npos) nl = cmd.size();
        lines.push_back(cmd.substr(at, nl - at));
        at = nl + 1;
    }
    // No NATS URL: the note stands before the command, which stays one
    // command with a placeholder in the flag's place.
    ASSERT_EQ(lines.size(), 7u) << cmd;
    EXPECT_EQ(lines[0],
              "# --ostrel-nats <nats-url>   (REQUIRED - set Settings → Vesko NATS URL; the vesko "
              "will not start without it)");
    EXPECT_EQ(lines[1], "vesko agent \\");
    // No URL saved and no host advertised: the placeholder host on the
    // enrollment listener's port, quoted so that a shell keeps it whole.
    const auto placeholder = "https://<ostrel-host>:" + env_.at("KORVANE_ENROLL_PORT");
    EXPECT_EQ(lines[2], "  --ostrel-rest '" + placeholder + "' \\");
    EXPECT_EQ(lines[3], "  --ostrel-nats '<nats-url>' \\");
    EXPECT_EQ(lines[4], "  --token " + token + " \\");
    EXPECT_EQ(lines[5],
              "  --ca-fingerprint sha256:" + body["ca_fingerprint"].get<std::string>() + " \\");
    // Just the beginning is compared, as this answer has no field to compare the signer's
    // fingerprint with. It is the last line and so carries no backslash.
    EXPECT_EQ(lines[6].rfind("  --policy-signer-fp sha256:", 0), 0u) << lines[6];
    // Two spaces, the 18 characters of `--policy-signer-fp` and one more space make 21, so what
    // remains is the value with its "sha256:" prefix.
    const auto signer_arg = lines[6].substr(21);
    // Pasted into a shell, every argument arrives whole, in one command, and
    // nothing else happens (no redirection, no second command).
    const auto paste = dir_ / "paste";
    std::filesystem::create_directories(paste);
    // Defines a shell function `vesko` that prints its arguments one per line in angle brackets,
    // so no real program runs. The directory goes in as `$0` and needs no quoting. An unquoted `<`
    // or `>` would act as a redirection inside `paste`, which is why that directory must still be
    // empty at the end. The note in front of the first command is a shell comment, so the list
    // simply goes on with the next line.
    const auto run_pasted = [&](const std::string& command) {
        return testsupport::run_captured(
            {"bash", "-c", "cd \"$0\" && vesko() { printf '<%s>\\n' \"$@\"; } && " + command,
             paste.string()});
    };
    // The token and the CA fingerprint come from the answer under test, so the same helper serves
    // both deploy requests. The placeholder host and the signer's argument are the same for both.
    const auto expected = [&](const json& answer, const std::string& nats) {
        return "<agent>\n<--ostrel-rest>\n<" + placeholder + ">\n<--ostrel-nats>\n<" + nats +
               ">\n<--token>\n<" + answer["token"].get<std::string>() +
               ">\n<--ca-fingerprint>\n<sha256:" + answer["ca_fingerprint"].get<std::string>() +
               ">\n<--policy-signer-fp>\n<" + signer_arg + ">\n";
    };
    auto pasted = run_pasted(cmd);
    EXPECT_EQ(pasted.code, 0) << pasted.out;
    EXPECT_EQ(pasted.out, expected(body, "<nats-url>"));
    // Read before the second deploy request below, while there is one such entry in the log.
    EXPECT_EQ(value("SELECT detail FROM audit_log WHERE event_type ="
                    " 'fleet_vesko_deploy_requested'"),
              "svc.internal:443");

    // The Settings page shows the URL the command carries, and the stored
    // one as refused, with the reason.
    auto page = json::parse(call("GET", "/api/ui/settings", root_).body);
    // The page must show the same fallback the command used, so the operator does not see one URL
    // and paste another.
    EXPECT_EQ(page["vesko_rest_url"], placeholder);
    EXPECT_EQ(page["vesko_rest_url_refused"], "https://ostrel.example:8443;reboot");
    EXPECT_THAT(page["vesko_rest_url_refused_reason"].get<std::string>(),
                ::testing::StartsWith("Settings → Vesko REST URL is not used: it holds a "
                                      "character other than"));

    ASSERT_EQ(call("POST", "/api/ui/settings/action", root_,
                   json{{"action", "save_vesko_nats_url"}, {"url", "nats://nats.example.com:4222"}}
                       .dump())
                  .status,
              200);
    r = action(serving, {{"action", "deploy_vesko"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const auto full = json::parse(r.body);
    // With the NATS URL saved there is no note any more, so the command itself starts at the first
    // character.
    EXPECT_EQ(full["install_command"].get<std::string>().rfind("vesko agent \\\n", 0), 0u);
    pasted = run_pasted(full["install_command"].get<std::string>());
    EXPECT_EQ(pasted.code, 0) << pasted.out;
    EXPECT_EQ(pasted.out, expected(full, "nats://nats.example.com:4222"));
    // Covers both pasted commands, since they ran in the same directory.
    EXPECT_TRUE(std::filesystem::is_empty(paste));
}

TEST_F(ManageActions, ProbeNowWithoutAScannerIsRefused) {
    // The server of SetUp is stopped first, because the path is given through the environment of
    // the process and a running one would not see the change. `start` then brings up a new server
    // and logs in again.
    ostrel_.reset();
    env_["VESKO_PATH"] = (dir_ / "no-such-vesko").string();
    start();
    const auto agent = add_agent("vesko-p");
    const auto serving = add_serving("svc.internal", 443, agent);
    auto r = action(serving, {{"action", "probe_now"}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(
        r.body,
        R"({"error":"this Ostrel cannot run external probes - no vesko binary on the Ostrel host",)"
        R"("state":"probe_unavailable","refused":false})");
    // The audit entry has the same code as the answer's state but words the reason differently.
    EXPECT_EQ(value("SELECT detail FROM audit_log WHERE event_type = 'command_refused'"),
              "probe svc.internal:443 refused: [probe_unavailable] no vesko binary on the Ostrel "
              "host; external probing is unavailable");
}

// More renews waiting on a silent Vesko than the work pool has threads: a
// plain read is still answered at once.
TEST_F(ManageActions, RenewsWaitingOnASilentVeskoHoldNoWorkPoolThread) {
    // `hardware_concurrency` may return 0 when the number is unknown, hence the floor of 2. The
    // formula has to match the size of the server's pool: 4 cores give 8 threads and 10 renews, 16
    // cores give 32 and 34. With a larger pool in the server the renews would no longer outnumber
    // its threads.
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    const std::size_t work_threads = std::max<std::size_t>(8, 2 * cores);
    const std::size_t renews = work_threads + 2;
    const auto agent = add_agent("vesko-silent");
    vesko(agent, true);
    std::vector<std::string> servings;
    // Every renew gets a host of its own, because a second one for the same service could be
    // refused as already in progress and would not wait.
    for (std::size_t i = 0; i < renews; ++i) {
        const auto host = "s" + std::to_string(i) + ".internal";
        servings.push_back(add_serving(host, 443, agent));
        exec("UPDATE hostname_records SET proof_state = 'served_observed' WHERE hostname = $1",
             host);
        bind_builtin(host);
    }
    std::vector<std::future<HttpResult>> pending;
    // `std::launch::async` gives each request its own thread; the default policy could defer it
    // until `get` and nothing would be pending. `s` is copied because the loop variable is gone
    // before the thread ends. The 60 s timeout keeps the client from giving up while the server
    // still waits.
    for (const auto& s : servings)
        pending.push_back(std::async(std::launch::async, [&, s] {
            return call("POST", "/api/ui/manage/" + s + "/action", root_,
                        json{{"action", "renew"}}.dump(), 60000);
        }));
    // Every renew has reached its pre-flight.
    for (int i = 0; i < 200; ++i) {
        if (value("SELECT count(*) FROM commands WHERE command = 'renewal_preflight'") ==
            std::to_string(renews))
            break;
        std::this_thread::sleep_for(50ms);
    }
    const auto started = std::chrono::steady_clock::now();
    auto options = call("GET", "/api/ui/manage/options", root_, {}, 5000);
    // The steady clock is used because a change of the system time would distort the difference.
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(options.status, 200) << options.error;
    EXPECT_LT(took, 3s);
    std::size_t still_waiting = 0;
    for (auto& p : pending)
        if (p.wait_for(0s) != std::future_status::ready) ++still_waiting;
    // Without this the quick answer would prove nothing: it shows that more renews than the pool
    // has threads were still open after the read had been answered.
    EXPECT_GT(still_waiting, work_threads) << "the renews did not wait on the pre-flight";
    // Waits for every request, so that no thread outlives the server. Any HTTP status will do,
    // since the Vesko stays silent; a status of 0 would mean the request got no answer.
    for (auto& p : pending) {
        auto r = p.get();
        EXPECT_NE(r.status, 0) << r.error;
    }
}

TEST_F(ManageActions, RevokeAtTheBuiltinCaIsSeenByCrlAndOcsp) {
    const auto agent = add_agent("vesko-r");
    const auto serving = add_serving("svc.internal", 443, agent);
    auto& sim = vesko(agent);
    // A certificate of the built-in CA, observed on the endpoint.
    auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    // Issued through the server's own CA, so that it has the certificate on its books and can
    // later put it in the CRL and answer for it over OCSP.
    const auto issued =
        call("POST", "/api/ca/issue", root_,
             json{{"csr_pem", testsupport::make_csr(key.get(), "svc.internal", {"svc.internal"})},
                  {"domains", {"svc.internal"}}}
                 .dump());
    ASSERT_EQ(issued.status, 200) << issued.body;
    const auto leaf = json::parse(issued.body);
    const std::string serial = leaf["serial"];
    testsupport::write_file(dir_ / "leaf.pem", leaf["cert_pem"].get<std::string>());
    testsupport::write_file(dir_ / "chain.pem", leaf["ca_pem"].get<std::string>());
    // The Vesko spells the serial its own way: lower case, a leading 00.
    std::string spelled = "00" + serial;
    // The cast to unsigned char is needed because `tolower` is undefined for negative values. A CA
    // serial of 1A2B is thus observed as 001a2b.
    for (auto& c : spelled) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    CertSpec observed;
    observed.target_id = "t-svc";
    observed.serial = spelled;
    // Computed from the issued certificate itself, so the observation and the CA's record speak of
    // the same one.
    observed.fingerprint_sha256 = "sha256:" + testsupport::cert_fingerprint_hex(dir_ / "leaf.pem");
    observed.sans = R"(["svc.internal"])";
    const auto cert_id = add_cert(observed);

    // The camel-case spelling is not in the list for internal certificates. The attempt changes
    // nothing, as the single row in `ca_revocations` after the next request shows.
    auto bad =
        action(serving, {{"action", "revoke"}, {"cert_id", cert_id}, {"reason", "keyCompromise"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json::parse(bad.body)["error"],
              "revocation reason for an internally-issued certificate must be one of: "
              "unspecified, key_compromise, ca_compromise, affiliation_changed, superseded, "
              "cessation_of_operation");

    auto ok =
        action(serving, {{"action", "revoke"}, {"cert_id", cert_id}, {"reason", "superseded"}});
    ASSERT_EQ(ok.status, 200) << ok.body << ostrel_->output();
    EXPECT_EQ(ok.body, R"({"result":"ok"})");
    // Looked up under the CA's own spelling of the serial, although the observation has the other
    // one. The row is found only if the server brought both to one form.
    EXPECT_EQ(value("SELECT count(*) FROM ca_revocations WHERE cert_serial = $1", serial), "1");
    // The two tables hold the flag in different types: a number in `ca_certs`, so "1", and a
    // boolean in `certificate_observations`, so "true".
    EXPECT_EQ(value("SELECT revoked::text FROM ca_certs WHERE serial = $1", serial), "1");
    EXPECT_EQ(value("SELECT revoked::text FROM certificate_observations WHERE id = $1", cert_id),
              "true");
    EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE event_type = 'certificate_revoked'"),
              "1");
    const auto cmds = sim.wait_commands(1);
    ASSERT_EQ(verbs(cmds), std::vector<std::string>{"revoke_cert"});
    // The Vesko gets the serial as it reported it, with the leading zeros, and not in the CA's
    // form.
    EXPECT_EQ(cmds[0]["payload"]["cert_serial"], spelled);
    EXPECT_EQ(cmds[0]["payload"]["issuer_type"], "internal_ca");
    // No key path is known for it, and a plain revoke needs none.
    EXPECT_EQ(cmds[0]["payload"]["key_path"], "");

    // Judged by OpenSSL: the CRL lists the serial, OCSP answers revoked.
    const auto rest = "http://127.0.0.1:" + env_.at("KORVANE_VESKO_REST_PORT");
    const auto crl = testsupport::http_get(rest + "/api/ca/crl.pem");
    ASSERT_EQ(crl.status, 200) << crl.error;
    testsupport::write_file(dir_ / "crl.pem", crl.body);
    const auto listed = testsupport::run_captured(
        {"openssl", "crl", "-noout", "-text", "-in", (dir_ / "crl.pem").string()});
    std::string upper_serial = serial;
    // OpenSSL prints serials in upper-case hex, so the one to look for is raised to match.
    for (auto& c : upper_serial) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(listed.out.find(upper_serial), std::string::npos) << listed.out;
    // The intermediate, which issued the leaf, comes first in the chain.
    const std::string chain = leaf["ca_pem"];
    // 25 is the length of the END line, so the text is cut right behind the first certificate.
    // OpenSSL has to be given the leaf's direct issuer, since the OCSP request is built from the
    // issuer's name and key.
    testsupport::write_file(dir_ / "issuer.pem",
                            chain.substr(0, chain.find("-----END CERTIFICATE-----") + 25) + "\n");
    // With `-noverify` OpenSSL does not check the signature on the response; just the status is of
    // interest here. It is a lambda so that the same question can be put again after the restart.
    const auto ask_ocsp = [&] {
        return testsupport::run_captured(
            {"openssl", "ocsp", "-issuer", (dir_ / "issuer.pem").string(), "-cert",
             (dir_ / "leaf.pem").string(), "-url", rest + "/api/ca/ocsp", "-noverify"});
    };
    const auto ocsp = ask_ocsp();
    EXPECT_NE(ocsp.out.find(": revoked"), std::string::npos) << ocsp.out;

    // The revocation is recorded: a restarted server still answers revoked.
    veskos_.clear();
    // `sim` refers to a simulator that went with `veskos_` just above, so it must not be used from
    // here on. The old process is stopped before `start` brings up the new one.
    ostrel_.reset();
    start();
    ASSERT_FALSE(HasFatalFailure());
    const auto after_restart = ask_ocsp();
    EXPECT_NE(after_restart.out.find(": revoked"), std::string::npos) << after_restart.out;

    auto again =
        action(serving, {{"action", "revoke"}, {"cert_id", cert_id}, {"reason", "superseded"}});
    EXPECT_EQ(again.status, 409);
    // An ordered_json keeps error, state, refused in this order. The plain json type sorts its
    // keys and would put "refused" before "state", so the texts would differ.
    EXPECT_EQ(again.body,
              nlohmann::ordered_json({{"error", "certificate " + cert_id + " is already revoked"},
                                      {"state", "revoked"},
                                      {"refused", false}})
                  .dump());
}

// A certificate's revocation is written once. After the first, neither a
// Revoke that finds the certificate's own mark cleared (as a restore of an
// older dump leaves it) nor a disable of its Vesko writes, moves or tells
// anything: its first date and reason stand in the records, OCSP and the CRL.
TEST_F(ManageActions, ARevocationIsWrittenOnceWhateverAsksAgain) {
    const std::string host = "once.internal";
    const auto agent = add_agent("vesko-once");
    const auto serving = add_serving(host, 443, agent);
    auto& sim = vesko(agent);
    auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    const auto issued =
        call("POST", "/api/ca/issue", root_,
             json{{"csr_pem", testsupport::make_csr(key.get(), host, {host})}, {"domains", {host}}}
                 .dump());
    ASSERT_EQ(issued.status, 200) << issued.body;
    const auto leaf = json::parse(issued.body);
    const std::string serial = leaf["serial"];
    testsupport::write_file(dir_ / "once.pem", leaf["cert_pem"].get<std::string>());
    // Issued to this Vesko: its disable traces the certificate.
    exec("UPDATE issuance_orders SET identity_id = $1::uuid WHERE cert_serial = $2", agent, serial);
    CertSpec observed;
    observed.target_id = "t-once";
    observed.serial = serial;
    observed.fingerprint_sha256 = "sha256:" + testsupport::cert_fingerprint_hex(dir_ / "once.pem");
    observed.subject = host;
    observed.sans = json::array({host}).dump();
    const auto cert_id = add_cert(observed);

    const auto first =
        action(serving, {{"action", "revoke"}, {"cert_id", cert_id}, {"reason", "superseded"}});
    ASSERT_EQ(first.status, 200) << first.body << ostrel_->output();
    ASSERT_EQ(verbs(sim.wait_commands(1)), std::vector<std::string>{"revoke_cert"});
    // Packs all that a second revocation could touch into one text: flag, date and reason from the
    // CA, then the number of revocation rows, of `revoke_cert` commands and of audit entries.
    // Comparing it with the first reading catches any change at once, also in the date.
    const auto record = [&] {
        return value(
            "SELECT revoked::text || ' ' || revoked_at || ' ' || revoke_reason || ' ' ||"
            " (SELECT count(*) FROM ca_revocations) || ' ' || (SELECT count(*) FROM commands"
            " WHERE command = 'revoke_cert') || ' ' || (SELECT count(*) FROM audit_log WHERE"
            " event_type IN ('certificate_revoked', 'cert_revoked')) FROM ca_certs"
            " WHERE serial = $1",
            serial);
    };
    const auto recorded = record();
    // Ends with the reason and three counts of one: a single row, a single command, a single audit
    // entry.
    ASSERT_NE(recorded.find(" superseded 1 1 1"), std::string::npos) << recorded;

    // Clears the mark on the observation alone; the CA's own record still says revoked. The next
    // request therefore has to be stopped by the CA's record.
    exec("UPDATE certificate_observations SET revoked = false, revoked_at = NULL WHERE id = $1",
         cert_id);
    // A different reason is given on purpose, so that an overwritten one would show in `record`.
    const auto again =
        action(serving, {{"action", "revoke"}, {"cert_id", cert_id}, {"reason", "key_compromise"}});
    EXPECT_EQ(again.status, 409) << again.body;
    EXPECT_EQ(again.body,
              nlohmann::ordered_json({{"error", "certificate " + cert_id + " is already revoked"},
                                      {"state", "revoked"},
                                      {"refused", false}})
                  .dump());
    EXPECT_EQ(record(), recorded);

    const auto disabled = action(serving, {{"action", "disable_vesko"}});
    ASSERT_EQ(disabled.status, 200) << disabled.body << ostrel_->output();
    EXPECT_EQ(value("SELECT status FROM agents WHERE id = $1::uuid", agent), "suspended");
    EXPECT_EQ(record(), recorded);
    // The disable names the certificates it revoked. The list is empty although one was issued to
    // this Vesko, because that one was revoked before.
    EXPECT_EQ(value("SELECT detail FROM audit_log WHERE event_type = 'agent_disabled'"),
              R"({"reason":"fleet_vesko_disable","revoked_certs":[]})");

    // Judged by OpenSSL: the reason of the first revocation, listed once.
    const auto rest = "http://127.0.0.1:" + env_.at("KORVANE_VESKO_REST_PORT");
    const std::string chain = leaf["ca_pem"];
    testsupport::write_file(dir_ / "once-issuer.pem",
                            chain.substr(0, chain.find("-----END CERTIFICATE-----") + 25) + "\n");
    const auto ocsp = testsupport::run_captured(
        {"openssl", "ocsp", "-issuer", (dir_ / "once-issuer.pem").string(), "-cert",
         (dir_ / "once.pem").string(), "-url", rest + "/api/ca/ocsp", "-noverify"});
    EXPECT_NE(ocsp.out.find(": revoked"), std::string::npos) << ocsp.out;
    EXPECT_NE(ocsp.out.find("Reason: superseded"), std::string::npos) << ocsp.out;
    const auto crl = testsupport::http_get(rest + "/api/ca/crl.pem");
    ASSERT_EQ(crl.status, 200) << crl.error;
    testsupport::write_file(dir_ / "once.crl", crl.body);
    const auto listed = testsupport::run_captured(
        {"openssl", "crl", "-noout", "-text", "-in", (dir_ / "once.crl").string()});
    // OpenSSL prints one "Serial Number:" line for each entry of the CRL, so a certificate listed
    // twice would give 2.
    EXPECT_EQ(count_of(listed.out, "Serial Number: "), 1u) << listed.out;
}

// The certificate went to a Vesko that is suspended now: it cannot be told,
// so the revoke is refused before anything is revoked, although the
// endpoint's own Vesko is active.
TEST_F(ManageActions, RevokeIsRefusedWhenItsHolderCannotBeTold) {
    const std::string host = "stranded.internal";
    // The endpoint's own Vesko is active. A check that looked at the endpoint alone would let the
    // revoke through and tell a Vesko that does not hold the certificate.
    const auto serving = add_serving(host, 443, add_agent("vesko-now"));
    const auto holder = add_agent("vesko-then", "suspended");
    auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    const auto issued =
        call("POST", "/api/ca/issue", root_,
             json{{"csr_pem", testsupport::make_csr(key.get(), host, {host})}, {"domains", {host}}}
                 .dump());
    ASSERT_EQ(issued.status, 200) << issued.body;
    const auto leaf = json::parse(issued.body);
    const std::string serial = leaf["serial"];
    testsupport::write_file(dir_ / "stranded.pem", leaf["cert_pem"].get<std::string>());
    // The issuance order is what connects the certificate with the suspended Vesko; nothing else
    // in the test does.
    exec("UPDATE issuance_orders SET identity_id = $1::uuid WHERE cert_serial = $2", holder,
         serial);
    CertSpec observed;
    observed.target_id = "t-stranded";
    observed.serial = serial;
    observed.fingerprint_sha256 =
        "sha256:" + testsupport::cert_fingerprint_hex(dir_ / "stranded.pem");
    observed.subject = host;
    observed.sans = json::array({host}).dump();
    const auto cert_id = add_cert(observed);

    // No reason is given. The refusal is about the holder and not about the body.
    const auto refused = action(serving, {{"action", "revoke"}, {"cert_id", cert_id}});
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(refused.body, R"({"error":"no active Vesko agent found for this endpoint",)"
                            R"("state":"no_agent","refused":false})");
    // Three zeros: the certificate is not marked revoked, there is no revocation row and no
    // command was made. The check for a reachable holder must come before the first write.
    EXPECT_EQ(value("SELECT revoked::text || ' ' || (SELECT count(*) FROM ca_revocations) || ' ' ||"
                    " (SELECT count(*) FROM commands WHERE command = 'revoke_cert') FROM ca_certs"
                    " WHERE serial = $1",
                    serial),
              "0 0 0");
}

// A certificate the Ostrel had installed: "Revoke and destroy key" sends the
// key of the directory the Vesko reported installing into, also when the
// operator revokes it through a copy found elsewhere, beside which no key
// was ever reported.
TEST_F(ManageActions, DestroyKeySendsTheKeyPathOfTheReportedInstall) {
    const std::string host = "keys.internal";
    const auto agent = add_agent("vesko-k");
    const auto serving = add_serving(host, 443, agent);
    exec("UPDATE hostname_records SET proof_state = 'served_observed' WHERE hostname = $1", host);
    bind_builtin(host);
    auto& sim = vesko(agent);
    // A real renewal is started because the Vesko has to quote the id of an issuance command when
    // it sends its CSR and when it reports the install.
    ASSERT_EQ(action(serving, {{"action", "renew"}}).status, 200) << ostrel_->output();
    const auto cmds = sim.wait_commands(2);
    ASSERT_EQ(verbs(cmds), (std::vector<std::string>{"renewal_preflight", "internal_ca"}));
    const std::string command = cmds[1]["id"];

    // From here the test plays the Vesko: it makes the key and sends the CSR as base64 of the DER
    // form under the id of the issuance command. The answer brings the certificate and its serial.
    auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    const auto der = crypto::x509_req_to_der(
        crypto::x509_req_from_pem(testsupport::make_csr(key.get(), host, {host})).get());
    const auto raw = sim.request(
        "csr", json{{"command_id", command}, {"csr_der_base64", core::base64_encode(der)}}.dump());
    ASSERT_TRUE(raw) << ostrel_->output();
    const auto issued = json::parse(*raw);
    ASSERT_TRUE(issued.contains("cert_pem")) << issued.dump();
    const std::string serial = issued["serial"];
    testsupport::write_file(dir_ / "keys.pem", issued["cert_pem"].get<std::string>());
    const auto fp = testsupport::cert_fingerprint_hex(dir_ / "keys.pem");
    // The acknowledgement of the install names a directory, not files. The digest has an
    // upper-case "SHA256:" prefix here, while the report further down sends the same digest
    // without any.
    const json installed{{"type", "issuance"},
                         {"serial", serial},
                         {"domain", host},
                         {"install_path", "/srv/tls/keys"},
                         {"not_before", "2026-12-19T00:00:00Z"},
                         {"not_after", "2027-03-19T00:00:00Z"},
                         {"subject", "CN=" + host},
                         {"sans", {host}},
                         {"fingerprint_sha256", "SHA256:" + fp}};
    ASSERT_EQ(sim.publish("ack", testsupport::AgentSimulator::ack(command, "completed", installed)),
              "");
    // The server adds the file name itself: the ack said "/srv/tls/keys" and the observation must
    // read "/srv/tls/keys/fullchain.pem".
    const auto installed_at = [&] {
        return value(
            "SELECT count(*) FROM certificate_observations WHERE cert_file_path ="
            " '/srv/tls/keys/fullchain.pem'");
    };
    // The ack is handled after `publish` has returned, so the row is awaited for up to ten
    // seconds. The ASSERT after the loop tells a late row from a missing one.
    for (int i = 0; i < 200 && installed_at() != "1"; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(installed_at(), "1") << ostrel_->output();

    // The Vesko's sweep also finds a copy of the certificate in nginx's
    // directory; the drawer offers that sighting too.
    const json copy = {
        {"path", "/etc/nginx/tls/keys.crt"},
        {"subject", "CN=" + host},
        {"issuer", "CN=Korvane Ostrel Intermediate"},
        {"serial", serial},
        {"fingerprint_sha256", fp},
        {"not_before", "2026-12-19T00:00:00Z"},
        {"not_after", "2027-03-19T00:00:00Z"},
        {"sans", {host}},
        {"sig_alg", "ecdsa-with-SHA256"},
        {"is_expired", false},
        {"days_to_expiry", 80},
        {"files", {{{"path", "/etc/nginx/tls/keys.crt"}, {"shape", "leaf"}, {"cert_count", 1}}}}};
    // The report has the same serial and digest as the installed certificate but another path, so
    // it adds a second sighting of one certificate.
    ASSERT_EQ(sim.publish("report", json{{"agent_id", agent},
                                         {"hostname", "vesko-k"},
                                         {"timestamp", "2026-12-20T00:00:00Z"},
                                         {"local_certs", {copy}},
                                         {"cert_dirs", {"/etc/nginx/tls"}}}
                                        .dump()),
              "");
    // Empty until the report has been stored, which the loop below uses as its condition. The id
    // it finally gives is that of the copy, not of the install.
    const auto sighting = [&] {
        return value(
            "SELECT id FROM certificate_observations"
            " WHERE cert_file_path = '/etc/nginx/tls/keys.crt'");
    };
    for (int i = 0; i < 200 && sighting().empty(); ++i) std::this_thread::sleep_for(50ms);
    const auto cert_id = sighting();
    ASSERT_FALSE(cert_id.empty()) << ostrel_->output();
    // The install's own record keeps its directory.
    EXPECT_EQ(installed_at(), "1");

    // Names the copy in nginx's directory. A key path worked out from that file would be wrong;
    // the right one has to come from the install of the same certificate.
    const auto revoked = action(serving, {{"action", "revoke"},
                                          {"cert_id", cert_id},
                                          {"reason", "key_compromise"},
                                          {"destroy_key", true}});
    ASSERT_EQ(revoked.status, 200) << revoked.body << ostrel_->output();
    std::optional<json> sent;
    // Looks for the verb instead of relying on a position, as another command may come in between.
    // Each round waits at most 100 ms for a third command.
    for (int i = 0; i < 100 && !sent; ++i) {
        for (const auto& c : sim.wait_commands(3, 100ms))
            if (c.value("command", "") == "revoke_cert") sent = c;
    }
    ASSERT_TRUE(sent) << ostrel_->output();
    // The directory of the install with the key's file name: "/srv/tls/keys" becomes
    // "/srv/tls/keys/privkey.pem".
    EXPECT_EQ((*sent)["payload"]["key_path"], "/srv/tls/keys/privkey.pem") << sent->dump();
    EXPECT_EQ((*sent)["payload"]["destroy_key"], true);
    // Stays pending because the simulator does not acknowledge the command; a confirmation has to
    // come from the Vesko.
    EXPECT_EQ(value("SELECT key_destruction_status FROM ca_certs WHERE serial = $1", serial),
              "pending");
}

namespace {

// What a Vesko reports of a certificate it serves or keeps in a file.
json cert_facts(const std::string& host, const std::string& serial, const std::string& fp) {
    // The form used under "certificate" in a scan result. The subject is the bare host and the
    // digest has no prefix.
    return {{"subject", host},
            {"issuer", "Korvane Ostrel Intermediate"},
            {"serial", serial},
            {"not_before", "2026-01-01T00:00:00Z"},
            {"not_after", "2027-01-01T00:00:00Z"},
            {"sans", {host}},
            {"key_type", "ECDSA"},
            {"key_size", 256},
            {"sig_alg", "ecdsa-with-SHA256"},
            {"days_to_expiry", 200},
            {"fingerprint_sha256", fp}};
}

json disk_cert(const std::string& path, const std::string& host, const std::string& serial,
               const std::string& fp) {
    // The form used in `local_certs`, with "CN=" before the subject. When serial and digest equal
    // those of a `cert_facts`, both describe one certificate, once as served and once as a file.
    return {{"path", path},
            {"subject", "CN=" + host},
            {"issuer", "CN=Korvane Ostrel Intermediate"},
            {"serial", serial},
            {"fingerprint_sha256", fp},
            {"not_before", "2026-01-01T00:00:00Z"},
            {"not_after", "2027-01-01T00:00:00Z"},
            {"sans", {host}},
            {"sig_alg", "ecdsa-with-SHA256"},
            {"is_expired", false},
            {"days_to_expiry", 200},
            {"files", {{{"path", path}, {"shape", "leaf"}, {"cert_count", 1}}}}};
}

}  // namespace

// web1 holds shop.corp.internal:443. db1 then declares and scans the same name
// and keeps reporting it: its serving is kept beside web1's (the operator
// sees both Veskos), the probe ports stay web1's, and every command on the
// endpoint or its key still goes to web1; only web1's ack confirms the key
// destroyed.
TEST_F(ManageActions, AnEndpointsCommandsGoToItsRecordedVeskoNotALaterDeclarer) {
    const std::string host = "shop.corp.internal";
    const auto web1 = add_agent("web1");
    // Recorded before db1 reports anything, which makes web1 the holder of the name.
    const auto owned = add_serving(host, 443, web1);
    auto& web = vesko(web1);
    const auto db1 = add_agent("db1");
    auto& db = vesko(db1);
    const auto record = value("SELECT id FROM hostname_records WHERE hostname = $1", host);

    auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    const auto issued = call("POST", "/api/ca/issue", root_,
                             json{{"csr_pem", testsupport::make_csr(key.get(), host, {host})},
                                  {"domains", {host}}}
                                 .dump());
    ASSERT_EQ(issued.status, 200) << issued.body;
    const auto leaf = json::parse(issued.body);
    const std::string serial = leaf["serial"];
    testsupport::write_file(dir_ / "shop.pem", leaf["cert_pem"].get<std::string>());
    const auto fp = testsupport::cert_fingerprint_hex(dir_ / "shop.pem");
    CertSpec observed;
    observed.target_id = "t-shop";
    observed.serial = serial;
    observed.fingerprint_sha256 = "sha256:" + fp;
    observed.subject = host;
    observed.sans = json::array({host}).dump();
    const auto cert_id = add_cert(observed);
    exec("UPDATE certificate_observations SET cert_file_path = '/etc/tls/shop/cert.pem'"
         " WHERE id = $1",
         cert_id);

    const json scan = {
        {"target", host}, {"port", 443}, {"certificate", cert_facts(host, serial, fp)}};
    // db1 declares ports 443 and 22 but scans 443 alone. The name then has two servings in all,
    // web1's and one for db1, and the record's ports stay {443}.
    const json report = {{"agent_id", db1},
                         {"hostname", "db1"},
                         {"timestamp", "2026-12-19T00:00:00Z"},
                         {"declared_targets", {host + ":443", host + ":22"}},
                         {"scan_results", {scan}}};
    ASSERT_EQ(db.publish("report", report.dump()), "");
    const auto servings = [&] {
        return value("SELECT count(*) FROM servings WHERE hostname = $1", host);
    };
    for (int i = 0; i < 200 && servings() != "2"; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(servings(), "2") << ostrel_->output();
    EXPECT_EQ(value("SELECT count(*) FROM servings WHERE hostname = $1 AND agent_id = $2::uuid",
                    host, db1),
              "1");
    EXPECT_EQ(value("SELECT public_endpoints::text FROM hostname_records WHERE hostname = $1",
                    host),
              "{443}");
    const auto listing = call("GET", "/api/ui/manage", root_);
    ASSERT_EQ(listing.status, 200) << listing.body;
    // The row names its holder and the declaring Vesko beside it.
    EXPECT_NE(listing.body.find(R"("vesko_name":"web1","serving_veskos":["db1"])"),
              std::string::npos)
        << listing.body;

    // The file's name says nothing of where the key lies: with no key path
    // web1 reported, the key is not destroyed on a guess and nothing is revoked.
    const auto guessed = action(record, {{"action", "revoke"},
                                         {"cert_id", cert_id},
                                         {"reason", "superseded"},
                                         {"destroy_key", true}});
    EXPECT_EQ(guessed.status, 400) << guessed.body;
    EXPECT_EQ(json::parse(guessed.body)["error"],
              "cannot determine key path - no key file is recorded for this certificate on its "
              "Vesko (the Ostrel never installed it there, or its directory holds another "
              "certificate now); revoke without destroying the key, and remove the key on the "
              "Vesko by hand");
    // The refusal has to come before the revocation, not after it: otherwise the certificate would
    // be revoked while its key stayed on the host.
    EXPECT_EQ(value("SELECT revoked::text FROM ca_certs WHERE serial = $1", serial), "0");
    // web1 installed it there (the install acknowledgement records this).
    exec("UPDATE certificate_observations SET agent_id = $2::uuid WHERE id = $1", cert_id, web1);
    // The key path is recorded under the certificate's `identity_key`, copied from the
    // observation, and under web1's id. The key's file is named outright, so nothing has to be
    // worked out from the path of the certificate file.
    exec(
        "INSERT INTO certificate_key_paths (identity_key, agent_id, key_path, cert_file_path,"
        " source) SELECT identity_key, $2::uuid, '/etc/tls/shop/privkey.pem',"
        " '/etc/tls/shop/fullchain.pem', 'install' FROM certificate_observations WHERE id = $1",
        cert_id, web1);

    // Revoke and destroy the key, by the Manage row's id and by web1's serving.
    const auto revoked = action(record, {{"action", "revoke"},
                                         {"cert_id", cert_id},
                                         {"reason", "superseded"},
                                         {"destroy_key", true}});
    ASSERT_EQ(revoked.status, 200) << revoked.body << ostrel_->output();
    // The refused attempt sent nothing, so the revoke is the first command web1 receives.
    const auto sent = web.wait_commands(1);
    ASSERT_EQ(verbs(sent), std::vector<std::string>{"revoke_cert"});
    EXPECT_EQ(sent[0]["payload"]["destroy_key"], true);
    EXPECT_EQ(sent[0]["payload"]["key_path"], "/etc/tls/shop/privkey.pem");
    const std::string command = sent[0]["id"];
    // Uses the id of web1's serving, where the revoke used that of the record; both must lead to
    // web1.
    ASSERT_EQ(action(owned, {{"action", "scan_now"}}).status, 200);
    EXPECT_EQ(verbs(web.wait_commands(2)), (std::vector<std::string>{"revoke_cert", "scan_target"}));

    const auto status = [&] {
        return value("SELECT coalesce(key_destruction_status, '') FROM ca_certs WHERE serial = $1",
                     serial);
    };
    EXPECT_EQ(status(), "pending");
    // Built once and sent by both Veskos, so the sender is the one thing that differs between the
    // ignored ack and the accepted one.
    const auto destroyed = testsupport::AgentSimulator::ack(
        command, "completed",
        json{{"type", "revocation"},
             {"cert_serial", serial},
             {"acme_revoked", false},
             {"key_destroyed", true}});
    // db1 claiming web1's command changes nothing.
    ASSERT_EQ(db.publish("ack", destroyed), "");
    // Nothing is expected to change, so there is no event to wait for. The message is flushed out
    // and the server gets half a second in which it could have reacted.
    db.flush();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(status(), "pending");
    ASSERT_EQ(web.publish("ack", destroyed), "");
    for (int i = 0; i < 100 && status() != "confirmed"; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(status(), "confirmed") << ostrel_->output();

    // Searches the raw text of what db1 received, so a revoke or a scan would be found whatever
    // the form of its message.
    for (const auto& c : db.commands_raw())
        EXPECT_EQ(c.data.find("revoke_cert"), std::string::npos) << c.data;
    for (const auto& c : db.commands_raw())
        EXPECT_EQ(c.data.find("scan_target"), std::string::npos) << c.data;
}

// web1 holds a.example.com:443 and keeps its certificate in a file. web2
// declares the name on port 22, reports a scan of it there and a file with
// web1's very certificate: a claim, not a serving nor a replica. Renew goes
// to web1 alone, and the claim neither refuses it nor moves web1's ports.
TEST_F(ManageActions, ARenewalGoesToTheHolderNeverToADeclarer) {
    const std::string host = "a.example.com";
    const auto web1 = add_agent("web1");
    const auto owned = add_serving(host, 443, web1);
    exec("UPDATE hostname_records SET proof_state = 'served_observed' WHERE hostname = $1", host);
    bind_builtin(host);
    auto& web = vesko(web1);
    const auto web2 = add_agent("web2");
    auto& other = vesko(web2);
    // A made-up digest of the right length. web1's file, web2's scan and web2's file share it, so
    // all three speak of the same certificate.
    const std::string fp = std::string(64, 'a');
    agent_file(web1, host, "0A0B0C", fp, host, "/etc/tls/a/cert.pem");

    const json report = {
        {"agent_id", web2},
        {"hostname", "web2"},
        {"timestamp", "2026-12-19T00:00:00Z"},
        {"declared_targets", {"web2.example.com:443", host + ":22"}},
        {"scan_results",
         {{{"target", host}, {"port", 22}, {"certificate", cert_facts(host, "0A0B0C", fp)}}}},
        {"local_certs", {disk_cert("/etc/copy/a.pem", host, "0A0B0C", fp)}},
        {"cert_dirs", {"/etc/copy"}}};
    ASSERT_EQ(other.publish("report", report.dump()), "");
    // Joins two answers so that one loop can wait for both: "1" for web2's serving and "true" for
    // its file. Had the renew been asked sooner, the claim might not have been there to interfere.
    const auto claimed = [&] {
        return value("SELECT count(*) FROM servings WHERE hostname = $1 AND agent_id = $2::uuid",
                     host, web2) +
               value(
                   "SELECT (count(*) > 0)::text FROM certificate_observations"
                   " WHERE agent_id = $1::uuid AND cert_file_path = '/etc/copy/a.pem'",
                   web2);
    };
    for (int i = 0; i < 200 && claimed() != "1true"; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(claimed(), "1true") << ostrel_->output();
    // web2's scan adds no port to the name web1 holds.
    EXPECT_EQ(
        value("SELECT public_endpoints::text FROM hostname_records WHERE hostname = $1", host),
        "{443}");

    const auto renewed = action(owned, {{"action", "renew"}});
    ASSERT_EQ(renewed.status, 200) << renewed.body << ostrel_->output();
    EXPECT_EQ(verbs(web.wait_commands(2)),
              (std::vector<std::string>{"renewal_preflight", "internal_ca"}));
    // Counts rows in `commands`, which also shows a command that was recorded but has not reached
    // the simulator.
    EXPECT_EQ(value("SELECT count(*) FROM commands WHERE agent_id = $1::uuid", web2), "0");
    EXPECT_EQ(value("SELECT count(*) FROM renewals"), "1");
    // Follows the renewal to its command and from there to the agent. A query giving web1's id
    // shows that the single renewal went to the holder.
    EXPECT_EQ(
        value("SELECT c.agent_id::text FROM renewals r JOIN commands c ON c.id = r.command_id"),
        web1);
}

// web1 serves r.example.com with a built-in CA certificate ("service:"
// subject) behind a newer outside one, and its pre-flight finds no served
// file. web2 keeps a copy of the built-in one: the operator hears of it, and
// the refusal is named after what blocks, not after that notice.
TEST_F(ManageActions, ARefusalIsNamedAfterTheFindingThatBlocks) {
    const std::string host = "r.example.com";
    const auto web1 = add_agent("web1");
    const auto owned = add_serving(host, 443, web1);
    exec("UPDATE hostname_records SET proof_state = 'served_observed' WHERE hostname = $1", host);
    bind_builtin(host);
    // With no served file and no deploy hook a new certificate could be written but would not be
    // served, which is the finding meant to block here.
    json no_file = preflight_facts();
    no_file["served_cert_files"] = json::array();
    no_file["deploy_hook_present"] = false;
    vesko(web1, false, no_file);
    const auto web2 = add_agent("web2");
    auto& other = vesko(web2);
    const std::string fp = std::string(64, 'e');
    const auto observe = [&](const std::string& serial, const std::string& fingerprint,
                             const std::string& subject, const std::string& at) {
        agent_file(web1, host, serial, fingerprint, subject, "/etc/tls/r/" + serial + ".pem", at);
    };
    // The built-in certificate is a day older than the outside one. Their subjects, serials and
    // digests differ, and each lies in a file named after its serial.
    observe("0E01", fp, "service:" + host, "2026-12-01T00:00:00+00:00");
    observe("0E02", std::string(64, 'f'), "legacy.example.com", "2026-12-02T00:00:00+00:00");

    const json report = {
        {"agent_id", web2},
        {"hostname", "web2"},
        {"timestamp", "2026-12-19T00:00:00Z"},
        {"declared_targets", {"web2.example.com:443", host + ":22"}},
        {"scan_results",
         {{{"target", host}, {"port", 22}, {"certificate", cert_facts(host, "0E01", fp)}}}},
        {"local_certs", {disk_cert("/etc/copy/r.pem", host, "0E01", fp)}},
        {"cert_dirs", {"/etc/copy"}}};
    ASSERT_EQ(other.publish("report", report.dump()), "");
    // Waits for web2's file alone, since that copy is what brings about the notice.
    const auto copied = [&] {
        return value(
            "SELECT (count(*) > 0)::text FROM certificate_observations"
            " WHERE agent_id = $1::uuid AND cert_file_path = '/etc/copy/r.pem'",
            web2);
    };
    for (int i = 0; i < 200 && copied() != "true"; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(copied(), "true") << ostrel_->output();

    const auto refused = action(owned, {{"action", "renew"}});
    ASSERT_EQ(refused.status, 409) << refused.body << ostrel_->output();
    const auto body = json::parse(refused.body);
    EXPECT_EQ(body["state"], "cannot_take_effect") << refused.body;
    EXPECT_EQ(body["refused"], true);
    // The message lists every finding in order, the notice first, while the state above names the
    // second one. Reading the state off the first code would give "replica_unconfirmed".
    EXPECT_EQ(body["error"].get<std::string>().rfind(
                  "pre-flight refusal: replica_unconfirmed,cannot_take_effect - ", 0),
              0u)
        << refused.body;
    // The audit entry is named after the blocking finding too, not just the answer.
    EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE event_type = 'command_refused'"
                    " AND detail LIKE '%[cannot_take_effect]%'"),
              "1");
    EXPECT_EQ(value("SELECT count(*) FROM commands WHERE agent_id = $1::uuid", web2), "0");
}

// db1 reports vault.example.com (declares and scans it) before web1, the
// real server, reports it with the certificate's file; db1 also claims
// web1's own host name. Neither report grants anything: the name has no
// holder until the operator chooses one, another Vesko's own host name is
// held by it alone, and when the holder goes its names go back to no holder.
TEST_F(ManageActions, ANameIsHeldOnlyByAGrantTheOstrelRecorded) {
    const std::string vault = "vault.example.com", shop = "shop.example.com";
    const std::string own = "web1.example.com";
    const auto db1 = add_agent("db1.example.com");
    auto& db = vesko(db1);
    // The agent is named after its own host, and that name is what gives it the grant
    // `own_host_name` checked below.
    const auto web1 = add_agent(own);
    auto& web = vesko(web1);
    const std::string fp = std::string(64, 'c'), shop_fp = std::string(64, 'd');
    // db1 comes first with both names, so being the earliest to report must not make it the
    // holder.
    const json first = {
        {"agent_id", db1},
        {"hostname", "db1.example.com"},
        {"timestamp", "2026-12-19T00:00:00Z"},
        {"declared_targets", {vault + ":443", own + ":443"}},
        {"scan_results",
         {{{"target", vault}, {"port", 443}, {"certificate", cert_facts(vault, "0C01", fp)}},
          {{"target", own},
           {"port", 443},
           {"certificate", cert_facts(own, "0C02", std::string(64, 'e'))}}}}};
    ASSERT_EQ(db.publish("report", first.dump()), "");
    const auto servings_of = [&](const std::string& agent) {
        return value("SELECT count(*) FROM servings WHERE agent_id = $1::uuid", agent);
    };
    for (int i = 0; i < 200 && servings_of(db1) != "2"; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(servings_of(db1), "2") << ostrel_->output();
    const json second = {
        {"agent_id", web1},
        {"hostname", own},
        {"timestamp", "2026-12-19T00:01:00Z"},
        {"declared_targets", {vault + ":443", shop + ":443"}},
        {"scan_results",
         {{{"target", vault}, {"port", 443}, {"certificate", cert_facts(vault, "0C01", fp)}},
          {{"target", shop}, {"port", 443}, {"certificate", cert_facts(shop, "0C03", shop_fp)}}}},
        {"local_certs",
         {disk_cert("/etc/tls/vault/cert.pem", vault, "0C01", fp),
          disk_cert("/etc/tls/shop/cert.pem", shop, "0C03", shop_fp)}},
        {"cert_dirs", {"/etc/tls"}}};
    ASSERT_EQ(web.publish("report", second.dump()), "");
    const auto files = [&] {
        return value(
            "SELECT count(DISTINCT cert_file_path) FROM certificate_observations"
            " WHERE agent_id = $1::uuid AND cert_file_path LIKE '/etc/tls/%'",
            web1);
    };
    // Waits for the servings and the files together. web1's report brings two of each, and the two
    // counts joined as text give "22".
    for (int i = 0; i < 200 && (servings_of(web1) != "2" || files() != "2"); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(servings_of(web1) + files(), "22") << ostrel_->output();
    // Marks every record as proven, and both names get a profile, so the refusals below can come
    // from nothing but the missing holder.
    exec("UPDATE hostname_records SET proof_state = 'served_observed'");
    bind_builtin(vault);
    bind_builtin(shop);

    // The Manage row of each name: who holds it and how, or who claims it.
    const auto holding = [&](const std::string& host) {
        // Finds the host's row also where it is listed under another one, by putting the `covered`
        // rows into the same list. The Vesko ids are new in every run and are erased, which leaves
        // names, grants and evidence to compare.
        const auto r = call("GET", "/api/ui/manage?q=" + host, root_);
        EXPECT_EQ(r.status, 200) << r.body;
        std::vector<json> rows;
        const auto page = json::parse(r.body);
        for (const auto& row : page["rows"]) {
            rows.push_back(row);
            for (const auto& c : row["covered"]) rows.push_back(c);
        }
        for (const auto& row : rows) {
            if (row["hostname"] != host) continue;
            json h = row.value("holding", json());
            for (auto* list : {"holders", "claimants"})
                for (auto& e : h[list]) e.erase("vesko_id");
            return h;
        }
        // ADD_FAILURE, because this lambda returns a value and an ASSERT cannot be used in it. The
        // empty json makes the caller's comparison fail as well.
        ADD_FAILURE() << host << " is not listed: " << r.body;
        return json();
    };
    EXPECT_EQ(holding(vault), json::parse(R"({"no_holder":true,"holders":[],"claimants":[
                {"vesko":"db1.example.com","evidence":["declares","scans"]},
                {"vesko":"web1.example.com","evidence":["declares","scans","holds_file"]}]})"));
    // Nobody adopted or declared this name. web1 holds it by its own host name, and db1's scan of
    // it counts as a claim and no more.
    EXPECT_EQ(holding(own), json::parse(R"({"no_holder":false,
                "holders":[{"vesko":"web1.example.com","grants":["own_host_name"]}],
                "claimants":[{"vesko":"db1.example.com","evidence":["declares","scans"]}]})"));

    const auto record = [&](const std::string& host) {
        return value("SELECT id FROM hostname_records WHERE hostname = $1", host);
    };
    // Renew, with or without the override, is refused: nothing is sent.
    for (const bool override_preflight : {false, true}) {
        // The override is meant for pre-flight findings. A missing holder is not one, so both
        // rounds end in the same state.
        const auto r = action(record(vault),
                              {{"action", "renew"}, {"override_preflight", override_preflight}});
        EXPECT_EQ(r.status, 409) << r.body;
        EXPECT_EQ(json::parse(r.body).value("state", ""), "no_holder") << r.body;
    }
    // Two claimants: adopting the name chooses neither.
    ASSERT_EQ(action(record(vault), {{"action", "adopt"}, {"profile_id", builtin_}}).status, 200);
    // The adoption gave the name a profile but no holder. This is the third refused renew, after
    // the two in the loop, hence the count of 3 in the audit log below.
    EXPECT_EQ(json::parse(action(record(vault), {{"action", "renew"}}).body)["state"], "no_holder");
    EXPECT_EQ(value("SELECT count(*) FROM commands"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM renewals"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE event_type = 'command_refused'"
                    " AND detail LIKE '%[no_holder]%'"),
              "3");

    // Another Vesko's own host name is never declared for db1.
    const auto taken =
        call("POST", "/api/ui/veskos/" + db1 + "/action", root_,
             json{{"action", "declare_serving"}, {"hostname", own}, {"port", 443}}.dump());
    EXPECT_EQ(taken.status, 409) << taken.body;
    EXPECT_EQ(json::parse(taken.body)["state"], "own_host_name") << taken.body;
    // Naming db1 when adopting web1's host name is refused too.
    const auto named =
        action(record(own), {{"action", "adopt"}, {"profile_id", builtin_}, {"vesko_id", db1}});
    // The grant web1 has by its host name cannot be passed to db1 by naming it in an adoption.
    EXPECT_EQ(named.status, 409) << named.body;

    // The one claimant of shop, holding the served certificate's file, is
    // chosen when the operator adopts it.
    ASSERT_EQ(action(record(shop), {{"action", "adopt"}, {"profile_id", builtin_}}).status, 200);
    // Unlike vault, shop was reported by one Vesko alone, so the adoption has a single candidate,
    // and the grant is recorded as "adopted".
    EXPECT_EQ(holding(shop)["holders"],
              json::parse(R"([{"vesko":"web1.example.com","grants":["adopted"]}])"));
    // The operator declares web1 the server of vault: renewals go to it alone.
    const auto declared =
        call("POST", "/api/ui/veskos/" + web1 + "/action", root_,
             json{{"action", "declare_serving"}, {"hostname", vault}, {"port", 443}}.dump());
    ASSERT_EQ(declared.status, 200) << declared.body;
    EXPECT_EQ(holding(vault)["holders"],
              json::parse(R"([{"vesko":"web1.example.com","grants":["declared"]}])"));
    const auto renewed = action(record(vault), {{"action", "renew"}});
    ASSERT_EQ(renewed.status, 200) << renewed.body << ostrel_->output();
    // The declaration sends web1 a command of its own first, so the two of the renewal are the
    // second and third.
    EXPECT_EQ(verbs(web.wait_commands(3)),
              (std::vector<std::string>{"declare_serving", "renewal_preflight", "internal_ca"}));
    EXPECT_EQ(value("SELECT count(*) FROM commands WHERE agent_id = $1::uuid", db1), "0");

    // web1 is removed: its names go back to no holder, db1 inherits none.
    exec("UPDATE renewals SET status = 'cancelled'");
    // (The Vesko page's delete also rewrites nats-server's file, which this
    // fixture has none of; the agent's row goes as it does there.)
    exec("DELETE FROM agents WHERE id = $1::uuid", web1);
    // With web1's row its grant and its claims are gone. db1 still claims the name but does not
    // move up to holder.
    EXPECT_EQ(holding(vault), json::parse(R"({"no_holder":true,"holders":[],"claimants":[
                {"vesko":"db1.example.com","evidence":["declares","scans"]}]})"));
    // The host name alone holds nothing once the agent with that name has been deleted.
    EXPECT_EQ(holding(own)["no_holder"], true);
    for (const auto& host : {vault, own}) {
        const auto r = action(record(host), {{"action", "renew"}});
        EXPECT_EQ(r.status, 409) << host << " " << r.body;
        EXPECT_EQ(json::parse(r.body).value("state", ""), "no_holder") << host << " " << r.body;
    }
    EXPECT_EQ(value("SELECT count(*) FROM commands WHERE agent_id = $1::uuid", db1), "0");
}

// web1 and web2 each serve b.example.com:443 with a certificate of their
// own, and the operator declared web2's serving from the Veskos page: two
// holders, each renewed on its own, not an owner and its replica.
TEST_F(ManageActions, TwoServersWithCertificatesOfTheirOwnAreRenewedEachOnItsOwn) {
    const std::string host = "b.example.com";
    const auto web1 = add_agent("web1");
    const auto owned = add_serving(host, 443, web1);
    exec("UPDATE hostname_records SET proof_state = 'served_observed' WHERE hostname = $1", host);
    bind_builtin(host);
    auto& web = vesko(web1);
    const auto web2 = add_agent("web2");
    auto& other = vesko(web2);
    // Puts the certificate into a directory named after its serial and ties it to the given agent,
    // so each server has a certificate and a file of its own.
    const auto own_cert = [&](const std::string& agent, const std::string& serial,
                              const std::string& fp, const std::string& at) {
        agent_file(agent, host, serial, fp, host, "/etc/tls/" + serial + "/cert.pem", at);
    };
    own_cert(web1, "0B01", std::string(64, 'b'), "2026-12-01T00:00:00+00:00");
    add_serving(host, 443, web2);
    // Another serial and another digest than web1's. With the same digest web2 would look like a
    // replica of web1.
    own_cert(web2, "0B02", std::string(64, 'c'), "2026-12-02T00:00:00+00:00");

    // web2's serving exists already; the operator's declaration is what records web2 as a second
    // holder.
    const auto declared =
        call("POST", "/api/ui/veskos/" + web2 + "/action", root_,
             json{{"action", "declare_serving"}, {"hostname", host}, {"port", 443}}.dump());
    ASSERT_EQ(declared.status, 200) << declared.body;
    ASSERT_EQ(verbs(other.wait_commands(1)), std::vector<std::string>{"declare_serving"});

    // Asked once, through web1's serving, yet both holders go through a pre-flight and an issuance
    // of their own.
    const auto renewed = action(owned, {{"action", "renew"}});
    ASSERT_EQ(renewed.status, 200) << renewed.body << ostrel_->output();
    EXPECT_EQ(verbs(web.wait_commands(2)),
              (std::vector<std::string>{"renewal_preflight", "internal_ca"}));
    EXPECT_EQ(verbs(other.wait_commands(3)),
              (std::vector<std::string>{"declare_serving", "renewal_preflight", "internal_ca"}));
    // Renewals that come from one request share a cohort: one cohort, two renewals, so "1/2".
    EXPECT_EQ(value("SELECT count(DISTINCT renewal_cohort_id) || '/' || count(*) FROM renewals"),
              "1/2");
}

// A first issuance on a port the name's record does not list yet (nothing
// served there, so nothing scanned) is that endpoint's own renewal.
TEST_F(ManageActions, ARenewalOnAnotherPortBelongsToItsEndpoint) {
    const auto agent = add_agent("vesko-r");
    add_serving("new.example.com", 443, agent);
    // A second serving of the same name on another port. The UPDATE below keeps 8443 out of the
    // record's list of ports, as it is before anything is served there.
    const auto serving = add_serving("new.example.com", 8443, agent);
    exec(
        "UPDATE hostname_records SET public_endpoints = '{443}' WHERE hostname ="
        " 'new.example.com'");
    // Written straight to the database, so no Vesko is needed and the renewal stays queued. Its
    // port is 8443, the one the record does not list.
    RenewalSpec spec;
    spec.status = "queued";
    spec.hostname = std::string("new.example.com");
    spec.port = 8443;
    spec.target_id = "t-new";
    spec.method = "builtin_ca";
    spec.metadata = std::string(R"({"add_endpoint": true})");
    const auto renewal = add_renewal(spec);

    const auto drawer = call("GET", "/api/ui/manage/" + serving + "/renewals", root_);
    ASSERT_EQ(drawer.status, 200) << drawer.body;
    const auto listed = json::parse(drawer.body)["renewals"];
    // The renewal has to be found by its port in the drawer and again for the cancel. A lookup
    // that trusted the record's ports would list nothing and refuse to cancel.
    ASSERT_EQ(listed.size(), 1u) << drawer.body;
    EXPECT_EQ(listed[0]["id"], renewal);
    const auto cancelled = action(serving, {{"action", "cancel_renewal"}, {"renewal_id", renewal}});
    EXPECT_EQ(cancelled.status, 200) << cancelled.body;
    EXPECT_EQ(value("SELECT status FROM renewals WHERE id = $1::uuid", renewal), "cancelled");
}

// A host under a wildcard that is an address no outgoing connection may
// reach is refused before anything dials it.
TEST_F(ManageActions, WildcardAddHostNeverDialsARefusedAddress) {
    const auto agent = add_agent("vesko-m");
    struct Case {
        std::string wildcard, host, why;
    };
    // Each host is one label under its wildcard: "169" stands for the star in "*.254.169.254". The
    // wildcard therefore covers it, and the refusal has to come from the address.
    const std::vector<Case> cases = {
        {"*.254.169.254", "169.254.169.254", "a link-local address"},
        {"*.255.255.255", "255.255.255.255", "the broadcast address"},
        {"*.0.0.0", "0.0.0.0", "the unspecified address"},
    };
    for (const auto& c : cases) {
        const auto wildcard = add_serving(c.wildcard, 443, agent);
        auto r = action(wildcard, {{"action", "wildcard_add_host"}, {"hostname", c.host}});
        EXPECT_EQ(r.status, 409) << c.host;
        EXPECT_EQ(json::parse(r.body),
                  json({{"error",
                         c.host + " is not probed: refused to connect to " + c.host + ": " + c.why},
                        {"state", "address_refused"},
                        {"refused", true}}))
            << r.body;
        // The pattern asks for the host and the code in one entry, so each round counts its own
        // refusal and not that of an earlier case.
        EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE event_type = 'command_refused'"
                        " AND detail LIKE $1",
                        "%" + c.host + "%address_refused%"),
                  "1")
            << c.host;
        // The refusal comes before anything is stored: there is no record for the host here and
        // nothing on the watch list at the end.
        EXPECT_EQ(value("SELECT count(*) FROM hostname_records WHERE hostname = $1", c.host), "0");
    }
    EXPECT_EQ(value("SELECT count(*) FROM watchlist"), "0");
}

// openssl s_server on 127.0.0.1:443 with a certificate for "*.0.0.1": the
// host 127.0.0.1 is one label under that wildcard.
TEST_F(ManageActions, WildcardAddHostChecksTheLiveCertificate) {
    // Ports below 1024 are normally reserved for root, and this one cannot be moved because the
    // wildcard's serving is on 443.
    if (::geteuid() != 0) GTEST_SKIP() << "port 443 needs root";
    testsupport::ScanPki pki;
    testsupport::ScanLeafSpec wanted;
    wanted.common_name = "*.0.0.1";
    wanted.dns_names = {"*.0.0.1"};
    const auto leaf = pki.leaf(wanted);
    const auto log = (dir_ / "s_server.log").string();
    pid_t server = -1;
    // If the port is taken, s_server exits at once. After 300 ms `waitpid` with WNOHANG returns 0
    // for a child that still runs, which means it got the port. Any other result means it has
    // ended, and the next attempt follows a second later, up to 30 in all.
    for (int attempt = 0; attempt < 30 && server < 0; ++attempt) {
        const pid_t pid = testsupport::spawn_logged(
            {"openssl", "s_server", "-accept", "127.0.0.1:443", "-cert", leaf.cert_file, "-key",
             leaf.key_file, "-cert_chain", leaf.chain_file, "-www"},
            log);
        std::this_thread::sleep_for(300ms);
        if (::waitpid(pid, nullptr, WNOHANG) == 0) {
            server = pid;
        } else {
            std::this_thread::sleep_for(1s);  // another test holds 443
        }
    }
    if (server < 0) GTEST_SKIP() << "127.0.0.1:443 stayed busy";
    // Stops the server also when an ASSERT leaves the test early. Waiting for it afterwards reaps
    // the child and makes sure the port is free for the next test.
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{server};

    const auto agent = add_agent("vesko-w");
    const auto wildcard = add_serving("*.0.0.1", 443, agent);
    auto& sim = vesko(agent);
    // The blanks around the host are trimmed; the record looked up below has the bare address.
    auto ok = action(wildcard, {{"action", "wildcard_add_host"}, {"hostname", " 127.0.0.1 "}});
    ASSERT_EQ(ok.status, 200) << ok.body << ostrel_->output();
    EXPECT_EQ(ok.body, R"({"result":"ok"})");
    const auto record = value("SELECT id FROM hostname_records WHERE hostname = '127.0.0.1'");
    ASSERT_FALSE(record.empty());
    // The watch list refers to the host by the id of its record, which is also the `target_id` the
    // removal takes.
    EXPECT_EQ(value("SELECT count(*) FROM watchlist WHERE target_id = $1", record), "1");
    const auto cmds = sim.wait_commands(1);
    // The scan goes to the Vesko that serves the wildcard, as the new host has none of its own.
    ASSERT_EQ(verbs(cmds), std::vector<std::string>{"scan_target"});
    EXPECT_EQ(cmds[0]["payload"]["hostname"], "127.0.0.1");
    EXPECT_EQ(
        json::parse(value("SELECT detail FROM audit_log WHERE event_type ="
                          " 'wildcard_host_added'")),
        (json{{"hostname", "127.0.0.1"}, {"scan_dispatched_to", agent}, {"wildcard", "*.0.0.1"}}));

    // Removing it again leaves the record.
    auto removed = action(wildcard, {{"action", "wildcard_remove_host"}, {"target_id", record}});
    EXPECT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(value("SELECT count(*) FROM watchlist"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM hostname_records WHERE id = $1", record), "1");
}

}  // namespace
