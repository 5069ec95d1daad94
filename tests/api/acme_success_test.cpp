// The end of a successful ACME order for a Vesko's CSR, in process against
// a real database and built-in CA: what is recorded, and the break-glass
// certificates the new certificate supersedes.
#include <gtest/gtest.h>

#include "api/acme_success.hpp"
#include "ca/client.hpp"
#include "ca/startup.hpp"
#include "ca/support.hpp"
#include "support/feed_state.hpp"
#include "support/pki.hpp"
#include "support/log_capture.hpp"
#include "support/store_test.hpp"

namespace {

using api::agent_commands::AcmeAccountRef;
using api::agent_commands::CsrContext;

// The CA is opened more than once on the same directory, so each opening has to use this same
// passphrase.
constexpr const char* kPass = "acme success test passphrase";
constexpr const char* kUrl = "https://ostrel.internal:8443";

// The real CA with a scripted answer to revoke (the rest is the CA's own).
class ScriptedRevokeCa final : public ca::CaClient {
  public:
    using Answer = std::function<ca::RevocationResponse(const std::string& serial)>;
    // Takes over the real client and the answer for revoke. Every other call goes on to inner_, so
    // issuing and CA information behave as usual.
    ScriptedRevokeCa(ca::CaClientPtr inner, Answer answer)
        : inner_(std::move(inner)), answer_(std::move(answer)) {}
    ca::IssuanceResponse issue(ca::IssuanceOrder o) override { return inner_->issue(std::move(o)); }
    ca::SignClientCsrResponse sign_client_csr(const std::string& csr, std::uint32_t d) override {
        return inner_->sign_client_csr(csr, d);
    }
    // Never reaches inner_, so the real CA records nothing even when the script says Revoked. The
    // reason argument is dropped, since the answers depend on the serial alone.
    ca::RevocationResponse revoke(const std::string& serial, const std::string&) override {
        return answer_(serial);
    }
    ca::CaInfoResponse info() override { return inner_->info(); }
    std::string chain_pem() override { return inner_->chain_pem(); }
    std::string root_cert_pem() override { return inner_->root_cert_pem(); }
    std::string get_crl() override { return inner_->get_crl(); }
    void reload_intermediate() override { inner_->reload_intermediate(); }

  private:
    ca::CaClientPtr inner_;
    Answer answer_;
};

// Calls finalize_acme_success directly with a ready-made certificate, so no ACME server takes
// part. Tests prepare rows, call finish(), then compare the reply, the tables, the activity feed
// and the CA's own view.
class AcmeSuccess : public testsupport::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped()) return;
        state_ = std::make_shared<AppState>();
        // Has to come before open_ca(), which dereferences the pool held in the state.
        testsupport::with_activity_feed(*state_, tdb_->pool());
        open_ca();
        agent_ = add_agent("web1.test");
        actor_ = "agent:" + agent_;
    }
    // Also stands in for a restart: a second call builds a new CA from the same directory and
    // database, so what the old one held only in memory is gone. It puts back the embedded client
    // as well, replacing a scripted one.
    void open_ca() {
        state_->ca = ca::open_builtin_ca(dir_.path() + "/ca", kPass, *state_->pool, kUrl);
        state_->ca_client =
            std::make_shared<ca::EmbeddedCaClient>(dir_.path() + "/ca", kPass, state_->ca);
    }
    // Asks the CA itself and not the ca_certs table, because the two could disagree when a
    // revocation fails half way.
    bool ca_says_revoked(const std::string& serial) {
        return state_->ca->read([&](const ca::BuiltinCA& c) { return c.check_ocsp(serial).revoked; });
    }

    struct Order {
        std::string command_id;
        std::vector<std::string> domains;
    };
    // Finalises an order with the given certificate. The id is a named local because the context
    // must not outlive it; both last until the call has returned.
    api::agent_commands::LaneResult finish(const Order& o, const std::string& cert,
                                           const std::string& chain,
                                           const std::optional<AcmeAccountRef>& account = {}) {
        const auto id = core::CommandId::stored(o.command_id);
        CsrContext ctx{*state_, id, {}, "", o.domains, actor_, nlohmann::json::object()};
        return api::agent_commands::finalize_acme_success(account, ctx, cert, chain);
    }
    // The command starts as "delivered", the state of one whose CSR has been handed in, and its
    // payload names the same domains as the context.
    Order order(const std::vector<std::string>& domains) {
        return {add_command(agent_, "acme_dns01_direct",
                            nlohmann::json{{"domains", domains}}.dump(), "delivered"),
                domains};
    }
    // The first domain becomes the common name, so the list must not be empty. The serial bytes
    // reappear as upper-case hex: {0x4a, 0x01} is recorded as "4A01".
    std::string leaf_for(const std::vector<std::string>& domains, std::vector<std::uint8_t> serial) {
        testsupport::LeafSpec spec;
        spec.common_name = domains.front();
        spec.dns_names = domains;
        spec.serial = std::move(serial);
        return testsupport::make_leaf_pem(spec);
    }
    // Only a database row: the CA never issued this certificate, and 'pem' cannot be parsed.
    // Revocation therefore has to work from the serial and the subject.
    void add_break_glass(const std::string& serial, const std::string& subject) {
        exec("INSERT INTO ca_certs (id, serial, subject, cert_pem, not_before, not_after,"
             " break_glass) VALUES ($1, $2, $3, 'pem', '2026-01-01T00:00:00+00:00',"
             " '2027-01-01T00:00:00+00:00', 1)",
             db::store_support::new_uuid(), serial, subject);
    }
    // Looks through up to 200 recent events and keeps their order; the tests below take the last
    // element as the newest.
    std::vector<activity::ActivityEvent> activity_of(activity::Severity s) {
        std::vector<activity::ActivityEvent> out;
        for (auto& e : state_->activity->recent(200))
            if (e.severity == s) out.push_back(e);
        return out;
    }

    // Declared before state_ and so destroyed after it: the directory is still there while the CA
    // is being closed.
    catest::TempDir dir_;
    AppStatePtr state_;
    std::string agent_, actor_;
};

