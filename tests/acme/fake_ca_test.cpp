// The ACME code against a fake CA that checks every JWS and answers what
// pebble cannot: renewal information, the replacement notice, refused or
// altered `replaces` links, rate limits, badNonce on demand and the
// revocation answers.
#include <gtest/gtest.h>

#include <memory>

#include "acme/client.hpp"
#include "acme/orders.hpp"
#include "acme/signed.hpp"
#include "core/encoding.hpp"
#include "crypto/keys.hpp"
#include "dns_providers/cloudflare.hpp"
#include "fakes.hpp"
#include "support/challtestsrv.hpp"
#include "support/csr.hpp"
#include "support/errors.hpp"
#include "support/fake_acme.hpp"
#include "support/log_capture.hpp"
#include "support/test_certs.hpp"

namespace {

using testsupport::AcmeAnswer;
using testsupport::AcmeEndpoint;
using testsupport::error_of;
using testsupport::FakeAcme;

// Drives the ACME client against a scripted CA that records every call, so the tests can check
// what was sent as well as what came back. A test queues answers for an endpoint with script(),
// runs one client operation, then compares the error text, the recorded calls and the log. FakeRig
// supplies the CA with a registered account, and DnsRig supplies the DNS provider and resolver for
// tests that run a whole order. An endpoint without a queued answer behaves normally, which is how
// a scripted failure can be followed by success. The violations list gathers what the CA found
// wrong with requests, and most tests end by requiring it to be empty.
constexpr const char* kCertId = "YWJj.ZGVm";

// The root has to be declared before the leaf, because members are initialised in declaration
// order and the leaf is issued with a pointer to the root.
struct Chain {
    testsupport::MadeCert root = testsupport::make_cert(1, "Fake Root");
    testsupport::MadeCert leaf =
        testsupport::make_cert(0x1234, "web.example.test", &root, true, "web.example.test");
    // Leaf first, then its issuer, the order in which ACME delivers a chain.
    std::string pem() const { return leaf.pem + "\n" + root.pem; }
};

// Counts occurrences, so a test can tell one log line from a repeated one. The search goes on one
// character after each hit, which keeps the loop moving.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A fake CA, trusted through SSL_CERT_FILE, and an account registered there.
struct FakeRig {
    // The order of these members matters: the chain is read while the fake is being built, and the
    // client registers with the finished fake.
    Chain chain;
    testsupport::TrustedFakeAcme fake;
    acme::AcmeClient client;

    explicit FakeRig(FakeAcme::Options options = {}, bool supports_ari = true)
        : fake(with_chain(std::move(options), chain)), client(fake.registered_client()) {
        // Set after registration, so it affects later orders and not the account.
        client.supports_ari = supports_ari;
    }

