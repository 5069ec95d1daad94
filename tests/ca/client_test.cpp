// The embedded CA client: which variant each failure becomes, the info
// posture, and the intermediate reload of a CA whose root key is offline.
#include <gtest/gtest.h>
#include "support/errors.hpp"

#include <filesystem>

#include "ca/blocks.hpp"
#include "ca/client.hpp"
#include "ca/v1.hpp"
#include "ca/persistence.hpp"
#include "support.hpp"
#include "support/database.hpp"

using catest::TempDir;
namespace ps = ca::persistence;

using testsupport::error_of;
namespace {

constexpr const char* kPass = "client test passphrase";

ca::CaLockPtr fresh_lock() {
    return std::make_shared<ca::CaLock>(
        ca::BuiltinCA::init_with_algo(kPass, ca::KeyAlgorithm::EcdsaP256));
}

}  // namespace

TEST(CaClient, FailuresBecomeTheirVariantAndRevokeEchoesTheSerial) {
    auto lock = fresh_lock();
    ca::EmbeddedCaClient client("/nonexistent", kPass, lock);

    // A CSR that does not parse is an answer with the failure outcome.
    auto signed_resp = client.sign_client_csr("not a csr", 30);
    EXPECT_EQ(signed_resp.outcome, ca::IssuanceOutcome::Failed);
    EXPECT_FALSE(signed_resp.cert_pem);
    EXPECT_FALSE(signed_resp.serial);
    ASSERT_TRUE(signed_resp.error);
    EXPECT_EQ(signed_resp.error->rfind("invalid CSR: failed to parse CSR: ", 0), 0u)
        << *signed_resp.error;

    // An order the CA refuses: the display names the variant, then the order error.
    auto order =
        ca::IssuanceOrder::create("", "", policy::CertProfile{}, std::nullopt,
                                  lock->read([](const ca::BuiltinCA& c) { return c.order_key(); }));
    order.cert_profile.subject_cn = "changed after signing";
    try {
        client.issue(order);
        ADD_FAILURE() << "a tampered order was issued";
    } catch (const ca::CaClientError& e) {
        EXPECT_EQ(e.client_kind(), ca::CaClientErrorKind::IssuanceFailed);
        EXPECT_STREQ(e.what(),
                     "issuance failed: internal error: order verification failed: HMAC "
                     "verification failed");
    }

    // Any serial is recorded and echoed exactly as given, case included.
    auto rev = client.revoke("00aBcD", "unspecified");
    EXPECT_EQ(rev.serial, "00aBcD");
    EXPECT_EQ(rev.outcome, ca::RevocationOutcome::Revoked);
    EXPECT_EQ(client.info().revocation_count, 1u);
    try {
        client.revoke("not-hex", "unspecified");
        ADD_FAILURE() << "a serial that is no number was revoked";
    } catch (const ca::CaClientError& e) {
        EXPECT_EQ(e.client_kind(), ca::CaClientErrorKind::RevocationFailed);
        EXPECT_EQ(std::string(e.what()).rfind("revocation failed: ", 0), 0u) << e.what();
    }
}

TEST(CaClient, InfoDescribesBothCertificates) {
    auto lock = fresh_lock();
    ca::EmbeddedCaClient client("/nonexistent", kPass, lock);
    const auto info = client.info();
    EXPECT_EQ(info.posture, "self-contained");
    EXPECT_EQ(info.algo, "ecdsa-p256");
    EXPECT_EQ(info.root_subject, "CN=Korvane Ostrel Root CA, O=Korvane");
    EXPECT_EQ(info.intermediate_subject, "CN=Korvane Ostrel Intermediate CA, O=Korvane");
    EXPECT_EQ(info.intermediate_fingerprint,
              ps::cert_fingerprint(
                  lock->read([](const ca::BuiltinCA& c) { return c.intermediate_cert_pem(); })));
    EXPECT_EQ(info.root_fingerprint, ps::cert_fingerprint(client.root_cert_pem()));
    EXPECT_EQ(info.intermediate_versions, 1u);
    // The client answers with the wire family's types; the body is written from them.
    static_assert(std::is_same_v<ca::CaInfoResponse, wire::ca::v1::CaInfoResponse>);
    static_assert(std::is_same_v<ca::IssuanceResponse, wire::ca::v1::IssuanceResponse>);
    EXPECT_EQ(wire::ca::v1::CaInfoResponse{}.intermediate_versions, 1u);
    const auto body = wire::ca::v1::to_json(info);
    EXPECT_EQ(body["intermediate_subject"], info.intermediate_subject);
    EXPECT_EQ(body["intermediate_not_after"].get<std::string>().back(), 'Z');
    EXPECT_EQ(info.revocation_count, 0u);
    EXPECT_EQ(client.chain_pem().rfind(
                  lock->read([](const ca::BuiltinCA& c) { return c.intermediate_cert_pem(); }), 0),
              0u);
    const auto crl = client.get_crl();
    EXPECT_EQ(crl.rfind("-----BEGIN X509 CRL-----", 0), 0u);

    // Reload is refused while the CA holds its root key, and nothing changes.
    EXPECT_EQ(error_of([&] { client.reload_intermediate(); }),
              "CA unavailable: Intermediate reload is only available in ceremony mode. Use POST "
              "/api/admin/ca/rotate for self-contained mode.");
    EXPECT_EQ(client.info().intermediate_fingerprint, info.intermediate_fingerprint);
}