TEST_F(AcmeSuccess, WithoutRenewalTheCertificateIsStillRecordedAuditedAndAnswered) {
    const auto o = order({"web.example.test", "www.example.test"});
    const auto cert = leaf_for(o.domains, {0x4a, 0x01});
    // Any PEM will do as the chain here, since it is only passed through to the reply.
    const auto chain = leaf_for({"issuer.test"}, {0x77});
    auto r = finish(o, cert, chain);
    ASSERT_TRUE(r.reply) << r.error;
    EXPECT_EQ(r.reply->cert_pem, cert);
    EXPECT_EQ(r.reply->ca_pem, chain);
    EXPECT_EQ(r.reply->serial, "4A01");

    EXPECT_EQ(value("SELECT serial FROM ca_certs WHERE command_id = $1::uuid", o.command_id), "4A01");
    EXPECT_EQ(value("SELECT cert_pem FROM ca_certs WHERE command_id = $1::uuid", o.command_id), cert);
    // The audit text writes the domains with a space after the comma, while the activity metadata
    // below is compact. Both are compared as exact text.
    EXPECT_EQ(value("SELECT detail FROM audit_log WHERE event_type = 'csr_order_issued_acme'"),
              "serial=4A01, domains=[\"web.example.test\", \"www.example.test\"], source=acme");
    EXPECT_EQ(value("SELECT actor FROM audit_log WHERE event_type = 'csr_order_issued_acme'"), actor_);
    EXPECT_EQ(value("SELECT cert_serial FROM audit_log WHERE event_type = 'csr_order_issued_acme'"),
              "4A01");

    auto ok = activity_of(activity::Severity::Success);
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].message, "Certificate issued via ACME for `web.example.test` - serial `4A01`");
    EXPECT_EQ(ok[0].hostname, "web.example.test");
    // Comparing the dump also fixes the order of the keys, which is not alphabetical: serial,
    // domains, method.
    EXPECT_EQ(ok[0].metadata->dump(),
              R"({"serial":"4A01","domains":["web.example.test","www.example.test"],"method":"acme_dns01"})");
}

