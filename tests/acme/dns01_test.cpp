// DNS-01 planning, the TXT verdicts, CAA decisions, and the lookups against
// a real mock DNS server.
#include <gtest/gtest.h>

#include "acme/dns01.hpp"
#include "support/challtestsrv.hpp"
#include "support/errors.hpp"
#include "support/log_capture.hpp"

namespace {

using acme::DnsChallenge;
using acme::DnsTxtCheck;
using acme::NsTxtObservation;
using testsupport::error_of;
using Values = std::optional<std::vector<std::string>>;

// Follows DNS-01 data from a domain and its authorization status to a DnsChallenge, then to the
// values grouped under each record name, and on to the verdict on what name servers hold. The
// plan, verdict and CAA decision tests pass their inputs in by hand and need no server. The
// Dns01Lookups tests run the same decisions behind real queries to a local mock server, where an
// unanswered query must stay distinct from an empty answer. That distinction is carried by the
// optional list of values: nullopt means nothing could be learned, an empty list means nothing is
// published.
TEST(Dns01Plan, RecordNamesPlansAndGroups) {
    using acme::authz_plan::dns01_txt_record_name;
    // One leading "*." is removed and no more, so "*.*.example.com" keeps its second star. A bare
    // "*" has no dot after it and stays, and an empty domain leaves just the prefix.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"*.example.com", "_acme-challenge.example.com"},
        {"shop.example.com", "_acme-challenge.shop.example.com"},
        {"*", "_acme-challenge.*"},
        {"*.*.example.com", "_acme-challenge.*.example.com"},
        {"", "_acme-challenge."},
    };
    for (const auto& [domain, record] : names) EXPECT_EQ(dns01_txt_record_name(domain), record);

    using acme::authz_plan::plan_dns01_authorization;
    // The challenge keeps the wildcard domain as it was asked for, while the record name drops it.
    EXPECT_EQ(plan_dns01_authorization("*.example.com", "Pending", "D"),
              (DnsChallenge{"*.example.com", "_acme-challenge.example.com", "D"}));
    // A Valid authorization needs no record, so the missing value is no error and the plan is
    // empty.
    EXPECT_FALSE(plan_dns01_authorization("a.test", "Valid", std::nullopt));
    // The status decides before the value does: Expired is refused although a value is at hand,
    // and Invalid below gives the same message although none is.
    EXPECT_EQ(error_of([] { plan_dns01_authorization("example.com", "Expired", "D"); }),
              "authorization for example.com is Expired and cannot proceed - the order must be "
              "re-created");
    EXPECT_EQ(error_of([] { plan_dns01_authorization("example.com", "Invalid", std::nullopt); }),
              "authorization for example.com is Invalid and cannot proceed - the order must be "
              "re-created");
    // A missing value is an error of its own once the status is Pending.
    EXPECT_EQ(error_of([] { plan_dns01_authorization("example.com", "Pending", std::nullopt); }),
              "no DNS-01 challenge for example.com");

