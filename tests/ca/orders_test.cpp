/*
 * Checks issuance orders and the registration authority that produces them, first with pure
 * functions and then against a test database. An order is created signed, so the first tests alter
 * one property at a time and watch verify_order accept or refuse it. The database tests open a
 * built-in CA, take its order key and give it to the registration authority, so that the client
 * working on the same CA can redeem the orders made there. Expiry is forced by rewriting
 * expires_at in the table, and the following request is what settles the stale order. Refusals are
 * compared by their exact text or its beginning, so rewording an error breaks these tests.
 */
#include <gtest/gtest.h>
#include "support/errors.hpp"

#include <openssl/x509v3.h>

#include "ca/client.hpp"
#include "ca/order.hpp"
#include "ca/ra.hpp"
#include "ca/startup.hpp"
#include "core/text.hpp"
#include "db/ca/intermediates.hpp"
#include "db/ca/issuance.hpp"
#include "support.hpp"
#include "support/database.hpp"

using catest::TempDir;
using namespace std::chrono;

using testsupport::error_of;
namespace {

// The tests below depend on details of these values: two DNS names in sorted order give the
// reversal something to swap, and 47 days is what the tampering case turns into 48.
policy::CertProfile profile() {
    policy::CertProfile p;
    p.validity_days = 47;
    p.key_usage = "digitalSignature";
    p.eku = {"clientAuth", "serverAuth"};
    p.subject_cn = "service:a.internal";
    p.san_dns = {"a.internal", "b.internal"};
    p.policy_version = "v2";
    p.profile_version = "builtin-v2";
    return p;
}

// One key signs and verifies throughout the pure order tests. A key derived from another
// passphrase must fail on the same order.
const ca::OrderKey kKey = ca::derive_hmac_key("order key passphrase");

}  // namespace

// Starts from an order that verifies, so that each later failure can only come from the one change
// made to its copy.
TEST(IssuanceOrders, SignedFieldsCannotChangeUnnoticed) {
    auto o = ca::IssuanceOrder::create("", "", profile(), "CSR", kKey);
    EXPECT_EQ(o.signing_version, "v3");
    EXPECT_EQ(o.nonce.size(), 64u);
    EXPECT_EQ(o.hmac_signature.size(), 64u);
    // A new order lives for five minutes, counted from its own created_at and not from a second
    // reading of the clock.
    EXPECT_EQ(o.expires_at - o.created_at, seconds(300));
    EXPECT_NO_THROW(ca::verify_order(o, kKey));
    // Each entry changes a single signed field. The two version entries show that the version text
    // is protected as well: an order signed as v3 passes neither as v1 nor as V3, so the spelling
    // is case-sensitive.
    const std::vector<std::pair<std::string, std::function<void(ca::IssuanceOrder&)>>> tamper = {
        {"subject", [](auto& x) { x.cert_profile.subject_cn += "x"; }},
        {"san", [](auto& x) { x.cert_profile.san_dns[0] = "c.internal"; }},
        {"validity", [](auto& x) { x.cert_profile.validity_days = 48; }},
        {"request id", [](auto& x) { x.request_id = "other"; }},
        {"order id", [](auto& x) { x.order_id = "other"; }},
        {"version v1", [](auto& x) { x.signing_version = "v1"; }},
        {"version V3", [](auto& x) { x.signing_version = "V3"; }},
    };
    // A fresh copy per entry keeps the changes from adding up. All of them must end in the same
    // message, so the error doesn't tell which field was altered.
    for (const auto& [name, change] : tamper) {
        auto copy = o;
        change(copy);
        EXPECT_EQ(error_of([&] { ca::verify_order(copy, kKey); }), "HMAC verification failed")
            << name;
    }
    // The CSR text is not among the signed fields: replacing it leaves the signature valid. Adding
    // it to the signed text would make this expectation fail.
    auto csr_changed = o;
    csr_changed.csr_pem = "other CSR";
    EXPECT_NO_THROW(ca::verify_order(csr_changed, kKey));
    // The order of the names doesn't count. Signing with b.internal before a.internal gives the
    // same signature as the original, so a list that comes back in another order still verifies.
    auto reversed = o;
    std::reverse(reversed.cert_profile.san_dns.begin(), reversed.cert_profile.san_dns.end());
    EXPECT_EQ(ca::sign_order_v3(reversed, kKey), o.hmac_signature);
    EXPECT_EQ(error_of([&] { ca::verify_order(o, ca::derive_hmac_key("another")); }),
              "HMAC verification failed");
}