// Two renewals go through the same step with the same account, one without a stamp and one already
// stamped, so the only difference in outcome is the stamp.
TEST_F(AcmeSuccess, RenewalIsIssuedAndStampedOnceWithTheAccount) {
    const AcmeAccountRef account{"ops@example.test", "pebble", false};
    RenewalSpec spec;
    spec.status = "queued";

    // A fresh renewal gets the account; an earlier stamp is kept.
    const auto fresh = order({"a.example.test"});
    spec.command_id = fresh.command_id;
    const auto fresh_renewal = add_renewal(spec);
    const auto stamped = order({"b.example.test"});
    spec.command_id = stamped.command_id;
    // Set only after the first renewal has been stored, because both are made from the same spec.
    spec.metadata = R"({"acme_account":{"email":"old@example.test","provider_id":"letsencrypt","staging":true}})";
    const auto stamped_renewal = add_renewal(spec);

    testsupport::LogCapture logs;
    ASSERT_TRUE(finish(fresh, leaf_for(fresh.domains, {0x11}), "", account).reply);
    // An existing stamp does not stop the renewal: it still becomes "issued", and only the account
    // is left as it was.
    ASSERT_TRUE(finish(stamped, leaf_for(stamped.domains, {0x12}), "", account).reply);

    EXPECT_EQ(value("SELECT status FROM renewals WHERE id = $1::uuid", fresh_renewal), "issued");
    EXPECT_EQ(value("SELECT issued_serial FROM renewals WHERE id = $1::uuid", fresh_renewal), "11");
    EXPECT_EQ(value("SELECT last_transition_source FROM renewals WHERE id = $1::uuid", fresh_renewal),
              "csr_order_acme");
    EXPECT_EQ(value("SELECT last_transition_by FROM renewals WHERE id = $1::uuid", fresh_renewal),
              actor_);
    // PostgreSQL's jsonb sorts keys by length first, so "staging" comes before "provider_id" here,
    // while to_json() at the end of the test keeps its own order.
    EXPECT_EQ(value("SELECT metadata->'acme_account' FROM renewals WHERE id = $1::uuid", fresh_renewal),
              R"({"email": "ops@example.test", "staging": false, "provider_id": "pebble"})");
    EXPECT_EQ(value("SELECT status FROM renewals WHERE id = $1::uuid", stamped_renewal), "issued");
    EXPECT_EQ(value("SELECT metadata->'acme_account'->>'email' FROM renewals WHERE id = $1::uuid",
                    stamped_renewal),
              "old@example.test");
    // The kept stamp is not silent: the log says so and names the renewal.
    EXPECT_NE(logs.text().find("issuing-account stamp already present"), std::string::npos);
    EXPECT_NE(logs.text().find(stamped_renewal), std::string::npos);
    EXPECT_EQ(account.to_json().dump(),
              R"({"email":"ops@example.test","provider_id":"pebble","staging":false})");
}

// An empty chain means that the CA sent none, not that the old one should be erased. The stored
// chain stays, the certificate is still written, and the reply carries the empty chain as
// received.
TEST_F(AcmeSuccess, AnEmptyChainKeepsTheStoredChain) {
    const auto o = order({"c.example.test"});
    RenewalSpec spec;
    spec.status = "queued";
    spec.command_id = o.command_id;
    const auto renewal = add_renewal(spec);
    exec("UPDATE renewals SET issued_chain_pem = 'stored chain' WHERE id = $1::uuid", renewal);
    const auto cert = leaf_for(o.domains, {0x21});
    auto r = finish(o, cert, "");
    ASSERT_TRUE(r.reply) << r.error;
    EXPECT_EQ(r.reply->ca_pem, "");
    EXPECT_EQ(value("SELECT issued_chain_pem FROM renewals WHERE id = $1::uuid", renewal),
              "stored chain");
    EXPECT_EQ(value("SELECT issued_cert_pem FROM renewals WHERE id = $1::uuid", renewal), cert);
}

