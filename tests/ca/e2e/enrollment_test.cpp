// Token-and-CSR enrollment against the real binary: the token route, the
// public CA routes, POST /enroll with its refusals, re-enrollment and the
// NATS authorization file it rewrites.
#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>

#include "core/encoding.hpp"
#include "fleet/nats_acl.hpp"
#include "harness.hpp"
#include "support/agent_simulator.hpp"
#include "support/enroll_client.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// The authorization file once it holds `text`: an enrollment's answer goes
// out before the file is rewritten.
std::string file_with(const fs::path& file, const std::string& text) {
    // Waits at most 400 rounds of 25 ms, about 10 seconds. The last content read is returned even
    // when the text never appeared, so the caller's own assertion fails and can show the file as
    // it stood.
    auto content = ca_e2e::read_file(file);
    for (int i = 0; i < 400 && content.find(text) == std::string::npos; ++i) {
        std::this_thread::sleep_for(25ms);
        content = ca_e2e::read_file(file);
    }
    return content;
}

class Enrollment : public ::testing::Test {
  protected:
    // The environment has to be complete before start(), because the server is a separate process
    // that gets it when launched. The chain is then fetched from the CA route and saved, since the
    // HTTPS enrollment listener is checked against it; only after that can the wait for the
    // listener's health route work. A fatal failure here keeps the test body from running.
    void SetUp() override {
        KORVANE_REQUIRE_DB();
        s_ = std::make_unique<ca_e2e::CaServer>();
        nats_conf_ = s_->work / "nats" / "nats-server.conf";
        fs::create_directories(nats_conf_.parent_path());
        s_->env["KORVANE_NATS_SERVER_CONF_PATH"] = nats_conf_.string();
        s_->env["APP_SECRET"] = "enrollment test app secret";
        s_->env["SPIFFE_TRUST_DOMAIN"] = "korvane.test";
        s_->env["KORVANE_TRUST_PROXY_HEADERS"] = "true";
        s_->env["KORVANE_NATS_ADVERTISED_HOST"] = "bus.korvane.test";
        ASSERT_TRUE(s_->start());
        const auto chain = testsupport::http_get(s_->vesko("/api/ca/chain"));
        ASSERT_EQ(chain.status, 200) << chain.body;
        ca_file_ = (s_->work / "chain.pem").string();
        ca_e2e::write_file(ca_file_, chain.body);
        ASSERT_TRUE(s_->process().wait_http(enroll_url() + "/health", 30s, ca_file_))
            << s_->process().output();
    }
    std::string enroll_url() const {
        return "https://localhost:" + s_->env.at("KORVANE_ENROLL_PORT");
    }
    // Every call creates a new standard token with the administrator's session. A token is good
    // for one successful enrollment, so tests ask for one per host or per attempt.
    std::string token() {
        auto r = s_->post_json("/api/ca/token", "", s_->admin_cookie());
        EXPECT_EQ(r.status, 200) << r.body;
        return nlohmann::json::parse(r.body).at("token");
    }
    std::string scalar(const std::string& sql) {
        auto r =
            s_->db().pool()->autocommit([&](pqxx::nontransaction& tx) { return tx.exec(sql); });
        return r.empty() || r[0][0].is_null() ? "<none>" : r[0][0].as<std::string>();
    }
    // Each request from its own forwarded address, so the limiter only
    // bites where a test means it to.
    testsupport::EnrollResult enroll(const std::string& tok, const std::string& host,
                                     const std::string& csr,
                                     const nlohmann::json& extra = nlohmann::json::object()) {
        return testsupport::enroll(enroll_url(), ca_file_, tok, host, csr, extra,
                                   {"X-Forwarded-For: 198.51.100." + std::to_string(++ip_)});
    }

    // Built in SetUp after the database check, not together with the fixture object.
    std::unique_ptr<ca_e2e::CaServer> s_;
    fs::path nats_conf_;
    std::string ca_file_;
    // Atomic because OneHostOneIdentity calls enroll() from several threads at once, and each call
    // needs an address of its own.
    std::atomic<int> ip_{0};
};

}  // namespace

// Follows a token from the answer to its database row, then shows who is refused: 401 without a
// session, 403 for a role without the permission. The root and chain routes are read without any
// cookie.
TEST_F(Enrollment, TokenRouteAndPublicCaRoutes) {
    // The body is no JSON and the request still succeeds, so the route must not depend on what is
    // posted.
    auto r = s_->post_json("/api/ca/token", "not json", s_->admin_cookie());
    ASSERT_EQ(r.status, 200) << r.body;
    // The ordered type keeps the members as they were sent. The plain json type sorts its keys,
    // and "id" would then come first whatever the server wrote.
    const auto body = nlohmann::ordered_json::parse(r.body);
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(body.begin().key(), "token");
    const std::string tok = body["token"];
    // The pattern is that of a random UUID: the third group starts with the version digit 4 and
    // the fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        tok, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    const std::string id = body["id"];
    EXPECT_EQ(scalar("SELECT purpose || '/' || coalesce(agent_id::text, 'none') FROM "
                     "enrollment_tokens_v2 WHERE id = '" +
                     id + "'"),
              "standard/none");
    // The token lives for 3600 seconds; one second of tolerance allows for the two times being
    // taken or rounded separately.
    EXPECT_EQ(
        scalar("SELECT abs(extract(epoch FROM expires_at::timestamptz - created_at::timestamptz) "
               "- 3600) < 1 "
               "FROM enrollment_tokens_v2 WHERE id = '" +
               id + "'"),
        "t");
    EXPECT_EQ(s_->post_json("/api/ca/token", "", "").status, 401);

    // An auditor (same password as the administrator) lacks manage_fleet.
    s_->db().pool()->autocommit([](pqxx::nontransaction& tx) {
        tx.exec(
            "INSERT INTO users (id, username, password_hash, role) SELECT gen_random_uuid()::text, "
            "'auditor1', password_hash, 'auditor' FROM users WHERE username = 'caadmin'");
    });
    const auto login = s_->post_json(
        "/api/auth/login",
        nlohmann::json{{"username", "auditor1"}, {"password", "ca admin password"}}.dump(), {});
    ASSERT_EQ(login.status, 200) << login.body;
    // The header holds the cookie followed by its attributes, and only the part before the first
    // semicolon is sent back as a cookie.
    const auto set = login.header("set-cookie");
    // Counted before the refused call, so that the comparison afterwards shows that no token row
    // was written for the auditor.
    const auto before = scalar("SELECT count(*) FROM enrollment_tokens_v2");
    const auto refused = s_->post_json("/api/ca/token", "", set.substr(0, set.find(';')));
    EXPECT_EQ(refused.status, 403);
    EXPECT_THAT(refused.body, HasSubstr("You are not authorized to perform this action"));
    EXPECT_EQ(scalar("SELECT count(*) FROM enrollment_tokens_v2"), before);

    const auto root = testsupport::http_get(s_->vesko("/api/ca/root"));
    const auto chain = testsupport::http_get(s_->vesko("/api/ca/chain"));
    ASSERT_EQ(root.status, 200);
    EXPECT_EQ(root.header("content-type"), "application/x-pem-file");
    EXPECT_EQ(chain.header("content-type"), "application/x-pem-file");
    EXPECT_THAT(root.body, ::testing::StartsWith("-----BEGIN CERTIFICATE-----"));
    // The intermediate first, then the root.
    EXPECT_NE(chain.body.find(root.body), std::string::npos);
    EXPECT_EQ(chain.body.substr(chain.body.size() - root.body.size()), root.body);
    // The suffix check above would also pass for a chain made of the root alone; being longer than
    // the root shows that something stands before it.
    EXPECT_GT(chain.body.size(), root.body.size());
}