    // The values for a.example.com, A and B, end up in one entry in input order, even though the
    // entry for b stands between them. Publishing them together matters because an apex and its
    // wildcard share one record name.
    const auto grouped = acme::group_challenges_by_record(
        {{"a.example.com", "_acme-challenge.a.example.com", "A"},
         {"b.example.com", "_acme-challenge.b.example.com", "C"},
         {"*.a.example.com", "_acme-challenge.a.example.com", "B"}});
    ASSERT_EQ(grouped.size(), 2u);
    EXPECT_EQ(grouped.begin()->first, "_acme-challenge.a.example.com");
    EXPECT_EQ(grouped.begin()->second, (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(acme::group_challenges_by_record({}).empty());

    const DnsChallenge c{"d", "r", "v"};
    EXPECT_EQ(c.to_json().dump(), R"({"domain":"d","txt_record":"r","txt_value":"v"})");
    // Reading back the dumped text must give an equal challenge, so to_json and from_json have to
    // agree on the three keys.
    EXPECT_EQ(DnsChallenge::from_json(nlohmann::json::parse(c.to_json().dump())), c);
}

TEST(Dns01Verdict, JudgeAndOperatorTexts) {
    const DnsChallenge c{"web.example.test", "_acme-challenge.web.example.test", "V"};
    struct Case {
        const char* name;
        std::vector<NsTxtObservation> observations;
        // Two optionals are nested here. The outer nullopt means the check passes; an inner
        // nullopt means no server could be asked, and an inner empty list means servers answered
        // but held nothing.
        std::optional<Values> found;  // nullopt: right
    };
    // An empty list of observations is a failure, not a pass. One server without V is enough to
    // fail, and the servers that do hold it are left out of the list. Unreachable servers are
    // named only when another server gave an answer, as in "mixed"; if none answered, the list is
    // nullopt.
    const std::vector<Case> cases = {
        {"no servers", {}, Values{}},
        {"all hold", {{"ns1", Values{{"V"}}}, {"ns2", Values{{"x", "V"}}}}, std::nullopt},
        {"one lags",
         {{"ns1", Values{{"V"}}}, {"ns2", Values{std::vector<std::string>{}}}},
         Values{{"ns2: no value yet"}}},
        {"all unreachable", {{"ns1", Values{}}, {"ns2", Values{}}}, Values{}},
        {"all empty",
         {{"ns1", Values{std::vector<std::string>{}}}, {"ns2", Values{std::vector<std::string>{}}}},
         Values{std::vector<std::string>{}}},
        {"mixed",
         {{"ns1", Values{{"x", "y"}}}, {"ns2", Values{}}},
         Values{{"ns1: x y", "ns2: could not be queried"}}},
    };
    for (const auto& k : cases) {
        const auto verdict = acme::judge_txt_consistency(c, k.observations);
        if (!k.found) {
            EXPECT_FALSE(verdict) << k.name;
            // A passing verdict is empty, so there is nothing to dereference below.
            continue;
        }
        ASSERT_TRUE(verdict) << k.name;
        EXPECT_EQ(verdict->found, *k.found) << k.name;
    }

    // One check is taken through the three states of found, each with its own wording: nullopt, an
    // empty list, and a list of entries.
    DnsTxtCheck check{"_acme-challenge.a.test", "V", std::nullopt};
    EXPECT_EQ(check.display(), "DNS TXT record `_acme-challenge.a.test` not found.\nExpected value: V");
    // The unknown state is written as null rather than left out, so a reader of the JSON can tell
    // it from an empty list.
    EXPECT_EQ(check.to_json().dump(), R"({"expected":"V","found":null,"record":"_acme-challenge.a.test"})");
    check.found = std::vector<std::string>{};
    EXPECT_EQ(check.display(),
              "DNS TXT record `_acme-challenge.a.test` holds no value yet - nothing is published at "
              "this name.\nExpected: V");
    check.found = std::vector<std::string>{"ns1: x", "ns2: y"};
    EXPECT_EQ(check.display(),
              "DNS TXT record `_acme-challenge.a.test` has the wrong value.\nExpected: V\nFound: "
              "ns1: x, ns2: y");
}

TEST(Caa, LookupNamesAndDecisions) {
    // The wildcard label and the final dot go, letters are lowered, and then one label is dropped
    // from the left at a time down to "com".
    EXPECT_EQ(acme::caa_lookup_names("*.shop.Example.com."),
              (std::vector<std::string>{"shop.example.com", "example.com", "com"}));
    // Here every leading star label goes, unlike in dns01_txt_record_name, which removes a single
    // one.
    EXPECT_EQ(acme::caa_lookup_names("*.*.a.b"), (std::vector<std::string>{"a.b", "b"}));

    // Builds records through the conversion used for DNS answers, so the decision cases below also
    // depend on its normalising.
    auto rec = [](const std::string& tag, const std::string& value, std::uint8_t flags = 0) {
        return acme::caa_policy_record_from_dns({flags, tag, value});
    };
    // The tag matches in any case. The value is cut at ";", trimmed, lowered and freed of its
    // final dot: " Pebble.Test. ; account=1" becomes "pebble.test".
    EXPECT_EQ(rec("ISSUE", " Pebble.Test. ; account=1").issuer, std::optional<std::string>("pebble.test"));
    // A value with nothing before the ";" names no issuer. It still counts as an issue record, so
    // below it denies every CA.
    EXPECT_FALSE(rec("issue", ";").issuer);
    EXPECT_FALSE(rec("iodef", "mailto:x@y").issuer);
    EXPECT_TRUE(rec("tbs", "x", 128).critical);

    const std::string ok = "(no error)";
    const std::string denied_plain =
        "CAA preflight rejected 'a.test': CAA records at 'a.test' do not authorize 'pebble.test'";
    const std::string denied_wild =
        "CAA preflight rejected '*.a.test': CAA records at 'a.test' do not authorize 'pebble.test'";
    struct Case {
        std::string domain;
        std::vector<acme::CaaPolicyRecord> records;
        std::string result;
    };
    // A critical unknown tag rejects even beside a matching issue record. Records without any
    // issue property restrict nothing, and one matching issue among several is enough. A wildcard
    // is judged by issuewild when there is one and by issue otherwise; a plain name ignores
    // issuewild.
    const std::vector<Case> cases = {
        {"a.test", {rec("tbs", "x", 128), rec("issue", "pebble.test")},
         "CAA preflight rejected 'a.test': critical CAA tag 'tbs' at 'a.test' is not supported"},
        {"a.test", {rec("iodef", "mailto:x@y"), rec("tbs", "x")}, ok},
        {"a.test", {rec("issue", "other.test"), rec("issue", "pebble.test")}, ok},
        {"a.test", {rec("issue", "other.test")}, denied_plain},
        {"a.test", {rec("issue", ";")}, denied_plain},
        {"*.a.test", {rec("issue", "pebble.test")}, ok},
        {"*.a.test", {rec("issuewild", "pebble.test")}, ok},
        {"*.a.test", {rec("issuewild", "other.test"), rec("issue", "pebble.test")}, denied_wild},
        {"a.test", {rec("issuewild", "other.test")}, ok},
    };
    for (const auto& k : cases)
        EXPECT_EQ(error_of([&] {
                      // The CA's own name is normalised too: it is passed as "Pebble.Test." and
                      // appears in the messages as 'pebble.test'.
                      acme::evaluate_caa_records(k.domain, "a.test", k.records, "Pebble.test.");
                  }),
                  k.result)
            << k.domain;
}

class Dns01Lookups : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp keeps GoogleTest from running the test body, so dns_ is not used while
        // it is still null.
        if (!testsupport::challtestsrv_available()) GTEST_SKIP() << "no pebble-challtestsrv";
        dns_ = std::make_unique<testsupport::ChallTestSrv>();
        const auto port = dns_->dns_port();
        // Only the resolver is set, since the mock server is asked as a resolver and not as a
        // zone's name server.
        context_.system_resolver = [port] {
            return dns::Resolver::at({"127.0.0.1"}, port, {std::chrono::seconds(2), 1});
        };
    }
    std::unique_ptr<testsupport::ChallTestSrv> dns_;
    acme::DnsContext context_;
};