// The certificate is parsed before the first write, so a failure there leaves neither a ca_certs
// row nor an audit entry behind.
TEST_F(AcmeSuccess, AnUnreadableCertificateFailsAndWritesNothing) {
    const auto o = order({"d.example.test"});
    auto r = finish(o, "no certificate here", "");
    EXPECT_FALSE(r.reply);
    EXPECT_EQ(r.error, "failed to parse ACME cert metadata: no certificates found in PEM");
    EXPECT_EQ(value("SELECT count(*) FROM ca_certs"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM audit_log"), "0");
}

TEST_F(AcmeSuccess, SupersededBreakGlassIsRevokedDurably) {
    add_break_glass("B6A1", "service:WEB.Example.test");  // the order's name, other case
    add_break_glass("B6A2", "other.example.test");         // a name outside the order
    add_break_glass("B6A3", "api.example.test");           // below the order's wildcard
    const auto o = order({"web.example.test", "*.example.test"});
    ASSERT_TRUE(finish(o, leaf_for({"web.example.test"}, {0x31}), "").reply);

    // A revocation has to show in four places: the flag on ca_certs, a row in ca_revocations, the
    // audit log and the CA's own answer. The checks go through them in turn.
    EXPECT_EQ(value("SELECT revoked FROM ca_certs WHERE serial = 'B6A1'"), "1");
    EXPECT_EQ(value("SELECT revoke_reason FROM ca_certs WHERE serial = 'B6A1'"), "superseded");
    EXPECT_NE(value("SELECT revoked_at FROM ca_certs WHERE serial = 'B6A1'"), "");
    EXPECT_EQ(value("SELECT count(*) FROM ca_revocations WHERE cert_serial = 'B6A1'"), "1");
    EXPECT_EQ(value("SELECT reason FROM ca_revocations WHERE cert_serial = 'B6A1'"), "superseded");
    EXPECT_EQ(value("SELECT revoked_by FROM ca_revocations WHERE cert_serial = 'B6A1'"), actor_);
    EXPECT_EQ(value("SELECT detail FROM audit_log WHERE event_type = 'break_glass_revoked_by_acme'"),
              "break-glass serial=B6A1 revoked, replaced by ACME cert serial=31");
    EXPECT_EQ(value("SELECT cert_serial FROM audit_log WHERE event_type = 'break_glass_revoked_by_acme'"),
              "B6A1");
    EXPECT_TRUE(activity_of(activity::Severity::Error).empty());
    EXPECT_TRUE(ca_says_revoked("B6A1"));
    for (const char* untouched : {"B6A2", "B6A3"}) {
        EXPECT_EQ(value("SELECT revoked FROM ca_certs WHERE serial = $1", std::string(untouched)), "0");
        EXPECT_FALSE(ca_says_revoked(untouched));
    }

    // The CA of the next start-up still knows it.
    open_ca();
    // Passes only if the revocation was stored, since the reopened CA has nothing from the memory
    // of the old one.
    EXPECT_TRUE(ca_says_revoked("B6A1"));
    EXPECT_FALSE(ca_says_revoked("B6A2"));
}

// Each case is a different way for the CA not to confirm the revocation. The ACME order succeeds
// every time, and the break-glass certificate stays valid with an error event that gives the
// reason.
TEST_F(AcmeSuccess, ARefusedRevocationLeavesTheBreakGlassValidAndSaysWhy) {
    // Kept so that the scripted clients wrap the real one and not each other, and so that it can
    // be put back at the end.
    const auto real = state_->ca_client;
    // An empty error marks the case that throws; its expected text is taken from the exception
    // itself further down.
    struct Case {
        std::string name;
        ScriptedRevokeCa::Answer answer;
        std::string error;
    };
    using ca::RevocationOutcome;
    using ca::RevocationResponse;
    // The outcome alone is not trusted: "other serial" reports Revoked, but for FFFF, and still
    // counts as a refusal. A failure without text gets a general message, so the event never ends
    // in an empty reason.
    const std::vector<Case> cases = {
        {"throws",
         [](const std::string&) -> RevocationResponse {
             throw ca::CaClientError(ca::CaClientErrorKind::RevocationFailed, "ca offline");
         },
         ""},
        {"other serial",
         [](const std::string&) { return RevocationResponse{"FFFF", std::nullopt, RevocationOutcome::Revoked}; },
         "the CA answered for serial FFFF not C0"},
        {"not found",
         [](const std::string& s) { return RevocationResponse{s, std::nullopt, RevocationOutcome::NotFound}; },
         "the CA holds no certificate with serial C0"},
        {"failed with text",
         [](const std::string& s) { return RevocationResponse{s, "disk full", RevocationOutcome::Failed}; },
         "disk full"},
        {"failed without text",
         [](const std::string& s) { return RevocationResponse{s, std::nullopt, RevocationOutcome::Failed}; },
         "the CA reported an error"},
    };
    // One certificate is enough for all cases: as each refusal leaves it unrevoked, the next order
    // finds it again.
    add_break_glass("C0", "service:refused.example.test");
    // Goes up by one in each round, from 0x40 to 0x44, so every message names its own replacement.
    std::uint8_t serial = 0x40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state_->ca_client = std::make_shared<ScriptedRevokeCa>(real, c.answer);
        // Error events pile up over the cases, so each round checks for exactly one more than
        // before.
        const auto before = activity_of(activity::Severity::Error).size();
        const auto o = order({"refused.example.test"});
        ASSERT_TRUE(finish(o, leaf_for(o.domains, {serial}), "").reply);

        EXPECT_EQ(value("SELECT revoked FROM ca_certs WHERE serial = 'C0'"), "0");
        EXPECT_EQ(value("SELECT count(*) FROM ca_revocations"), "0");
        EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE event_type = 'break_glass_revoked_by_acme'"),
                  "0");
        auto errors = activity_of(activity::Severity::Error);
        ASSERT_EQ(errors.size(), before + 1);
        const auto& e = errors.back();
        // Two hex digits and the terminating zero: 0x40 becomes "40", the form in which the serial
        // appears in the message.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", serial);
        // Builds the same exception and takes its what(), so the test does not depend on how the
        // error class words its text.
        const std::string want_error = c.error.empty() ? std::string(ca::CaClientError(
                                                             ca::CaClientErrorKind::RevocationFailed,
                                                             "ca offline")
                                                             .what())
                                                       : c.error;
        EXPECT_EQ(e.message, "Break-glass certificate `C0` for `refused.example.test` was NOT revoked "
                             "after ACME certificate `" + std::string(hex) + "` replaced it: " +
                                 want_error + ". It stays valid until it expires");
        // The event names the plain host: the "service:" prefix of the stored subject is gone,
        // here as in the message.
        EXPECT_EQ(e.hostname, "refused.example.test");
        EXPECT_EQ(e.metadata->dump(), R"({"cert_serial":"C0","replacement_serial":")" +
                                          std::string(hex) + R"("})");
        ++serial;
    }
    // Nothing of the refusals survives a restart either.
    state_->ca_client = real;
    open_ca();
    // The client was scripted but the CA was the real one, so a revocation written past the client
    // would show up here.
    EXPECT_FALSE(ca_says_revoked("C0"));
}

