// Issuing and revoking through the operator API of the real binary; openssl
// verifies the chain, reads the certificate, the CRL and the OCSP answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "ca/e2e/harness.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ca_e2e::CaServer;
using ca_e2e::openssl;
using nlohmann::json;

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "sha256:" and the lower-case hex of the certificate's DER digest.
std::string fingerprint_of(const fs::path& cert) {
    std::string fp;
    for (char c : openssl({"x509", "-noout", "-fingerprint", "-sha256", "-in", cert.string()})
                      .out.substr(19))
        if (std::isxdigit(static_cast<unsigned char>(c)))
            fp += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "sha256:" + fp;
}

// Seconds between notBefore and notAfter, as openssl prints them.
long long validity_seconds(const fs::path& cert) {
    auto date = [&](const char* flag) {
        auto r = openssl({"x509", "-in", cert.string(), "-noout", flag, "-dateopt", "iso_8601"});
        auto text = r.out.substr(r.out.find('=') + 1);
        std::tm tm{};
        ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%SZ", &tm);
        return static_cast<long long>(::timegm(&tm));
    };
    return date("-enddate") - date("-startdate");
}

using CaIssue = ca_e2e::SignedInServer;

TEST_F(CaIssue, IssuedChainVerifiesAndCarriesTheProfile) {
    const std::vector<std::string> names{"app.corp.internal", "api.corp.internal"};
    const auto got = s_->issue(cookie_, "leaf", names);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.ca_pem,
              ca_e2e::read_file(s_->intermediate_file()) + ca_e2e::read_file(s_->root_file()));
    const auto chain = s_->work / "chain.pem";
    ca_e2e::write_file(chain, got.ca_pem);

    const auto verify = openssl({"verify", "-CAfile", s_->root_file().string(), "-untrusted",
                                 s_->intermediate_file().string(), "-purpose", "sslserver",
                                 got.cert_file.string()});
    EXPECT_EQ(verify.code, 0) << verify.out;
    EXPECT_EQ(verify.out, got.cert_file.string() + ": OK\n");

    const auto text =
        openssl({"x509", "-in", got.cert_file.string(), "-noout", "-subject", "-serial", "-ext",
                 "subjectAltName,keyUsage,extendedKeyUsage,basicConstraints"});
    ASSERT_EQ(text.code, 0) << text.out;
    EXPECT_NE(text.out.find("subject=CN = service:app.corp.internal, O = Korvane Ostrel\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("DNS:app.corp.internal, DNS:api.corp.internal"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("Digital Signature, Key Encipherment"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("TLS Web Server Authentication"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("TLS Web Client Authentication"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("CA:FALSE"), std::string::npos) << text.out;
    EXPECT_NE(lower(text.out).find("serial=" + lower(got.serial)), std::string::npos)
        << text.out << " vs " << got.serial;
    // 47 days for a service in production.
    EXPECT_EQ(validity_seconds(got.cert_file), 47LL * 86400);

    // The certificate points at the CA URL for its CRL and OCSP.
    const auto ptrs = openssl({"x509", "-in", got.cert_file.string(), "-noout", "-ext",
                               "crlDistributionPoints,authorityInfoAccess"});
    EXPECT_NE(ptrs.out.find(s_->env.at("KORVANE_CA_URL")), std::string::npos) << ptrs.out;

    // Recorded so it can be revoked durably; the order is fulfilled.
    EXPECT_EQ(s_->scalar("SELECT count(*) FROM ca_certs WHERE serial = $1", got.serial), "1");
    EXPECT_EQ(s_->scalar("SELECT status FROM issuance_orders WHERE cert_serial = $1", got.serial),
              "fulfilled");
    EXPECT_EQ(s_->scalar("SELECT count(*) FROM audit_log WHERE event_type = 'policy_decision' "
                         "AND actor = 'ra'"),
              "1");
}

TEST_F(CaIssue, ProfileDecidesKeyAndValidityNotTheBody) {
    const auto csr = s_->make_csr("asks", {"db.corp.internal"});
    const auto r = s_->post_json("/api/ca/issue",
                                 json{{"csr_pem", csr.pem},
                                      {"domains", {"db.corp.internal"}},
                                      {"key_type", "rsa-4096"},
                                      {"validity_days", 30}}
                                     .dump(),
                                 cookie_);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto file = s_->work / "asks.pem";
    ca_e2e::write_file(file, json::parse(r.body)["cert_pem"].get<std::string>());
    EXPECT_EQ(validity_seconds(file), 47LL * 86400);
    // The leaf carries the CSR's own key.
    const auto leaf_key = openssl({"x509", "-in", file.string(), "-noout", "-pubkey"});
    const auto csr_key = openssl({"pkey", "-in", csr.key_file.string(), "-pubout"});
    EXPECT_EQ(leaf_key.out, csr_key.out);
}

TEST_F(CaIssue, WeakKeysAndNamesThatAreNotHostNamesAreRefused) {
    struct Case {
        std::vector<std::string> newkey;
        std::string error;
    };
    const std::vector<Case> keys{
        {{"rsa:1024"}, "invalid CSR: CSR key is RSA-1024: RSA keys need at least 2048 bits"},
        {{"rsa:512"}, "invalid CSR: CSR key is RSA-512: RSA keys need at least 2048 bits"},
        {{"ec", "-pkeyopt", "ec_paramgen_curve:secp256k1"},
         "invalid CSR: CSR key is EC on curve secp256k1: only the curves P-256, P-384 and P-521 "
         "are accepted"},
    };
    int n = 0;
    for (const auto& c : keys) {
        const auto csr = s_->make_csr("weak" + std::to_string(++n), {"w.corp.internal"}, c.newkey);
        const auto r = s_->post_json(
            "/api/ca/issue", json{{"csr_pem", csr.pem}, {"domains", {"w.corp.internal"}}}.dump(),
            cookie_);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), c.error) << r.body;
    }
    const auto csr = s_->make_csr("names", {"a.corp.internal"});
    for (const std::string name : {"evil.com/.internal", "evil.com a.internal", ".internal",
                                   "a_b.internal", "*.internal", "*.local"}) {
        const auto r = s_->post_json(
            "/api/ca/issue", json{{"csr_pem", csr.pem}, {"domains", {name}}}.dump(), cookie_);
        EXPECT_EQ(r.status, 400) << name << ": " << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false)
                      .value("error", "")
                      .rfind("invalid domain name: '" + name + "'", 0),
                  0u)
            << r.body;
    }
    // The same name twice is one name.
    const auto twice = s_->post_json(
        "/api/ca/issue",
        json{{"csr_pem", csr.pem}, {"domains", {"a.corp.internal", "a.corp.internal"}}}.dump(),
        cookie_);
    EXPECT_EQ(twice.status, 200) << twice.body;
    EXPECT_EQ(s_->scalar("SELECT count(*) FROM ca_certs WHERE subject NOT LIKE 'CN=ostrel,%'"),
              "1");
}

