// Error classification and retry schedule, the `replaces` refusal test, the
// allowlist, the ARI identifier and the chain split.
#include <gtest/gtest.h>

#include "acme/orders.hpp"
#include "support/errors.hpp"

namespace {

using acme::retry::ErrorClass;
using testsupport::error_of;

// The class comes from the problem type and the HTTP status of the CA's
// answer; the words of a detail or a message never decide.
TEST(AcmeRetry, ClassifiesByProblemTypeAndStatus) {
    const std::string urn = "urn:ietf:params:acme:error:";
    // Builds the error as a CA answer would yield it. With an empty type the document has no
    // "type" member at all, which leaves the status as the only thing to classify by.
    auto problem = [&](long status, const std::string& type, const std::string& detail) {
        nlohmann::json doc{{"detail", detail}, {"status", status}};
        if (!type.empty()) doc["type"] = urn + type;
        return acme::ProblemError("ACME request refused: status " + std::to_string(status) +
                                      (type.empty() ? "" : ", " + urn + type) + ": " + detail,
                                  status, type.empty() ? "" : urn + type, detail, doc);
    };
    struct Case {
        const char* name;
        acme::ProblemError error;
        ErrorClass want;
    };
    // The problem type outranks the status, so `rateLimited` under 403 is still a rate limit; a
    // 429 counts by itself when no type is given. "generate" and "separate" both contain the
    // letters "rate", which a search through the words would take for a rate limit.
    const std::vector<Case> cases = {
        {"rateLimited", problem(429, "rateLimited", "too many new orders"), ErrorClass::RateLimit},
        {"rateLimited under another status", problem(403, "rateLimited", "later"),
         ErrorClass::RateLimit},
        {"429 without a problem type", problem(429, "", "slow down"), ErrorClass::RateLimit},
        {"'generate' is not a rate limit",
         problem(500, "serverInternal", "failed to generate certificate"), ErrorClass::Transient},
        {"'separate' is not a rate limit", problem(400, "malformed", "JWS has separate signatures"),
         ErrorClass::Transient},
        {"'quota' in a detail", problem(503, "serverInternal", "quota service down"),
         ErrorClass::Transient},
        {"unauthorized", problem(403, "unauthorized", "Correct value not found for DNS challenge"),
         ErrorClass::DnsPropagation},
        {"dns", problem(400, "dns", "SERVFAIL looking up TXT"), ErrorClass::DnsPropagation},
        {"incorrectResponse", problem(403, "incorrectResponse", "wrong value"),
         ErrorClass::DnsPropagation},
        {"badNonce after its retries", problem(400, "badNonce", "bad nonce"),
         ErrorClass::Transient},
        {"5xx without a body", problem(502, "", ""), ErrorClass::Transient},
    };
    for (const auto& c : cases) EXPECT_EQ(acme::retry::classify_error(c.error), c.want) << c.name;
    // Words alone decide nothing, and only the outermost error counts.
    for (const char* text : {"Error: rateLimited", "HTTP 429", "Too Many Requests",
                             "urn:ietf:params:acme:error:rateLimited", "challenge failed"})
        EXPECT_EQ(acme::retry::classify_error(core::Error(text)), ErrorClass::Transient) << text;
    // Copying the message into a plain error drops type and status. The text still says
    // `rateLimited` and 429, yet the result is Transient.
    const auto wrapped = core::Error(problem(429, "rateLimited", "x").what()).with_context("poll");
    EXPECT_EQ(acme::retry::classify_error(wrapped), ErrorClass::Transient);

    // A problem's Retry-After header is the hint; the text is read only without one.
    acme::ProblemError limited("limited", 429, urn + "rateLimited", "", nullptr, "120");
    EXPECT_EQ(acme::retry::parse_retry_after(limited), 120u);

    // The base doubles from 1000 ms, and up to half of it may be added on top: attempt 0 waits
    // 1000 to 1500 ms, attempt 4 waits 16000 to 24000 ms. Only the bounds are checked because the
    // exact delay may vary within them. Attempt 5 is the first to be refused.
    for (unsigned attempt = 0; attempt < 5; ++attempt) {
        const auto d = acme::retry::next_delay(ErrorClass::Transient, attempt);
        const long long base = 1000LL << attempt;
        EXPECT_TRUE(d.retry);
        EXPECT_GE(d.delay.count(), base);
        EXPECT_LE(d.delay.count(), base + base / 2);
    }
    EXPECT_FALSE(acme::retry::next_delay(ErrorClass::Transient, 5).retry);
    // DNS failures follow a schedule of their own: attempt 2 still waits two minutes, attempt 3
    // gives up.
    EXPECT_EQ(acme::retry::next_delay(ErrorClass::DnsPropagation, 2).delay.count(), 120000);
    EXPECT_FALSE(acme::retry::next_delay(ErrorClass::DnsPropagation, 3).retry);
    EXPECT_EQ(acme::retry::next_delay(ErrorClass::RateLimit, 0).reason,
              "rate limit: no immediate retry, lifecycle manager will handle");

    // The text search ignores case, skips a doubled colon and blanks, and stops at the first
    // non-digit, so `7s` reads as 7. A date in place of seconds gives no hint, and neither does a
    // number too large to hold, which must not wrap into some short wait.
    EXPECT_EQ(acme::retry::parse_retry_after(core::Error("x Retry-After: 120 y")), 120u);
    EXPECT_EQ(acme::retry::parse_retry_after(core::Error("retry-after:: 7s")), 7u);
    EXPECT_FALSE(acme::retry::parse_retry_after(core::Error("Retry-After: Wed, 21 Oct")));
    EXPECT_FALSE(acme::retry::parse_retry_after(core::Error("nothing")));
    EXPECT_FALSE(acme::retry::parse_retry_after(core::Error("retry-after: 99999999999999999999999")));

    // The added context stands before the cause, and what() alone shows the whole chain.
    const auto transient = acme::acme_transient(core::Error("reset").with_context("revoke"));
    EXPECT_STREQ(transient.what(), "revoke: reset");
}

TEST(AcmeOrderChecks, ReplacesRefusalAllowlistAriIdAndChain) {
    // Both texts carry the same status and problem type, so here the wording does decide, unlike
    // in classify_error: `unauthorized` alone does not mean that the `replaces` field was refused.
    EXPECT_TRUE(acme::is_ari_replaces_unauthorized(core::Error(
        "status 403, urn:ietf:params:acme:error:unauthorized: account did not request the "
        "certificate being replaced")));
    EXPECT_FALSE(acme::is_ari_replaces_unauthorized(
        core::Error("status 403, urn:ietf:params:acme:error:unauthorized: no")));

    EXPECT_EQ(error_of([] { acme::check_acme_domain_allowlist({"a.test"}, {}); }),
              "ACME domain allowlist is empty - all ACME issuance is rejected (fail-closed). Adopt "
              "a certificate, or add domains under Settings.");
    // A wildcard name is allowed by the identical wildcard entry, and `web.example.org` by its
    // single label in place of the star.
    EXPECT_EQ(error_of([] {
                  acme::check_acme_domain_allowlist({"web.example.org", "*.example.org"},
                                                    {"*.example.org"});
              }),
              "(no error)");
    // The star stands for exactly one label: the bare `example.org` has none to match it and
    // `a.b.example.org` has one too many.
    for (const char* name : {"example.org", "a.b.example.org"})
        EXPECT_EQ(error_of([&] { acme::check_acme_domain_allowlist({name}, {"*.example.org"}); }),
                  std::string("domain '") + name +
                      "' is not authorized for ACME issuance - not on the ACME domain allowlist "
                      "(Settings)");
    // Case is ignored on both sides, the requested name and the stored entry.
    EXPECT_EQ(error_of([] { acme::check_acme_domain_allowlist({"EXAMPLE.ORG"}, {"Example.org"}); }),
              "(no error)");

    // The two halves are returned still encoded, just as they stood around the dot.
    EXPECT_EQ(acme::parse_ari_cert_id("YWJj.ZGVm"), (std::pair<std::string, std::string>{"YWJj", "ZGVm"}));
    // In turn: an empty first half, an empty second half, no dot, a third part, padding, and a
    // character outside the URL-safe alphabet.
    for (const char* bad : {".ZGVm", "YWJj.", "YWJj", "YWJj.ZGVm.YQ", "YWI=.ZGVm", "YW+j.ZGVm"})
        EXPECT_EQ(error_of([&] { acme::parse_ari_cert_id(bad); }), "invalid ARI certificate identifier")
            << bad;

    const std::string one = "-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n";
    const std::string two = "-----BEGIN CERTIFICATE-----\nB\n-----END CERTIFICATE-----\n";
    const std::string three = "-----BEGIN CERTIFICATE-----\nC\n-----END CERTIFICATE-----\n";
    // The first certificate is the leaf, whatever follows is the chain. Each chain entry gets a
    // newline in front of it, so the expected chain starts with an empty line.
    const auto split = acme::split_chain(one + two + three, {"a"});
    EXPECT_EQ(split.cert_pem, one);
    EXPECT_EQ(split.chain_pem, "\n" + two + "\n" + three);
    // A lone certificate is no error; its chain is simply empty.
    EXPECT_EQ(acme::split_chain(one, {}).cert_pem, one);
    EXPECT_TRUE(acme::split_chain(one, {}).chain_pem.empty());
}

}  // namespace
