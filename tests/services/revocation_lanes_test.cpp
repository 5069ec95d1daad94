// The revocation lanes: which authority revokes a certificate, the ACME
// lane against pebble with the account that ordered it, the identity check
// on the stored copy and the built-in CA's answers.
#include "services/dns_verify_fixture.hpp"

#include "acme/cert_facts.hpp"
#include "db/certificates/certificate_lookups.hpp"
#include "services/dns_verify.hpp"
#include "services/revocation.hpp"
#include "support/typed_ids.hpp"
#include "support/fake_acme.hpp"
#include "support/scripted_ca.hpp"
#include "support/test_certs.hpp"

namespace dns_verify_test {
namespace {

namespace rv = services::revocation;
using Kind = rv::RevokeFailure::Kind;

// An inventory record of a certificate PEM; returns the observation id.
std::string record_of(ManualOrders& t, const std::string& pem) {
    // The parsed fingerprint is rewritten to the inventory's form: colons removed, lower case,
    // "sha256:" in front, so "AB:CD" would become "sha256:abcd".
    const auto facts = acme::parse_cert_metadata(pem);
    std::string fp = "sha256:";
    for (char c : facts.fingerprint)
        if (c != ':') fp += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto id = db::store_support::new_uuid();
    // The fingerprint doubles as the identity key, which is why $1 fills three columns. The
    // observation below refers to this row through that key.
    t.exec(
        "INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256, serial,"
        " subject, issuer, not_before, not_after) VALUES ($1, $1, $1, $2, $3, $4,"
        " '2020-01-01T00:00:00+00:00', '2099-01-01T00:00:00+00:00')",
        fp, facts.serial, facts.subject, facts.issuer);
    t.exec(
        "INSERT INTO certificate_observations (id, source, discovered_at, serial_der_hex,"
        " identity_key) VALUES ($1, 'agent_scan', canonical_now(), $2, $3)",
        id, facts.serial_der_hex, fp);
    return id;
}

// Runs one certificate through its whole life: ordered from pebble over DNS-01, recorded in the
// inventory, assigned to a lane and revoked. The later steps change the same renewal and profile
// rows, so their order matters.
TEST_F(ManualOrders, EachCertificateIsRevokedByItsIssuer) {
    const std::string host = "web.example.test";
    managed_host(host);
    const auto m = open_manual(host);
    // The TXT record has to be in place before verification is completed, since the CA looks it up
    // to validate the order.
    dns_->set_txt(m.record, m.txt);
    services::dns_verify::complete_dns01_verification(
        *state_, testsupport::typed_renewal(m.renewal), operator_);
    const auto pem = renewal_value("issued_cert_pem", m.renewal);
    const auto cert = db::certificates::get_certificate(pool(), record_of(*this, pem));
    ASSERT_TRUE(cert);

    // The last argument alone changes the lane here: false gives the built-in CA even though an
    // ACME renewal for this certificate exists.
    EXPECT_TRUE(
        std::holds_alternative<rv::InternalCa>(rv::decide_revoke_lane(pool(), *cert, host, false)));
    const auto lane = rv::decide_revoke_lane(pool(), *cert, host, true);
    ASSERT_TRUE(std::holds_alternative<rv::OstrelAcme>(lane));
    EXPECT_STREQ(rv::lane_text(lane), "ostrel_acme");
    // This is a reference into lane, so lane must stay alive and unchanged until the revocation
    // below is done.
    const auto& ordering = std::get<rv::OstrelAcme>(lane).renewal;
    EXPECT_EQ(ordering.id, m.renewal);
    // The renewal must carry the account it was ordered with; the revocation below depends on it
    // once the profile no longer agrees.
    ASSERT_TRUE(ordering.acme_account);
    EXPECT_EQ(ordering.acme_account->email, "ops@example.test");

    // The stamped account revokes, though the host's profile now names another.
    exec("UPDATE renewal_profiles SET provider_id = 'letsencrypt' WHERE id = $1::uuid", profile_);
    const auto revoked = rv::revoke_at_issuing_ca(*state_, *cert, ordering, "key_compromise");
    // On success the variant holds the account that was used, otherwise the failure. The std::get
    // in the message runs only when the assertion fails, so it cannot throw on the good path.
    ASSERT_TRUE(std::holds_alternative<acme::AcmeAccountRef>(revoked))
        << std::get<rv::RevokeFailure>(revoked).message;
    EXPECT_EQ(std::get<acme::AcmeAccountRef>(revoked).provider_id, "pebble");
    // Asks pebble itself whether the certificate is revoked, rather than relying on the returned
    // value. The serial is lower-cased for the lookup path.
    std::string serial = acme::parse_cert_metadata(pem).serial;
    for (auto& c : serial) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto status =
        nlohmann::json::parse(pebble_->management_get("/cert-status-by-serial/" + serial));
    EXPECT_EQ(status["Status"], "Revoked") << status.dump();

    // Ordered by the Vesko over HTTP-01: its lane.
    exec("UPDATE renewals SET method = 'http01' WHERE id = $1::uuid", m.renewal);
    const auto vesko = rv::decide_revoke_lane(pool(), *cert, host, true);
    EXPECT_TRUE(std::holds_alternative<rv::VeskoAcme>(vesko));
    EXPECT_STREQ(rv::issuer_type_text(vesko), "acme");

    // Nothing names an account: nothing is asked.
    rv::OrderingRenewal orphan{m.renewal, "orphan.example.test", "dns01", pem, {}, {}};
    const auto none = rv::revoke_at_issuing_ca(*state_, *cert, orphan, "unspecified");
    ASSERT_TRUE(std::holds_alternative<rv::RevokeFailure>(none));
    EXPECT_EQ(std::get<rv::RevokeFailure>(none).kind, Kind::Unavailable);
    EXPECT_EQ(std::get<rv::RevokeFailure>(none).message,
              "no issuing account can be attributed: this renewal recorded none, no renewal "
              "profile names one for the hostname, and no default ACME account is configured");
}

// The stored copy must be shown to be this certificate before anything is
// revoked in its name.
TEST(RevocationIdentity, TheStoredCopyMustBeThisCertificate) {
    const auto ca = testsupport::make_cert(1, "Identity CA");
    const auto leaf = testsupport::make_cert(0xA1, "a.example.test", &ca);
    const auto other = testsupport::make_cert(0xB2, "b.example.test", &ca);
    // Each case fills only the fields it wants compared. A fingerprint such as "scan:x" is no
    // digest, which forces the check down to the serials.
    const auto row = [](std::string fingerprint, std::string serial,
                        std::optional<std::string> der_hex) {
        db::certificates::CertificateRow r;
        r.fingerprint = std::move(fingerprint);
        r.serial = std::move(serial);
        r.serial_der_hex = std::move(der_hex);
        return r;
    };
    struct Case {
        std::string name;
        std::string pem;
        db::certificates::CertificateRow cert;
        std::string error;  // start of the failure; empty: passes
    };
    const std::string not_this = "the stored copy is not this certificate (";
    // The strongest evidence available decides: a SHA-256 fingerprint first, then the DER serial,
    // then the plain serial. A matching digest passes with no serial at all, and with nothing to
    // compare the copy is refused. Serial 0xA1 has its top bit set, so DER encodes it as 00 A1;
    // the record's "a1" must still match.
    const std::vector<Case> cases = {
        {"same digest", leaf.pem, row(leaf.fingerprint, "", std::nullopt), ""},
        {"other digest", other.pem, row(leaf.fingerprint, "A1", "00a1"),
         not_this + "PEM fingerprint"},
        {"DER serial, leading zero and case aside", leaf.pem, row("scan:x", "", "a1"), ""},
        {"serial only", leaf.pem, row("scan:x", "A1", std::nullopt), ""},
        {"serial only, another certificate", other.pem, row("scan:x", "A1", std::nullopt),
         not_this + "PEM serial "},
        {"nothing to compare", other.pem, row("scan:x", "", std::nullopt), not_this},
        {"unreadable copy", "not a pem", row(leaf.fingerprint, "A1", "a1"),
         "the Ostrel's stored copy of this certificate is unreadable: "},
    };
    for (const auto& c : cases) {
        const auto failure = rv::pem_is_this_certificate(c.pem, c.cert);
        if (c.error.empty()) {
            EXPECT_FALSE(failure) << c.name << ": " << failure->message;
            continue;
        }
        ASSERT_TRUE(failure) << c.name;
        EXPECT_EQ(failure->kind, Kind::Unavailable) << c.name;
        // rfind with position 0 tests for a prefix, so the variable tail of the message, such as
        // the parser's own error, is not pinned.
        EXPECT_EQ(failure->message.rfind(c.error, 0), 0u) << c.name << ": " << failure->message;
    }
}

// The command to a Vesko carries the CA's stored copy of that very
// certificate: another row with the same serial value (a look-alike's, or
// an ACME leaf's) never stands in, and a record without a SHA-256
// fingerprint gets none.
class StoredCopy : public testsupport::StoreTest {};

TEST_F(StoredCopy, OnlyTheCopyWithTheRecordsDigest) {
    const auto ca = testsupport::make_cert(1, "Identity CA");
    const auto leaf = testsupport::make_cert(0xA1, "a.example.test", &ca);
    // Same serial and name as leaf but not issued by ca, so the two differ in their digest while a
    // lookup by serial could confuse them.
    const auto lookalike = testsupport::make_cert(0xA1, "a.example.test");
    // "00A1" sorts first: the look-alike's row is the one a serial finds first.
    for (const auto& [serial, pem] : std::vector<std::pair<std::string, std::string>>{
             {"00A1", lookalike.pem}, {"A1", leaf.pem}})
        exec(
            "INSERT INTO ca_certs (id, serial, subject, cert_pem, not_before, not_after) VALUES"
            " ($1, $2, 'a.example.test', $3, '2026-01-01T00:00:00+00:00',"
            " '2027-01-01T00:00:00+00:00')",
            "row-" + serial, serial, pem);
    // Every record carries serial "a1", which fits both stored rows as a number, so only the
    // fingerprint can select the right copy.
    const auto row = [](std::string fingerprint) {
        db::certificates::CertificateRow r;
        r.fingerprint = std::move(fingerprint);
        r.serial = "a1";
        return r;
    };
    EXPECT_EQ(rv::stored_copy_of(pool(), row(leaf.fingerprint)), leaf.pem);
    EXPECT_EQ(rv::stored_copy_of(pool(), row(lookalike.fingerprint)), lookalike.pem);
    // A well-formed digest that no stored copy has gives nothing, even though the serial would
    // match. There is no fallback to the serial.
    EXPECT_EQ(rv::stored_copy_of(pool(), row("sha256:" + std::string(64, 'e'))), std::nullopt);
    EXPECT_EQ(rv::stored_copy_of(pool(), row("scan:x")), std::nullopt);
}

// Each scripted answer goes through revoke_at_internal_ca, which returns nothing when the
// certificate counts as revoked and otherwise the text of the refusal.
TEST(RevocationAtTheBuiltinCa, OnlyTheCasRevocationOfThatSerialCounts) {
    using O = ca::RevocationOutcome;
    struct Case {
        std::string name;
        std::function<ca::RevocationResponse(const std::string&)> answer;
        std::optional<std::string> refusal;
    };
    // Serials are compared as numbers, so "00A1" answers for "A1" while "A2" is refused despite
    // its Revoked outcome. A failure uses the CA's own message if there is one and a general text
    // if not. A thrown client error is turned into a refusal and does not escape to the caller.
    const std::vector<Case> cases = {
        {"revoked",
         [](const std::string& s) {
             return ca::RevocationResponse{s, {}, O::Revoked};
         },
         std::nullopt},
        {"same number spelled otherwise",
         [](const std::string& s) {
             return ca::RevocationResponse{"00" + s, {}, O::Revoked};
         },
         std::nullopt},
        {"another serial",
         [](const std::string&) {
             return ca::RevocationResponse{"A2", {}, O::Revoked};
         },
         "the CA answered for serial A2 not A1"},
        {"not held",
         [](const std::string& s) {
             return ca::RevocationResponse{s, {}, O::NotFound};
         },
         "the CA holds no certificate with serial A1"},
        {"failed with a message",
         [](const std::string& s) {
             return ca::RevocationResponse{s, "disk full", O::Failed};
         },
         "disk full"},
        {"failed silently",
         [](const std::string& s) {
             return ca::RevocationResponse{s, {}, O::Failed};
         },
         "the CA reported an error"},
        {"client error",
         [](const std::string&) -> ca::RevocationResponse {
             throw ca::CaClientError(ca::CaClientErrorKind::RevocationFailed, "lock poisoned");
         },
         "revocation failed: lock poisoned"},
    };
    for (const auto& c : cases) {
        // A new CA for each case, so no answer carries over. Inside the loop this variable hides
        // the ca namespace for plain uses of the name.
        testsupport::ScriptedCa ca;
        ca.answer = c.answer;
        EXPECT_EQ(rv::revoke_at_internal_ca(ca, "A1", "unspecified"), c.refusal) << c.name;
    }
}

}  // namespace
}  // namespace dns_verify_test

