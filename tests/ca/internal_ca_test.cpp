// The internal CA page through the UI listener's real router, with real
// sign-ins: the list of what the built-in CA issued (by its keys, never by
// its names), the issue action queuing internal_ca to a simulated Vesko over
// nats-server, and the revoke action's refusals and bookkeeping.
#include <filesystem>

#include "auth/fixture.hpp"
#include "ca/keystore.hpp"
#include "core/text.hpp"
#include "db/base/store_support.hpp"
#include "support/csr_intake.hpp"
#include "support/feed_state.hpp"
#include "support/scripted_ca.hpp"
#include "support/test_certs.hpp"

namespace {

using nlohmann::json;

class InternalCaPage : public authtest::AuthFixture {
  protected:
    void SetUp() override {
        AuthFixture::SetUp();
        if (IsSkipped()) return;
        ::setenv("APP_SECRET", "test-app-secret", 1);
        testsupport::with_activity_feed(*state_, state_->pool);
        ca_ = std::make_shared<testsupport::ScriptedCa>();
        state_->ca_client = ca_;
        create_user("root", "root password", "super_admin");
        create_user("pki", "pki password", "pki_operator");
        create_user("aud", "auditor password", "auditor");
        root_ = login_cookie("root", "root password");
        pki_ = login_cookie("pki", "pki password");
        aud_ = login_cookie("aud", "auditor password");
        // The CA's intermediate, as the keystore holds it.
        ca::keystore::upsert_ca_key(*state_->pool, "intermediate", std::nullopt, intermediate_.pem,
                                    "ecdsa_p256", intermediate_.fingerprint);
    }
    template <class... Args>
    pqxx::result exec(const std::string& sql, Args&&... args) {
        return state_->pool->autocommit([&](pqxx::nontransaction& tx) {
            return tx.exec_params(sql, std::forward<Args>(args)...);
        });
    }
    std::string value(const std::string& sql, const std::string& param = {}) {
        auto r = param.empty() ? exec(sql) : exec(sql, param);
        return r.empty() || r[0][0].is_null() ? "" : r[0][0].c_str();
    }
    std::string add_agent(const std::string& name, const std::string& status = "active") {
        const auto id = db::store_support::new_uuid();
        exec(
            "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn)"
            " VALUES ($1::uuid, $2, canonical_now(), canonical_now(), $3, $2)",
            id, name, status);
        return id;
    }
    void add_serving(const std::string& host, int port, const std::string& agent,
                     const std::optional<std::string>& seen) {
        exec("INSERT INTO hostname_records (id, hostname) VALUES ($1, $2) ON CONFLICT DO NOTHING",
             db::store_support::new_uuid(), host);
        exec(
            "INSERT INTO servings (id, hostname, port, agent_id, agent_status, last_vesko_seen_at)"
            " VALUES ($1, $2, $3, $4::uuid, 'healthy', $5)",
            db::store_support::new_uuid(), host, port, agent, seen);
        // The agent serving the name first holds it, as the upgrade carried over.
        exec(
            "INSERT INTO name_grants (hostname, agent_id, how, granted_by)"
            " SELECT lower(btrim($1)), $2::uuid, 'carried_over', 'test'"
            " WHERE NOT name_has_holder(lower(btrim($1))) ON CONFLICT DO NOTHING",
            host, agent);
    }
    // One identity with one observation of the certificate; `aki` puts the
    // certificate's authority key identifier on the observation. Returns the
    // observation id.
    std::string observe(const testsupport::MadeCert& c, const std::string& issuer, bool aki,
                        const std::string& discovered_at = "2026-01-01T00:00:00+00:00") {
        const auto id = db::store_support::new_uuid();
        exec(
            "INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256, serial,"
            " subject, issuer, not_before, not_after) VALUES ($1, $1, $1, $2, $3, $4,"
            " '2026-01-01T00:00:00+00:00', '2027-01-01T00:00:00+00:00')"
            " ON CONFLICT DO NOTHING",
            c.fingerprint, c.serial_hex, subject_of(c), issuer);
        exec(
            "INSERT INTO certificate_observations (id, source, discovered_at, serial_der_hex,"
            " authority_key_identifier_hex, identity_key, target_id)"
            " VALUES ($1, 'agent_scan', $2, $3, $4, $5, $1)",
            id, discovered_at, c.serial_hex,
            aki ? std::optional<std::string>(intermediate_.ski_hex) : std::nullopt, c.fingerprint);
        return id;
    }
    void store_ca_cert(const testsupport::MadeCert& c) {
        exec(
            "INSERT INTO ca_certs (id, serial, subject, cert_pem, not_before, not_after)"
            " VALUES ($1, $2, $3, $4, canonical_now(), canonical_now())",
            db::store_support::new_uuid(), c.serial_hex, subject_of(c), c.pem);
    }
    // The serial as the page writes it: whole octets ("A" reads "0A").
    static std::string canonical(const testsupport::MadeCert& c) {
        return core::canonical_serial(c.serial_hex).value_or("?");
    }
    // The certificate's common name.
    static std::string subject_of(const testsupport::MadeCert& c) {
        char cn[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(c.cert.get()), NID_commonName, cn,
                                  sizeof cn);
        return cn;
    }
    http::Response act(const json& body, const std::string& cookie) {
        return post_json("/api/ui/internal-ca/action", body, cookie);
    }
    json page(const std::string& cookie) {
        const auto r = call("GET", "/api/ui/internal-ca", {}, cookie);
        EXPECT_EQ(r.status, 200u) << r.body;
        return json_of(r);
    }