TEST(IssuanceOrders, StatusExpiryAndOlderSigningForms) {
    auto o = ca::IssuanceOrder::create("", "", profile(), std::nullopt, kKey);
    // The expiry moment itself still belongs to the order's lifetime. At expires_at it passes, and
    // one nanosecond later it is refused.
    EXPECT_NO_THROW(ca::verify_order(o, kKey, o.expires_at));
    EXPECT_EQ(error_of([&] { ca::verify_order(o, kKey, o.expires_at + nanoseconds(1)); }),
              "order expired");
    // The first character is swapped for one that surely differs. With the signature wrong and the
    // time over, the answer is still "order expired", which fixes the time check ahead of the
    // signature check.
    auto bad_sig = o;
    bad_sig.hmac_signature[0] = bad_sig.hmac_signature[0] == 'a' ? 'b' : 'a';
    EXPECT_EQ(error_of([&] { ca::verify_order(bad_sig, kKey, o.expires_at + seconds(1)); }),
              "order expired");
    // Only a pending order verifies. The message names both the status found and the one expected.
    auto done = o;
    done.status = ca::IssuanceOrderStatus::Fulfilled;
    EXPECT_EQ(error_of([&] { ca::verify_order(done, kKey); }),
              "order status is fulfilled, expected pending");
    // An empty signing_version marks an order from before versions were recorded. Either of the
    // two older forms, v1 or legacy, is then accepted.
    auto old = o;
    old.signing_version = "";
    old.hmac_signature = ca::sign_order_v1(old, kKey);
    EXPECT_NO_THROW(ca::verify_order(old, kKey));
    old.hmac_signature = ca::sign_order_legacy(old, kKey);
    EXPECT_NO_THROW(ca::verify_order(old, kKey));
    // This signature is computed over the very order being checked, yet it fails: with an empty
    // version the v3 form is not tried, so a v3 order must carry its version.
    old.hmac_signature = ca::sign_order_v3(old, kKey);
    EXPECT_EQ(error_of([&] { ca::verify_order(old, kKey); }), "HMAC verification failed");
}

TEST(IssuanceOrders, CanonicalEncoders) {
    EXPECT_EQ(ca::escape_json_string("a\"b\\c\x01/é\n"), "a\\\"b\\\\c\\u0001/é\\n");
    // The array is sorted but keeps its duplicates: b, a, b becomes a, b, b.
    EXPECT_EQ(ca::canonicalise_array({"b", "a", "b"}), "[\"a\",\"b\",\"b\"]");
    EXPECT_EQ(ca::canonicalise_array({}), "[]");
    const auto t = sys_days(2024y / 5 / 1) + hours(12);
    // Whole seconds are written without a fraction, and half a second adds ".500". The zone is
    // written as +00:00, not as Z.
    EXPECT_EQ(ca::order_time_text(t), "2024-05-01T12:00:00+00:00");
    EXPECT_EQ(ca::order_time_text(t + milliseconds(500)), "2024-05-01T12:00:00.500+00:00");
}

