// Error classification and retry schedule, the `replaces` refusal test, the
// allowlist, the ARI identifier and the chain split.
#include <gtest/gtest.h>

#include "acme/orders.hpp"
#include "support/errors.hpp"

namespace {

using acme::retry::ErrorClass;
using testsupport::error_of;

TEST(AcmeRetry, ClassifiesByTheOutermostMessage) {
    const std::vector<std::pair<std::string, ErrorClass>> cases = {
        {"Error: rateLimited", ErrorClass::RateLimit},
        {"HTTP 429", ErrorClass::RateLimit},
        {"Too Many Requests", ErrorClass::RateLimit},
        {"urn:ietf:params:acme:error:unauthorized", ErrorClass::DnsPropagation},
        {"challenge failed, quota reached", ErrorClass::RateLimit},
        {"connection reset", ErrorClass::Transient},
    };
    for (const auto& [text, cls] : cases)
        EXPECT_EQ(acme::retry::classify_error(core::Error(text)), cls) << text;
    // Only the outermost link counts.
    const auto wrapped = core::Error("too many requests").with_context("poll order");
    EXPECT_EQ(acme::retry::classify_error(wrapped), ErrorClass::Transient);

    for (unsigned attempt = 0; attempt < 5; ++attempt) {
        const auto d = acme::retry::next_delay(ErrorClass::Transient, attempt);
        const long long base = 1000LL << attempt;
        EXPECT_TRUE(d.retry);
        EXPECT_GE(d.delay.count(), base);
        EXPECT_LE(d.delay.count(), base + base / 2);
    }
    EXPECT_FALSE(acme::retry::next_delay(ErrorClass::Transient, 5).retry);
    EXPECT_EQ(acme::retry::next_delay(ErrorClass::DnsPropagation, 2).delay.count(), 120000);
    EXPECT_FALSE(acme::retry::next_delay(ErrorClass::DnsPropagation, 3).retry);
    EXPECT_EQ(acme::retry::next_delay(ErrorClass::RateLimit, 0).reason,
              "rate limit: no immediate retry, lifecycle manager will handle");

    EXPECT_EQ(acme::retry::parse_retry_after(core::Error("x Retry-After: 120 y")), 120u);
    EXPECT_EQ(acme::retry::parse_retry_after(core::Error("retry-after:: 7s")), 7u);
    EXPECT_FALSE(acme::retry::parse_retry_after(core::Error("Retry-After: Wed, 21 Oct")));
    EXPECT_FALSE(acme::retry::parse_retry_after(core::Error("nothing")));
    EXPECT_FALSE(acme::retry::parse_retry_after(core::Error("retry-after: 99999999999999999999999")));

    const auto transient = acme::acme_transient(core::Error("reset").with_context("revoke"));
    EXPECT_STREQ(transient.what(), "revoke: reset");
}

TEST(AcmeOrderChecks, ReplacesRefusalAllowlistAriIdAndChain) {
    EXPECT_TRUE(acme::is_ari_replaces_unauthorized(core::Error(
        "status 403, urn:ietf:params:acme:error:unauthorized: account did not request the "
        "certificate being replaced")));
    EXPECT_FALSE(acme::is_ari_replaces_unauthorized(
        core::Error("status 403, urn:ietf:params:acme:error:unauthorized: no")));

    EXPECT_EQ(error_of([] { acme::check_acme_domain_allowlist({"a.test"}, {}); }),
              "ACME domain allowlist is empty - all ACME issuance is rejected (fail-closed). Adopt "
              "a certificate, or add domains under Settings.");
    EXPECT_EQ(error_of([] {
                  acme::check_acme_domain_allowlist({"web.example.org", "*.example.org"},
                                                    {"*.example.org"});
              }),
              "(no error)");
    for (const char* name : {"example.org", "a.b.example.org"})
        EXPECT_EQ(error_of([&] { acme::check_acme_domain_allowlist({name}, {"*.example.org"}); }),
                  std::string("domain '") + name +
                      "' is not authorized for ACME issuance - not on the ACME domain allowlist "
                      "(Settings)");
    EXPECT_EQ(error_of([] { acme::check_acme_domain_allowlist({"EXAMPLE.ORG"}, {"Example.org"}); }),
              "(no error)");

    EXPECT_EQ(acme::parse_ari_cert_id("YWJj.ZGVm"), (std::pair<std::string, std::string>{"YWJj", "ZGVm"}));
    for (const char* bad : {".ZGVm", "YWJj.", "YWJj", "YWJj.ZGVm.YQ", "YWI=.ZGVm", "YW+j.ZGVm"})
        EXPECT_EQ(error_of([&] { acme::parse_ari_cert_id(bad); }), "invalid ARI certificate identifier")
            << bad;

    const std::string one = "-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n";
    const std::string two = "-----BEGIN CERTIFICATE-----\nB\n-----END CERTIFICATE-----\n";
    const std::string three = "-----BEGIN CERTIFICATE-----\nC\n-----END CERTIFICATE-----\n";
    const auto split = acme::split_chain(one + two + three, {"a"});
    EXPECT_EQ(split.cert_pem, one);
    EXPECT_EQ(split.chain_pem, "\n" + two + "\n" + three);
    EXPECT_EQ(acme::split_chain(one, {}).cert_pem, one);
    EXPECT_TRUE(acme::split_chain(one, {}).chain_pem.empty());
}

}  // namespace