    const testsupport::MadeCert intermediate_ =
        testsupport::make_cert(1, "Korvane Ostrel Intermediate CA");
    std::shared_ptr<testsupport::ScriptedCa> ca_;
    std::string root_, pki_, aud_;
};

// Each certificate reads in one form, however the reporter spelt it: the
// canonical serial and the instant as every other answer writes it.
TEST_F(InternalCaPage, SerialsAndTimesReadInTheirOneForm) {
    const auto leaf = testsupport::make_cert(0xab, "e.corp.internal", &intermediate_);
    store_ca_cert(leaf);
    const auto id = observe(leaf, "Korvane Ostrel Intermediate CA", true);
    exec("UPDATE certificate_observations SET serial_der_hex = '00ab' WHERE id = $1", id);
    exec("UPDATE cert_identities SET not_after = '2027-01-01T10:00:28.000000+00:00'");
    const auto p = page(root_);
    ASSERT_EQ(p["certificates"].size(), 1u) << p.dump();
    EXPECT_EQ(p["certificates"][0]["serial"], "AB");
    EXPECT_EQ(p["certificates"][0]["not_after"], "2027-01-01T10:00:28+00:00");
}

// The page lists what the CA's keys signed, as its records show, whatever
// the names and key identifiers say.
TEST_F(InternalCaPage, ListsWhatTheCaSignedWhateverTheIssuerName) {
    const auto lookalike_ca = testsupport::make_cert(2, "Korvane Lookalike CA");
    const auto by_aki = testsupport::make_cert(10, "a.corp.internal", &intermediate_);
    const auto by_record = testsupport::make_cert(11, "b.corp.internal", &intermediate_);
    const auto lookalike = testsupport::make_cert(12, "c.corp.internal", &lookalike_ca);
    const auto copied = testsupport::make_cert(13, "d.corp.internal", &lookalike_ca);
    const auto newer =
        observe(by_aki, "Korvane Ostrel Intermediate CA", true, "2026-03-01T00:00:00+00:00");
    observe(by_aki, "Korvane Ostrel Intermediate CA", false, "2026-02-01T00:00:00+00:00");
    exec("UPDATE certificate_observations SET revoked = true WHERE id <> $1 AND identity_key = $2",
         newer, by_aki.fingerprint);
    store_ca_cert(by_aki);
    // No key identifier on the observation: the CA's own record proves it.
    store_ca_cert(by_record);
    observe(by_record, "intermediate", false);
    // A foreign CA naming itself like ours, and its leaf stored in ca_certs
    // the way ACME leaves are: neither is ours.
    observe(lookalike, "Korvane Lookalike CA", false);
    store_ca_cert(copied);
    observe(copied, "Korvane Lookalike CA", false);
    // A look-alike reporting our key identifier and a real serial of ours:
    // its signature is not ours, and neither is it.
    const auto evil_ca = testsupport::make_cert(3, "Evil Lookalike CA");
    const auto evil = testsupport::make_cert(11, "b.corp.internal", &evil_ca);
    observe(evil, "Korvane Ostrel Intermediate CA", true);

    const auto p = page(root_);
    ASSERT_EQ(p["certificates"].size(), 2u) << p.dump();
    EXPECT_EQ(p["certificates"][0], (json{{"id", newer},
                                          {"common_name", subject_of(by_aki)},
                                          {"serial", canonical(by_aki)},
                                          {"not_after", "2027-01-01T00:00:00+00:00"},
                                          {"revoked", true}}));
    EXPECT_EQ(p["certificates"][1]["serial"], canonical(by_record));
    std::vector<std::string> keys;
    const auto ordered =
        nlohmann::ordered_json::parse(call("GET", "/api/ui/internal-ca", {}, root_).body);
    for (const auto& [k, v] : ordered.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"subject", "ca_url", "crypto", "certificates",
                                              "can_issue", "can_revoke"}));
    EXPECT_EQ(p["subject"], "unavailable");  // no CA loaded in this state
    EXPECT_EQ(p["ca_url"], "");
    EXPECT_EQ(p["crypto"]["mode"], "standard");
    EXPECT_TRUE(p["crypto"]["cmvp_certificate"].is_null());
    EXPECT_EQ(p["crypto"]["components"], json::array());
    EXPECT_EQ(p["can_issue"], true);
    EXPECT_EQ(p["can_revoke"], true);

    const auto a = page(aud_);
    EXPECT_EQ(a["can_issue"], false);
    EXPECT_EQ(a["can_revoke"], false);

    // The lookalike is refused by the revoke action as well.
    const auto lk = act({{"action", "revoke"},
                         {"certificate_id", value("SELECT id FROM certificate_observations WHERE "
                                                  "identity_key = $1",
                                                  lookalike.fingerprint)},
                         {"reason", ""}},
                        pki_);
    EXPECT_EQ(lk.status, 409u) << lk.body;
    EXPECT_EQ(json_of(lk),
              (json{{"error", subject_of(lookalike) +
                                  " was issued by Korvane Lookalike CA, not by the internal CA, "
                                  "so nothing here can revoke it"},
                    {"state", "not_ours"},
                    {"refused", true}}));
    EXPECT_EQ(ca_->calls, 0);
}