TEST(RegistrationAuthority, ServerOrdersNeverBlockEachOtherAndCarryEveryName) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto pool = db.pool();
    TempDir dir;
    auto lock = ca::open_builtin_ca(dir.path() + "/ca", "ra passphrase", *pool, std::nullopt);
    // The registration authority must sign with the order key of this CA. With any other key the
    // client's issue calls below would be refused.
    const auto key = lock->read([](const ca::BuiltinCA& c) { return c.order_key(); });
    ca::RegistrationAuthority ra(pool, key);
    ca::EmbeddedCaClient client(dir.path() + "/ca", "ra passphrase", lock);
    auto k1 = catest::p256();
    auto k2 = catest::p256();
    // The first request's order stays pending (its caller failed or is slow).
    auto first =
        ra.process_csr_server_cert(catest::make_csr(k1.get(), "", {"a.internal", "b.internal"}),
                                   {"a.internal", "b.internal"}, "production", {}, false);
    EXPECT_EQ(first.cert_profile.san_dns, (std::vector<std::string>{"a.internal", "b.internal"}));
    auto second = ra.process_csr_server_cert(catest::make_csr(k2.get(), "", {"c.internal"}),
                                             {"c.internal"}, "production", {}, false);
    // The first order is still pending here, yet the second request gets an order of its own.
    // Redeeming the second before the first shows that neither waits for the other.
    EXPECT_NE(second.order_id, first.order_id);
    auto issued = client.issue(second);
    EXPECT_TRUE(issued.cert_pem.has_value());
    auto issued_first = client.issue(first);
    EXPECT_TRUE(issued_first.cert_pem.has_value());
    // The decision is audited.
    auto audits = pool->autocommit([](pqxx::nontransaction& tx) {
        return tx
            .exec(
                "SELECT count(*) FROM audit_log WHERE event_type = 'policy_decision' AND actor = "
                "'ra'")[0][0]
            .as<int>();
    });
    // One policy_decision row for each of the two requests made so far.
    EXPECT_EQ(audits, 2);
    // A server order whose time ran out ends as expired when the next one
    // comes, instead of staying pending for good.
    pool->autocommit([&](pqxx::nontransaction& tx) {
        // Moves the expiry into the past directly in the row instead of waiting five minutes.
        // Nothing changes the status at this point; that happens during the next request.
        tx.exec_params(
            "UPDATE issuance_orders SET expires_at = '2000-01-01T00:00:00+00:00' WHERE id = $1",
            first.order_id);
    });
    auto k3 = catest::p256();
    const auto third = ra.process_csr_server_cert(catest::make_csr(k3.get(), "", {"d.internal"}),
                                                  {"d.internal"}, "production", {}, false);
    EXPECT_EQ(db::issuance::get_issuance_order(*pool, first.order_id)->status, "expired");
    EXPECT_EQ(db::issuance::get_issuance_order(*pool, third.order_id)->status, "pending");
    // Failure texts of the CSR checks.
    EXPECT_EQ(error_of([&] {
                  // The limit is 64 * 1024 = 65536 characters, so 65537 is the smallest size
                  // refused. The text is no CSR at all, which shows that the size is checked
                  // before parsing.
                  ra.process_csr_server_cert(std::string(65537, 'x'), {}, "production", {}, false);
              }),
              "CSR exceeds maximum size (64KB)");
    EXPECT_EQ(error_of([&] {
                  // Names are compared with their case: A.internal in the CSR doesn't match
                  // a.internal in the request. The message lists the expected names first.
                  ra.process_csr_server_cert(catest::make_csr(k1.get(), "", {"A.internal"}),
                                             {"a.internal"}, "production", {}, false);
              }),
              "CSR SANs do not match command payload domains: expected [\"a.internal\"], got "
              "[\"A.internal\"]");
}

// A CSR whose subjectAltName holds exactly one dNSName of `value`, whatever it says.
std::string csr_with_one_dns_name(EVP_PKEY* key, const std::string& value) {
    // Builds the extension by hand because the value must reach the CSR as raw bytes, even with a
    // comma and "DNS:" inside. A textual extension config would split such a value into two names.
    crypto::X509Req req(X509_REQ_new());
    X509_REQ_set_pubkey(req.get(), key);
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, value.data(), static_cast<int>(value.size()));
    // From here g owns s, and the push below hands g to names. Neither may be freed on its own
    // afterwards.
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(names, g);
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    // The names are encoded into a new extension and stay owned by this function, so both stacks
    // need freeing.
    sk_X509_EXTENSION_push(exts, X509V3_EXT_i2d(NID_subject_alt_name, 0, names));
    X509_REQ_add_extensions(req.get(), exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    GENERAL_NAMES_free(names);
    // Signing comes last because the signature covers the public key and the extensions set above.
    X509_REQ_sign(req.get(), key, EVP_sha256());
    return crypto::x509_req_to_pem(req.get());
}