TEST_F(Dns01Lookups, TxtWaitFallsBackToTheResolverAndExplains) {
    const DnsChallenge c{"web.example.test", "_acme-challenge.web.example.test", "V1"};
    // Nothing published: one pass with a zero budget, then the hint.
    EXPECT_EQ(error_of([&] { acme::wait_for_dns_txt({c}, std::chrono::milliseconds(0), context_); }),
              "DNS TXT record `_acme-challenge.web.example.test` holds no value yet - nothing is "
              "published at this name.\nExpected: V1\nAdd or correct the record, wait for "
              "propagation, then try again.");
    try {
        acme::wait_for_dns_txt({c}, std::chrono::milliseconds(0), context_);
    } catch (const acme::DnsTxtError& e) {
        // The list is empty rather than nullopt: the server did answer, it just had no value.
        EXPECT_EQ(e.check(), (DnsTxtCheck{c.txt_record, "V1", std::vector<std::string>{}}));
    }
    dns_->set_txt(c.txt_record, "other");
    // The value stands without a server name in front, because it came through the resolver and
    // not from a named name server.
    EXPECT_NE(error_of([&] { acme::wait_for_dns_txt({c}, std::chrono::milliseconds(0), context_); })
                  .find("has the wrong value.\nExpected: V1\nFound: other"),
              std::string::npos);
    dns_->set_txt(c.txt_record, "V1");
    testsupport::LogCapture log;
    EXPECT_NO_THROW(acme::wait_for_dns_txt({c}, std::chrono::seconds(5), context_));
    // The mock server does not answer NS, so the resolver decided and said so.
    EXPECT_NE(log.text().find("could not enumerate authoritative nameservers - falling back"),
              std::string::npos);
    // The success line is the same on the fallback path.
    EXPECT_NE(log.text().find("DNS TXT verified at every authoritative nameserver"),
              std::string::npos);
    // With no challenges there is nothing to wait for, and the call returns without an error.
    EXPECT_NO_THROW(acme::wait_for_dns_txt({}, std::chrono::milliseconds(0), context_));

    // An unreachable resolver: "not found".
    acme::DnsContext dead;
    // The port is picked at each call and has no DNS server behind it, so the lookup fails instead
    // of returning an empty answer.
    dead.system_resolver = [] {
        return dns::Resolver::at({"127.0.0.1"}, testsupport::free_port(), {std::chrono::seconds(1), 1});
    };
    // rfind with position 0 yields 0 exactly when the text starts with the given words. The rest
    // is left open.
    EXPECT_EQ(error_of([&] { acme::wait_for_dns_txt({c}, std::chrono::milliseconds(0), dead); })
                  .rfind("DNS TXT record `_acme-challenge.web.example.test` not found.", 0),
              0u);
}

