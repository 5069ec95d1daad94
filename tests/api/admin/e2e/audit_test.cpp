// GET /api/admin/audit against the real binary and database.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "api/admin/e2e/harness.hpp"
#include "core/encoding.hpp"
#include "crypto/primitives.hpp"
#include "db/auth/audit.hpp"
#include "support/pki.hpp"
#include "support/spawn.hpp"

using nlohmann::json;

namespace {

// The suite shares one server, so audit rows written by one test are still there for the next.
// Tests therefore check lower bounds, or the newest row, and not totals.
class AuditListing : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Without a database server_ stays null, so each test asks KORVANE_REQUIRE_DB() before it
        // dereferences the pointer.
        if (!testsupport::database_available()) return;
        server_ = std::make_unique<admin_e2e::AdminServer>();
        auditor_ = server_->user_cookie("alice", "auditor");
        // A role the server does not know holds no capability.
        none_ = server_->user_cookie("pat", "viewer");
    }
    // Stops the shared process and removes its directory when the suite ends, not during static
    // destruction; reset() on a null pointer does nothing.
    static void TearDownTestSuite() { server_.reset(); }

    // Static because gtest builds a new fixture object for each test, while the server and the
    // cookies have to outlive them all.
    static inline std::unique_ptr<admin_e2e::AdminServer> server_;
    static inline std::string auditor_;
    static inline std::string none_;
};

TEST_F(AuditListing, NewestFirstWithCountAndExactFilters) {
    KORVANE_REQUIRE_DB();
    auto& pool = *server_->db().pool();
    // The rows get targets t0, t1 and t2 in that order, so a newest-first listing has to open with
    // t2.
    for (int i = 0; i < 3; ++i)
        db::audit::insert_audit(pool, "renewal_requested", "user:alice", "t" + std::to_string(i),
                                std::nullopt);
    const auto all = server_->get("/api/admin/audit", auditor_);
    ASSERT_EQ(all.status, 200) << all.body;
    const auto body = json::parse(all.body);
    ASSERT_EQ(body["count"], body["audit_log"].size());
    EXPECT_GE(body["count"].get<int>(), 5);  // two logins and the three rows
    const auto& first = body["audit_log"][0];
    EXPECT_EQ(first.size(), 11u) << first.dump();
    EXPECT_EQ(first["target_id"], "t2");
    EXPECT_TRUE(first["binding_id"].is_null());
    // Timestamps are compared as text, which follows time only while they share one fixed-width
    // format. Equal neighbours pass, since rows can be written in the same instant.
    for (std::size_t i = 1; i < body["audit_log"].size(); ++i)
        EXPECT_GE(body["audit_log"][i - 1]["created_at"].get<std::string>(),
                  body["audit_log"][i]["created_at"].get<std::string>());
    // The raw text is checked because json::parse sorts object keys itself and would hide the
    // order sent. The prefix {"audit_log": is 13 characters long.
    EXPECT_EQ(all.body.substr(0, 13), R"({"audit_log":)") << "keys in alphabetical order";

    // Bob's row is the newer of the two, so a listing that ignored the actor filter would start
    // with y and not x.
    db::audit::insert_audit(pool, "admin_login", "user:alice", "x", std::nullopt);
    db::audit::insert_audit(pool, "admin_login", "user:bob", "y", std::nullopt);
    const auto narrow =
        server_->get("/api/admin/audit?event_type=admin_login&actor=user:alice&limit=5", auditor_);
    ASSERT_EQ(narrow.status, 200) << narrow.body;
    const auto n = json::parse(narrow.body);
    // Fatal on purpose: the next check indexes the first row, which must exist.
    ASSERT_GE(n["count"].get<int>(), 1);
    EXPECT_EQ(n["audit_log"][0]["target_id"], "x");
    for (const auto& row : n["audit_log"]) {
        EXPECT_EQ(row["event_type"], "admin_login");
        EXPECT_EQ(row["actor"], "user:alice");
    }
    // A name the listing does not know is ignored.
    EXPECT_EQ(server_->get("/api/admin/audit?limit=1&page=2", auditor_).status, 200);
}