  private:
    // Static, because it runs in the initialiser list before the object is complete. It puts the
    // chain into the options, so the CA delivers the certificates the tests compare with.
    static FakeAcme::Options with_chain(FakeAcme::Options o, const Chain& chain) {
        o.chain_pem = chain.pem();
        return o;
    }
};

// The Ostrel's DNS view with a fake Cloudflare publishing into it.
struct DnsRig {
    // Declared before the fake Cloudflare, which keeps a pointer to it and publishes records into
    // it. The provider comes last, since it needs the address of that fake API.
    testsupport::DnsFixture dns;
    acmetest::FakeCloudflare cloudflare{&dns};
    dns_providers::CloudflareDns provider{"cf-token", "zone-1", cloudflare.api_base()};
    acme::DnsContext context;
    DnsRig() {
        const auto port = dns.ostrel_view.dns_port();
        // Points the propagation check at the view in which the fake provider publishes. With the
        // host's resolver, the records would not be found.
        context.system_resolver = [port] {
            return dns::Resolver::at({"127.0.0.1"}, port, {std::chrono::seconds(2), 1});
        };
    }
};

const std::vector<std::string> kNames = {"web.example.test"};
// One wildcard entry covers web.example.test, so the allowlist does not stop the orders below.
const std::vector<std::string> kAllowlist = {"*.example.test"};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, and that
// must be the test body. The do/while makes it behave as one statement.
#define REQUIRE_DNS_FIXTURE()                                       \
    do {                                                            \
        if (!testsupport::challtestsrv_available())                 \
            GTEST_SKIP() << "pebble-challtestsrv is not installed"; \
    } while (0)

TEST(FakeCa, OnDemandOrderPassesEveryCheckOfTheCa) {
    REQUIRE_DNS_FIXTURE();
    FakeRig rig;
    DnsRig dns;
    auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    const auto csr = testsupport::make_csr_der(key.get(), kNames);
    const auto got = acme::obtain_dns01_with_csr(rig.client, dns.provider, csr, kNames, kAllowlist,
                                                 std::nullopt, dns.context);
    // The delivered chain is split: cert_pem holds the leaf by itself, while the root is found in
    // chain_pem.
    EXPECT_EQ(got.cert_pem, rig.chain.leaf.pem);
    EXPECT_NE(got.chain_pem.find(rig.chain.root.pem), std::string::npos);
    // The message after << is evaluated only on failure, so front() is not called on an empty
    // list.
    EXPECT_TRUE(rig.fake.violations().empty()) << rig.fake.violations().front();

    std::vector<AcmeEndpoint> seen;
    for (const auto& call : rig.fake.calls()) {
        seen.push_back(call.endpoint);
        // Account creation is left out, because no account URL exists yet and such a request
        // carries the public key instead. Later requests must name the account by kid and carry no
        // jwk.
        if (call.endpoint == AcmeEndpoint::NewAccount) continue;
        EXPECT_EQ(call.protected_header.value("kid", ""), rig.client.account->id());
        EXPECT_FALSE(call.protected_header.contains("jwk"));
    }
    // The readiness and certificate waits ask the order itself; the
    // finalize payload carries the CSR.
    using E = AcmeEndpoint;
    // Finalize comes only after a look at the order, and the certificate is fetched after a second
    // look. A change in the number of requests also fails here.
    const std::vector<E> want = {E::NewAccount,    E::NewOrder,  E::Authorization,
                                 E::Authorization, E::Challenge, E::Order,
                                 E::Finalize,      E::Order,     E::Certificate};
    EXPECT_EQ(seen, want);
    const auto finalize = rig.fake.calls(E::Finalize).at(0);
    // JOSE fields use base64url without padding, so the CSR is compared in that form.
    EXPECT_EQ(finalize.payload->at("csr"),
              core::base64_encode(std::span<const std::uint8_t>(csr), core::kBase64UrlNoPad));
    // The last request to the provider deletes the challenge record, so the order cleans up after
    // itself.
    EXPECT_EQ(dns.cloudflare.requests().back().rfind("DELETE ", 0), 0u);
}

TEST(FakeCa, BadNonceIsSentAgainWithTheAnswersNonce) {
    FakeRig rig;
    for (int rejected : {1, 2, 3, 4}) {
        // Calls pile up over the four rounds, so the count taken here lets each round look at its
        // own requests.
        const auto before = rig.fake.calls(AcmeEndpoint::NewOrder).size();
        // Taken before the order, to show below that no separate nonce request was made.
        const auto heads = rig.fake.nonce_requests();
        rig.fake.reject_nonces(rejected);
        const auto outcome = error_of([&] { rig.client.account->new_order(kNames, std::nullopt); });
        auto calls = rig.fake.calls(AcmeEndpoint::NewOrder);
        calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
        // Three retries at most: the fourth refusal is the caller's.
        const int sent = std::min(rejected, acme::kBadNonceRetries) + 1;
        // With 2 refusals, min(2, 3) + 1 gives 3 requests, the last of which succeeds. With 4
        // refusals, min(4, 3) + 1 gives 4 requests, all refused.
        ASSERT_EQ(calls.size(), static_cast<std::size_t>(sent)) << rejected;
        for (std::size_t i = 1; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i - 1].status, 400u);
            // Each retry must use the nonce that came with the refusal before it.
            EXPECT_EQ(calls[i].protected_header["nonce"], calls[i - 1].answered_nonce)
                << "retry " << i << " of " << rejected;
        }
        EXPECT_EQ(rig.fake.nonce_requests(), heads) << "the answers' nonces need no new-nonce";
        if (rejected > acme::kBadNonceRetries) {
            EXPECT_NE(outcome.find("urn:ietf:params:acme:error:badNonce"), std::string::npos)
                << outcome;
            rig.fake.reject_nonces(0);
        } else {
            EXPECT_EQ(outcome, "(no error)");
            EXPECT_EQ(calls.back().status, 201u);
        }
    }
    EXPECT_TRUE(rig.fake.violations().empty());
}

