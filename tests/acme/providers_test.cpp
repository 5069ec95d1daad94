// The provider registry's store: validation, deletion guards, sealed EAB keys.
#include <gtest/gtest.h>

#include "acme/providers.hpp"
#include "ca/rotate.hpp"
#include "crypto/primitives.hpp"
#include "support/database.hpp"
#include "support/errors.hpp"

namespace {

using acme::providers::CustomProviderSpec;

using testsupport::error_of;

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned; an empty prefix matches any text.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Valid in every field apart from the given id, so a case that changes one field fails for that
// field alone.
CustomProviderSpec spec(std::string id) {
    return {std::move(id), "Test CA", "https://ca.test/dir", std::nullopt, "ca.test", false};
}

TEST(AcmeProviders, SeededRowsAndStagingDirectory) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto pool = db.pool();
    const auto le = acme::providers::get(*pool, "letsencrypt");
    ASSERT_TRUE(le);
    EXPECT_TRUE(le->builtin);
    EXPECT_TRUE(le->supports_ari);
    EXPECT_EQ(le->dup_cert_limit, 5);
    EXPECT_EQ(le->directory_for(true), *le->staging_directory_url);
    const auto google = acme::providers::get(*pool, "google");
    ASSERT_TRUE(google);
    // Without a staging directory the call throws; it does not fall back to the production
    // directory, which would turn a staging request into a real one.
    EXPECT_EQ(error_of([&] { (void)google->directory_for(true); }),
              "Google Trust Services has no staging directory - staging profiles require Let's "
              "Encrypt");
    EXPECT_FALSE(acme::providers::get(*pool, "nobody"));
    const auto all = acme::providers::list(*pool);
    // Counts the seeded rows of a fresh database, so it holds only while no custom provider has
    // been created in it.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all.front().display_name, "Google Trust Services");
}

TEST(AcmeProviders, CreateCustomChecksInOrder) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto pool = db.pool();
    const std::string id_error = "invalid ACME provider id (must be 1-64 chars of [a-z0-9-]): ";
    struct Case {
        CustomProviderSpec spec;
        std::string error;  // empty: accepted
    };
    // Takes the spec by value and returns the changed copy, which lets each table row state just
    // its one difference.
    auto with = [](CustomProviderSpec s, auto change) {
        change(s);
        return s;
    };
    const std::vector<Case> cases = {
        {spec(std::string(64, 'a')), ""},
        {spec(std::string(65, 'a')), id_error + std::string(65, 'a')},
        {spec(""), id_error},
        {spec("Upper"), id_error + "Upper"},
        {spec("under_score"), id_error + "under_score"},
        {spec("caf\xc3\xa9"), id_error + "caf\xc3\xa9"},
        {with(spec("plain"), [](auto& s) { s.directory_url = "http://ca.test/dir"; }),
         "ACME provider directory_url must start with https://"},
        {with(spec("upper-scheme"), [](auto& s) { s.directory_url = "HTTPS://ca.test/dir"; }),
         "ACME provider directory_url must start with https://"},
        {with(spec("stage"), [](auto& s) { s.staging_directory_url = "http://x"; }),
         "ACME provider staging_directory_url must start with https://"},
        // Where a metadata service or nobody answers.
        {with(spec("metadata"),
              [](auto& s) { s.directory_url = "https://169.254.169.254/latest/dir"; }),
         "ACME provider directory_url names a link-local address (169.254.169.254)"},
        {with(spec("v6-link"), [](auto& s) { s.directory_url = "https://[fe80::1]:8443/dir"; }),
         "ACME provider directory_url names a link-local address ([fe80::1])"},
        {with(spec("nowhere"), [](auto& s) { s.directory_url = "https://0.0.0.0/dir"; }),
         "ACME provider directory_url names the unspecified address (0.0.0.0)"},
        {with(spec("group"), [](auto& s) { s.staging_directory_url = "https://239.1.2.3/dir"; }),
         "ACME provider staging_directory_url names a multicast address (239.1.2.3)"},
        {with(spec("mapped"),
              [](auto& s) { s.directory_url = "https://[::ffff:169.254.1.1]/dir"; }),
         "ACME provider directory_url names a link-local address ([::ffff:169.254.1.1])"},
        {with(spec("local-pebble"),
              [](auto& s) { s.directory_url = "https://127.0.0.1:14000/dir"; }),
         ""},
        {with(spec("blank-caa"), [](auto& s) { s.caa_issuer_domain = "   "; }),
         "ACME provider caa_issuer_domain must not be empty"},
        {with(spec("spaced-caa"), [](auto& s) { s.caa_issuer_domain = " ca.test "; }), ""},
    };
    // Accepted rows stay in the one shared database, so each accepted case needs an id of its own;
    // a repeat would fail on insert, as the last check of this test shows.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { acme::providers::create_custom(*pool, c.spec); }),
                  c.error.empty() ? "(no error)" : c.error)
            << c.spec.id;
    }
    const auto spaced = acme::providers::get(*pool, "spaced-caa");
    ASSERT_TRUE(spaced);
    // The emptiness check ignores blanks, as the "blank-caa" row shows, but what is stored is the
    // text as given, spaces included.
    EXPECT_EQ(spaced->caa_issuer_domain, " ca.test ");
    EXPECT_FALSE(spaced->builtin);
    EXPECT_FALSE(spaced->supports_ari);
    // A taken id gets through validation and is refused by the insert; only the prefix is
    // compared, as the database's own message follows it.
    EXPECT_TRUE(starts_with(error_of([&] { acme::providers::create_custom(*pool, spec("spaced-caa")); }), "create_custom acme provider: "));
}