TEST_F(AuditListing, QueryAnswers) {
    KORVANE_REQUIRE_DB();
    const struct {
        std::string query;
        long status;
        std::string body;  // exact when set
    } cases[] = {
        {"?limit=0", 200, R"({"audit_log":[],"count":0})"},
        {"?event_type=", 200, R"({"audit_log":[],"count":0})"},
        {"?limit=-1", 400,
         "Failed to deserialize query string: limit: invalid digit found in string"},
        {"?limit=abc", 400, ""},
        {"?limit=", 400, ""},
        {"?limit=1&limit=2", 400, ""},
        {"?actor=a&actor=b", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto r = server_->get("/api/admin/audit" + c.query, auditor_);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
        }
        if (c.status == 400) {
            // rfind with position 0 can match only at the start, so this is a prefix test that
            // still accepts a charset after the media type.
            EXPECT_EQ(r.header("content-type").rfind("text/plain", 0), 0u) << r.body;
            EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << r.body;
        }
    }
}

// A listing that fails is no empty listing: 500, the members clients read,
// and an ERROR line that says why.
TEST_F(AuditListing, FailedListingsAre500WithTheirCause) {
    KORVANE_REQUIRE_DB();
    auto& pool = *server_->db().pool();
    // Logging in writes to the audit log too, so this cookie is fetched before any table is moved
    // away.
    const auto admin = server_->user_cookie("root-lister", "super_admin");
    struct Case {
        std::string path, table, cookie, body, log;
    };
    const std::vector<Case> cases = {
        {"/api/admin/audit", "audit_log", auditor_,
         R"({"audit_log":[],"count":0,"error":"internal server error"})", "audit log query failed"},
        {"/api/admin/profiles", "cert_profiles", admin,
         R"({"count":0,"error":"internal server error","profiles":[]})",
         "profile list query failed"},
    };
    for (const auto& c : cases) {
        // Renaming the table makes the listing's own query fail in PostgreSQL while the connection
        // keeps working, which is the failure a client would meet.
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec("ALTER TABLE " + c.table + " RENAME TO " + c.table + "_away");
        });
        // Remembers how much the server had printed, so that only lines caused by this request are
        // searched below.
        const auto before = server_->output().size();
        const auto r = server_->get(c.path, c.cookie);
        // The table is put back before the first assertion. A fatal one leaves the test at once,
        // and the shared database would otherwise lack the table for the tests that follow.
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec("ALTER TABLE " + c.table + "_away RENAME TO " + c.table);
        });
        EXPECT_EQ(r.status, 500) << c.path << ": " << r.body;
        EXPECT_EQ(r.body, c.body) << c.path;
        const auto log = server_->output().substr(before);
        const auto line = log.find(c.log);
        // Must be fatal: with npos as its start, the substr below would throw.
        ASSERT_NE(line, std::string::npos) << log;
        // The cause has to stand on the same line as the message. If no newline follows, end is
        // npos and substr simply runs to the end of the text.
        const auto end = log.find('\n', line);
        EXPECT_NE(log.substr(line, end - line).find("does not exist"), std::string::npos)
            << "the cause is logged: " << log;
        EXPECT_EQ(server_->get(c.path, c.cookie).status, 200) << c.path;
    }
}

TEST_F(AuditListing, CallersWithoutReadAuditAreRefused) {
    KORVANE_REQUIRE_DB();
    const auto anonymous = server_->get("/api/admin/audit");
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.body, "admin authentication required");
    // This caller is logged in but its role grants nothing, hence 403 with a JSON body, where a
    // caller without a session gets 401 in plain text.
    const auto refused = server_->get("/api/admin/audit", none_);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(
        refused.body,
        R"({"error":"You are not authorized to perform this action","state":null,"refused":false})");
}