TEST(FakeCa, OwnSignedRequestsTakeAFreshNonceAndNeverRetry) {
    FakeRig rig;
    const auto heads = rig.fake.nonce_requests();
    // One refusal for each of the two requests below.
    rig.fake.reject_nonces(2);
    const auto revoke = error_of([&] {
        // The type of the exception matters as much as its text, so a transient error is thrown
        // again with a prefix that error_of can show.
        try {
            acme::revoke_cert(rig.client, rig.chain.leaf.pem, std::nullopt);
        } catch (const acme::AcmeTransientError& e) {
            throw std::runtime_error(std::string("transient: ") + e.what());
        }
    });
    EXPECT_EQ(
        revoke.rfind("transient: ACME revocation not answered: status=400 Bad Request body=", 0),
        0u)
        << revoke;
    // One request in spite of the badNonce answer: this path reports the refusal and does not send
    // again by itself.
    EXPECT_EQ(rig.fake.calls(AcmeEndpoint::Revoke).size(), 1u);
    EXPECT_EQ(error_of([&] {
                  acme::mark_certificate_replaced(rig.client, kCertId);
              }).rfind("ARI replacement update failed: status=400 Bad Request body=", 0),
              0u);
    EXPECT_EQ(rig.fake.calls(AcmeEndpoint::RenewalInfoPost).size(), 1u);
    // Two requests, two fresh nonces: each one fetched its own.
    EXPECT_EQ(rig.fake.nonce_requests(), heads + 2);
    EXPECT_TRUE(rig.fake.violations().empty());
}

TEST(FakeCa, RevocationAnswers) {
    FakeRig rig;
    const std::string html = "<html><body><h1>503 Service Unavailable</h1></body></html>";
    AcmeAnswer unavailable;
    unavailable.status = 503;
    unavailable.content_type = "text/html";
    unavailable.body = html;
    // The pair with the same problem type shows that the status counts too: at 400 alreadyRevoked
    // is taken as success, at 403 it is a refusal.
    const auto already = AcmeAnswer::problem(400, "alreadyRevoked", "certificate already revoked");
    const auto already_403 =
        AcmeAnswer::problem(403, "alreadyRevoked", "certificate already revoked");
    const auto unauthorized = AcmeAnswer::problem(403, "unauthorized", "not this account's");
    struct Case {
        const char* name;
        AcmeAnswer answer;
        std::optional<std::string> reason;
        std::string want;  // "" succeeds; "transient: " marks AcmeTransientError
    };
    // A 503 is transient, so the caller may try later, whereas the 403 answers are final. The body
    // is quoted as received, even when it is an HTML page and no ACME problem document.
    const std::vector<Case> cases = {
        {"revoked", AcmeAnswer{}, std::string("key_compromise"), ""},
        {"503 with an HTML page", unavailable, std::nullopt,
         "transient: ACME revocation not answered: status=503 Service Unavailable body=" + html},
        {"already revoked, 400", already, std::string("superseded"), ""},
        {"already revoked, 403", already_403, std::nullopt,
         "ACME revocation refused: status=403 Forbidden body=" + already_403.body},
        {"unauthorized", unauthorized, std::string("unspecified"),
         "ACME revocation refused: status=403 Forbidden body=" + unauthorized.body},
    };
    const auto der = crypto::x509_to_der(rig.chain.leaf.cert.get());
    const auto der_b64 =
        core::base64_encode(std::span<const std::uint8_t>(der), core::kBase64UrlNoPad);
    for (const auto& tc : cases) {
        rig.fake.script(AcmeEndpoint::Revoke, tc.answer);
        // Empty stands for success, so each row ends in one comparison.
        std::string got = "";
        try {
            acme::revoke_cert(rig.client, rig.chain.leaf.pem, tc.reason);
        } catch (const acme::AcmeTransientError& e) {
            got = std::string("transient: ") + e.what();
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, tc.want) << tc.name;
        const auto call = rig.fake.calls(AcmeEndpoint::Revoke).back();
        EXPECT_EQ(call.protected_header["url"], rig.fake.url("/revoke")) << tc.name;
        nlohmann::json want_payload{{"certificate", der_b64}};
        // The reason field is sent only when it says something: both a missing reason and
        // "unspecified" leave it out.
        if (tc.reason && *tc.reason != "unspecified")
            want_payload["reason"] = *acme::revocation_reason_code(*tc.reason);
        EXPECT_EQ(*call.payload, want_payload) << tc.name;
    }
    EXPECT_TRUE(rig.fake.violations().empty());

    FakeRig without({.revoke = false});
    // A directory without a revokeCert address fails before any request goes out, and the message
    // names that directory.
    EXPECT_EQ(error_of([&] { acme::revoke_cert(without.client, without.chain.leaf.pem, {}); }),
              "ACME directory " + without.fake.directory_url() + " advertises no revokeCert URL");
    EXPECT_TRUE(without.fake.calls(AcmeEndpoint::Revoke).empty());
}

