// DNS-01 orders end to end against pebble: two mock DNS servers (the
// Ostrel's view and the CA's), a fake Cloudflare publishing into both.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "acme/orders.hpp"
#include "acme/registry.hpp"
#include "core/process.hpp"
#include "crypto/keys.hpp"
#include "dns_providers/cloudflare.hpp"
#include "fakes.hpp"
#include "support/csr.hpp"
#include "support/database.hpp"
#include "support/errors.hpp"
#include "support/log_capture.hpp"
#include "support/pebble.hpp"
#include "support/scoped_env.hpp"

namespace {

using testsupport::error_of;

constexpr const char* kPass = "orders-test-passphrase";
// A wildcard entry covers exactly one label, so `*.example.test` does not reach
// `web.caa.example.test`; the second entry lets the CAA case get past the allowlist and fail on
// CAA instead.
const std::vector<std::string> kAllow = {"*.example.test", "*.caa.example.test"};

// Member order is part of the setup: members are destroyed in reverse, so the provider and the
// fake Cloudflare go before the DNS fixture whose raw pointer the fake was given, and the client
// goes before its registry. SetUp fills them in dependency order as well: DNS first, then pebble,
// which needs a DNS address, then the registry, which needs pebble's directory.
class AcmeOrders : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::database_available()) GTEST_SKIP() << "no test PostgreSQL";
        if (!testsupport::pebble_available() || !testsupport::challtestsrv_available())
            GTEST_SKIP() << "pebble is not installed";
        db_ = std::make_unique<testsupport::TestDatabase>();
        dns_ = std::make_unique<testsupport::DnsFixture>();
        testsupport::PebbleOptions o;
        // Pebble resolves through the CA's view while `context_` below asks Ostrel's view. Keeping
        // the two apart lets a test show the right value to one side and a wrong or absent one to
        // the other.
        o.dns_server = dns_->ca_view.dns_address();
        pebble_ = std::make_unique<testsupport::Pebble>(o);
        // Must be in place before get_client below talks to pebble over HTTPS, because pebble's
        // certificate chains to its own CA file and not to a system root.
        trust_ = std::make_unique<testsupport::ScopedEnv>("SSL_CERT_FILE", pebble_->ca_file().c_str());
        auto pool = db_->pool();
        // The row has to exist before get_client asks for "pebble". Its `pebble.test` is the
        // issuer name that CAA records are compared with, and it comes back in the CAA refusal
        // text.
        acme::providers::create_custom(*pool, {"pebble", "Pebble", pebble_->directory_url(),
                                               std::nullopt, "pebble.test", false});
        registry_ = std::make_unique<acme::AcmeClientRegistry>(pool, kPass);
        client_ = registry_->get_client("ops@example.test", "pebble", false);
        const auto port = dns_->ostrel_view.dns_port();
        // The port is captured by value, since the lambda is stored in `context_` and runs long
        // after SetUp's locals are gone.
        context_.system_resolver = [port] {
            return dns::Resolver::at({"127.0.0.1"}, port, {std::chrono::seconds(2), 1});
        };
        cloudflare_ = std::make_unique<acmetest::FakeCloudflare>(dns_.get());
        provider_ = std::make_unique<dns_providers::CloudflareDns>("cf-token", "zone-1",
                                                                  cloudflare_->api_base());
        key_ = crypto::generate_ec_key(crypto::EcCurve::P256);
        // Bounds the wait for a record to show up. The unpublished-record test quotes this value
        // in its expected text ("after 3s"), so the two change together.
        timing_.propagation = std::chrono::seconds(3);
    }

    // Holds the shared client's mutex for the whole order. Tests that call the acme functions
    // directly take the same lock themselves, and none of them calls obtain() while holding it.
    acme::CertOnlyResult obtain(const std::vector<std::string>& names) {
        std::lock_guard lock(client_->mutex);
        return acme::obtain_dns01_with_csr(client_->client, *provider_,
                                           testsupport::make_csr_der(key_.get(), names), names,
                                           kAllow, std::nullopt, context_, timing_);
    }

    // openssl verify with pebble's root and the downloaded intermediates.
    std::string verify(const acme::CertOnlyResult& r) {
        // The process id keeps test processes running side by side from overwriting each other's
        // files.
        const auto dir = std::filesystem::temp_directory_path() /
                         ("korvane-acme-verify-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        // Each stream is a temporary that closes at the end of its statement, so all three files
        // are fully written before openssl reads them.
        std::ofstream(dir / "root.pem") << pebble_->management_get("/roots/0");
        std::ofstream(dir / "chain.pem") << r.chain_pem;
        std::ofstream(dir / "leaf.pem") << r.cert_pem;
        auto out = core::run_process({"/usr/bin/openssl", "verify", "-CAfile",
                                      (dir / "root.pem").string(), "-untrusted",
                                      (dir / "chain.pem").string(), (dir / "leaf.pem").string()},
                                     {});
        std::filesystem::remove_all(dir);
        // Both streams are returned so that a failed check shows openssl's reason in the test
        // output; on success the text holds "leaf.pem: OK" after the directory path, which is why
        // callers search for it instead of comparing.
        return out.out + out.err;
    }

    std::unique_ptr<testsupport::TestDatabase> db_;
    std::unique_ptr<testsupport::DnsFixture> dns_;
    std::unique_ptr<testsupport::Pebble> pebble_;
    std::unique_ptr<testsupport::ScopedEnv> trust_;
    std::unique_ptr<acme::AcmeClientRegistry> registry_;
    acme::SharedAcmeClientPtr client_;
    acme::DnsContext context_;
    std::unique_ptr<acmetest::FakeCloudflare> cloudflare_;
    std::unique_ptr<dns_providers::CloudflareDns> provider_;
    crypto::PKey key_;
    acme::OrderTiming timing_;
};