// On the TLS UI listener a Vesko's client certificate is no operator login:
// the listing answers it as it answers nobody.
TEST(AuditListingTls, VeskoCertificateGets401) {
    KORVANE_REQUIRE_DB();
    testsupport::TestPki pki;
    // Needs its own server because TLS is set through the environment at start. The CA file is
    // passed a second time as the trust file, with which the harness checks the server's
    // certificate.
    admin_e2e::AdminServer server({{"KORVANE_TLS_CERT", pki.server().cert_file},
                                   {"KORVANE_TLS_KEY", pki.server().key_file},
                                   {"KORVANE_TLS_CLIENT_AUTH", "optional"},
                                   {"KORVANE_TLS_CA_CERT", pki.ca_file()}},
                                  pki.ca_file());
    const auto auditor = server.user_cookie("alice", "auditor");
    // Baseline: an operator cookie works on this listener without a client certificate, so the
    // 401s below are not caused by TLS itself.
    EXPECT_EQ(server.get("/api/admin/audit", auditor).status, 200) << server.output();

    testsupport::HttpOptions vesko;
    vesko.client_cert_file = pki.client().cert_file;
    vesko.client_key_file = pki.client().key_file;
    // Lowercase or uppercase matters here: this hex SHA-256 of the DER certificate is searched for
    // in the log and stored as cert_fingerprint.
    const auto fingerprint = core::hex_encode(crypto::sha256(crypto::view(pki.client().der)));
    const std::string unknown = "no active agent for fingerprint";
    const auto expect_401 = [&] {
        const auto r = server.get("/api/admin/audit", {}, vesko);
        EXPECT_EQ(r.status, 401) << r.error;
        EXPECT_EQ(r.body, "admin authentication required");
        EXPECT_EQ(r.header("content-type").rfind("text/plain", 0), 0u);
    };
    // Not yet registered: the certificate reaches the server and names nobody.
    expect_401();
    const auto out = server.output();
    ASSERT_NE(out.find(fingerprint), std::string::npos) << out;
    // Counts how often the log reports an unknown fingerprint. Both 401 answers look alike to the
    // client, so this count is what tells an unknown certificate from a resolved agent.
    const auto misses = [&] {
        const auto text = server.output();
        std::size_t n = 0;
        for (auto at = text.find(unknown); at != std::string::npos; at = text.find(unknown, at + 1))
            ++n;
        return n;
    };
    const auto before = misses();
    ASSERT_GE(before, 1u);

    // Registered as an active Vesko, it is resolved as that agent, and an
    // agent holds no operator session.
    server.db().pool()->autocommit([&](pqxx::nontransaction& tx) {
        tx.exec_params(
            "INSERT INTO agents (id, name, cert_cn, cert_fingerprint, status, enrolled_at, "
            "last_seen) VALUES ($1::uuid, 'vesko-tls', 'client', $2, 'active', canonical_now(), "
            "canonical_now())",
            core::new_uuid_v4(), fingerprint);
    });
    expect_401();
    // An unchanged count shows that the second request found the agent row and was still refused.
    EXPECT_EQ(misses(), before) << server.output();
}

TEST_F(AuditListing, PsqlCannotChangeRows) {
    KORVANE_REQUIRE_DB();
    for (const char* sql : {"UPDATE audit_log SET actor = 'x'", "DELETE FROM audit_log"}) {
        SCOPED_TRACE(sql);
        // The statements go straight to the database, past the server, so the refusal has to come
        // from the database itself. The fixture's logins have already left rows to act on.
        const auto r = testsupport::run_captured(
            {"psql", server_->db().url(), "-v", "ON_ERROR_STOP=1", "-c", sql});
        EXPECT_NE(r.code, 0);
        EXPECT_NE(
            r.out.find("audit_log records cannot be modified or deleted (immutability policy)"),
            std::string::npos)
            << r.out;
    }
}

}  // namespace