TEST(RegistrationAuthority, RequestedNamesAreHostNamesAndCsrKeysStrongEnough) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto pool = db.pool();
    TempDir dir;
    auto lock = ca::open_builtin_ca(dir.path() + "/ca", "ra passphrase", *pool, std::nullopt);
    const auto key = lock->read([](const ca::BuiltinCA& c) { return c.order_key(); });
    ca::RegistrationAuthority ra(pool, key);
    auto k = catest::p256();
    const std::vector<std::string> internal = {"corp.example"};
    // Puts the same names into the CSR and into the request, so a mismatch between the two can
    // never be the reason for a refusal. Returns the error text, or "(no error)" when the request
    // is accepted.
    auto ask = [&](const std::vector<std::string>& names) {
        return error_of([&] {
            ra.process_csr_server_cert(catest::make_csr(k.get(), "", names), names, "production",
                                       internal, false);
        });
    };
    const std::string label(60, 'a');
    // Four labels of 60 with three dots make 243 characters, and ".x.internal" adds 11 for 254,
    // one above the DNS limit of 253. Each label stays below 63, so only the total length is
    // wrong.
    const std::string name_254 = label + "." + label + "." + label + "." + label + ".x.internal";
    ASSERT_EQ(name_254.size(), 254u);
    // Among the bad names, the label of 64 letters is one above the limit of 63, and a.*.internal
    // has its star somewhere other than the first label.
    for (const std::string& name :
         std::vector<std::string>{"evil.com/.internal", "evil.com a.internal", ".internal",
                                  "a_b.internal", "a..internal", "a.internal.", "*", "a.*.internal",
                                  std::string(64, 'a') + ".internal", name_254}) {
        const auto err = ask({name});
        // Compares only the beginning, since the text goes on after "is not a host name".
        EXPECT_EQ(err.rfind("invalid domain name: '" + name + "' is not a host name", 0), 0u)
            << err;
    }
    // The last name comes from the internal list passed to the request and not from a built-in
    // suffix. The message shows the suffix without "*." and in lower case, so *.Corp.Example is
    // reported as corp.example.
    for (const std::string& name : std::vector<std::string>{
             "*.internal", "*.local", "*.svc.cluster.local", "*.Corp.Example"}) {
        EXPECT_EQ(ask({name}), "invalid domain name: '" + name +
                                   "' would cover the whole internal suffix " +
                                   core::to_lower(name.substr(2)) +
                                   ": a wildcard must stand under a name of its own");
    }
    // A wildcard under a name of its own is fine; duplicates are dropped.
    EXPECT_EQ(ask({"*.team.internal"}), "(no error)");
    // Both lists repeat f.internal but in different places and order. They still match, and the
    // order carries each name once.
    auto order = ra.process_csr_server_cert(
        catest::make_csr(k.get(), "", {"f.internal", "f.internal", "g.internal"}),
        {"f.internal", "g.internal", "f.internal"}, "production", internal, false);
    EXPECT_EQ(order.cert_profile.san_dns, (std::vector<std::string>{"f.internal", "g.internal"}));
    // One dNSName is one name, whatever its text says.
    const auto joined = error_of([&] {
        // Printed as text, this single name looks just like the two requested ones. It must fail,
        // so the comparison has to work on the decoded entries and not on a joined string.
        ra.process_csr_server_cert(csr_with_one_dns_name(k.get(), "h.internal, DNS:i.internal"),
                                   {"h.internal", "i.internal"}, "production", internal, false);
    });
    EXPECT_EQ(joined.rfind("CSR SANs do not match command payload domains", 0), 0u) << joined;
    // The issue road refuses weak keys too.
    auto weak = catest::key_of("RSA", 1024);
    EXPECT_EQ(error_of([&] {
                  ra.process_csr_server_cert(catest::make_csr(weak.get(), "", {"j.internal"}),
                                             {"j.internal"}, "production", internal, false);
              }),
              "invalid CSR: CSR key is RSA-1024: RSA keys need at least 2048 bits");
}