// Enrolls one host and follows the result through the answer, the certificate, the database rows
// and the NATS file, then re-enrolls it. The counts of exactly 1 hold only while there has been a
// single enrollment, so those checks have to stay above the second part.
TEST_F(Enrollment, EnrollsWithTokenAndCsr) {
    const auto key = testsupport::make_agent_csr(s_->work, "web1", "web1.test");
    const auto tok = token();
    auto r = enroll(tok, "web1.test", key.csr_pem);
    ASSERT_EQ(r.http.status, 200) << r.http.body << s_->process().output();
    ASSERT_TRUE(r.body);
    // The names are collected in the order received, so an answer with the right members in
    // another order fails too.
    std::vector<std::string> keys;
    for (auto it = r.body->begin(); it != r.body->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"agent_id", "cert_pem", "resource_spiffe_uri",
                                              "re_enrollment_token", "acceptance_policy",
                                              "acceptance_policy_signer"}));
    const std::string agent = (*r.body)["agent_id"];
    EXPECT_EQ((*r.body)["resource_spiffe_uri"], "spiffe://korvane.test/agent/web1.test");
    const std::string reenroll = (*r.body)["re_enrollment_token"];
    // 64 hex digits, which is 32 bytes; the shape differs from the UUID form of a standard token.
    EXPECT_TRUE(std::regex_match(reenroll, std::regex("[0-9a-f]{64}")));

    const auto cert_file = s_->work / "web1.crt";
    ca_e2e::write_file(cert_file, (*r.body)["cert_pem"]);
    const auto text = ca_e2e::openssl({"x509", "-in", cert_file.string(), "-noout", "-subject",
                                       "-ext", "extendedKeyUsage", "-startdate", "-enddate"});
    EXPECT_THAT(text.out, HasSubstr("CN = web1.test, O = Korvane Ostrel"));
    EXPECT_THAT(text.out, HasSubstr("TLS Web Client Authentication"));
    EXPECT_EQ(ca_e2e::openssl({"verify", "-CAfile", ca_file_, cert_file.string()}).code, 0);
    // Subtracting the two timestamps gives an interval that prints as "365 days" only when the
    // difference is a whole number of days; a stray second would add a time part and fail the
    // comparison.
    const auto days = scalar(
        "SELECT (not_after::timestamptz - not_before::timestamptz) FROM ca_certs "
        "WHERE subject LIKE '%web1.test%'");
    EXPECT_EQ(days, "365 days");

    for (const char* type :
         {"resource_created", "binding_created", "policy_decision", "agent_enrolled"})
        EXPECT_EQ(
            scalar(std::string("SELECT count(*) FROM audit_log WHERE event_type = '") + type + "'"),
            "1")
            << type;
    EXPECT_EQ(scalar("SELECT detail FROM audit_log WHERE event_type = 'policy_decision'"),
              "rule=v2_csr_enrollment, reason=CSR enrollment: client_mtls + 365d, CN=web1.test");
    EXPECT_EQ(scalar("SELECT status FROM issuance_orders"), "fulfilled");
    EXPECT_EQ(
        scalar("SELECT b.cert_serial = o.cert_serial FROM bindings b JOIN issuance_orders o ON "
               "o.binding_id = b.id"),
        "t");
    EXPECT_EQ(scalar("SELECT count(*) FROM ca_certs c JOIN bindings b ON b.cert_serial = c.serial"),
              "1");
    EXPECT_EQ(scalar("SELECT count(*) FROM identities WHERE agent_id = '" + agent + "'"), "1");

    // The file is rewritten after the enrollment has been answered, so reading it directly could
    // still show the old content.
    const auto conf = file_with(nats_conf_, "korvane.vesko." + agent + ".>");
    EXPECT_THAT(conf, HasSubstr("CN=web1.test,O=Korvane Ostrel"));
    EXPECT_THAT(conf, HasSubstr("korvane.vesko." + agent + ".>"));
    EXPECT_EQ(testsupport::verify_envelope((*r.body)["acceptance_policy"].dump(),
                                           (*r.body)["acceptance_policy_signer"]),
              "");

    // A standard token never reaches an enrolled agent; its own
    // re-enrollment token does, and the new certificate replaces the old.
    const auto taken = token();
    // The host name is written in another letter case on purpose: WEB1.test has to count as the
    // enrolled web1.test and not as a new host.
    auto again = enroll(taken, "WEB1.test",
                        testsupport::make_agent_csr(s_->work, "w1b", "WEB1.test").csr_pem);
    EXPECT_EQ(again.http.status, 409) << again.http.body;
    // value_or covers an answer without a JSON body: the error then reads as empty and the
    // comparison fails, where dereferencing the missing body would not be valid.
    EXPECT_EQ(again.body.value_or(nlohmann::ordered_json{}).value("error", ""),
              "host name already enrolled; re-enroll with its re-enrollment token");
    auto bound = enroll(reenroll, "web1.test",
                        testsupport::make_agent_csr(s_->work, "w1c", "web1.test").csr_pem);
    ASSERT_EQ(bound.http.status, 200) << bound.http.body;
    EXPECT_EQ((*bound.body)["agent_id"], agent);
    EXPECT_THAT(s_->process().output(),
                HasSubstr("enroll: re_enroll - reusing bound agent identity (no fork)"));
    EXPECT_EQ(scalar("SELECT count(*) FROM identities"), "1");
    // cert_file still holds the first certificate, so this asks the responder about the one that
    // was replaced.
    EXPECT_EQ(s_->ocsp_status(cert_file), "revoked");
    EXPECT_EQ(
        scalar("SELECT count(*) FROM ca_certs WHERE revoked = 0 AND subject LIKE '%web1.test%'"),
        "1");
    // The used token is refused; the refused one is still whole.
    EXPECT_EQ(enroll(tok, "web1.test", key.csr_pem).http.status, 401);
    EXPECT_EQ(scalar("SELECT count(*) FROM enrollment_tokens_v2 WHERE consumed_at IS NULL AND "
                     "purpose = 'standard'"),
              "1");
}