TEST(CaClient, CeremonyReloadReadsTheDirectoryAndInstallsOnlyAMatchingPair) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto pool = db.pool();
    TempDir base;
    const std::string dir = base.path() + "/ca";
    ca::BuiltinCA::init_persistent(dir, kPass, *pool, std::nullopt);
    // The root key leaves for offline storage; the root certificate stays.
    auto root_key = ps::read_key_file(dir, ps::kRootKeyFile, kPass);
    auto root_cert = crypto::x509_from_pem(ps::read_cert_file(dir, ps::kRootCertFile));
    std::filesystem::remove(dir + "/root_key.pem");
    auto lock = std::make_shared<ca::CaLock>(
        ca::BuiltinCA::init_persistent(dir, kPass, *pool, std::nullopt));
    ca::EmbeddedCaClient client(dir, kPass, lock);
    const auto before = client.info();
    EXPECT_EQ(before.posture, "ceremony");
    EXPECT_EQ(before.intermediate_versions, 1u);

    // A missing certificate file: the reader's outermost message only.
    const std::string saved = base.read("ca/intermediate_cert.pem");
    std::filesystem::remove(dir + "/intermediate_cert.pem");
    EXPECT_EQ(error_of([&] { client.reload_intermediate(); }),
              "internal error: read intermediate cert: read " + dir + "/intermediate_cert.pem");
    base.write("ca/intermediate_cert.pem", "garbage");
    EXPECT_EQ(error_of([&] {
                  client.reload_intermediate();
              }).rfind("internal error: parse intermediate cert: ", 0),
              0u);

    // A new key beside the old certificate is refused and leaves the CA as it was.
    auto fresh = ca::generate_keypair(ca::KeyAlgorithm::EcdsaP256);
    base.write("ca/intermediate_cert.pem", saved);
    ps::write_key_file(dir, ps::kIntermediateKeyFile, fresh.get(), kPass);
    EXPECT_EQ(error_of([&] { client.reload_intermediate(); }),
              // The client's prefix, then the CA error's own display.
              "internal error: internal error: New intermediate key does not match certificate");
    EXPECT_EQ(client.info().intermediate_fingerprint, before.intermediate_fingerprint);

    // The ceremony's new pair is installed and signs from then on.
    auto made = ca::build_intermediate_cert(root_key.get(), root_cert.get(), fresh.get(),
                                            ca::KeyAlgorithm::EcdsaP256, std::nullopt);
    const std::string made_pem = crypto::x509_to_pem(made.get());
    ps::write_cert_file(dir, ps::kIntermediateCertFile, made_pem);
    client.reload_intermediate();
    const auto after = client.info();
    EXPECT_EQ(after.intermediate_fingerprint, ps::cert_fingerprint(made_pem));
    EXPECT_EQ(after.root_fingerprint, before.root_fingerprint);
    EXPECT_EQ(after.posture, "ceremony");
    EXPECT_EQ(client.chain_pem().rfind(made_pem, 0), 0u);

    // The CRL is now signed by the new intermediate.
    base.write("crl.pem", client.get_crl());
    base.write("inter.pem", made_pem);
    auto verdict = catest::openssl(
        {"crl", "-in", base.file("crl.pem"), "-CAfile", base.file("inter.pem"), "-noout"});
    EXPECT_EQ(verdict.status, 0) << verdict.out;
}