TEST_F(AcmeOrders, OnDemandOrderPublishesValidatesAndCleansUp) {
    const auto result = obtain({"web.example.test"});
    EXPECT_NE(result.cert_pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    EXPECT_NE(result.chain_pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    // The second verify() runs only when the check fails, because gtest evaluates streamed text on
    // failure alone.
    EXPECT_NE(verify(result).find("leaf.pem: OK"), std::string::npos) << verify(result);

    const auto requests = cloudflare_->requests();
    // The whole conversation for one name is a health check, a create, a lookup and a delete. The
    // indexes below rely on this count, so a mismatch stops the test here.
    ASSERT_EQ(requests.size(), 4u) << ::testing::PrintToString(requests);
    EXPECT_EQ(requests[0], "GET /client/v4/zones/zone-1");
    const std::string post_prefix =
        R"(POST /client/v4/zones/zone-1/dns_records {"content":")";
    ASSERT_EQ(requests[1].rfind(post_prefix, 0), 0u) << requests[1];
    // A DNS-01 value is a SHA-256 digest in unpadded base64url: 32 bytes give 43 characters. It
    // differs from run to run, so it is cut out of the request and put back into the expected
    // text, which pins everything around it.
    const std::string value = requests[1].substr(post_prefix.size(), 43);
    EXPECT_EQ(requests[1], post_prefix + value +
                               R"(","name":"_acme-challenge.web.example.test","ttl":120,"type":"TXT"})");
    // Removal looks the record up by type and name first and then deletes it by id.
    EXPECT_EQ(requests[2],
              "GET /client/v4/zones/zone-1/dns_records?type=TXT&name=_acme-challenge.web.example.test");
    EXPECT_EQ(requests[3], "DELETE /client/v4/zones/zone-1/dns_records/rec-1");
}

TEST_F(AcmeOrders, UnpublishedRecordFailsBeforeTheCaAndIsStillRemoved) {
    // The API still accepts the record, but DNS never serves it, so Ostrel's own check has to run
    // out of time.
    cloudflare_->publish = false;
    const auto error = error_of([&] { obtain({"web.example.test"}); });
    // rfind with position 0 is a starts-with test; the expected value that follows differs per run
    // and is left out.
    EXPECT_EQ(error.rfind("DNS TXT record `_acme-challenge.web.example.test` holds no value yet - "
                          "nothing is published at this name.\nExpected: ",
                          0),
              0u)
        << error;
    EXPECT_NE(error.find("\nStill not there after 3s, asked the zone's own authoritative "
                         "nameservers. The order was NOT burned"),
              std::string::npos)
        << error;
    const auto requests = cloudflare_->requests();
    ASSERT_FALSE(requests.empty());
    // The record was created at the provider even though it never became visible, so the failure
    // path has to delete it too.
    EXPECT_EQ(requests.back(), "DELETE /client/v4/zones/zone-1/dns_records/rec-1");
}

TEST_F(AcmeOrders, RefusalsBeforeAnythingIsSent) {
    // The record sits on the parent name: a CAA lookup climbs from `web.caa.example.test` to
    // `caa.example.test` and finds an issuer other than `pebble.test`.
    dns_->add_caa("caa.example.test", {{"issue", "other-ca.test"}});
    EXPECT_EQ(error_of([&] { obtain({"web.caa.example.test"}); }),
              "CAA preflight rejected 'web.caa.example.test': CAA records at 'caa.example.test' do "
              "not authorize 'pebble.test'");
    // CSR and name list agree here, so the allowlist is the only ground for refusal.
    EXPECT_EQ(error_of([&] {
                  std::lock_guard lock(client_->mutex);
                  acme::obtain_dns01_with_csr(client_->client, *provider_,
                                              testsupport::make_csr_der(key_.get(), {"a.other.test"}),
                                              {"a.other.test"}, kAllow, std::nullopt, context_,
                                              timing_);
              }),
              "domain 'a.other.test' is not authorized for ACME issuance - not on the ACME domain "
              "allowlist (Settings)");
    // Both names in the CSR match the allowlist; the refusal comes from the CSR carrying one name
    // more than was asked for.
    EXPECT_EQ(error_of([&] {
                  std::lock_guard lock(client_->mutex);
                  acme::obtain_dns01_with_csr(
                      client_->client, *provider_,
                      testsupport::make_csr_der(key_.get(), {"web.example.test", "x.example.test"}),
                      {"web.example.test"}, kAllow, std::nullopt, context_, timing_);
              }),
              "CSR SAN mismatch: expected [\"web.example.test\"], got [\"web.example.test\", "
              "\"x.example.test\"]");
    // Comes last because the flag stays set and would make every later order in this test stop at
    // the health check.
    cloudflare_->fail_health = true;
    EXPECT_EQ(error_of([&] { obtain({"web.example.test"}); })
                  .rfind("DNS provider health check failed: HTTP status client error (401)", 0),
              0u);
    // Covers all four refusals together: lookups and health checks may have gone out, but no
    // record was created.
    for (const auto& r : cloudflare_->requests()) EXPECT_EQ(r.rfind("POST", 0), std::string::npos) << r;
}