// A host name that an operator gave another Vesko as its name is a clash the
// enrolling host is told about; its token stays whole.
TEST_F(Enrollment, AHostNamedLikeAnotherVeskoIsRefusedWithItsTokenWhole) {
    const auto first = enroll(token(), "web2.test",
                              testsupport::make_agent_csr(s_->work, "w2", "web2.test").csr_pem);
    ASSERT_EQ(first.http.status, 200) << first.http.body;
    s_->db().pool()->autocommit([](pqxx::nontransaction& tx) {
        // Only the display name changes and cert_cn stays web2.test, so the clash that follows can
        // come from the name alone.
        tx.exec("UPDATE agents SET name = 'web-two.test' WHERE cert_cn = 'web2.test'");
    });
    const auto tok = token();
    const auto clash = enroll(tok, "web-two.test",
                              testsupport::make_agent_csr(s_->work, "wt", "web-two.test").csr_pem);
    EXPECT_EQ(clash.http.status, 409) << clash.http.body;
    EXPECT_EQ(clash.body.value_or(nlohmann::ordered_json{}).value("error", ""),
              "another Vesko is already named 'web-two.test' - rename that Vesko before "
              "enrolling a host of that name");
    // Still the one agent enrolled at the start: the refused host left no row behind.
    EXPECT_EQ(scalar("SELECT count(*) FROM agents"), "1");
    EXPECT_EQ(scalar("SELECT count(*) FROM enrollment_tokens_v2 WHERE consumed_at IS NULL AND "
                     "purpose = 'standard'"),
              "1");
    // The same token still enrolls a host of another name.
    const auto other =
        enroll(tok, "web3.test", testsupport::make_agent_csr(s_->work, "w3", "web3.test").csr_pem);
    EXPECT_EQ(other.http.status, 200) << other.http.body;
}

namespace {

// The agent's live rows: certificates not revoked, unspent re-enrollment
// tokens, active bindings, and its status.
std::string live(ca_e2e::CaServer& s, const std::string& agent) {
    // Returns four values joined by slashes; "1/1/1/suspended" is one certificate, one token, one
    // binding and the status. Certificates are reached through the issuance orders of the
    // identity, so those of other hosts do not count. In SQL a NULL part makes the whole text
    // NULL, so an unknown agent gives no partial result.
    return s.scalar(
        "SELECT (SELECT count(*) FROM ca_certs WHERE revoked = 0 AND serial IN (SELECT cert_serial "
        "FROM issuance_orders WHERE identity_id = $1::uuid)) || '/' || (SELECT count(*) FROM "
        "enrollment_tokens_v2 WHERE agent_id = $1::uuid AND consumed_at IS NULL AND revoked_at IS "
        "NULL) || '/' || (SELECT count(*) FROM bindings WHERE identity_id = $1::uuid AND status = "
        "'active') || '/' || (SELECT status FROM agents WHERE id = $1::uuid)",
        agent);
}

}  // namespace

// One host, one identity: a standard token for an enrolled name is refused
// with nothing written, another host's name through a re-enrollment token
// is refused, and re-enrolling leaves one certificate, token and binding
// live without touching a suspended agent's status.
TEST_F(Enrollment, OneHostOneIdentity) {
    // Enrollments of one new name at once: one wins, the others keep their token.
    const auto csr = testsupport::make_agent_csr(s_->work, "w4", "web4.test").csr_pem;
    // All tokens are created before the first thread starts, so that only the enrollments
    // themselves compete.
    std::vector<std::string> tokens;
    for (int i = 0; i < 4; ++i) tokens.push_back(token());
    // Sized in advance so that each thread writes to its own element and the vector never moves
    // while the threads run.
    std::vector<testsupport::EnrollResult> results(tokens.size());
    std::vector<std::thread> racers;
    for (std::size_t i = 0; i < tokens.size(); ++i)
        racers.emplace_back([&, i] { results[i] = enroll(tokens[i], "web4.test", csr); });
    for (auto& t : racers) t.join();
    std::optional<testsupport::EnrollResult> won;
    for (const auto& r : results) {
        if (r.http.status == 200)
            won = r;
        else
            EXPECT_EQ(r.http.status, 409) << r.http.body;
    }
    ASSERT_TRUE(won);
    // The loop above would also accept two winners. Three unspent tokens out of four show that
    // exactly one enrollment went through.
    EXPECT_EQ(scalar("SELECT count(*) FROM enrollment_tokens_v2 WHERE consumed_at IS NULL AND "
                     "purpose = 'standard'"),
              "3");
    const auto first = *won;
    const std::string agent = (*first.body)["agent_id"];
    std::string reenroll = (*first.body)["re_enrollment_token"];
    ca_e2e::write_file(s_->work / "w4-1.crt", (*first.body)["cert_pem"]);
    // A status other than active is set so that a re-enrollment which reset it would show.
    // RETURNING gives the statement a row for scalar() to read.
    s_->scalar("UPDATE agents SET status = 'suspended' WHERE id = $1::uuid RETURNING 1", agent);
    // Five row counts in one text, compared again after the refusals. The audit log is among them,
    // so neither the refused attempts nor the token() calls in between may add an audit row.
    const auto before = scalar(
        "SELECT (SELECT count(*) FROM agents) || '/' || (SELECT count(*) FROM "
        "bindings) || '/' || (SELECT count(*) FROM resources) || '/' || (SELECT "
        "count(*) FROM ca_certs) || '/' || (SELECT count(*) FROM audit_log)");

    const auto consumed = "SELECT count(*) FROM enrollment_tokens_v2 WHERE consumed_at IS NOT NULL";
    // Tokens are compared by how many are consumed, not by how many exist, because the refusals
    // below each create a new one.
    const auto spent = scalar(consumed);
    for (const char* host : {"web4.test", "Web4.TEST"}) {
        auto r = enroll(token(), host, testsupport::make_agent_csr(s_->work, "w4x", host).csr_pem);
        EXPECT_EQ(r.http.status, 409) << host << r.http.body;
    }
    // The token is genuine but belongs to web4.test. The CSR matches the requested name, so the
    // mismatch between token and host is the only ground for refusal.
    auto other = enroll(reenroll, "victim.test",
                        testsupport::make_agent_csr(s_->work, "victim", "victim.test").csr_pem);
    EXPECT_EQ(other.http.status, 400) << other.http.body;
    EXPECT_EQ(other.body.value_or(nlohmann::ordered_json{}).value("error", ""),
              "host name does not match the re-enrollment token's agent");
    EXPECT_EQ(scalar("SELECT count(*) FROM resources WHERE spiffe_uri LIKE '%victim%'"), "0");
    EXPECT_EQ(
        scalar("SELECT (SELECT count(*) FROM agents) || '/' || (SELECT count(*) FROM bindings) "
               "|| '/' || (SELECT count(*) FROM resources) || '/' || (SELECT count(*) FROM "
               "ca_certs) || '/' || (SELECT count(*) FROM audit_log)"),
        before);
    EXPECT_EQ(scalar(consumed), spent);
    // The refused attempt with another host's name must leave the re-enrollment token unspent,
    // since the next loop begins with it.
    EXPECT_EQ(live(*s_, agent), "1/1/1/suspended");

    // Its own token, with the name in another letter case, twice over.
    for (int round = 2; round <= 3; ++round) {
        // The host is sent as WEB4.test while the CSR says web4.test. They must count as one name,
        // and the resource address keeps its lower-case form.
        auto r = enroll(reenroll, "WEB4.test",
                        testsupport::make_agent_csr(s_->work, "w4r", "web4.test").csr_pem);
        ASSERT_EQ(r.http.status, 200) << r.http.body;
        EXPECT_EQ((*r.body)["agent_id"], agent);
        EXPECT_EQ((*r.body)["resource_spiffe_uri"], "spiffe://korvane.test/agent/web4.test");
        // Each round spends its token and receives the next. Without this assignment the second
        // round would present a token already used.
        reenroll = (*r.body)["re_enrollment_token"];
        EXPECT_EQ(live(*s_, agent), "1/1/1/suspended") << round;
    }
    EXPECT_EQ(s_->ocsp_status(s_->work / "w4-1.crt"), "revoked");
    // With DISTINCT, a single word as the result means that every recorded revocation has this
    // reason.
    EXPECT_EQ(scalar("SELECT string_agg(DISTINCT reason, ',') FROM ca_revocations"), "superseded");
    // One enrollment and two re-enrollments made three bindings; the newest is active, which
    // leaves two revoked.
    EXPECT_EQ(scalar("SELECT count(*) FROM bindings WHERE status = 'revoked'"), "2");
}