// Database and CA must agree whichever of them fails. A trigger makes the write fail at two
// different moments, and both times neither side may keep the revocation.
TEST_F(AcmeSuccess, ARevocationTheDatabaseCannotRecordIsNotLeftInTheCaAlone) {
    exec("CREATE FUNCTION refuse_revocation() RETURNS trigger LANGUAGE plpgsql AS"
         " $$ BEGIN RAISE EXCEPTION 'revocations are read-only'; END $$");
    // The trigger decides the moment: BEFORE INSERT fails on the statement itself, a constraint
    // trigger that is INITIALLY DEFERRED only at COMMIT.
    struct Case {
        std::string trigger;  // when the write fails
        bool ca_revoked;
        std::string problem;
    };
    const std::vector<Case> cases = {
        // The row is refused before the CA is asked: the CA is never asked.
        {"CREATE TRIGGER refuse BEFORE INSERT ON ca_revocations FOR EACH ROW"
         " EXECUTE FUNCTION refuse_revocation()",
         false,
         "was NOT revoked after ACME certificate `51` replaced it: insert_revocation: "
         "ERROR:  revocations are read-only"},
        // The commit fails after the CA revoked: the CA takes its entry back,
        // so nothing holds a revocation a restart would forget.
        {"CREATE CONSTRAINT TRIGGER refuse AFTER INSERT ON ca_revocations DEFERRABLE"
         " INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_revocation()",
         false,
         "was NOT revoked after ACME certificate `52` replaced it: "
         "ERROR:  revocations are read-only"},
    };
    // Tied to the case texts above, which name `51` and `52`: a case added or moved needs its
    // number changed to match.
    std::uint8_t serial = 0x51;
    std::string bg = "D1";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trigger);
        exec(c.trigger);
        // The trigger is already active, but it sits on ca_revocations, so this insert into
        // ca_certs does not set it off.
        add_break_glass(bg, "db.example.test");
        const auto o = order({"db.example.test"});
        // The failed revocation does not undo the issuance: the new certificate is still answered.
        ASSERT_TRUE(finish(o, leaf_for(o.domains, {serial}), "").reply);
        // For the deferred trigger this is the main check: the CA had already revoked, and must
        // have taken that back after the failed commit.
        EXPECT_EQ(ca_says_revoked(bg), c.ca_revoked);
        EXPECT_EQ(value("SELECT revoked FROM ca_certs WHERE serial = $1", bg), "0");
        EXPECT_EQ(value("SELECT count(*) FROM ca_revocations"), "0");
        EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE event_type ="
                        " 'break_glass_revoked_by_acme' AND cert_serial = $1",
                        bg),
                  c.ca_revoked ? "1" : "0");
        auto errors = activity_of(activity::Severity::Error);
        ASSERT_FALSE(errors.empty());
        // A prefix test again, because more text may follow the database's error message.
        EXPECT_EQ(errors.back().message.rfind("Break-glass certificate `" + bg +
                                                  "` for `db.example.test` " + c.problem,
                                              0),
                  0u)
            << errors.back().message;
        // Both cases name their trigger "refuse", so the first must be dropped or the second
        // CREATE would fail.
        exec("DROP TRIGGER refuse ON ca_revocations");
        // Takes the old certificate out of the search. D1 is still unrevoked and has the same
        // subject, so the next order would otherwise try to revoke it along with D2.
        exec("UPDATE ca_certs SET break_glass = 0 WHERE serial = $1", bg);
        ++serial;
        bg = "D2";
    }
}

}  // namespace