// The name's holder is the Vesko whose serving was recorded first, not a
// later one seen more recently.
TEST_F(InternalCaPage, IssueQueuesInternalCaForTheRecordedVesko) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("korvane-internal-ca-" + std::to_string(::getpid()));
    const auto agent = add_agent("edge");
    const auto stale = add_agent("stale");
    testsupport::CsrIntake nats(state_, dir / "nats", agent);
    ASSERT_TRUE(nats.ready()) << nats.server.log();
    add_serving("web.corp.internal", 8443, agent, std::nullopt);
    add_serving("web.corp.internal", 443, stale, "2026-06-01T00:00:00+00:00");

    const json body = {{"action", "issue"},
                       {"common_name", " Web.Corp.Internal "},
                       {"sans", {"web.corp.internal", "", " API.corp.internal "}}};
    const auto r = act(body, root_);
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto answer = json_of(r);
    EXPECT_EQ(r.body, json({{"command_id", answer["command_id"]},
                            {"hostname", "web.corp.internal"},
                            {"result", "queued"}})
                          .dump());
    const auto commands = nats.vesko->wait_commands(1);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]["id"], answer["command_id"]);
    EXPECT_EQ(commands[0]["command"], "internal_ca");
    EXPECT_EQ(commands[0]["payload"], (json{{"domains", {"web.corp.internal", "api.corp.internal"}},
                                            {"key_algo", "ecdsa_p256"},
                                            {"break_glass", false},
                                            {"serve_port", 8443}}));
    // The same request while the command is open gets it back.
    EXPECT_EQ(json_of(act(body, root_))["command_id"], answer["command_id"]);
    EXPECT_EQ(value("SELECT count(*) FROM commands WHERE command = 'internal_ca'"), "1");

    struct Case {
        std::string name;
        json body;
        std::string cookie;
        unsigned status;
        json answer;
    };
    exec(
        "INSERT INTO hostname_records (id, hostname, public_endpoints) VALUES ($1,"
        " 'lonely.corp.internal', '{}')",
        db::store_support::new_uuid());
    const auto issue = [](const std::string& cn) {
        return json{{"action", "issue"}, {"common_name", cn}, {"sans", json::array()}};
    };
    const std::vector<Case> cases = {
        {"no live vesko",
         issue("lonely.corp.internal"),
         root_,
         409,
         {{"error", "no live Vesko serves lonely.corp.internal - deploy a Vesko before issuing"},
          {"state", "no_live_vesko"},
          {"refused", false}}},
        {"blank name",
         issue("  "),
         root_,
         400,
         {{"error", "common_name is required"}, {"state", nullptr}, {"refused", false}}},
        {"unknown host",
         issue("nowhere.corp.internal"),
         root_,
         404,
         {{"error", "no endpoint known for nowhere.corp.internal"},
          {"state", nullptr},
          {"refused", false}}},
        {"auditor",
         issue("web.corp.internal"),
         aud_,
         403,
         {{"error", "You are not authorized to perform this action"},
          {"state", nullptr},
          {"refused", false}}},
    };
    for (const auto& c : cases) {
        const auto got = act(c.body, c.cookie);
        EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
        EXPECT_EQ(json_of(got), c.answer) << c.name;
    }
    EXPECT_EQ(value("SELECT detail FROM audit_log WHERE event_type = 'command_refused'"),
              "issue lonely.corp.internal:443 refused: [no_live_vesko] no live Vesko reports this "
              "endpoint - internal CA issuance has nowhere to deliver the certificate");
    std::filesystem::remove_all(dir);
}