// Sends a table of requests that must be refused, then checks that none of them left a trace. That
// check has to come before the enrollment of web5.internal, which does write rows. The limiter
// part is last and uses an address of its own, so the attempts above do not count towards it.
TEST_F(Enrollment, Refusals) {
    // Shared by most rows below. It names web2.test, so the rows with another host also show that
    // a bad host name is reported before the CSR subject is compared.
    const auto csr = testsupport::make_agent_csr(s_->work, "r", "web2.test").csr_pem;
    // The error is compared as a prefix, so a row can stop where the message goes on with details,
    // as "invalid CSR: " does.
    struct Case {
        std::string host;
        nlohmann::json extra;
        std::string csr;
        long status;
        std::string error;
    };
    // The oversized CSR has 65537 characters, one more than 64 * 1024 = 65536. Names held by the
    // Ostrel appear in two spellings each, because the comparison must ignore letter case.
    const std::vector<Case> cases = {
        {"a..b", nlohmann::json::object(), csr, 400, "invalid hostname"},
        {"ostrel", nlohmann::json::object(), csr, 400, "invalid hostname"},
        {"OStrel", nlohmann::json::object(), csr, 400, "invalid hostname"},
        {"web2.test", {{"usage", "CLIENT_MTLS"}}, csr, 400, "unknown usage: CLIENT_MTLS"},
        {"web2.test", nlohmann::json::object(), std::string(65537, 'x'), 400,
         "CSR exceeds maximum size (64KB)"},
        {"web2.test", nlohmann::json::object(), "not a CSR", 400, "invalid CSR: "},
        // Hosts, not patterns or addresses, and never the Ostrel's own names.
        {"*.wild.test", nlohmann::json::object(), csr, 400, "invalid hostname"},
        {"10.0.0.1", nlohmann::json::object(), csr, 400, "invalid hostname"},
        {"localhost", nlohmann::json::object(), csr, 400, "invalid hostname"},
        {"LocalHost", nlohmann::json::object(), csr, 400, "invalid hostname"},
        {"nats", nlohmann::json::object(), csr, 400, "invalid hostname"},
        {"NATS", nlohmann::json::object(), csr, 400, "invalid hostname"},
        {"bus.korvane.test", nlohmann::json::object(), csr, 400, "invalid hostname"},
        {"Bus.Korvane.Test", nlohmann::json::object(), csr, 400, "invalid hostname"},
        // A server certificate only for a name the CA issues server certificates for.
        {"web2.test",
         {{"usage", "server_tls"}},
         csr,
         400,
         "policy resolution failed: Ostrel CA declined to issue for 'web2.test': it is not "
         "classified as an internal name."},
        {"web2.test",
         {{"usage", "mtls_both"}},
         csr,
         400,
         "policy resolution failed: Ostrel CA declined to issue for 'web2.test'"},
    };
    for (const auto& c : cases) {
        // A new token for every row, so that no refusal can be caused by a token used before.
        auto r = enroll(token(), c.host, c.csr, c.extra);
        EXPECT_EQ(r.http.status, c.status) << c.host << r.http.body;
        EXPECT_THAT(r.body.value_or(nlohmann::ordered_json{}).value("error", ""),
                    ::testing::StartsWith(c.error))
            << c.host;
    }
    // A CSR naming the Ostrel or another host is refused before any order.
    for (const char* cn : {"ostrel", "web3.test"}) {
        // Host and token are both acceptable here and only the common name in the CSR differs, so
        // the refusal has to come from the subject check.
        auto r =
            enroll(token(), "web2.test", testsupport::make_agent_csr(s_->work, cn, cn).csr_pem);
        EXPECT_EQ(r.http.status, 400) << r.http.body;
        EXPECT_THAT(r.body.value_or(nlohmann::ordered_json{}).value("error", ""),
                    ::testing::StartsWith("CSR subject rejected: "));
    }
    // A refused enrollment changes nothing: every token whole, no row written.
    EXPECT_EQ(
        scalar("SELECT (SELECT count(*) FROM enrollment_tokens_v2 WHERE consumed_at IS NOT NULL) "
               "|| '/' || (SELECT count(*) FROM agents) || '/' || (SELECT count(*) FROM "
               "resources) || '/' || (SELECT count(*) FROM bindings) || '/' || (SELECT "
               "count(*) FROM issuance_orders) || '/' || (SELECT count(*) FROM audit_log WHERE "
               "event_type IN ('resource_created', 'binding_created', 'policy_decision', "
               "'agent_enrolled', 'cert_revoked'))"),
        "0/0/0/0/0/0");
    // The host and the CSR are acceptable, so the unknown token alone leads to the 401.
    EXPECT_EQ(enroll("no-such-token", "web2.test", csr).http.status, 401);
    // An internal name gets its server certificate.
    auto server = enroll(token(), "web5.internal",
                         testsupport::make_agent_csr(s_->work, "w5", "web5.internal").csr_pem,
                         {{"usage", "mtls_both"}});
    ASSERT_EQ(server.http.status, 200) << server.http.body;
    // The usage mtls_both was refused for web2.test in the table above. Here the name is one the
    // CA counts as internal, and the certificate must really carry the server usage.
    ca_e2e::write_file(s_->work / "w5.crt", (*server.body)["cert_pem"]);
    EXPECT_THAT(ca_e2e::openssl({"x509", "-in", (s_->work / "w5.crt").string(), "-noout", "-ext",
                                 "extendedKeyUsage"})
                    .out,
                HasSubstr("TLS Web Server Authentication"));

    // The 11th attempt from one address within the window.
    const auto tok = token();
    testsupport::EnrollResult last;
    // Calls the helper function directly, because the fixture's enroll() changes the address each
    // time and would never reach the limit. Attempts with a bogus token count as well.
    for (int i = 0; i < 11; ++i)
        last = testsupport::enroll(enroll_url(), ca_file_, "bogus", "web2.test", csr,
                                   nlohmann::json::object(), {"X-Forwarded-For: 203.0.113.7"});
    EXPECT_EQ(last.http.status, 429);
    EXPECT_EQ(last.body.value_or(nlohmann::ordered_json{}).value("error", ""),
              "too many enrollment attempts, try again later");
    EXPECT_GE(std::stoi(last.http.header("retry-after")), 1);
    // Its token was not touched.
    EXPECT_EQ(testsupport::enroll(enroll_url(), ca_file_, tok, "web2.test", csr,
                                  nlohmann::json::object(), {"X-Forwarded-For: 203.0.113.7"})
                  .http.status,
              429);
    // The filter on the address is needed because the enrollment of web5.internal consumed a token
    // from another one.
    EXPECT_EQ(scalar("SELECT count(*) FROM enrollment_tokens_v2 WHERE consumed_at IS NOT NULL AND "
                     "consumed_by_ip = '203.0.113.7'"),
              "0");
}