TEST_F(AcmeOrders, ManualOrderStartedThenCompletedTwice) {
    const std::vector<std::string> names = {"manual.example.test"};
    const auto csr = testsupport::make_csr_der(key_.get(), names);
    // One lock spans both start and complete, as every step uses the same client.
    std::lock_guard lock(client_->mutex);
    auto& client = client_->client;
    const auto started = acme::start_dns01_order(client, csr, names, kAllow, std::nullopt, context_);
    ASSERT_EQ(started.challenges.size(), 1u);
    const auto& challenge = started.challenges[0];
    EXPECT_EQ(challenge.domain, "manual.example.test");
    EXPECT_EQ(challenge.txt_record, "_acme-challenge.manual.example.test");

    // Not yet published: refused at the one-look pre-check.
    EXPECT_NE(error_of([&] {
                  acme::complete_dns01_order(client, csr, names, kAllow, started.order_url,
                                             started.challenges, context_, timing_);
              }).find("Add or correct the record, wait for propagation, then try again."),
              std::string::npos);
    // Set through the fixture and not through a single view, since Ostrel's pre-check and the CA's
    // validation both have to find it. The refused attempt above did not spend the order: the same
    // order_url is completed now.
    dns_->set_txt(challenge.txt_record, challenge.txt_value);
    const auto first = acme::complete_dns01_order(client, csr, names, kAllow, started.order_url,
                                                  started.challenges, context_, timing_);
    EXPECT_NE(verify(first).find("leaf.pem: OK"), std::string::npos);
    // An order already valid is downloaded, not waited on.
    const auto second = acme::complete_dns01_order(client, csr, names, kAllow, started.order_url,
                                                   started.challenges, context_, timing_);
    // A fresh issuance would carry another serial number, so equal PEM text shows that the same
    // certificate was fetched again.
    EXPECT_EQ(second.cert_pem, first.cert_pem);
}

TEST_F(AcmeOrders, WrongValueAtTheCaEndsInvalid) {
    const std::vector<std::string> names = {"bad.example.test"};
    const auto csr = testsupport::make_csr_der(key_.get(), names);
    std::lock_guard lock(client_->mutex);
    auto& client = client_->client;
    const auto started = acme::start_dns01_order(client, csr, names, kAllow, std::nullopt, context_);
    ASSERT_EQ(started.challenges.size(), 1u);
    // Ostrel sees the right value and lets the order go on; the CA sees another one. The failure
    // therefore comes from the CA's validation and not from the pre-check.
    dns_->ostrel_view.set_txt(started.challenges[0].txt_record, started.challenges[0].txt_value);
    dns_->ca_view.set_txt(started.challenges[0].txt_record, "not-the-value");
    const auto error = error_of([&] {
        acme::complete_dns01_order(client, csr, names, kAllow, started.order_url,
                                   started.challenges, context_, timing_);
    });
    // Pebble puts the problem on the order itself, which ends the wait with it.
    EXPECT_EQ(error, "urn:ietf:params:acme:error:unauthorized: Correct value not found for DNS "
                     "challenge");
}

// The CA decided: an on-demand order it invalidated fails at once with the
// CA's own text; nothing is retried and the records are still removed.
TEST_F(AcmeOrders, OnDemandOrderTheCaInvalidatedFailsAtOnce) {
    // The record reaches Ostrel's view alone, so the propagation check passes and the CA is the
    // one to refuse.
    cloudflare_->publish_to_ca = false;
    timing_.retry_scale = 0.01;  // a retry would show in the log, not in the clock
    // Has to exist before obtain() runs, or a retry message would go unseen.
    testsupport::LogCapture logs;
    const auto started = std::chrono::steady_clock::now();
    const auto error = error_of([&] { obtain({"invalid.example.test"}); });
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(error.rfind("urn:ietf:params:acme:error:unauthorized: ", 0), 0u) << error;
    EXPECT_EQ(logs.text().find("ACME poll_ready failed"), std::string::npos) << logs.text();
    EXPECT_LT(took, std::chrono::seconds(20));
    const auto requests = cloudflare_->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().rfind("DELETE /client/v4/zones/zone-1/dns_records/", 0), 0u);
}

}  // namespace
