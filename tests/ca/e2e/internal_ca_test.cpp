// The internal CA page of the real binary: what the CA issued is listed for
// every operator who may see the dashboard, and a revocation from the page
// is answered by OCSP, also after a restart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "acme/cert_facts.hpp"
#include "ca/e2e/harness.hpp"
#include "core/text.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Fixture that drives the running server through its HTTP API and reaches into its database where
// a test needs state that the API calls here do not set up. The helpers work on the server `s_`,
// and `operator_cookie` returns a cookie that `page` or a POST can send to act as that operator.
class InternalCaPage : public ca_e2e::SignedInServer {
  protected:
    // A signed-in operator of the role (made as an administrator, then moved).
    std::string operator_cookie(const std::string& name, const std::string& role) {
        const auto pw = s_->work / (name + "-password");
        // The file ends in a newline but the login below sends the password without it, so the
        // sign-in succeeds only if the command drops the line ending.
        ca_e2e::write_file(pw, name + " password\n");
        const auto made = testsupport::run_ostrel(
            {"create-admin", "--username", name, "--password-file", pw.string()}, s_->env, 60s);
        EXPECT_EQ(made.exit_code, 0) << made.out;
        // The role is changed before the login, so the session is opened by a user who already
        // holds it.
        s_->db().pool()->autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params("UPDATE users SET role = $1 WHERE username = $2", role, name);
        });
        const auto r =
            s_->post_json("/api/auth/login",
                          json{{"username", name}, {"password", name + " password"}}.dump(), {});
        EXPECT_EQ(r.status, 200) << r.body;
        // Keeps only the name=value pair: "sid=abc; Path=/" becomes "sid=abc", the form a Cookie
        // request header takes.
        const auto set = r.header("set-cookie");
        return set.substr(0, set.find(';'));
    }
    testsupport::HttpResult page(const std::string& cookie) {
        testsupport::HttpOptions o;
        o.headers.push_back("Cookie: " + cookie);
        return testsupport::http_get(s_->ui("/api/ui/internal-ca"), o);
    }
    // The inventory's record of an issued certificate, as a Vesko reports it.
    std::string observe(const std::string& pem) {
        const auto f = acme::parse_cert_metadata(pem);
        // Builds the inventory's key form from the parsed fingerprint: "AB:CD" becomes
        // "sha256:abcd". The cast to unsigned char matters because tolower is undefined for
        // negative values other than EOF.
        std::string fp = "sha256:";
        for (char c : f.fingerprint)
            if (c != ':') fp += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto& pool = *s_->db().pool();
        // Both rows carry the same identity key, which ties the observation to its certificate.
        // The observation id is fixed, so this helper suits one certificate per test.
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256,"
                " serial, subject, issuer, not_before, not_after) VALUES ($1, $1, $1, $2, $3, $4,"
                " '2026-01-01T00:00:00+00:00', '2027-01-01T00:00:00+00:00')",
                fp, f.serial, f.subject, f.issuer);
            tx.exec_params(
                "INSERT INTO certificate_observations (id, source, discovered_at, serial_der_hex,"
                " authority_key_identifier_hex, identity_key) VALUES ('obs-1', 'agent_scan',"
                " canonical_now(), $1, $2, $3)",
                f.serial_der_hex, f.authority_key_identifier_hex, fp);
        });
        return "obs-1";
    }
};

TEST_F(InternalCaPage, ListedIssuedAndRevokedOverRestart) {
    const auto issued = s_->issue(cookie_, "svc", {"svc.corp.internal"});
    ASSERT_EQ(issued.status, 200) << issued.body;
    const auto id = observe(issued.cert_pem);

    const auto listed = page(cookie_);
    ASSERT_EQ(listed.status, 200) << listed.body;
    const auto p = json::parse(listed.body);
    EXPECT_NE(p["subject"], "unavailable");
    ASSERT_EQ(p["certificates"].size(), 1u) << listed.body;
    EXPECT_EQ(p["certificates"][0]["id"], id);
    // The page is expected to show the canonical form of the serial, not the raw DER hex. If no
    // canonical form exists, "?" makes the comparison fail instead of throwing.
    EXPECT_EQ(p["certificates"][0]["serial"],
              core::canonical_serial(acme::parse_cert_metadata(issued.cert_pem).serial_der_hex)
                  .value_or("?"));
    EXPECT_EQ(p["certificates"][0]["revoked"], false);

    const auto auditor = operator_cookie("aud", "auditor");
    const auto seen = json::parse(page(auditor).body);
    EXPECT_EQ(seen["certificates"].size(), 1u);
    EXPECT_EQ(seen["can_issue"], false);
    EXPECT_EQ(seen["can_revoke"], false);
    // One request body serves three calls with different outcomes: 403 for the auditor, 200 for
    // the PKI operator, 409 on the repeat. Its blank reason is expected to be stored as
    // "unspecified".
    const auto revoke = json{{"action", "revoke"}, {"certificate_id", id}, {"reason", " "}}.dump();
    EXPECT_EQ(s_->post_json("/api/ui/internal-ca/action", revoke, auditor).status, 403);

    const auto pki = operator_cookie("pki", "pki_operator");
    // Checked after the auditor's refused attempt, so "good" also shows that the 403 revoked
    // nothing.
    EXPECT_EQ(s_->ocsp_status(issued.cert_file), "good");
    const auto done = s_->post_json("/api/ui/internal-ca/action", revoke, pki);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(json::parse(done.body)["result"], "revoked");
    EXPECT_EQ(s_->scalar("SELECT reason FROM ca_revocations"), "unspecified");
    EXPECT_EQ(s_->ocsp_status(issued.cert_file), "revoked");
    s_->stop();
    ASSERT_TRUE(s_->start());
    // Asked of the restarted server, so the answer cannot come from the earlier process's memory.
    EXPECT_EQ(s_->ocsp_status(issued.cert_file), "revoked");
    // Reuses the cookie from before the restart, so reaching the 409 also needs the session to
    // outlive it.
    const auto again = s_->post_json("/api/ui/internal-ca/action", revoke, pki);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(json::parse(again.body)["state"], "revoked");
}

}  // namespace