namespace {

// The generated file with the TLS paths pointed at this test's material and
// without the OCSP stapling block (no responder is reachable from here):
// the authorization users are what is checked.
void runnable_copy(const fs::path& conf, const fs::path& tls_dir, const fs::path& out) {
    std::string text = ca_e2e::read_file(conf);
    // The literal is 14 characters long, and the search starts from the beginning after each
    // replacement. It ends because the inserted directory does not contain the searched text; a
    // tls_dir that did would be found again each time.
    for (std::size_t p; (p = text.find("/etc/nats/tls/")) != std::string::npos;)
        text.replace(p, 14, tls_dir.string() + "/");
    const auto o = text.find("ocsp {");
    // Removes everything from the opening text up to and including the first closing brace, so the
    // block must not contain nested braces. A file without such a block is copied as it is.
    if (o != std::string::npos) text.erase(o, text.find('}', o) + 1 - o);
    ca_e2e::write_file(out, text);
}

}  // namespace

// A bootstrapped nats-server running the generated file, and the Ostrel
// writing it.
class EnrolledNats : public ::testing::Test {
  protected:
    // The order matters: nats-bootstrap writes the configuration and the TLS files, nats-server
    // starts on a copy of them, and only then does the Ostrel start and begin to maintain the
    // original. Both runs of the binary share one environment, so they work with the same
    // settings.
    void SetUp() override {
        KORVANE_REQUIRE_DB();
        s_ = std::make_unique<ca_e2e::CaServer>();
        conf_ = s_->work / "nats" / "nats-server.conf";
        tls_ = s_->work / "tls";
        fs::create_directories(conf_.parent_path());
        s_->env["KORVANE_NATS_SERVER_CONF_PATH"] = conf_.string();
        s_->env["APP_SECRET"] = "enrollment test app secret";
        const auto boot =
            testsupport::run_ostrel({"nats-bootstrap", "--tls-dir", tls_.string(), "--conf",
                                     conf_.string(), "--advertised-hosts", "localhost"},
                                    s_->env, 60s);
        ASSERT_EQ(boot.exit_code, 0) << boot.out;
        // nats-server reads this copy and never the file the Ostrel writes. What it enforces
        // therefore changes only when a test calls reload().
        running_ = s_->work / "nats-run" / "nats.conf";
        fs::create_directories(running_.parent_path());
        runnable_copy(conf_, tls_, running_);
        ca_e2e::NatsServer::Options o;
        o.port = testsupport::free_port();
        o.conf = running_;
        nats_ = std::make_unique<ca_e2e::NatsServer>(s_->work / "nats-run", o);
        ASSERT_TRUE(nats_->ready()) << nats_->log();

        ASSERT_TRUE(s_->start());
        const auto chain = testsupport::http_get(s_->vesko("/api/ca/chain"));
        ca_file_ = s_->work / "chain.pem";
        ca_e2e::write_file(ca_file_, chain.body);
        url_ = "https://localhost:" + s_->env.at("KORVANE_ENROLL_PORT");
        ASSERT_TRUE(s_->process().wait_http(url_ + "/health", 30s, ca_file_.string()));
    }
    std::string token() {
        auto tok = s_->post_json("/api/ca/token", "", s_->admin_cookie());
        EXPECT_EQ(tok.status, 200) << tok.body;
        return nlohmann::json::parse(tok.body)["token"];
    }
    // Rewritten by the Ostrel (with the pin of `admitted`, a certificate
    // just enrolled), then loaded by nats-server.
    void reload(const std::string& admitted = "") {
        // Waits for the pin because the enrollment is answered before the file is rewritten;
        // copying too early would load a configuration that does not know the certificate. Without
        // an argument there is no pin to wait for and the file is taken as it stands.
        if (!admitted.empty()) file_with(conf_, nats_acl::spki_pin(admitted).value_or(admitted));
        runnable_copy(conf_, tls_, running_);
        // The log keeps the messages of earlier reloads, so the search below starts at this offset
        // and finds only the new one.
        const auto before = nats_->log().size();
        ASSERT_TRUE(nats_->reload());
        for (int i = 0; i < 100 && nats_->log().find("Reloaded server configuration", before) ==
                                       std::string::npos;
             ++i)
            std::this_thread::sleep_for(50ms);
        // A fatal failure leaves this helper but not the test that called it, which carries on
        // with its next statement.
        ASSERT_NE(nats_->log().find("Reloaded server configuration", before), std::string::npos)
            << nats_->log();
    }
    // Reports whether the broker accepts the certificate; the random agent id plays no part in
    // that. Every exception counts as a refusal, and a wrong key path would look the same. The
    // tests therefore connect with a certificate once before they expect the same files to fail.
    bool connects(const fs::path& cert, const fs::path& key) {
        try {
            testsupport::AgentSimulator c({nats_->url("tls"), core::new_uuid_v4(),
                                           testsupport::AgentCert{cert, key, ca_file_},
                                           "ca.acceptance-policy.fleet.default.default.updated",
                                           false});
            return c.flush();
        } catch (const std::exception&) {
            return false;
        }
    }
    // The tool prints a line such as "serial=0A1B". The text after the equals sign is kept up to
    // the line end, which gives "0A1B".
    std::string serial_of(const fs::path& cert) {
        auto out = ca_e2e::openssl({"x509", "-in", cert.string(), "-noout", "-serial"}).out;
        out = out.substr(out.find('=') + 1);
        return out.substr(0, out.find_first_of("\r\n"));
    }