TEST_F(InternalCaPage, RevokeRecordsOnlyWhatTheCaRevoked) {
    const auto leaf = testsupport::make_cert(0x2A, "svc.corp.internal", &intermediate_);
    store_ca_cert(leaf);
    const auto id = observe(leaf, "Korvane Ostrel Intermediate CA", true);
    // A look-alike with our key identifier and the leaf's serial.
    const auto evil_ca = testsupport::make_cert(3, "Evil Lookalike CA");
    const auto evil = testsupport::make_cert(0x2A, "svc.corp.internal", &evil_ca);
    const auto evil_id = observe(evil, "Korvane Ostrel Intermediate CA", true);
    const auto lookalike =
        act({{"action", "revoke"}, {"certificate_id", evil_id}, {"reason", ""}}, pki_);
    EXPECT_EQ(lookalike.status, 409u) << lookalike.body;
    EXPECT_EQ(json_of(lookalike)["state"], "not_ours");
    EXPECT_EQ(ca_->calls, 0);
    const auto revoke = [&](const std::string& reason) {
        return act({{"action", "revoke"}, {"certificate_id", id}, {"reason", reason}}, pki_);
    };

    const auto wrong = revoke("Superseded");
    EXPECT_EQ(wrong.status, 400u);
    EXPECT_EQ(json_of(wrong)["error"],
              "revocation reason must be one of: unspecified, key_compromise, ca_compromise, "
              "affiliation_changed, superseded, cessation_of_operation");

    // The CA refuses: audited, reported, nothing recorded.
    ca_->answer = [](const std::string&) -> ca::RevocationResponse {
        throw ca::CaClientError(ca::CaClientErrorKind::RevocationFailed, "the CA is sealed");
    };
    const auto refused = revoke("key_compromise");
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(json_of(refused),
              (json{{"error",
                     "the internal CA did not revoke this certificate: revocation failed: the CA "
                     "is sealed"},
                    {"state", "ca_refused"},
                    {"refused", true}}));
    EXPECT_EQ(value("SELECT count(*) FROM ca_revocations"), "0");
    EXPECT_EQ(value("SELECT revoked FROM ca_certs"), "0");
    EXPECT_EQ(value("SELECT detail FROM audit_log WHERE event_type = 'internal_ca_revoke_refused'"),
              "revocation failed: the CA is sealed");
    EXPECT_EQ(value("SELECT count(*) FROM activity_events WHERE category = 'system'"), "1");

    ca_->answer = testsupport::ScriptedCa().answer;
    const auto ok = revoke("  ");
    ASSERT_EQ(ok.status, 200u) << ok.body;
    EXPECT_EQ(ok.body, json({{"result", "revoked"}, {"serial", leaf.serial_hex}}).dump());
    EXPECT_EQ(value("SELECT reason || ' ' || revoked_by FROM ca_revocations"),
              "unspecified user:pki");
    EXPECT_EQ(value("SELECT revoked || ' ' || revoke_reason FROM ca_certs"), "1 unspecified");
    EXPECT_EQ(value("SELECT revoked::text FROM certificate_observations WHERE id = $1", id),
              "true");
    // The certificate actually revoked is marked, the look-alike is not.
    EXPECT_EQ(value("SELECT revoked::text FROM certificate_observations WHERE id = $1", evil_id),
              "false");
    EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE event_type = 'certificate_revoked'"),
              "1");
    const auto again = revoke("");
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(json_of(again)["state"], "revoked");
    EXPECT_EQ(ca_->calls, 2);

    // Our key identifier but no CA record to prove the signature: not ours,
    // and the CA is not asked.
    const auto unrecorded = testsupport::make_cert(0x2B, "gone.corp.internal", &intermediate_);
    const auto gone = act({{"action", "revoke"},
                           {"certificate_id", observe(unrecorded, "Korvane", true)},
                           {"reason", ""}},
                          pki_);
    EXPECT_EQ(gone.status, 409u);
    EXPECT_EQ(json_of(gone)["state"], "not_ours");
    EXPECT_EQ(ca_->calls, 2);

    EXPECT_EQ(act({{"action", "revoke"}, {"certificate_id", "nope"}, {"reason", ""}}, pki_).status,
              404u);
    EXPECT_EQ(act({{"action", "revoke"}, {"certificate_id", id}, {"reason", ""}}, aud_).status,
              403u);
    EXPECT_EQ(act({{"action", "bogus"}}, pki_).status, 400u);
}

}  // namespace