TEST(AcmeProviders, DeleteCustomGuards) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto pool = db.pool();
    EXPECT_EQ(error_of([&] { acme::providers::delete_custom(*pool, "letsencrypt"); }),
              "cannot delete builtin ACME provider: letsencrypt");
    EXPECT_EQ(error_of([&] { acme::providers::delete_custom(*pool, "ghost"); }),
              "unknown ACME provider: ghost");
    acme::providers::create_custom(*pool, spec("used"));
    // Written with plain SQL so that no CA is needed. The guard depends on `provider_id`; the
    // single byte in `creds_enc` plays no part, since delete_custom is given no passphrase to open
    // it with.
    pool->autocommit([](pqxx::nontransaction& tx) {
        tx.exec(
            "INSERT INTO acme_accounts (id, creds_enc, email, updated_by, created_at, updated_at, "
            "provider_id) VALUES ('a@x:used:production', '\\x00', 'a@x', 'h', "
            "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', 'used')");
    });
    EXPECT_EQ(error_of([&] { acme::providers::delete_custom(*pool, "used"); }),
              "ACME provider used is referenced by one or more ACME accounts");
    acme::providers::create_custom(*pool, spec("free"));
    acme::providers::delete_custom(*pool, "free");
    EXPECT_FALSE(acme::providers::get(*pool, "free"));
}

TEST(AcmeProviders, EabSealedTrimmedAndDecoded) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto pool = db.pool();
    const std::string pass = "provider-test-passphrase";
    // Both values carry the blanks and line break that pasting brings. They are trimmed before
    // storing: the id comes back as `kid-7`, and the six characters `AQIDBA` decode to the four
    // bytes 1, 2, 3, 4.
    acme::providers::set_eab(*pool, pass, "zerossl", " kid-7 ", "  AQIDBA\n");
    auto row = acme::providers::get(*pool, "zerossl");
    ASSERT_TRUE(row && row->eab_hmac_enc);
    EXPECT_EQ(row->eab_kid, std::optional<std::string>("kid-7"));
    EXPECT_EQ(acme::providers::decrypt_eab_hmac(pass, *row->eab_hmac_enc),
              (crypto::Bytes{1, 2, 3, 4}));
    // A wrong passphrase fails GCM authentication, so the caller gets an error and never garbage
    // bytes; the message tells the operator how to recover.
    EXPECT_TRUE(starts_with(error_of([&] { acme::providers::decrypt_eab_hmac("another-passphrase", *row->eab_hmac_enc); }), "failed to decrypt ACME provider EAB HMAC (typically after a CA passphrase rotation) - "
        "re-enter the EAB credentials in Settings → Certificate Providers: "));
    EXPECT_EQ(error_of([&] { acme::providers::set_eab(*pool, pass, "ghost", "k", "AQID"); }),
              "unknown ACME provider: ghost");
    acme::providers::clear_eab(*pool, "zerossl");
    // Read again because `row` is a copy taken before the clearing. The provider row itself stays;
    // only the two EAB fields become empty.
    row = acme::providers::get(*pool, "zerossl");
    EXPECT_FALSE(row->eab_kid);
    EXPECT_FALSE(row->eab_hmac_enc);

    // The decoders: URL-safe unpadded first, padded standard second.
    auto sealed = [&](const std::string& text) {
        // Seals under the label decrypt_eab_hmac uses, bypassing set_eab, so the decoder can be
        // handed text in any form, even bytes that are no valid text.
        return crypto::encrypt_aes256gcm(crypto::view(pass),
                                         crypto::view(ca::rotate::kAcmeProviderEabLabel),
                                         crypto::view(text));
    };
    // The digits of `-_8` are 62, 63 and 60, giving the bits 111110 111111 111100: two full bytes,
    // fb and ff, with two zero bits left over. The next check writes the same digits in the
    // standard alphabet with padding.
    EXPECT_EQ(acme::providers::decrypt_eab_hmac(pass, sealed("-_8")), (crypto::Bytes{0xfb, 0xff}));
    EXPECT_EQ(acme::providers::decrypt_eab_hmac(pass, sealed("+/8=")),
              (crypto::Bytes{0xfb, 0xff}));
    EXPECT_EQ(acme::providers::decrypt_eab_hmac(pass, sealed("QUJD")), (crypto::Bytes{'A', 'B', 'C'}));
    // URL-safe letters together with padding suit neither decoder: the first takes no `=`, the
    // second no `-` or `_`.
    EXPECT_TRUE(starts_with(error_of([&] { acme::providers::decrypt_eab_hmac(pass, sealed("-_8=")); }), "EAB HMAC is not valid base64/base64url"));
    // The UTF-8 check comes before base64 decoding, hence a different message from the one above.
    EXPECT_TRUE(starts_with(error_of([&] { acme::providers::decrypt_eab_hmac(pass, sealed("\xff\xfe")); }), "stored EAB HMAC is not UTF-8"));
}

}  // namespace