    std::unique_ptr<ca_e2e::CaServer> s_;
    // conf_ is the file the Ostrel writes and running_ the adapted copy that nats-server loads.
    fs::path conf_, tls_, running_, ca_file_;
    std::string url_;
    // Declared after s_ and so destroyed before it, because the broker's files lie inside the work
    // directory of s_.
    std::unique_ptr<ca_e2e::NatsServer> nats_;
};

// Shows both sides of an agent's permissions with one certificate: a message on its own subject
// passes, and one on the subject of another agent is rejected by the broker.
TEST_F(EnrolledNats, EnrolledCertificateConnectsAfterReloadAndKeepsToItsSubjects) {
    const auto key = testsupport::make_agent_csr(s_->work, "web1", "web1.test");
    auto r = testsupport::enroll(url_, ca_file_.string(), token(), "web1.test", key.csr_pem);
    ASSERT_EQ(r.http.status, 200) << r.http.body;
    const std::string agent = (*r.body)["agent_id"];
    const auto cert_file = s_->work / "web1.crt";
    ca_e2e::write_file(cert_file, (*r.body)["cert_pem"]);

    // The broker was started before this enrollment and learns of the certificate only through the
    // reload.
    reload((*r.body)["cert_pem"]);
    testsupport::AgentSimulator vesko(
        {nats_->url("tls"), agent, testsupport::AgentCert{cert_file, key.key_file, ca_file_}});
    EXPECT_EQ(vesko.publish("heartbeat", ""), "");
    // A random id stands for another agent. Since the raw message is the only one outside the
    // permissions, exactly one error is expected below, which also shows that the heartbeat caused
    // none.
    vesko.publish_raw("korvane.vesko." + core::new_uuid_v4() + ".report", "{}");
    ASSERT_TRUE(vesko.flush());
    // The broker reports a violation separately from the publish call, so the client gets a moment
    // to receive it.
    std::this_thread::sleep_for(300ms);
    const auto errors = vesko.permission_errors();
    ASSERT_EQ(errors.size(), 1u) << nats_->log();
    EXPECT_THAT(errors[0], HasSubstr("Permissions Violation for Publish"));
}

// The Ostrel's own NATS certificates are on record like any it issues, and
// only live certificates are pinned: a superseded or revoked one no longer
// connects once nats-server reloads the file.
TEST_F(EnrolledNats, OnlyLiveCertificatesConnect) {
    const auto server_crt = tls_ / "server.crt";
    const auto client_crt = tls_ / "ostrel-client.crt";
    for (const auto& [file, cn] : {std::pair{server_crt, "nats"}, std::pair{client_crt, "ostrel"}})
        EXPECT_EQ(s_->scalar("SELECT subject FROM ca_certs WHERE ltrim(upper(serial), '0') = "
                             "ltrim(upper($1), '0')",
                             serial_of(file)),
                  std::string("CN=") + cn + ", O=Korvane Ostrel")
            << file;
    // The enrollment listener's certificate, minted at start.
    std::smatch listener;
    // No file of this certificate is available to the test, so its serial is taken from the log
    // line; the first group of the pattern captures it.
    const auto out = s_->process().output();
    ASSERT_TRUE(std::regex_search(
        out, listener,
        std::regex(
            "Enrollment listener certificate minted from the built-in CA.* serial=([0-9A-F]+)")))
        << out;
    // Compared without the trimming used above, so the logged serial has to be written exactly as
    // it is stored.
    EXPECT_EQ(s_->scalar("SELECT subject FROM ca_certs WHERE serial = $1", listener[1]),
              "CN=ostrel, O=Korvane Ostrel");

    const auto first = testsupport::make_agent_csr(s_->work, "a1", "web1.test");
    auto r = testsupport::enroll(url_, ca_file_.string(), token(), "web1.test", first.csr_pem);
    ASSERT_EQ(r.http.status, 200) << r.http.body;
    ca_e2e::write_file(s_->work / "a1.crt", (*r.body)["cert_pem"]);
    reload((*r.body)["cert_pem"]);
    EXPECT_TRUE(connects(s_->work / "a1.crt", first.key_file));
    // The Ostrel's own client certificate must work at this point, otherwise its refusal at the
    // end of the test would prove nothing.
    EXPECT_TRUE(connects(client_crt, tls_ / "ostrel-client.key"));

    // Re-enrolled: the old certificate is out, the new one in.
    const auto second = testsupport::make_agent_csr(s_->work, "a2", "web1.test");
    auto again = testsupport::enroll(url_, ca_file_.string(), (*r.body)["re_enrollment_token"],
                                     "web1.test", second.csr_pem);
    ASSERT_EQ(again.http.status, 200) << again.http.body;
    ca_e2e::write_file(s_->work / "a2.crt", (*again.body)["cert_pem"]);
    reload((*again.body)["cert_pem"]);
    EXPECT_FALSE(connects(s_->work / "a1.crt", first.key_file));
    EXPECT_TRUE(connects(s_->work / "a2.crt", second.key_file));

    // Revoked by the operator: the agent's, then the Ostrel's own client.
    for (const auto& cert : {s_->work / "a2.crt", client_crt}) {
        // The revocation uses the serial read from the certificate itself, so the same call serves
        // the agent's certificate and the Ostrel's client, which was never enrolled.
        const auto revoked =
            s_->post_json("/api/ca/revoke/" + serial_of(cert), "", s_->admin_cookie());
        ASSERT_EQ(revoked.status, 200) << revoked.body;
        EXPECT_EQ(s_->ocsp_status(cert), "revoked");
    }
    // Called without a certificate, so it does not wait for the file. The checks below therefore
    // count on the revoke call having rewritten it before answering.
    reload();
    EXPECT_FALSE(connects(s_->work / "a2.crt", second.key_file))
        << ca_e2e::read_file(conf_) << s_->process().output();
    EXPECT_FALSE(connects(client_crt, tls_ / "ostrel-client.key"));
}