TEST_F(Dns01Lookups, CaaPreflightWalksUpAndDecides) {
    // The record sits one level above the domain checked below, so the rejection has to name the
    // parent where it was found.
    dns_->add_caa("caa.example.test", {{"issue", "other-ca.test"}});
    dns_->add_caa("ok.example.test", {{"issue", "pebble.test"}});
    EXPECT_EQ(error_of([&] {
                  acme::check_caa_preflight({"web.caa.example.test"}, "pebble.test", context_);
              }),
              "CAA preflight rejected 'web.caa.example.test': CAA records at 'caa.example.test' do "
              "not authorize 'pebble.test'");
    // The first domain finds no CAA record at any level, which allows issuance. The wildcard finds
    // an issue record and no issuewild, so issue decides for it.
    EXPECT_NO_THROW(acme::check_caa_preflight({"web.example.test", "*.ok.example.test"},
                                              "pebble.test", context_));
    acme::DnsContext dead;
    dead.system_resolver = [] {
        return dns::Resolver::at({"127.0.0.1"}, testsupport::free_port(), {std::chrono::seconds(1), 1});
    };
    // A lookup that fails stops the preflight; it is not taken as "no CAA records". The end of the
    // message depends on the resolver's error and is not compared.
    EXPECT_EQ(error_of([&] { acme::check_caa_preflight({"a.test"}, "pebble.test", dead); })
                  .rfind("CAA preflight failed for 'a.test': DNS CAA lookup for 'a.test' failed: ", 0),
              0u);
}

}  // namespace