TEST_F(CaIssue, RefusalsGiveTheirTexts) {
    const auto csr = s_->make_csr("mismatch", {"a.corp.internal"});
    struct Case {
        const char* name;
        std::string body;
        std::string cookie;
        long status;
        std::string starts;  // of the `error` member, or of the plain-text body
        bool json_error;
    };
    const std::vector<Case> cases{
        {"names differ from the CSR",
         json{{"csr_pem", csr.pem}, {"domains", {"b.corp.internal"}}}.dump(), cookie_, 400,
         "CSR SANs do not match command payload domains: expected [\"b.corp.internal\"], got "
         "[\"a.corp.internal\"]",
         true},
        {"public name", "", cookie_, 400, "policy resolution failed: ", true},
        {"not signed in", json{{"csr_pem", csr.pem}, {"domains", {"a.corp.internal"}}}.dump(), "",
         401, "admin authentication required", false},
        {"validity as text",
         json{{"csr_pem", csr.pem}, {"domains", {"a.corp.internal"}}, {"validity_days", "30"}}
             .dump(),
         cookie_, 422, "", false},
        {"domains missing", json{{"csr_pem", csr.pem}}.dump(), cookie_, 422, "", false},
        {"not a CSR", json{{"csr_pem", "hello"}, {"domains", {"a.corp.internal"}}}.dump(), cookie_,
         400, "", true},
    };
    const auto pub = s_->make_csr("public", {"www.example.com"});
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        if (c.body.empty())
            c.body = json{{"csr_pem", pub.pem}, {"domains", {"www.example.com"}}}.dump();
        const auto r = s_->post_json("/api/ca/issue", c.body, c.cookie);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.json_error) {
            const auto j = json::parse(r.body, nullptr, false);
            ASSERT_TRUE(j.is_object()) << r.body;
            EXPECT_EQ(j.size(), 1u) << r.body;
            EXPECT_EQ(j.value("error", "").rfind(c.starts, 0), 0u) << r.body;
        } else {
            EXPECT_EQ(r.body.rfind(c.starts, 0), 0u) << r.body;
        }
    }
    // Nothing was signed for any of them (the listener's own certificate aside).
    EXPECT_EQ(s_->scalar("SELECT count(*) FROM ca_certs WHERE subject NOT LIKE 'CN=ostrel,%'"),
              "0");
}