// A pin names a key, so a key must belong to one live certificate: a
// re-enrollment that keeps its key, and a CSR carrying the key of a
// superseded or revoked certificate, are refused before anything is
// written (the token stays good), and the superseded certificate no longer
// connects once the agent has a new key.
TEST_F(EnrolledNats, AKeyCertifiedBeforeIsRefused) {
    // Builds a request for an existing key, which make_agent_csr is not used for here. The file
    // name joins the host and the key's stem, as in web2.test-k2.csr, so that requests for
    // different keys do not overwrite each other.
    const auto csr_for = [&](const fs::path& key, const std::string& cn) {
        const auto out = s_->work / (cn + "-" + key.stem().string() + ".csr");
        const auto r = ca_e2e::openssl(
            {"req", "-new", "-key", key.string(), "-subj", "/CN=" + cn, "-out", out.string()});
        EXPECT_EQ(r.code, 0) << r.out;
        return ca_e2e::read_file(out);
    };
    const auto first = testsupport::make_agent_csr(s_->work, "k1", "web1.test");
    auto r = testsupport::enroll(url_, ca_file_.string(), token(), "web1.test", first.csr_pem);
    ASSERT_EQ(r.http.status, 200) << r.http.body;
    const std::string reenroll = (*r.body)["re_enrollment_token"];
    ca_e2e::write_file(s_->work / "k1.crt", (*r.body)["cert_pem"]);
    const std::string first_serial = serial_of(s_->work / "k1.crt");

    // The same key again: refused, nothing superseded, the token unspent.
    auto same = testsupport::enroll(url_, ca_file_.string(), reenroll, "web1.test", first.csr_pem);
    EXPECT_EQ(same.http.status, 400) << same.http.body;
    EXPECT_THAT(same.http.body, HasSubstr("a new key is needed")) << same.http.body;
    EXPECT_EQ(s_->scalar("SELECT count(*) FROM ca_certs WHERE revoked <> 0 AND "
                         "canonical_serial(serial) = canonical_serial($1)",
                         first_serial),
              "0");
    // Loading the file again after the refused attempt shows that the first certificate is still
    // pinned and was not dropped by it.
    reload(ca_e2e::read_file(s_->work / "k1.crt"));
    EXPECT_TRUE(connects(s_->work / "k1.crt", first.key_file));

    // A new key with the same token: the old certificate is superseded and
    // no longer connects.
    const auto second = testsupport::make_agent_csr(s_->work, "k2", "web1.test");
    // This is the very token sent with the refused request, so the success also proves that the
    // refusal did not spend it.
    auto again =
        testsupport::enroll(url_, ca_file_.string(), reenroll, "web1.test", second.csr_pem);
    ASSERT_EQ(again.http.status, 200) << again.http.body;
    ca_e2e::write_file(s_->work / "k2.crt", (*again.body)["cert_pem"]);
    reload((*again.body)["cert_pem"]);
    EXPECT_FALSE(connects(s_->work / "k1.crt", first.key_file));
    EXPECT_TRUE(connects(s_->work / "k2.crt", second.key_file));

    // Revoked: its key is never certified again, nor is the superseded
    // one, for this host or any other.
    const auto revoked =
        s_->post_json("/api/ca/revoke/" + serial_of(s_->work / "k2.crt"), "", s_->admin_cookie());
    ASSERT_EQ(revoked.status, 200) << revoked.body;
    // The two keys ended in different ways: the second was revoked by the operator, the first was
    // superseded by a re-enrollment. Both are refused with the same wording, and under host names
    // that were never enrolled.
    struct Case {
        fs::path key;
        const char* host;
        const char* says;
    } cases[] = {
        {second.key_file, "web2.test", "revoked certificate"},
        {first.key_file, "web3.test", "revoked certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // Held in a variable because it is sent twice: first with the old key, which must be
        // refused, and then with a new one.
        const std::string tok = token();
        auto refused =
            testsupport::enroll(url_, ca_file_.string(), tok, c.host, csr_for(c.key, c.host));
        EXPECT_EQ(refused.http.status, 400) << refused.http.body;
        EXPECT_THAT(refused.http.body, HasSubstr(c.says));
        EXPECT_THAT(refused.http.body, HasSubstr("a new key is needed"));
        // The refusal has to come before the agent row is created, or the host name would already
        // be taken for the second attempt.
        EXPECT_EQ(s_->scalar("SELECT count(*) FROM agents WHERE name = $1", c.host), "0");
        // The token was not spent: a new key enrolls with it.
        const auto fresh =
            testsupport::make_agent_csr(s_->work, std::string("n-") + c.host, c.host);
        auto ok = testsupport::enroll(url_, ca_file_.string(), tok, c.host, fresh.csr_pem);
        EXPECT_EQ(ok.http.status, 200) << ok.http.body;
    }
}

// Without its ca_certs row an agent could never be disabled: the order, the
// binding's serial and the row commit together or the enrollment fails.
TEST_F(Enrollment, IssuanceRecordsCommitTogether) {
    // The trigger makes every insert into ca_certs fail. It is installed after SetUp, when the
    // Ostrel has already recorded the certificate of its own listener, so only the enrollment runs
    // into it.
    s_->db().pool()->autocommit([](pqxx::nontransaction& tx) {
        tx.exec(
            "CREATE FUNCTION refuse_ca_cert() RETURNS trigger LANGUAGE plpgsql AS "
            "$$ BEGIN RAISE EXCEPTION 'ca_certs refused for the test'; END $$");
        tx.exec(
            "CREATE TRIGGER refuse_ca_cert BEFORE INSERT ON ca_certs FOR EACH ROW "
            "EXECUTE FUNCTION refuse_ca_cert()");
    });
    const auto key = testsupport::make_agent_csr(s_->work, "web9", "web9.test");
    auto r = enroll(token(), "web9.test", key.csr_pem);
    // The client gets a general message only, while the cause goes to the server's log, which is
    // checked next.
    EXPECT_EQ(r.http.status, 500) << r.http.body;
    EXPECT_EQ(r.body.value_or(nlohmann::ordered_json{}).value("error", ""),
              "internal server error");
    EXPECT_THAT(s_->process().output(), HasSubstr("CSR enrollment issuance failed"));
    // The order was stored before the failure and remains, but its fulfilment and the binding's
    // serial were undone together with the failed insert.
    EXPECT_EQ(scalar("SELECT status FROM issuance_orders"), "pending");
    EXPECT_EQ(scalar("SELECT cert_serial FROM bindings"), "<none>");
}

// The real binary's intake: a simulated Vesko's report over a plain
// nats-server reaches the database and the Vesko gets its scan interval.
TEST(EnrollmentNats, BinaryIngestsReportsOverNats) {
    // Uses no enrollment and no TLS: the broker is a plain one and the agent row is inserted
    // directly, so only the path of a report through the server is tested.
    KORVANE_REQUIRE_DB();
    ca_e2e::CaServer s;
    ca_e2e::NatsServer nats(s.work / "nats", testsupport::free_port());
    ASSERT_TRUE(nats.ready()) << nats.log();
    s.env["KORVANE_VESKO_NATS_URL"] = nats.url();
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.process().wait_http(s.vesko("/readyz"), 30s));
    const auto agent = core::new_uuid_v4();
    s.db().pool()->autocommit([&](pqxx::nontransaction& tx) {
        tx.exec_params(
            "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES "
            "($1::uuid, 'web1.test', canonical_now(), canonical_now(), 'active', 'web1.test')",
            agent);
    });
    // Plain NATS does not keep messages for later subscribers, so a report published before the
    // server has subscribed would be lost. Waits up to 100 rounds of 100 ms, or 10 seconds.
    for (int i = 0;
         i < 100 && s.process().output().find("vesko_nats: subscribed") == std::string::npos; ++i)
        std::this_thread::sleep_for(100ms);
    testsupport::AgentSimulator vesko({nats.url(), agent, std::nullopt});
    // The reported interval of 3600 seconds differs from the 21600 the server wants, which
    // triggers the command. Of the three declared targets the entry "# c" is a comment and is not
    // stored, so two rows are expected.
    vesko.publish(
        "report",
        R"({"agent_id":")" + agent +
            R"(","hostname":"web1.test","timestamp":"2026-12-19T00:00:00Z","scan_results":[)"
            R"({"target":"a.example.test","port":443,"findings":[]}],)"
            R"("declared_targets":["Shop.TEST:8443","shop.test","# c"],"scan_interval_seconds":3600})");
    auto cmds = vesko.wait_commands(1, 15s);
    ASSERT_EQ(cmds.size(), 1u) << s.process().output();
    EXPECT_EQ(cmds[0]["command"], "set_scan_interval");
    EXPECT_EQ(cmds[0]["payload"]["seconds"], 21600);
    const auto pool = s.db().pool();
    auto scalar = [&](const char* sql) {
        return pool->autocommit(
            [&](pqxx::nontransaction& tx) { return tx.exec(sql)[0][0].as<std::string>(); });
    };
    // The command goes out before the scans are stored: wait for the end of the report.
    for (int i = 0;
         i < 100 && scalar("SELECT count(*) FROM activity_events WHERE category = 'scan'") == "0";
         ++i)
        std::this_thread::sleep_for(100ms);
    // The wait above ends without a failure of its own when time runs out, so these checks are
    // what reports a missing scan.
    EXPECT_EQ(scalar("SELECT count(*) FROM scans WHERE scan_type = 'agent_report'"), "1");
    EXPECT_EQ(scalar("SELECT count(*) FROM agent_declared_targets"), "2");
    EXPECT_THAT(s.process().output(), HasSubstr("scan interval: dispatched set_scan_interval"));
}