TEST(FakeCa, ReplacementNotice) {
    FakeRig rig;
    // Both conflicts have status 409, so the problem type has to separate them: alreadyReplaced
    // means the goal is reached, anything else is an error.
    const auto already = AcmeAnswer::problem(409, "alreadyReplaced", "already replaced");
    const auto other = AcmeAnswer::problem(409, "malformed", "certificate is not yours");
    struct Case {
        const char* name;
        AcmeAnswer answer;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"accepted", AcmeAnswer::json(200, {{"anything", 1}}), "(no error)"},
        {"already replaced", already, "(no error)"},
        {"another conflict", other,
         "ARI replacement update failed: status=409 Conflict body=" + other.body},
    };
    for (const auto& tc : cases) {
        rig.fake.script(AcmeEndpoint::RenewalInfoPost, tc.answer);
        // The answer to an accepted notice is not examined further, as the arbitrary body of the
        // first row shows.
        EXPECT_EQ(error_of([&] { acme::mark_certificate_replaced(rig.client, kCertId); }), tc.want)
            << tc.name;
        const auto call = rig.fake.calls(AcmeEndpoint::RenewalInfoPost).back();
        EXPECT_EQ(call.url, rig.fake.renewal_info_url()) << tc.name;
        // The whole payload is compared, so an added field would be noticed.
        EXPECT_EQ(call.payload->dump(), R"({"certID":"YWJj.ZGVm","replaced":true})") << tc.name;
    }
    EXPECT_TRUE(rig.fake.violations().empty());

    FakeRig without({.renewal_info = false});
    // Without a renewalInfo address the notice fails, and no request is made.
    EXPECT_EQ(error_of([&] { acme::mark_certificate_replaced(without.client, kCertId); }),
              "ARI unsupported: renewalInfo URL missing");
    EXPECT_TRUE(without.fake.calls(AcmeEndpoint::RenewalInfoPost).empty());
}

TEST(FakeCa, RenewalInformation) {
    FakeRig rig;
    // The start carries an offset of two hours: 02:00 at +02:00 is 00:00 UTC, the value expected
    // below. The end is already in UTC.
    const nlohmann::json doc{
        {"suggestedWindow",
         {{"start", "2027-01-10T02:00:00+02:00"}, {"end", "2027-01-12T00:00:00Z"}}},
        {"explanationURL", "https://ca.test/why"}};
    struct Case {
        const char* name;
        AcmeAnswer answer;
        std::string want;  // error text, or the window and delay
    };
    // Retry-After may be a number of seconds or an HTTP date, and a date in the past gives 0
    // rather than a negative delay. Its absence is an error, even though the window itself is
    // readable.
    const std::vector<Case> cases = {
        {"with Retry-After", AcmeAnswer::json(200, doc).header("Retry-After", "21600"),
         "2027-01-10T00:00:00.000000+00:00 2027-01-12T00:00:00.000000+00:00 https://ca.test/why "
         "21600"},
        {"Retry-After already past",
         AcmeAnswer::json(200, doc).header("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"),
         "2027-01-10T00:00:00.000000+00:00 2027-01-12T00:00:00.000000+00:00 https://ca.test/why 0"},
        {"no Retry-After", AcmeAnswer::json(200, doc), "missing Retry-After header"},
        {"unreadable window",
         AcmeAnswer::json(200, {{"suggestedWindow", {{"start", "soon"}, {"end", "later"}}}})
             .header("Retry-After", "60"),
         "invalid ARI timestamp"},
    };
    for (const auto& tc : cases) {
        rig.fake.script(AcmeEndpoint::RenewalInfoGet, tc.answer);
        std::string got;
        try {
            const auto info = acme::renewal_info(rig.client, kCertId);
            // Window, link and delay are joined into one line, so a result and an error text can
            // be compared in the same way.
            got = info.window_start + " " + info.window_end + " " +
                  info.explanation_url.value_or("-") + " " +
                  std::to_string(info.retry_after.count());
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, tc.want) << tc.name;
        const auto call = rig.fake.calls(AcmeEndpoint::RenewalInfoGet).back();
        EXPECT_EQ(call.url, rig.fake.renewal_info_url() + "/" + kCertId) << tc.name;
        // The recorded header is null because nothing was signed.
        EXPECT_TRUE(call.protected_header.is_null()) << "an unauthenticated GET";
    }

    FakeRig without({.renewal_info = false});
    EXPECT_EQ(error_of([&] { acme::renewal_info(without.client, kCertId); }),
              "ARI unsupported: the directory has no renewalInfo URL");
}

