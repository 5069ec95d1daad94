// The Ostrel's own signed requests against pebble: revocation with a reason
// and its repeat, and the refusals before anything is signed.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "acme/orders.hpp"
#include "acme/registry.hpp"
#include "acme/signed.hpp"
#include "crypto/keys.hpp"
#include "dns_providers/cloudflare.hpp"
#include "rig.hpp"
#include "support/csr.hpp"
#include "support/database.hpp"
#include "support/errors.hpp"
#include "support/pebble.hpp"
#include "support/scoped_env.hpp"

namespace {

using testsupport::error_of;

TEST(AcmeSigned, ReasonCodes) {
    EXPECT_EQ(acme::revocation_reason_code("key_compromise"), 1);
    EXPECT_EQ(acme::revocation_reason_code("cessation_of_operation"), 5);
    EXPECT_FALSE(acme::revocation_reason_code("unspecified"));
    EXPECT_FALSE(acme::revocation_reason_code("Key_Compromise"));
}

TEST(AcmeSigned, PebbleRevocationWithReasonAndRepeat) {
    KORVANE_REQUIRE_DB();
    if (!testsupport::pebble_available() || !testsupport::challtestsrv_available())
        GTEST_SKIP() << "pebble is not installed";
    acmetest::PebbleRig rig("signed-test-passphrase");
    auto shared = rig.registry->get_client("ops@example.test", "pebble", false);
    auto& pebble = rig.pebble;
    auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    std::lock_guard lock(shared->mutex);
    auto& client = shared->client;
    const std::vector<std::string> names = {"revoke.example.test"};
    const auto issued = acme::obtain_dns01_with_csr(client, rig.provider,
                                                    testsupport::make_csr_der(key.get(), names),
                                                    names, {"*.example.test"}, std::nullopt, rig.context);

    acme::revoke_cert(client, issued.cert_pem, std::string("key_compromise"));
    auto cert = crypto::pem_read<crypto::X509Ptr>(issued.cert_pem, PEM_read_bio_X509, "certificate");
    crypto::Bn serial(ASN1_INTEGER_to_BN(X509_get_serialNumber(cert.get()), nullptr));
    char* hex = BN_bn2hex(serial.get());
    std::string serial_hex(hex);
    OPENSSL_free(hex);
    for (auto& c : serial_hex) c = static_cast<char>(std::tolower(c));
    const auto status = nlohmann::json::parse(pebble.management_get("/cert-status-by-serial/" + serial_hex));
    EXPECT_EQ(status["Status"], "Revoked") << status.dump();
    EXPECT_EQ(status["Reason"], 1) << status.dump();
    // Revoking again is answered alreadyRevoked, which counts as done.
    EXPECT_NO_THROW(acme::revoke_cert(client, issued.cert_pem, std::string("key_compromise")));

    EXPECT_EQ(error_of([&] { acme::revoke_cert(client, "not a pem", std::nullopt); })
                  .rfind("stored certificate PEM is unreadable: ", 0),
              0u);
    // Pebble offers no renewalInfo.
    EXPECT_EQ(error_of([&] { acme::mark_certificate_replaced(client, "YWJj.ZGVm"); }),
              "ARI unsupported: renewalInfo URL missing");
    EXPECT_EQ(error_of([&] { acme::renewal_info(client, "YWJj"); }),
              "invalid ARI certificate identifier");
}

}  // namespace