namespace dns_verify_test {
namespace {

// The CA's answers to revokeCert, told apart: what to try again, what it
// refused, what counts as done.
class IssuingCaAnswers : public testsupport::StoreTest {
  protected:
    // The order matters: the fake server must run before its directory URL can be stored, and the
    // provider row must exist before the registry is asked for a client of "fake".
    void SetUp() override {
        StoreTest::SetUp();
        // A skip in the base fixture does not end this function by itself, so it has to return
        // here before touching the pool.
        if (IsSkipped()) return;
        fake_ = std::make_unique<testsupport::TrustedFakeAcme>();
        acme::providers::create_custom(
            pool(), {"fake", "Fake", fake_->directory_url(), std::nullopt, "fake-ca.test", false});
        state_.pool = pool_;
        state_.acme_registry = std::make_shared<acme::AcmeClientRegistry>(pool_, "passphrase");
        // Registered once; the revocations find it in the registry.
        state_.acme_registry->get_client("ops@example.test", "fake", false);
    }
    // Declared before state_, so it is destroyed after it: state_ gives up its hold on the ACME
    // registry while the fake server still exists.
    std::unique_ptr<testsupport::TrustedFakeAcme> fake_;
    AppState state_;
};

// Sends one revocation per case to the fake CA and checks how the answer is sorted: done, refused
// for good, or worth another try. It ends with two orders that must fail before any request is
// made.
TEST_F(IssuingCaAnswers, TransientAndFinalRefusalsAreToldApart) {
    using testsupport::AcmeAnswer;
    using testsupport::AcmeEndpoint;
    const auto ca = testsupport::make_cert(1, "Public CA");
    const auto leaf = testsupport::make_cert(0x51, "web.example.test", &ca);
    db::certificates::CertificateRow cert;
    cert.fingerprint = leaf.fingerprint;
    cert.serial = leaf.serial_hex;
    // These are the same three values SetUp registered, so the registry can supply the client for
    // this account.
    const acme::AcmeAccountRef stamped{"ops@example.test", "fake", false};
    const rv::OrderingRenewal ordering{"r-1", "web.example.test", "dns01", leaf.pem, {}, stamped};

    struct Case {
        std::string name;
        std::optional<AcmeAnswer> answer;  // none: the CA revokes
        std::optional<Kind> kind;          // none: revoked
        std::string message;               // start of the failure
    };
    // "alreadyRevoked" counts as done only with status 400; the same problem type with 403 is a
    // refusal. A 503 and a stale nonce are both Unreachable, although the nonce error is also a
    // 400, so neither the status nor the problem type is enough by itself.
    const std::vector<Case> cases = {
        {"revoked", std::nullopt, std::nullopt, ""},
        {"already revoked", AcmeAnswer::problem(400, "alreadyRevoked", "done before"), std::nullopt,
         ""},
        {"already revoked, forbidden", AcmeAnswer::problem(403, "alreadyRevoked", "not yours"),
         Kind::Refused, "ACME revocation refused: status=403"},
        {"server error", AcmeAnswer::problem(503, "serverInternal", "busy"), Kind::Unreachable,
         "ACME revocation not answered: status=503"},
        {"stale nonce", AcmeAnswer::problem(400, "badNonce", "stale"), Kind::Unreachable,
         "ACME revocation not answered: status=400"},
    };
    for (const auto& c : cases) {
        // The answer has to be scripted before the call that receives it. Without one the fake CA
        // accepts the revocation.
        if (c.answer) fake_->script(AcmeEndpoint::Revoke, *c.answer);
        const auto out = rv::revoke_at_issuing_ca(state_, cert, ordering, "key_compromise");
        if (!c.kind) {
            ASSERT_TRUE(std::holds_alternative<acme::AcmeAccountRef>(out))
                << c.name << ": " << std::get<rv::RevokeFailure>(out).message;
            EXPECT_EQ(std::get<acme::AcmeAccountRef>(out).email, "ops@example.test");
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<rv::RevokeFailure>(out)) << c.name;
        const auto& f = std::get<rv::RevokeFailure>(out);
        EXPECT_EQ(f.kind, *c.kind) << c.name;
        EXPECT_EQ(f.message.rfind(c.message, 0), 0u) << c.name << ": " << f.message;
        // Every failure names the account, its provider, the environment (false in the reference
        // reads as production) and how the account was found; "stamped" means it came from the
        // renewal itself.
        EXPECT_NE(f.message.find(" (account ops@example.test at fake (production; attributed by "
                                 "stamped))"),
                  std::string::npos)
            << f.message;
    }
    // Five cases, five requests: each call asks the CA once, and even the stale nonce is not
    // retried inside it.
    EXPECT_EQ(fake_->calls(AcmeEndpoint::Revoke).size(), cases.size());

    // Nothing is sent without this certificate's copy, or without its account.
    auto no_copy = ordering;
    // Both variants are copies, so each lacks exactly one thing: here the PEM, below an account
    // whose provider "gone" was never created.
    no_copy.issued_cert_pem.reset();
    auto unknown = ordering;
    unknown.acme_account = acme::AcmeAccountRef{"ops@example.test", "gone", false};
    // std::pair deduces const char* for both literals despite their different lengths, which gives
    // the list the single element type it needs.
    for (const auto& [o, start] :
         {std::pair{no_copy, "the Ostrel ordered this certificate but kept no copy of it"},
          std::pair{unknown,
                    "the ACME account that ordered this certificate (ops@example.test "
                    "at gone (production; attributed by stamped)) cannot be restored: "}}) {
        const auto out = rv::revoke_at_issuing_ca(state_, cert, o, "unspecified");
        ASSERT_TRUE(std::holds_alternative<rv::RevokeFailure>(out));
        EXPECT_EQ(std::get<rv::RevokeFailure>(out).kind, Kind::Unavailable);
        EXPECT_EQ(std::get<rv::RevokeFailure>(out).message.rfind(start, 0), 0u)
            << std::get<rv::RevokeFailure>(out).message;
    }
    // The count has not moved since the table ran, which proves that both failures were decided
    // locally.
    EXPECT_EQ(fake_->calls(AcmeEndpoint::Revoke).size(), cases.size());
}

}  // namespace
}  // namespace dns_verify_test