TEST(FakeCa, ReplacesLinkAndItsFallback) {
    // Both refusals share status 403 and type unauthorized. Only the detail text tells a refused
    // link from an account that cannot order at all, so the fallback depends on that wording.
    const auto refusal = AcmeAnswer::problem(
        403, "unauthorized", "account did not request the certificate being replaced");
    const auto other_refusal = AcmeAnswer::problem(403, "unauthorized", "account is deactivated");
    struct Case {
        const char* name;
        bool supports_ari = true;
        bool renewal_info = true;
        // What the CA's order gives back as `replaces`. A value other than the one sent must be
        // treated as an error.
        std::optional<std::string> echo;
        std::vector<AcmeAnswer> answers;
        std::vector<std::optional<std::string>> orders;  // `replaces` of each order sent
        std::size_t warnings = 0;
        std::string error;  // a part of the failure text, "" for success
    };
    // The link is sent only if both the provider and the directory support renewal information. A
    // refused link leads to one more order without it, and a second refusal goes to the caller:
    // answers {refusal, refusal} give two orders, one warning and the second refusal as the error.
    const std::vector<Case> cases = {
        {"link accepted", true, true, {}, {}, {kCertId}, 0, ""},
        {"link refused once: one more order without it",
         true,
         true,
         {},
         {refusal},
         {kCertId, std::nullopt},
         1,
         ""},
        {"refused twice: the second refusal is returned",
         true,
         true,
         {},
         {refusal, refusal},
         {kCertId, std::nullopt},
         1,
         "did not request the certificate being replaced"},
        {"unauthorized for another reason: no second order",
         true,
         true,
         {},
         {other_refusal},
         {kCertId},
         0,
         "account is deactivated"},
        {"link echoed changed",
         true,
         true,
         std::string("b3RoZXI.c2VyaWFs"),
         {},
         {kCertId},
         0,
         "the CA's order names the replaced certificate 'b3RoZXI.c2VyaWFs', expected 'YWJj.ZGVm'"},
        {"provider without ARI", false, true, {}, {}, {std::nullopt}, 0, ""},
        {"directory without renewalInfo", true, false, {}, {}, {std::nullopt}, 0, ""},
    };
    for (const auto& tc : cases) {
        // A new CA for each row, so calls and unused answers do not carry over.
        FakeRig rig({.renewal_info = tc.renewal_info, .echo_replaces = tc.echo}, tc.supports_ari);
        for (const auto& a : tc.answers) rig.fake.script(AcmeEndpoint::NewOrder, a);
        testsupport::LogCapture logs;
        const auto got = error_of([&] {
            acme::submit_order_with_ari_fallback(rig.client, kNames, std::string(kCertId));
        });
        if (tc.error.empty())
            EXPECT_EQ(got, "(no error)") << tc.name;
        else
            EXPECT_NE(got.find(tc.error), std::string::npos) << tc.name << ": " << got;
        // Rebuilds the list of links from the recorded requests, with nullopt for an order that
        // had none. Both the number and the sequence of orders are compared.
        std::vector<std::optional<std::string>> sent;
        for (const auto& call : rig.fake.calls(AcmeEndpoint::NewOrder)) {
            EXPECT_EQ(call.payload->at("identifiers"),
                      nlohmann::json::parse(R"([{"type":"dns","value":"web.example.test"}])"));
            sent.push_back(call.payload->contains("replaces")
                               ? std::optional<std::string>(call.payload->at("replaces"))
                               : std::nullopt);
        }
        EXPECT_EQ(sent, tc.orders) << tc.name;
        // Warnings are counted rather than searched for, since rows that must not fall back expect
        // 0.
        EXPECT_EQ(count_of(logs.text(),
                           "ACME rejected ARI `replaces` - predecessor not issued by "
                           "this account; retrying order once WITHOUT `replaces`"),
                  tc.warnings)
            << tc.name;
        EXPECT_TRUE(rig.fake.violations().empty()) << tc.name;
    }
}

