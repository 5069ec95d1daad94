// POST /api/admin/break-glass/issue: the gates and the no-agent answer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/admin/e2e/harness.hpp"
#include "api/admin/break_glass.hpp"
#include "core/encoding.hpp"
#include "crypto/keys.hpp"
#include "crypto/openssl.hpp"
#include "support/agent_simulator.hpp"
#include "support/csr.hpp"
#include "support/nats_server.hpp"

namespace {

// Deliberately untidy: outer spaces, a blank entry and mixed case. The requests below for
// app.example.com pass the allowlist only if the server trims the entries and ignores case.
const std::string kAllowlist = " App.Example.com , ,other.example.com";

// The list is already split here, so this covers the comparison alone. Case is folded, but the
// requested name is neither trimmed nor stripped of a final dot, and a parent or child of a listed
// name does not match.
TEST(BreakGlassAllowlist, ExactNamesIgnoringCase) {
    const std::vector<std::string> list = {"App.Example.com", "other.example.com"};
    const std::pair<std::string, bool> cases[] = {
        {"app.example.com", true},   {"APP.EXAMPLE.COM", true},
        {"Other.Example.com", true}, {"sub.app.example.com", false},
        {" app.example.com", false}, {"example.com", false},
        {"app.example.com.", false}, {"", false},
    };
    for (const auto& [domain, allowed] : cases)
        EXPECT_EQ(api::admin::break_glass_allowed(list, domain), allowed) << domain;
    // An empty allowlist permits nothing; it does not mean that there is no restriction.
    EXPECT_FALSE(api::admin::break_glass_allowed({}, "app.example.com"));
}

// The reason is always written, even when empty, because the endpoint tells an empty reason from
// an absent one.
std::string issue_body(const std::string& domain, const std::string& reason = "outage") {
    return nlohmann::json{{"domain", domain}, {"reason", reason}}.dump();
}

// The caller is a super_admin and the domain is on the allowlist, so the switch is the one gate
// left to refuse. A process receives its environment at start, so each value needs a server of its
// own.
TEST(BreakGlassSwitch, OnlyTheExactTextTurnsItOn) {
    KORVANE_REQUIRE_DB();
    for (const char* value : {"", "TRUE", "1"}) {
        SCOPED_TRACE(value);
        std::map<std::string, std::string> env = {{"KORVANE_BREAK_GLASS_DOMAINS", kAllowlist}};
        // For the empty value the variable is not added at all, so the first round covers the
        // switch left unset.
        if (*value) env["BREAK_GLASS_ACME_FALLBACK"] = value;
        admin_e2e::AdminServer server(env);
        const auto root = server.user_cookie("root", "super_admin");
        const auto r = server.send("POST", "/api/admin/break-glass/issue",
                                   issue_body("app.example.com"), root);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body,
                  R"x({"error":"break-glass not enabled (set BREAK_GLASS_ACME_FALLBACK=true)"})x");
    }
}

TEST(BreakGlassGates, AllowlistNoAgentAndRoles) {
    KORVANE_REQUIRE_DB();
    admin_e2e::AdminServer server(
        {{"KORVANE_BREAK_GLASS_DOMAINS", kAllowlist}, {"BREAK_GLASS_ACME_FALLBACK", "true"}});
    const auto root = server.user_cookie("root", "super_admin");
    const auto admin = server.user_cookie("ada", "admin");

    // A subdomain of a listed name is refused, even for a super_admin with the switch on.
    const auto sub = server.send("POST", "/api/admin/break-glass/issue",
                                 issue_body("sub.app.example.com"), root);
    EXPECT_EQ(sub.status, 403);
    EXPECT_EQ(sub.body, R"({"error":"domain 'sub.app.example.com' not on break-glass allowlist"})");
    // Spaces are trimmed from the allowlist but not from the request: the leading blank makes this
    // another name, and the error repeats it unchanged.
    const auto blank =
        server.send("POST", "/api/admin/break-glass/issue", issue_body(" app.example.com"), root);
    EXPECT_EQ(blank.body, R"({"error":"domain ' app.example.com' not on break-glass allowlist"})");

    // The empty reason is accepted and the domain is listed, so the request passes the gates and
    // stops only at the search for an agent, with 409.
    const auto none = server.send("POST", "/api/admin/break-glass/issue",
                                  issue_body("app.example.com", ""), root);
    EXPECT_EQ(none.status, 409) << none.body;
    const auto body = nlohmann::json::parse(none.body);
    EXPECT_EQ(body["domain"], "app.example.com");
    EXPECT_EQ(body["error"],
              "no agent registered for domain - manual operator intervention required");
    // The advice names what makes a Vesko the domain's agent now: a grant.
    EXPECT_EQ(body["note"].get<std::string>().rfind("No active Vesko agent holds this domain", 0),
              0u);
    EXPECT_NE(body["note"].get<std::string>().find("(2) make it the domain's holder"),
              std::string::npos);
    EXPECT_EQ(body.size(), 3u);
    // Joins four columns into one string for a single comparison. In SQL one NULL would make the
    // whole result NULL, so the absent target_id is turned into '-'. exec1 throws unless exactly
    // one row matches, which also shows that the two refusals above wrote no such event.
    const auto detail = server.db().pool()->autocommit([](pqxx::nontransaction& tx) {
        return tx
            .exec1(
                "SELECT detail || '|' || actor || '|' || policy_version || '|' || "
                "coalesce(target_id, '-') FROM audit_log WHERE event_type = "
                "'break_glass_no_agent'")[0]
            .as<std::string>();
    });
    EXPECT_EQ(detail, R"({"domain":"app.example.com","outcome":"no active agent found for domain",)"
                      R"("reason":""}|user:root|v2|-)");
    EXPECT_NE(server.output().find("BREAK-GLASS rejected - no agent registered for domain"),
              std::string::npos);

    // The same domain that got root as far as the agent search; here the admin role alone is the
    // reason for the 403.
    const auto refused =
        server.send("POST", "/api/admin/break-glass/issue", issue_body("app.example.com"), admin);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(
        refused.body,
        R"({"error":"You are not authorized to perform this action","state":null,"refused":false})");
    // A body without its reason never reaches the gates.
    const auto broken = server.send("POST", "/api/admin/break-glass/issue",
                                    R"({"domain":"app.example.com"})", root);
    EXPECT_EQ(broken.status, 400);
    EXPECT_NE(broken.body.find("missing field `reason`"), std::string::npos) << broken.body;
}