namespace {

// The agent resources an envelope lists.
std::set<std::string> envelope_resources(const std::string& data) {
    std::set<std::string> out;
    // With exceptions switched off, text that is no JSON gives a discarded value. That is not an
    // object, so the function returns an empty set instead of failing.
    const auto envelope = nlohmann::json::parse(data, nullptr, false);
    if (!envelope.is_object() || !envelope.contains("policies")) return out;
    for (const auto& p : envelope["policies"])
        if (p.is_object() &&
            p.value("resource_spiffe_uri", "").find("/agent/") != std::string::npos)
            out.insert(p.value("resource_spiffe_uri", ""));
    return out;
}

}  // namespace

// A Vesko enrolled through /enroll and deleted from the Vesko page ends its
// binding, and the envelope published next no longer lists its resource.
TEST(EnrollmentPolicy, ADeletedVeskoLeavesNoBindingAndTheNextEnvelopeDropsIt) {
    // Two hosts are enrolled and one is deleted, so that the next envelope must still list the
    // other; an empty envelope would not pass.
    KORVANE_REQUIRE_DB();
    ca_e2e::CaServer s;
    ca_e2e::NatsServer nats(s.work / "bus", testsupport::free_port());
    ASSERT_TRUE(nats.ready()) << nats.log();
    const auto conf = s.work / "nats" / "nats-server.conf";
    fs::create_directories(conf.parent_path());
    s.env["KORVANE_NATS_SERVER_CONF_PATH"] = conf.string();
    s.env["KORVANE_VESKO_NATS_URL"] = nats.url();
    s.env["APP_SECRET"] = "enrollment test app secret";
    s.env["SPIFFE_TRUST_DOMAIN"] = "korvane.test";
    ASSERT_TRUE(s.start());
    const auto chain = testsupport::http_get(s.vesko("/api/ca/chain"));
    ASSERT_EQ(chain.status, 200) << chain.body;
    const auto ca_file = (s.work / "chain.pem").string();
    ca_e2e::write_file(ca_file, chain.body);
    const auto url = "https://localhost:" + s.env.at("KORVANE_ENROLL_PORT");
    ASSERT_TRUE(s.process().wait_http(url + "/health", 30s, ca_file)) << s.process().output();
    // Connected before the first enrollment so that it sees every envelope from then on. Its
    // random id belongs to neither of the two hosts.
    testsupport::AgentSimulator watcher({nats.url(), core::new_uuid_v4(), std::nullopt});

    const auto cookie = s.admin_cookie();
    std::map<std::string, std::string> ids;
    for (const std::string host : {"web1.test", "web2.test"}) {
        const auto tok = s.post_json("/api/ca/token", "", cookie);
        ASSERT_EQ(tok.status, 200) << tok.body;
        const auto key = testsupport::make_agent_csr(s.work, host, host);
        const auto r = testsupport::enroll(
            url, ca_file, nlohmann::json::parse(tok.body)["token"].get<std::string>(), host,
            key.csr_pem);
        ASSERT_EQ(r.http.status, 200) << r.http.body << s.process().output();
        ids[host] = (*r.body)["agent_id"].get<std::string>();
    }
    const std::set<std::string> both = {"spiffe://korvane.test/agent/web1.test",
                                        "spiffe://korvane.test/agent/web2.test"};
    // The envelope of the two enrollments.
    std::size_t seen = 0;
    // seen is the index of the first envelope not yet examined. The inner loop stops on the match
    // without advancing, so seen stays below the size and ends the outer loop too. If envelope 0
    // lists only web1.test and envelope 1 lists both, seen stops at 1.
    for (int i = 0; i < 300; ++i) {
        const auto got = watcher.wait_policies(seen + 1, 100ms);
        for (; seen < got.size(); ++seen)
            if (envelope_resources(got[seen].data) == both) break;
        if (seen < got.size()) break;
    }
    // Read again without waiting, to include envelopes that arrived after the match. Its size is
    // the index at which the first later envelope will appear.
    const auto before = watcher.wait_policies(0, 0ms);
    ASSERT_LT(seen, before.size()) << "no envelope listed both Veskos\n" << s.process().output();

    const auto deleted = s.post_json("/api/ui/veskos/" + ids["web1.test"] + "/action",
                                     R"({"action":"delete"})", cookie);
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    // Queried directly after the answer, so the binding must have ended before the delete call
    // returns and not at some later time.
    EXPECT_EQ(s.db().pool()->autocommit([&](pqxx::nontransaction& tx) {
        return tx
            .exec_params(
                "SELECT count(*) FROM bindings WHERE status = 'active' AND identity_id = "
                "$1::uuid",
                ids["web1.test"])[0][0]
            .as<int>();
    }),
              0);
    // Waits for one envelope more than before: with two on record it asks for three and examines
    // the one at index 2.
    const auto after = watcher.wait_policies(before.size() + 1, 30s);
    ASSERT_GT(after.size(), before.size()) << "no envelope after the delete\n"
                                           << s.process().output();
    EXPECT_EQ(envelope_resources(after[before.size()].data),
              std::set<std::string>{"spiffe://korvane.test/agent/web2.test"})
        << after[before.size()].data;
}