TEST(FakeCa, RateLimitAtReadinessIsLeftToTheLifecycleManager) {
    REQUIRE_DNS_FIXTURE();
    FakeRig rig;
    DnsRig dns;
    // Only the first look at the order is refused. Had the client asked again, the fake would have
    // answered normally and the order would have gone on.
    rig.fake.script(AcmeEndpoint::Order,
                    AcmeAnswer::problem(429, "rateLimited", "too many requests for this order")
                        .header("Retry-After", "30"));
    auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    testsupport::LogCapture logs;
    const auto got = error_of([&] {
        acme::obtain_dns01_with_csr(rig.client, dns.provider,
                                    testsupport::make_csr_der(key.get(), kNames), kNames,
                                    kAllowlist, std::nullopt, dns.context);
    });
    EXPECT_NE(got.find("urn:ietf:params:acme:error:rateLimited"), std::string::npos) << got;
    // Once, because a rate limit is handed on at the first sight of it.
    EXPECT_EQ(count_of(logs.text(), "ACME rate limit hit - deferring to lifecycle manager"), 1u)
        << logs.text();
    EXPECT_NE(logs.text().find("retry_after_secs=30"), std::string::npos) << "the CA's header";
    EXPECT_EQ(count_of(logs.text(), "ACME poll_ready failed"), 0u);
    EXPECT_EQ(rig.fake.calls(AcmeEndpoint::Order).size(), 1u) << "no retry";
    EXPECT_TRUE(rig.fake.calls(AcmeEndpoint::Finalize).empty());
    // Removal of the record must also happen on the failure path, or it would stay in the zone
    // after the order is given up.
    EXPECT_EQ(dns.cloudflare.requests().back().rfind("DELETE ", 0), 0u) << "records still removed";
}

}  // namespace

namespace {

// A CA's own URLs may hold any word: a host or path with "rate" or an order
// id with "429" in it must not turn a passing failure into a rate limit.
TEST(FakeCa, PassingFailureAtReadinessIsRetriedWhateverTheUrlsSay) {
    REQUIRE_DNS_FIXTURE();
    // The prefix contains both "rate" and "429", so a classification that searched the whole error
    // text would mistake the failure for a rate limit.
    FakeRig rig({.resource_prefix = "/corporate/4291"});
    DnsRig dns;
    // A single 500. The next look at the order gets a normal answer, and the order can finish.
    rig.fake.script(AcmeEndpoint::Order,
                    AcmeAnswer::problem(500, "serverInternal", "the database is busy"));
    acme::OrderTiming timing;
    // Shortens the pauses between attempts, so the test does not sit through the real ones.
    timing.retry_scale = 0.01;
    auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    testsupport::LogCapture logs;
    const auto got = acme::obtain_dns01_with_csr(
        rig.client, dns.provider, testsupport::make_csr_der(key.get(), kNames), kNames, kAllowlist,
        std::nullopt, dns.context, timing);
    EXPECT_EQ(got.cert_pem, rig.chain.leaf.pem);
    EXPECT_EQ(count_of(logs.text(), "ACME poll_ready failed - retrying"), 1u) << logs.text();
    EXPECT_EQ(count_of(logs.text(), "ACME rate limit hit"), 0u);
    // find() must return the length of the base address, which proves that the prefix stood right
    // after it and the misleading words really were in the URL.
    EXPECT_EQ(rig.fake.calls(AcmeEndpoint::Order).front().url.find("/corporate/4291/order/"),
              rig.fake.url("").size());
}

}  // namespace

