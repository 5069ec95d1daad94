// One certificate, one identity: the database folds what earlier builds
// stored under another spelling of a certificate's fingerprint, and compares
// fingerprints in the form the program does.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "db/base/migrate.hpp"
#include "support/store_test.hpp"

namespace {

class FingerprintFold : public testsupport::StoreTest {
  protected:
    // Runs the folding migration again over what the test wrote, as on a
    // database an earlier build filled.
    void migrate_again() {
        exec("DELETE FROM schema_migrations WHERE name = '231_fingerprints_one_form.sql'");
        db::migrate(pool());
    }
    void identity(const std::string& key, const std::string& created_at) {
        exec(
            "INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256, serial,"
            " subject, issuer, not_before, not_after, sans, created_at, updated_at) VALUES ($1, $1,"
            " $1, '0A0B', 'shop.fold.test', 'Fold CA', '2026-01-01T00:00:00.000000+00:00',"
            " '2027-01-01T00:00:00.000000+00:00', '[\"shop.fold.test\"]', $2, $2)",
            key, created_at);
    }
    void observation(const std::string& id, const std::string& key, const Opt& target,
                     const std::string& vesko, const std::string& discovered_at, const Opt& path,
                     bool revoked = false) {
        exec(
            "INSERT INTO certificate_observations (id, target_id, source, discovered_at,"
            " cert_file_path, vesko_id, identity_key, last_observed_at, revoked, revoked_at,"
            " revoke_reason) VALUES ($1, $2, $3, $4::text, $5, $6, $7, $4::text, $8,"
            " CASE WHEN $8 THEN $4::text END, CASE WHEN $8 THEN 'key_compromise' END)",
            id, target, target ? "agent_scan" : "agent_discovery", discovered_at, path, vesko, key,
            revoked);
    }
};

TEST_F(FingerprintFold, TheDatabaseSpellsAFingerprintAsTheProgramDoes) {
    std::string pairs;
    for (int i = 0; i < 32; ++i) pairs += std::string(i ? ":" : "") + "aB";
    for (const std::string& s :
         {std::string(64, 'A'), "sha256:" + std::string(64, 'A'), "SHA256:" + std::string(64, 'f'),
          " sha256:SHA256:" + std::string(64, '0') + " ", pairs, "sha256:" + pairs,
          std::string(63, 'a'), std::string(64, 'g'), pairs + ":", std::string("sha256:aa"),
          std::string(""), std::string("fs:0A")}) {
        const auto db = value("SELECT canonical_sha256_fingerprint($1)", s);
        EXPECT_EQ(db, core::canonical_sha256_fingerprint(s).value_or("")) << "[" << s << "]";
    }
}

// A scan that spelt the fingerprint in upper case and the disk that spelt
// it in lower case made two identities: they become one, each place keeps
// one observation (the older), and what pointed at the other points at it.
TEST_F(FingerprintFold, TwoSpellingsOfOneCertificateBecomeOneIdentity) {
    const std::string hex(64, 'a');
    const std::string upper = "sha256:" + std::string(64, 'A');
    const std::string lower = "sha256:" + hex;
    const std::string colons = [&] {
        std::string c = "sha256:";
        for (int i = 0; i < 32; ++i) c += std::string(i ? ":" : "") + "AA";
        return c;
    }();
    const auto agent = add_agent("web1");
    identity(upper, "2026-02-01T00:00:00.000000+00:00");
    identity(lower, "2026-03-01T00:00:00.000000+00:00");
    identity(colons, "2026-04-01T00:00:00.000000+00:00");
    identity("sha256:odd", "2026-04-01T00:00:00.000000+00:00");  // no fingerprint: kept as it is
    // The scan's sighting under the upper-case key, an older and a newer one
    // of the same place under the others, the disk's under the lower case.
    observation("obs-scan", upper, "t-shop", agent, "2026-02-01T00:00:00.000000+00:00", {});
    observation("obs-scan-later", lower, "t-shop", agent, "2026-03-02T00:00:00.000000+00:00",
                "/etc/ssl/shop.pem", true);
    observation("obs-scan-latest", colons, "t-shop", agent, "2026-04-02T00:00:00.000000+00:00", {});
    observation("obs-disk", lower, {}, agent, "2026-03-01T00:00:00.000000+00:00",
                "/etc/ssl/shop.pem");
    observation("obs-odd", "sha256:odd", {}, agent, "2026-04-01T00:00:00.000000+00:00", {});
    exec(
        "INSERT INTO renewals (id, target_id, certificate_id, new_cert_id, method, status,"
        " started_at, hostname) VALUES ('6f0d8b6e-0f8e-4f7e-9d5c-3a1b2c3d4e5f', 't-shop',"
        " 'obs-scan-later', 'obs-scan-latest', 'acme', 'closed', canonical_now(),"
        " 'shop.fold.test')");
    for (const auto& [id, at] : std::vector<std::pair<std::string, std::string>>{
             {"obs-scan", "2026-02-02T00:00:00.000000+00:00"},
             {"obs-scan-later", "2026-03-03T00:00:00.000000+00:00"}})
        exec(
            "INSERT INTO acme_ari_state (certificate_id, ari_cert_id, status, updated_at) VALUES"
            " ($1, 'ari', 'supported', $2)",
            id, at);
    for (const auto& [key, at] : std::vector<std::pair<std::string, std::string>>{
             {upper, "2026-02-01T00:00:00.000000+00:00"},
             {lower, "2026-03-01T00:00:00.000000+00:00"}})
        exec(
            "INSERT INTO certificate_key_paths (identity_key, agent_id, key_path, cert_file_path,"
            " source, recorded_at) VALUES ($1, $2::uuid, $3, '/etc/ssl/shop.pem', 'install', $4)",
            key, agent, "/etc/ssl/" + at.substr(0, 7) + ".key", at);
    exec(
        "INSERT INTO cert_deployments (id, renewal_id, hostname, deployed_fingerprint, deployed_at,"
        " verify_after, served_fingerprint, created_at, updated_at) VALUES"
        " ('7a0d8b6e-0f8e-4f7e-9d5c-3a1b2c3d4e5f', '6f0d8b6e-0f8e-4f7e-9d5c-3a1b2c3d4e5f',"
        " 'shop.fold.test', $1, canonical_now(), canonical_now(), $2, canonical_now(),"
        " canonical_now())",
        upper, colons);
    const auto scan = add_scan("shop.fold.test", 443, "SHA256:" + std::string(64, 'A'),
                               "2026-04-02T00:00:00.000000+00:00", agent, "internal");

    migrate_again();

    EXPECT_EQ(
        value("SELECT string_agg(identity_key || '@' || created_at, ',' ORDER BY"
              " identity_key) FROM cert_identities"),
        lower + "@2026-02-01T00:00:00.000000+00:00,sha256:odd@2026-04-01T00:00:00.000000+00:00");
    EXPECT_EQ(value("SELECT fingerprint || ' ' || fingerprint_sha256 FROM cert_identities"
                    " WHERE identity_key = $1",
                    lower),
              lower + " " + lower);
    // The scan's place keeps its oldest observation, with what the others
    // knew: the revocation, and the freshest one's path.
    EXPECT_EQ(value("SELECT string_agg(id || ':' || identity_key, ',' ORDER BY id) FROM"
                    " certificate_observations"),
              "obs-disk:" + lower + ",obs-odd:sha256:odd,obs-scan:" + lower);
    EXPECT_EQ(value("SELECT revoked || ' ' || revoke_reason || ' ' || COALESCE(cert_file_path,"
                    " '-') || ' ' || last_observed_at FROM certificate_observations WHERE id ="
                    " 'obs-scan'"),
              "true key_compromise - 2026-04-02T00:00:00.000000+00:00");
    EXPECT_EQ(value("SELECT certificate_id || ' ' || new_cert_id FROM renewals"),
              "obs-scan obs-scan");
    EXPECT_EQ(value("SELECT string_agg(certificate_id || '@' || updated_at, ',') FROM"
                    " acme_ari_state"),
              "obs-scan@2026-02-02T00:00:00.000000+00:00");
    EXPECT_EQ(value("SELECT string_agg(identity_key || ' ' || key_path, ',') FROM"
                    " certificate_key_paths"),
              lower + " /etc/ssl/2026-03.key");
    EXPECT_EQ(value("SELECT deployed_fingerprint || ' ' || served_fingerprint FROM"
                    " cert_deployments"),
              lower + " " + lower);
    EXPECT_EQ(value("SELECT cert_info FROM scans WHERE id = $1", scan),
              "{\"fingerprint_sha256\":\"" + hex + "\"}");

    // A second run finds nothing to fold.
    const auto before = value(
        "SELECT string_agg(id || identity_key || COALESCE(cert_file_path, ''), ',' ORDER BY id)"
        " FROM certificate_observations");
    migrate_again();
    EXPECT_EQ(value("SELECT string_agg(id || identity_key || COALESCE(cert_file_path, ''), ','"
                    " ORDER BY id) FROM certificate_observations"),
              before);
    EXPECT_EQ(value("SELECT fold_certificate_fingerprints()"), "0");
}

}  // namespace