TEST(RegistrationAuthority, EnrollmentOrderIsReturnedIntactAndStaleOnesExpire) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto pool = db.pool();
    TempDir dir;
    auto lock = ca::open_builtin_ca(dir.path() + "/ca", "ra passphrase", *pool, std::nullopt);
    // Seeding twice must act like seeding once: the active intermediate is still version 1 after
    // the second call.
    ca::seed_intermediate_version(*pool, *lock);
    ca::seed_intermediate_version(*pool, *lock);
    auto active = db::intermediates::get_active_intermediate(*pool);
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(active->version, 1);
    const auto key = lock->read([](const ca::BuiltinCA& c) { return c.order_key(); });
    ca::RegistrationAuthority ra(pool, key);
    ca::EmbeddedCaClient client(dir.path() + "/ca", "ra passphrase", lock);
    // Has to be a UUID, since identity ids in any other form are refused by parse_identity_id.
    const std::string identity = "0d6f7e0a-1c2b-4d3e-8f90-a1b2c3d4e5f6";
    // Enrollment is checked against this row, so its identity, resource and profile must equal
    // what the enroll helper sends.
    pool->autocommit([&](pqxx::nontransaction& tx) {
        tx.exec_params(
            "INSERT INTO bindings (id, identity_id, resource_id, cert_profile, status, created_at, "
            "updated_at) VALUES ('bind-1', $1, 'res-1', 'agent-mtls', 'active', $2, $2)",
            identity, "2026-01-01T00:00:00+00:00");
    });
    auto k = catest::p256();
    const auto csr = catest::make_csr(k.get(), "vesko-7", {});
    // Everything but the CSR is fixed, so differences between the calls below come from the CSR or
    // from the state of the earlier order.
    auto enroll = [&](const std::string& c) {
        return ra.process_csr_enrollment(c, identity, "bind-1", "res-1", "agent-mtls", 365,
                                         policy::CertUsage::ClientMtls);
    };
    // Repeating the request while the order is pending returns that same order. The signature must
    // survive the trip through the database, so the second copy is verified too.
    auto a = enroll(csr);
    auto b = enroll(csr);
    EXPECT_EQ(b.order_id, a.order_id);
    EXPECT_EQ(b.hmac_signature, a.hmac_signature);
    EXPECT_NO_THROW(ca::verify_order(b, key));
    auto resp = client.issue(b);
    // Marking the order fulfilled with a serial also writes that serial to the binding, which the
    // query below reads back.
    db::issuance::update_issuance_order_status(*pool, resp.order_id, "fulfilled", resp.serial,
                                               std::nullopt);
    auto bound = pool->autocommit([](pqxx::nontransaction& tx) {
        return tx.exec("SELECT cert_serial FROM bindings WHERE id = 'bind-1'")[0][0]
            .as<std::string>();
    });
    EXPECT_EQ(bound, resp.serial.value());

    // A pending order whose time ran out does not hold the identity back.
    auto c = enroll(csr);
    pool->autocommit([&](pqxx::nontransaction& tx) {
        tx.exec_params(
            "UPDATE issuance_orders SET expires_at = '2000-01-01T00:00:00+00:00' WHERE id = $1",
            c.order_id);
    });
    auto d = enroll(csr);
    EXPECT_NE(d.order_id, c.order_id);
    EXPECT_EQ(db::issuance::get_issuance_order(*pool, c.order_id)->status, "expired");
    // Another key for the identity replaces the open order instead of
    // receiving a certificate for the old key.
    auto k2 = catest::p256();
    // Same subject, new key. The open order d is closed as rejected, not expired, because its time
    // had not run out.
    auto e = enroll(catest::make_csr(k2.get(), "vesko-7", {}));
    EXPECT_NE(e.order_id, d.order_id);
    EXPECT_EQ(db::issuance::get_issuance_order(*pool, d.order_id)->status, "rejected");
    EXPECT_NO_THROW(client.issue(e));

    // Binding refusals are audited and named by their variant.
    EXPECT_EQ(error_of([&] {
                  ra.process_csr_enrollment(csr, identity, "missing", "res-1", "agent-mtls", 365,
                                            policy::CertUsage::ClientMtls);
              }),
              "BindingNotFound");
    auto denied = pool->autocommit([](pqxx::nontransaction& tx) {
        return tx
            .exec(
                "SELECT detail FROM audit_log WHERE event_type = 'binding_authorization_denied'")[0]
                                                                                                 [0]
            .as<std::string>();
    });
    // The detail is compared as exact text: compact JSON with its keys in alphabetical order.
    EXPECT_EQ(denied,
              "{\"binding_id\":\"missing\",\"cert_profile\":\"agent-mtls\",\"identity_id\":\"" +
                  identity + "\",\"reason\":\"BindingNotFound\",\"resource_id\":\"res-1\"}");
}