namespace {

// The readiness loop retries only what can still change: a CA that keeps
// answering a DNS problem gets the three fixed waits, then "retries
// exhausted"; an order the CA invalidated is final at the first look.
TEST(FakeCa, ReadinessRetriesOnlyWhatCanStillChange) {
    REQUIRE_DNS_FIXTURE();
    // This may clear up once DNS answers again, so it is worth another attempt.
    const auto dns_problem = AcmeAnswer::problem(400, "dns", "SERVFAIL looking up TXT");
    // The order is invalid and gives no error member, so the message has to rest on the status
    // alone.
    const auto invalid_bare = AcmeAnswer::json(
        200,
        {{"status", "invalid"}, {"authorizations", nlohmann::json::array()}, {"finalize", "x"}});
    struct Case {
        const char* name;
        std::vector<AcmeAnswer> order_answers;
        std::string error;  // the whole failure text, or its start when it ends with "*"
        std::size_t retrying, exhausted, order_polls;
    };
    // Four DNS problems are needed: the first attempt and three retries make 4 looks, 3 "retrying"
    // lines and 1 "exhausted" line. The invalid order stops after 1 look with neither line.
    const std::vector<Case> cases = {
        {"dns problem every time",
         {dns_problem, dns_problem, dns_problem, dns_problem},
         "ACME request refused: status 400, urn:ietf:params:acme:error:dns: SERVFAIL looking up "
         "TXT",
         3,
         1,
         4},
        {"invalid without a problem",
         {invalid_bare},
         "ACME order is Invalid and cannot be finalized",
         0,
         0,
         1},
    };
    for (const auto& tc : cases) {
        FakeRig rig;
        DnsRig dns;
        for (const auto& a : tc.order_answers) rig.fake.script(AcmeEndpoint::Order, a);
        acme::OrderTiming timing;
        timing.retry_scale = 0.0001;
        // The key and CSR are made anew in each round, like the CA and the DNS rig, so the rows
        // are independent.
        auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
        testsupport::LogCapture logs;
        const auto got = error_of([&] {
            acme::obtain_dns01_with_csr(rig.client, dns.provider,
                                        testsupport::make_csr_der(key.get(), kNames), kNames,
                                        kAllowlist, std::nullopt, dns.context, timing);
        });
        EXPECT_EQ(got, tc.error) << tc.name;
        EXPECT_EQ(count_of(logs.text(), "ACME poll_ready failed - retrying"), tc.retrying)
            << tc.name;
        EXPECT_EQ(count_of(logs.text(), "ACME poll_ready failed - retries exhausted"), tc.exhausted)
            << tc.name;
        EXPECT_EQ(rig.fake.calls(AcmeEndpoint::Order).size(), tc.order_polls) << tc.name;
        // Whatever ended the wait, an order that was not ready must not be finalized.
        EXPECT_TRUE(rig.fake.calls(AcmeEndpoint::Finalize).empty()) << tc.name;
        EXPECT_EQ(dns.cloudflare.requests().back().rfind("DELETE ", 0), 0u) << tc.name;
    }
}

}  // namespace

namespace {

// A CA that never gets the order ready: its readiness wait is not retried
// past the time the Vesko waits for its certificate; the order ends within
// it, saying so, and its records are removed.
TEST(FakeCa, AnOrderNeverReadyEndsWithinTheVeskosWait) {
    REQUIRE_DNS_FIXTURE();
    FakeRig rig;
    DnsRig dns;
    // A valid answer that leaves the order where it is, so the wait ends by time and not by an
    // error from the CA.
    const auto pending = AcmeAnswer::json(
        200,
        {{"status", "pending"}, {"authorizations", nlohmann::json::array()}, {"finalize", "x"}});
    // Many more answers than a 2 s window can use at 20 ms a step (2000 / 20 = 100). If they ran
    // out, the fake would answer normally and the order could become ready.
    for (int i = 0; i < 500; ++i) rig.fake.script(AcmeEndpoint::Order, pending);
    acme::OrderTiming timing;
    timing.poll = {std::chrono::milliseconds(20), 1.0, std::chrono::milliseconds(20),
                   std::chrono::milliseconds(300)};
    // The limit for the whole wait; it comes back as "2s" in the error text.
    timing.window = std::chrono::seconds(2);
    timing.retry_scale = 0.0001;
    auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    testsupport::LogCapture logs;
    const auto got = error_of([&] {
        acme::obtain_dns01_with_csr(rig.client, dns.provider,
                                    testsupport::make_csr_der(key.get(), kNames), kNames,
                                    kAllowlist, std::nullopt, dns.context, timing);
    });
    EXPECT_EQ(got.rfind("ACME order for web.example.test was not ready within the 2s the Vesko "
                        "waits for its certificate: ACME order did not settle",
                        0),
              0u)
        << got;
    // Running out of time is not counted as a failed attempt, so neither the retry line nor the
    // exhausted line may appear.
    EXPECT_EQ(count_of(logs.text(), "ACME poll_ready failed - retrying"), 0u) << logs.text();
    EXPECT_EQ(count_of(logs.text(), "ACME poll_ready failed - retries exhausted"), 0u);
    EXPECT_TRUE(rig.fake.calls(AcmeEndpoint::Finalize).empty());
    EXPECT_EQ(dns.cloudflare.requests().back().rfind("DELETE ", 0), 0u) << "records still removed";
}

}  // namespace