TEST_F(CaIssue, AuditorIsRefusedBothEndpoints) {
    s_->db().pool()->autocommit([](pqxx::nontransaction& tx) {
        tx.exec(
            "INSERT INTO users (id, username, password_hash, role) SELECT 'aud-1', 'aud', "
            "password_hash, 'auditor' FROM users WHERE username = 'caadmin'");
    });
    const auto login = s_->post_json(
        "/api/auth/login", json{{"username", "aud"}, {"password", "ca admin password"}}.dump(), {});
    ASSERT_EQ(login.status, 200) << login.body;
    const auto set = login.header("set-cookie");
    const auto aud = set.substr(0, set.find(';'));
    const auto csr = s_->make_csr("aud", {"a.corp.internal"});
    EXPECT_EQ(
        s_->post_json("/api/ca/issue",
                      json{{"csr_pem", csr.pem}, {"domains", {"a.corp.internal"}}}.dump(), aud)
            .status,
        403);
    EXPECT_EQ(s_->post_json("/api/ca/revoke/01", "", aud).status, 403);
}

TEST_F(CaIssue, RevokedSerialIsListedAndAnsweredRevokedAlsoAfterRestart) {
    const auto gone = s_->issue(cookie_, "gone", {"gone.corp.internal"});
    const auto kept = s_->issue(cookie_, "kept", {"kept.corp.internal"});
    ASSERT_EQ(gone.status, 200) << gone.body;
    ASSERT_EQ(kept.status, 200) << kept.body;
    EXPECT_EQ(s_->ocsp_status(gone.cert_file), "good");
    // A Vesko's sighting of it, the serial spelled its own way.
    std::string fp;
    for (char c : openssl({"x509", "-noout", "-fingerprint", "-sha256", "-in",
                           gone.cert_file.string()})
                      .out.substr(19))
        if (std::isxdigit(static_cast<unsigned char>(c))) fp += static_cast<char>(std::tolower(c));
    fp = "sha256:" + fp;
    s_->scalar("INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256, serial,"
               " subject, issuer, not_before, not_after) VALUES ($1, $1, $1, '00" +
                   lower(gone.serial) +
                   "', 'gone.corp.internal', 'Korvane Ostrel Intermediate CA',"
                   " '2026-01-01T00:00:00+00:00', '2099-01-01T00:00:00+00:00') RETURNING 1",
               fp);
    s_->scalar("INSERT INTO certificate_observations (id, source, discovered_at, identity_key)"
               " VALUES ('gone-obs', 'agent_scan', canonical_now(), $1) RETURNING 1",
               fp);

    // The serial is accepted in another letter case; the answer echoes it.
    const auto asked = lower(gone.serial);
    const auto r = s_->post_json("/api/ca/revoke/" + asked, "", cookie_);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"revoked","serial":")" + asked + R"("})");
    EXPECT_EQ(s_->scalar("SELECT count(*) FROM ca_revocations WHERE reason = 'unspecified'"), "1");
    // One truth: the CA's row, the certificate's observations, one audit row.
    EXPECT_EQ(s_->scalar("SELECT revoked::text FROM ca_certs WHERE serial = $1", gone.serial), "1");
    EXPECT_EQ(s_->scalar("SELECT revoked::text FROM certificate_observations WHERE id = 'gone-obs'"),
              "true");
    EXPECT_EQ(s_->scalar("SELECT count(*) FROM audit_log WHERE event_type = 'certificate_revoked'"),
              "1");

    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        const auto crl = testsupport::http_get(s_->vesko("/api/ca/crl.pem"));
        ASSERT_EQ(crl.status, 200) << crl.body << crl.error;
        EXPECT_EQ(crl.header("content-type"), "application/x-pem-file");
        EXPECT_EQ(crl.header("cache-control"), "max-age=3600");
        const auto crl_file = s_->work / "ca.crl";
        ca_e2e::write_file(crl_file, crl.body);
        const auto text = openssl({"crl", "-in", crl_file.string(), "-noout", "-text", "-CAfile",
                                   s_->intermediate_file().string()});
        EXPECT_EQ(text.code, 0) << text.out;
        EXPECT_NE(text.out.find("verify OK"), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("Serial Number: " + gone.serial), std::string::npos) << text.out;
        EXPECT_EQ(text.out.find("Serial Number: " + kept.serial), std::string::npos) << text.out;
        EXPECT_EQ(s_->ocsp_status(gone.cert_file), "revoked");
        EXPECT_EQ(s_->ocsp_status(kept.cert_file), "good");
    };
    check("running");
    s_->stop();
    ASSERT_TRUE(s_->start());
    EXPECT_NE(s_->process().output().find("Loading 1 persisted revocations into CA"),
              std::string::npos);
    check("after restart");
}