// Needs no database: the row is built in memory and the current time is passed in, which makes the
// window edges exact.
TEST(RegistrationAuthority, BindingChecksInOrder) {
    const auto now = sys_days(2024y / 6 / 1);
    ca::BindingAuthorizationRequest req{"b", "id-1", "r-1", "p"};
    // A row that satisfies the request in every respect and has no time window. Each case spoils a
    // new copy of it.
    auto row = [] {
        ca::BindingRow r;
        r.id = "b";
        r.identity_id = "id-1";
        r.resource_id = "r-1";
        r.cert_profile = "p";
        r.status = "active";
        return r;
    };
    struct Case {
        std::string name;
        std::function<void(ca::BindingRow&)> change;
        std::string expect;
    };
    // The window includes its start and excludes its end: with now at midnight on June 1, a
    // valid_from of that moment passes and a valid_until of it is closed. A blank bound counts as
    // absent, but a date with a leading space closes the window even though it lies in the past.
    // Years 1 and 9999 don't fit a 64-bit nanosecond clock, which spans about 1677 to 2262, so the
    // comparison must not wrap around.
    const std::vector<Case> cases = {
        {"passes", [](auto&) {}, "(no error)"},
        {"identity first",
         [](auto& r) {
             // Two things are wrong at once, and the identity must be the one reported.
             r.identity_id = "x";
             r.status = "suspended";
         },
         "BindingIdentityMismatch"},
        {"resource", [](auto& r) { r.resource_id = "x"; }, "BindingResourceMismatch"},
        {"suspended", [](auto& r) { r.status = "suspended"; }, "BindingStatusRejected"},
        {"until now", [](auto& r) { r.valid_until = "2024-06-01T00:00:00+00:00"; },
         "BindingWindowClosed"},
        {"from now", [](auto& r) { r.valid_from = "2024-06-01T00:00:00Z"; }, "(no error)"},
        {"blank from", [](auto& r) { r.valid_from = "   "; }, "(no error)"},
        {"spaced from", [](auto& r) { r.valid_from = " 2024-01-01T00:00:00Z"; },
         "BindingWindowClosed"},
        {"no profile", [](auto& r) { r.cert_profile.reset(); }, "BindingProfileMismatch"},
        // A window may name any year.
        {"until 9999", [](auto& r) { r.valid_until = "9999-12-31T23:59:59Z"; }, "(no error)"},
        {"from 0001", [](auto& r) { r.valid_from = "0001-01-01T00:00:00Z"; }, "(no error)"},
        {"until 1700", [](auto& r) { r.valid_until = "1700-01-01T00:00:00Z"; },
         "BindingWindowClosed"},
        {"from 9999", [](auto& r) { r.valid_from = "9999-01-01T00:00:00Z"; },
         "BindingWindowClosed"},
    };
    for (const auto& c : cases) {
        auto r = row();
        c.change(r);
        EXPECT_EQ(error_of([&] { ca::authorize_against_binding(req, r, now); }), c.expect)
            << c.name;
    }
}

TEST(OrderStore, IdTextsAreCheckedBeforeAnythingIsWritten) {
    // An empty text is valid and stands for no identity; other text must be a UUID.
    EXPECT_EQ(db::issuance::parse_identity_id(""), db::issuance::kNoIdentity);
    EXPECT_EQ(error_of([] { db::issuance::parse_identity_id("abc"); }),
              "invalid identity id (not a uuid): abc");
    EXPECT_EQ(error_of([] {
                  db::issuance::parse_order_id("abc");
              }).rfind("invalid issuance order id (not a uuid): abc", 0),
              0u);
    // The id is quoted and escaped inside the message, so a"b can't end the quoted part early.
    EXPECT_STREQ(db::issuance::BindingNotFound("a\"b").what(),
                 "binding \"a\\\"b\" does not exist in public.bindings");
}