namespace {

// A CA whose directory names a nonce endpoint that answers 503.
struct NonceDownCa {
    // router() is called while this member is still being built. That works because the handlers
    // only keep `this` and ask for url() when a request arrives. For the same reason the object
    // must stay where it was built.
    testsupport::TestServer server{router()};
    std::string url(const std::string& path) const { return server.url(path); }
    http::Router router() {
        http::Router r;
        r.get("/dir", [this](http::Request&) {
            return http::Response::json(200, nlohmann::json{{"newNonce", url("/nonce")},
                                                            {"newAccount", url("/acct")},
                                                            {"newOrder", url("/order")},
                                                            {"revokeCert", url("/revoke")}});
        });
        // Only the nonce request fails, so the directory is read normally first and the error can
        // be placed at the nonce step.
        r.route("HEAD", "/nonce", [](http::Request&) { return http::Response::empty(503); });
        return r;
    }
};

// Revocation is tried again later only when the CA did not answer; what
// the Ostrel itself cannot read stays unreadable.
TEST(FakeCa, RevocationRetryClass) {
    FakeRig rig;
    NonceDownCa nonce_down;
    // The lambda is called on the spot, because the server takes a finished router and the route
    // has to be added first.
    testsupport::TestServer refusing{[] {
        http::Router r;
        r.get("/dir", [](http::Request&) { return http::Response::empty(404); });
        return r;
    }()};
    nlohmann::json creds = nlohmann::json::parse(rig.client.creds_json);
    // A copy with one field spoilt, so the account part stays valid and the key is what cannot be
    // read.
    nlohmann::json bad_key = creds;
    bad_key["key_pkcs8"] = "not base64url!";
    struct Case {
        const char* name;
        std::string directory_url;
        std::string creds_json;
        std::string pem;
        std::string want_start;  // "transient: " marks AcmeTransientError
    };
    // An unreachable CA and a 503 are transient. A 404 is an answer and therefore final, and so
    // are unreadable local data, which a later attempt would meet again unchanged.
    const std::vector<Case> cases = {
        {"CA unreachable", "http://127.0.0.1:1/dir", rig.client.creds_json, rig.chain.leaf.pem,
         "transient: fetch ACME directory: "},
        {"nonce answered 503", nonce_down.url("/dir"), rig.client.creds_json, rig.chain.leaf.pem,
         "transient: fetch ACME nonce: HTTP status 503"},
        {"directory answered 404", refusing.url("/dir"), rig.client.creds_json, rig.chain.leaf.pem,
         "fetch ACME directory: HTTP status 404 from "},
        {"stored key unreadable", rig.fake.directory_url(), bad_key.dump(), rig.chain.leaf.pem,
         "decode ACME PKCS#8 key: not base64url"},
        {"credentials unreadable", rig.fake.directory_url(), "{not json", rig.chain.leaf.pem,
         "parse ACME credentials JSON: not a JSON object"},
        {"certificate unreadable", rig.fake.directory_url(), rig.client.creds_json, "no pem",
         "stored certificate PEM is unreadable: "},
    };
    for (const auto& tc : cases) {
        // Works on a copy, since directory and credentials are replaced for each row and the
        // original is needed for the next.
        acme::AcmeClient client = rig.client;
        client.directory_url = tc.directory_url;
        client.creds_json = tc.creds_json;
        std::string got = "(no error)";
        try {
            acme::revoke_cert(client, tc.pem, std::nullopt);
        } catch (const acme::AcmeTransientError& e) {
            got = std::string("transient: ") + e.what();
        } catch (const std::exception& e) {
            got = e.what();
        }
        // Only the start is compared, because the endings hold addresses or library messages that
        // vary.
        EXPECT_EQ(got.rfind(tc.want_start, 0), 0u) << tc.name << ": " << got;
    }
    // Every row stops before the revocation itself, so the working CA must not have seen a single
    // one.
    EXPECT_TRUE(rig.fake.calls(AcmeEndpoint::Revoke).empty());
}

}  // namespace