// The holder is told; its key is destroyed only where it reported keeping
// it. A holder that is not active is not told, and the agent that serves
// the name does not stand in for it. The caller is the audit row's actor.
TEST_F(CaIssue, TheHolderIsToldAndOnlyANamedKeyIsDestroyed) {
    auto add_agent = [&](const std::string& name, const std::string& status) {
        return s_->scalar(
            "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES"
            " (gen_random_uuid(), '" +
            name + "', canonical_now(), canonical_now(), '" + status + "', '" + name +
            "') RETURNING id::text");
    };
    const auto server = add_agent("server", "active");
    const auto gone = add_agent("gone", "suspended");
    struct Case {
        std::string stem;
        std::string key_dir;      // a key path the server reported, or none
        bool held_by_gone;        // the issuance went to the suspended agent
        std::string destroy_key;  // of the command to the server; empty: no command
        std::string key_path;
        std::string destruction;  // key_destruction_status
    };
    const std::vector<Case> cases{
        {"named", "/srv/tls/named", false, "true", "/srv/tls/named/privkey.pem", "pending"},
        {"unnamed", "", false, "false", "", "<none>"},
        {"stranded", "", true, "", "", "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stem);
        const std::string host = c.stem + ".corp.internal";
        const auto leaf = s_->issue(cookie_, c.stem, {host});
        ASSERT_EQ(leaf.status, 200) << leaf.body;
        s_->scalar(
            "INSERT INTO hostname_records (id, hostname, fleet_state) VALUES"
            " (gen_random_uuid()::text, $1, 'fleet_managed') RETURNING id",
            host);
        s_->scalar(
            "INSERT INTO servings (id, hostname, port, agent_id) VALUES"
            " (gen_random_uuid()::text, '" +
                host + "', 443, $1::uuid) RETURNING id",
            server);
        s_->scalar("INSERT INTO name_grants (hostname, agent_id, how, granted_by) VALUES ('" +
                       host + "', $1::uuid, 'carried_over', 'test') RETURNING 1",
                   server);
        if (c.held_by_gone)
            s_->scalar("UPDATE issuance_orders SET identity_id = $1::uuid WHERE cert_serial = '" +
                           leaf.serial + "' RETURNING 1",
                       gone);
        if (!c.key_dir.empty()) {
            const auto fp = fingerprint_of(leaf.cert_file);
            s_->scalar(
                "INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256,"
                " serial, subject, issuer, not_before, not_after) VALUES ($1, $1, $1, '" +
                    leaf.serial + "', '" + host +
                    "', 'Korvane Ostrel Intermediate CA', '2026-01-01T00:00:00+00:00',"
                    " '2099-01-01T00:00:00+00:00') RETURNING 1",
                fp);
            s_->scalar(
                "INSERT INTO certificate_observations (id, source, discovered_at,"
                " identity_key, agent_id, cert_file_path) VALUES (gen_random_uuid()::text,"
                " 'agent_scan', canonical_now(), $1, '" +
                    server + "'::uuid, '" + c.key_dir + "/fullchain.pem') RETURNING 1",
                fp);
            s_->scalar(
                "INSERT INTO certificate_key_paths (identity_key, agent_id, key_path,"
                " cert_file_path, source) VALUES ($1, '" +
                    server + "'::uuid, '" + c.key_dir + "/privkey.pem', '" + c.key_dir +
                    "/fullchain.pem', 'install') RETURNING 1",
                fp);
        }

        ASSERT_EQ(s_->post_json("/api/ca/revoke/" + leaf.serial, "", cookie_).status, 200);
        const auto payload = s_->scalar(
            "SELECT string_agg(payload, '|') FROM commands WHERE command = 'revoke_cert' AND"
            " payload LIKE '%" +
            leaf.serial + "%'");
        if (c.destroy_key.empty()) {
            EXPECT_EQ(payload, "<none>");
        } else {
            ASSERT_NE(payload, "<none>");
            const auto j = json::parse(payload);
            EXPECT_EQ(j["destroy_key"].dump(), c.destroy_key) << payload;
            EXPECT_EQ(j["key_path"], c.key_path) << payload;
            EXPECT_EQ(s_->scalar("SELECT agent_id::text FROM commands WHERE payload = $1", payload),
                      server);
        }
        EXPECT_EQ(s_->scalar("SELECT key_destruction_status FROM ca_certs WHERE serial = $1",
                             leaf.serial),
                  c.destruction);
        EXPECT_EQ(s_->scalar("SELECT actor FROM audit_log WHERE event_type = 'certificate_revoked'"
                             " AND detail LIKE '%" +
                             leaf.serial + "%'"),
                  "user:caadmin");
    }
}

// A certificate's revocation is written once: a second revoke answers as the
// first did, and OCSP, the CRL and the records keep the first date.
TEST_F(CaIssue, ASecondRevocationKeepsTheFirstDateAndTellsNoOneAgain) {
    const auto leaf = s_->issue(cookie_, "twice", {"twice.corp.internal"});
    ASSERT_EQ(leaf.status, 200) << leaf.body;
    const auto agent = s_->scalar(
        "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES"
        " (gen_random_uuid(), 'holder', canonical_now(), canonical_now(), 'active', 'holder')"
        " RETURNING id::text");
    s_->scalar(
        "INSERT INTO hostname_records (id, hostname, fleet_state) VALUES"
        " (gen_random_uuid()::text, 'twice.corp.internal', 'fleet_managed') RETURNING id");
    s_->scalar(
        "INSERT INTO servings (id, hostname, port, agent_id) VALUES"
        " (gen_random_uuid()::text, 'twice.corp.internal', 443, $1::uuid) RETURNING id",
        agent);
    s_->scalar(
        "INSERT INTO name_grants (hostname, agent_id, how, granted_by) VALUES"
        " ('twice.corp.internal', $1::uuid, 'carried_over', 'test') RETURNING 1",
        agent);
    const auto path = "/api/ca/revoke/" + leaf.serial;
    const auto first = s_->post_json(path, "", cookie_);
    ASSERT_EQ(first.status, 200) << first.body;

    // The first revocation as an earlier day recorded it, loaded by a restart.
    const std::string day = "2026-01-02T03:04:05.000000+00:00";
    s_->scalar("UPDATE ca_revocations SET revoked_at = $1 RETURNING 1", day);
    s_->scalar("UPDATE ca_certs SET revoked_at = $1 WHERE revoked = 1 RETURNING 1", day);
    s_->stop();
    ASSERT_TRUE(s_->start());
    const auto cookie = s_->admin_cookie();
    const auto ocsp = [&] {
        return openssl({"ocsp", "-issuer", s_->intermediate_file().string(), "-cert",
                        leaf.cert_file.string(), "-url", s_->vesko("/api/ca/ocsp"), "-CAfile",
                        s_->root_file().string(), "-no_nonce"})
            .out;
    };
    const std::string published = "03:04:05 2026 GMT";
    ASSERT_NE(ocsp().find(published), std::string::npos) << ocsp();

    const auto again = s_->post_json(path, "", cookie);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.body, first.body);
    // Nothing written, nobody told again.
    EXPECT_EQ(s_->scalar("SELECT count(*) FROM ca_revocations"), "1");
    EXPECT_EQ(
        s_->scalar("SELECT revoked_at || ' ' || revoke_reason FROM ca_certs WHERE serial = $1",
                   leaf.serial),
        day + " unspecified");
    EXPECT_EQ(s_->scalar("SELECT count(*) FROM audit_log WHERE event_type = 'certificate_revoked'"),
              "1");
    EXPECT_EQ(s_->scalar("SELECT count(*) FROM commands WHERE command = 'revoke_cert'"), "1");
    const auto answer = ocsp();
    EXPECT_NE(answer.find(": revoked"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Revocation Time: Jan  2 " + published), std::string::npos) << answer;
    const auto crl = testsupport::http_get(s_->vesko("/api/ca/crl.pem"));
    ASSERT_EQ(crl.status, 200) << crl.error;
    ca_e2e::write_file(s_->work / "twice.crl", crl.body);
    const auto listed =
        openssl({"crl", "-in", (s_->work / "twice.crl").string(), "-noout", "-text"}).out;
    EXPECT_NE(listed.find("Revocation Date: Jan  2 " + published), std::string::npos) << listed;
}

TEST_F(CaIssue, RevokingAnUnknownOrMalformedSerialRecordsNothing) {
    for (const std::string serial : {"0ABCDEF0123456789", "not-hex"}) {
        SCOPED_TRACE(serial);
        const auto r = s_->post_json("/api/ca/revoke/" + serial, "", cookie_);
        EXPECT_EQ(r.status, 409) << r.body;
        const auto j = json::parse(r.body, nullptr, false);
        EXPECT_EQ(j.value("error", "")
                      .rfind("the internal CA did not revoke certificate " + serial + ": ", 0),
                  0u)
            << r.body;
    }
    EXPECT_EQ(s_->scalar("SELECT count(*) FROM ca_revocations"), "0");
    // The CRL still builds.
    EXPECT_EQ(testsupport::http_get(s_->vesko("/api/ca/crl.pem")).status, 200);
}

TEST_F(CaIssue, OcspOverGetAndContentTypeRefusal) {
    const auto leaf = s_->issue(cookie_, "get", {"get.corp.internal"});
    ASSERT_EQ(leaf.status, 200) << leaf.body;
    const auto req = s_->work / "req.der";
    const auto made = openssl({"ocsp", "-issuer", s_->intermediate_file().string(), "-cert",
                               leaf.cert_file.string(), "-no_nonce", "-reqout", req.string()});
    ASSERT_EQ(made.code, 0) << made.out;
    const auto der = ca_e2e::read_file(req);

    testsupport::HttpOptions none;
    const auto refused = testsupport::http_request("POST", s_->vesko("/api/ca/ocsp"), der, none);
    EXPECT_EQ(refused.status, 415);
    EXPECT_EQ(refused.body, R"({"error":"Content-Type must be application/ocsp-request"})");

    // GET with the URL-safe Base64 form, unpadded.
    const auto b64 = openssl({"base64", "-A", "-in", req.string()});
    std::string url_safe = b64.out;
    std::replace(url_safe.begin(), url_safe.end(), '+', '-');
    std::replace(url_safe.begin(), url_safe.end(), '/', '_');
    url_safe.erase(std::remove(url_safe.begin(), url_safe.end(), '='), url_safe.end());
    url_safe.erase(std::remove(url_safe.begin(), url_safe.end(), '\n'), url_safe.end());
    const auto got = testsupport::http_get(s_->vesko("/api/ca/ocsp/" + url_safe));
    ASSERT_EQ(got.status, 200) << got.error;
    EXPECT_EQ(got.header("content-type"), "application/ocsp-response");
    EXPECT_EQ(got.header("cache-control"), "public, max-age=300");
    const auto resp = s_->work / "resp.der";
    ca_e2e::write_file(resp, got.body);
    const auto read = openssl({"ocsp", "-respin", resp.string(), "-issuer",
                               s_->intermediate_file().string(), "-cert", leaf.cert_file.string(),
                               "-CAfile", s_->root_file().string(), "-no_nonce"});
    EXPECT_NE(read.out.find(leaf.cert_file.string() + ": good"), std::string::npos) << read.out;
    EXPECT_NE(read.out.find("Response verify OK"), std::string::npos) << read.out;
}

}  // namespace

namespace {

// The issuance limit counts per client address; behind a trusted proxy the
// address is the entry the proxy appended, not what the client wrote first.
TEST(CaIssueLimit, CountsPerClientAddressAsTheTrustedProxySawIt) {
    KORVANE_REQUIRE_DB();
    struct Case {
        const char* name;
        bool trust;
        std::string third_xff;  // after two requests with "1.1.1.1, 10.0.0.1"
        bool limited;
    };
    const std::vector<Case> cases{
        {"client rewrites the first entry", true, "9.9.9.9, 10.0.0.1", true},
        {"proxy saw another address", true, "1.1.1.1, 10.0.0.2", false},
        {"headers not trusted", false, "1.1.1.1, 10.0.0.2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaServer s;
        s.env["KORVANE_ISSUANCE_RATE_LIMIT"] = "2/3600";
        if (c.trust) s.env["KORVANE_TRUST_PROXY_HEADERS"] = "true";
        ASSERT_TRUE(s.start());
        const auto cookie = s.admin_cookie();
        const auto pub = s.make_csr("pub", {"www.example.com"});
        const auto body = json{{"csr_pem", pub.pem}, {"domains", {"www.example.com"}}}.dump();
        auto send = [&](const std::string& xff) {
            testsupport::HttpOptions o;
            o.headers = {"Content-Type: application/json", "Cookie: " + cookie,
                         "X-Forwarded-For: " + xff};
            return testsupport::http_request("POST", s.ui("/api/ca/issue"), body, o);
        };
        EXPECT_EQ(send("1.1.1.1, 10.0.0.1").status, 400);
        EXPECT_EQ(send("1.1.1.1, 10.0.0.1").status, 400);
        const auto third = send(c.third_xff);
        if (c.limited) {
            EXPECT_EQ(third.status, 429) << third.body;
            EXPECT_EQ(third.body, R"({"error":"too many issuance requests, try again later"})");
            EXPECT_GE(
                std::stol(third.header("retry-after").empty() ? "0" : third.header("retry-after")),
                1);
        } else {
            EXPECT_EQ(third.status, 400) << third.body;
        }
    }
}

}  // namespace