// Follows one emergency from end to end: the agent reports a certificate, is granted the name,
// receives the command, sends a CSR and is later asked for the replacement. Each step uses data
// left by the one before, so the order is fixed.
TEST(BreakGlassQueued, TheServingVeskoGetsTheInternalCaCommandAndItsRecovery) {
    KORVANE_REQUIRE_DB();
    using namespace std::chrono_literals;
    // The process id keeps test processes that run at the same time out of each other's directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("admin-e2e-nats-" + std::to_string(::getpid()));
    // Has to be running before the server starts, since its URL is part of the server's
    // environment.
    testsupport::NatsServer nats(dir / "nats", testsupport::free_port());
    ASSERT_TRUE(nats.ready()) << nats.log();
    admin_e2e::AdminServer server({{"KORVANE_BREAK_GLASS_DOMAINS", kAllowlist},
                                   {"BREAK_GLASS_ACME_FALLBACK", "true"},
                                   {"KORVANE_TEST_SWEEP_PERIOD_SECS", "1"},
                                   {"KORVANE_VESKO_NATS_URL", nats.url()}});
    // Core NATS drops a message nobody is subscribed to, so the report must not be published
    // before this log line appears. Waits at most 200 times 50 ms, about ten seconds.
    for (int i = 0; i < 200 && server.output().find("vesko_nats: subscribed") == std::string::npos;
         ++i)
        std::this_thread::sleep_for(50ms);
    const auto root = server.user_cookie("root", "super_admin");
    auto& pool = *server.db().pool();
    // One id joins the agents row, the simulator, the report and the grant; the command's subject
    // is checked against it later.
    const auto agent = core::new_uuid_v4();
    pool.autocommit([&](pqxx::nontransaction& tx) {
        tx.exec_params(
            "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) "
            "VALUES ($1::uuid, 'vesko-1', canonical_now(), canonical_now(), 'active', "
            "'vesko-1')",
            agent);
    });
    testsupport::AgentSimulator vesko({nats.url(), agent, std::nullopt});
    // The SANs matter most here: they supply the names for the command, where App.Example.com is
    // expected back in lower case.
    const nlohmann::json scan = {{"target", "app.example.com"},
                                 {"port", 443},
                                 {"certificate",
                                  {{"subject", "app.example.com"},
                                   {"issuer", "Test CA"},
                                   {"serial", "0A1B"},
                                   {"not_before", "2026-01-01T00:00:00Z"},
                                   {"not_after", "2027-01-01T00:00:00Z"},
                                   {"sans", {"App.Example.com", "www.example.com"}},
                                   {"key_type", "ECDSA"},
                                   {"key_size", 256},
                                   {"sig_alg", "ecdsa-with-SHA256"},
                                   {"days_to_expiry", 200},
                                   {"fingerprint_sha256", std::string(64, 'c')}}}};
    const nlohmann::json report = {{"agent_id", agent},
                                   {"hostname", "box-1"},
                                   {"timestamp", "2026-12-19T00:00:00Z"},
                                   {"scan_results", {scan}}};
    ASSERT_EQ(vesko.publish("report", report.dump()), "");
    vesko.flush();
    // Nonzero only once both the scan and its certificate are stored for the same target. The
    // report is handled asynchronously, so the test polls this before it goes on.
    auto seen = [&] {
        return pool.autocommit([](pqxx::nontransaction& tx) {
            return tx
                .exec(
                    "SELECT count(*) FROM certificates c JOIN scans s ON s.target_id = "
                    "c.target_id WHERE s.hostname = 'app.example.com'")[0][0]
                .as<int>();
        });
    };
    for (int i = 0; i < 200 && seen() == 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GT(seen(), 0) << server.output();
    // The operator chose the Vesko as the name's holder: its report is a claim.
    pool.autocommit([&](pqxx::nontransaction& tx) {
        tx.exec_params(
            "INSERT INTO name_grants (hostname, agent_id, how, granted_by)"
            " VALUES ('app.example.com', $1::uuid, 'adopted', 'test')",
            agent);
    });

    const auto r =
        server.send("POST", "/api/admin/break-glass/issue", issue_body("app.example.com"), root);
    ASSERT_EQ(r.status, 202) << r.body << server.output();
    const auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["status"], "queued");
    EXPECT_EQ(body["domain"], "app.example.com");
    const auto commands = vesko.wait_commands(1);
    ASSERT_EQ(commands.size(), 1u);
    // The subject contains the agent's id, which shows that the command was addressed to this
    // Vesko and not broadcast.
    EXPECT_EQ(vesko.commands_raw().at(0).subject, "korvane.ostrel." + agent + ".command");
    const auto& cmd = commands[0];
    EXPECT_EQ(cmd["command"], "internal_ca") << cmd.dump();
    // The HTTP answer and the delivered command carry the same id, and the CSR below quotes it.
    EXPECT_EQ(cmd["id"], body["command_id"]);
    EXPECT_EQ(cmd["payload"]["domains"], (nlohmann::json{"app.example.com", "www.example.com"}))
        << cmd.dump();
    EXPECT_EQ(cmd["payload"]["break_glass"], true);
    // The reported certificate has a 256-bit key, so the P-384 choice is not copied from it.
    EXPECT_EQ(cmd["payload"]["key_algo"], "ecdsa_p384");

    // Asking again while the command is outstanding returns the same command_id and creates no
    // second command. Each request is still audited, hence the two rows counted below.
    const auto again =
        server.send("POST", "/api/admin/break-glass/issue", issue_body("app.example.com"), root);
    ASSERT_EQ(again.status, 202) << again.body;
    EXPECT_EQ(nlohmann::json::parse(again.body)["command_id"], body["command_id"]);
    EXPECT_EQ(server.count("SELECT count(*) FROM audit_log WHERE event_type = "
                           "'break_glass_command_queued' AND detail LIKE '%\"agent_id\":\"" +
                           agent + "\"%'"),
              2);

    // The Vesko's CSR for the command: the CA records a break-glass
    // certificate, and the next sweep asks the same Vesko for its ACME
    // replacement, for the names the certificate carries.
    auto key = crypto::generate_ec_key(crypto::EcCurve::P384);
    const auto csr_pem =
        testsupport::make_csr(key.get(), "app.example.com", {"app.example.com", "www.example.com"});
    // The request field takes base64 of the binary DER form, so the PEM text is parsed and encoded
    // anew.
    const auto der = crypto::x509_req_to_der(crypto::x509_req_from_pem(csr_pem).get());
    const auto raw = vesko.request(
        "csr", nlohmann::json{{"command_id", body["command_id"]},
                              {"csr_der_base64", core::base64_encode(der)}}
                   .dump());
    ASSERT_TRUE(raw) << server.output();
    const auto reply = nlohmann::json::parse(*raw);
    // Stops here with the whole reply printed if no certificate was issued, since the serial is
    // the key for the checks that follow.
    ASSERT_TRUE(reply.contains("serial")) << reply.dump();
    const std::string serial = reply["serial"];
    EXPECT_EQ(server.count("SELECT count(*) FROM ca_certs WHERE serial = $1 AND break_glass = 1"
                           " AND subject LIKE 'CN=service:app.example.com%'",
                           serial),
              1)
        << server.output();

    std::optional<nlohmann::json> recovery;
    // The sweep runs in the background each second, so its command is awaited in rounds. Commands
    // are picked by name because the earlier internal_ca one may be among them.
    for (int i = 0; i < 300 && !recovery; ++i) {
        for (const auto& c : vesko.wait_commands(100, 100ms))
            if (c.value("command", "") == "acme_dns01_manual") recovery = c;
    }
    ASSERT_TRUE(recovery) << server.output();
    EXPECT_EQ((*recovery)["payload"]["domains"],
              (nlohmann::json{"app.example.com", "www.example.com"}));
    // A lower bound, because the sweep keeps running and may have queued another recovery by now.
    EXPECT_GE(server.count("SELECT count(*) FROM audit_log WHERE event_type ="
                           " 'break_glass_recovery_queued' AND cert_serial = $1"
                           " AND detail LIKE '%\"domain\":\"app.example.com\"%'",
                           serial),
              1);
    // The error_code overload reports a failed cleanup without throwing, so leftovers cannot fail
    // the test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
