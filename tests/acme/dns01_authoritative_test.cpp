// The propagation check and the CAA pre-flight against real authoritative
// servers: two knotd instances serve one zone whose NS records name both,
// on different loopback addresses and the same port, so each can hold its
// own view of a challenge record.
#include <gtest/gtest.h>

#include "acme/dns01.hpp"
#include "support/errors.hpp"
#include "support/knot.hpp"
#include "support/log_capture.hpp"

namespace {

using acme::DnsChallenge;
using testsupport::error_of;
using Strings = std::vector<std::string>;

// Each test starts two DNS servers with identical zone text, then changes records on one or both
// and compares the exact error text, observations or log lines that come back. The fixture's
// context_ ties the code under test to these servers: it carries the resolver that finds the
// zone's name servers and the port on which they are asked. The tests set records first and call
// the check afterwards, because a zero-budget wait judges what is served at that moment. Most
// expectations are whole messages, so a change of wording in the check shows up here.
constexpr const char* kZone = "example.test";
// Tail of the error when the wait had no budget. It starts with a newline because the verdict
// before it ends without one. A wait that used up a budget ends differently, as
// BudgetEndsWithTheLastVerdict shows.
const std::string kZeroHint = "\nAdd or correct the record, wait for propagation, then try again.";

class AuthoritativeDns : public ::testing::Test {
  protected:
    void SetUp() override {
        KORVANE_REQUIRE_KNOT();
        // One number has to be free on both addresses, since the context holds a single port for
        // all name servers.
        const auto port = testsupport::free_dns_port({"127.0.0.4", "127.0.0.5"});
        // Names without a final dot are completed by $ORIGIN, so ns1 is ns1.example.test. The two
        // A records lead the check from the NS names to the two servers. No challenge name is in
        // the zone, so each test starts with none published.
        const std::string zone =
            "$ORIGIN example.test.\n$TTL 60\n"
            "@ SOA ns1 hostmaster 1 60 60 600 60\n"
            "@ NS ns1\n@ NS ns2\n"
            "ns1 A 127.0.0.4\nns2 A 127.0.0.5\n";
        ns1_ = std::make_unique<testsupport::KnotServer>("127.0.0.4", port, kZone, zone);
        ns2_ = std::make_unique<testsupport::KnotServer>("127.0.0.5", port, kZone, zone);
        // The host resolver is the first server; the name servers are asked
        // on the same port.
        context_.system_resolver = [port] {
            // The port is captured by value because this runs long after SetUp has returned.
            return dns::Resolver::at({"127.0.0.4"}, port, {std::chrono::seconds(2), 1});
        };
        // An A record carries no port, so without this setting the servers found through the zone
        // could not be reached on the port chosen above.
        context_.nameserver_port = port;
    }
    // Keeps the two servers in agreement, for tests where the difference between them is not the
    // point. Owners are relative to the zone, with "@" for its apex.
    void both(const std::string& owner, const std::string& type, const Strings& rdata) {
        ns1_->set_records(owner, type, rdata);
        ns2_->set_records(owner, type, rdata);
    }
    // Turns success into "(no error)" and a failure into its message, so one comparison covers
    // both. The zero default gives a single pass without waiting.
    std::string wait_error(const std::vector<DnsChallenge>& challenges,
                           std::chrono::milliseconds budget = std::chrono::milliseconds(0)) {
        return error_of([&] { acme::wait_for_dns_txt(challenges, budget, context_); });
    }

    // Pointers, because the servers can be built only once SetUp knows the port. GoogleTest makes
    // a new fixture for each test, so records set in one test are gone in the next.
    std::unique_ptr<testsupport::KnotServer> ns1_, ns2_;
    acme::DnsContext context_;
};

TEST_F(AuthoritativeDns, EachServerIsAskedAndTheLaggingOneNamed) {
    struct Case {
        std::string label;
        Strings at_ns1, at_ns2;
        std::string verdict;  // empty: visible
    };
    auto record = [](const std::string& label) {
        return "DNS TXT record `_acme-challenge." + label + ".example.test`";
    };
    // A server that holds V among other values passes, as ns2 does in "both". Failing servers
    // alone are listed: values of one server are joined by a space, servers by a comma. When no
    // server has any value, the text changes to "holds no value yet" and names no server.
    const std::vector<Case> cases = {
        {"both", {"V"}, {"other", "V"}, ""},
        {"lag", {"V"}, {}, record("lag") + " has the wrong value.\nExpected: V\nFound: "
                                           "ns2.example.test: no value yet"},
        {"stale", {"x", "y"}, {"V"}, record("stale") + " has the wrong value.\nExpected: V\n"
                                                       "Found: ns1.example.test: x y"},
        {"apart", {"old"}, {}, record("apart") + " has the wrong value.\nExpected: V\nFound: "
                                                 "ns1.example.test: old, ns2.example.test: no "
                                                 "value yet"},
        {"none", {}, {}, record("none") + " holds no value yet - nothing is published at this "
                                          "name.\nExpected: V"},
    };
    for (const auto& k : cases) {
        // Each row has its own owner name, so records of earlier rows cannot leak into its
        // verdict.
        const std::string owner = "_acme-challenge." + k.label;
        // An empty list leaves the name absent at that server, which is the lagging state the row
        // wants.
        if (!k.at_ns1.empty()) ns1_->set_txt(owner, k.at_ns1);
        if (!k.at_ns2.empty()) ns2_->set_txt(owner, k.at_ns2);
        const DnsChallenge c{k.label + ".example.test", owner + ".example.test", "V"};
        EXPECT_EQ(wait_error({c}), k.verdict.empty() ? "(no error)" : k.verdict + kZeroHint)
            << k.label;
    }
}

TEST_F(AuthoritativeDns, ObservationsComeFromEachServerInNsOrder) {
    // Two character-strings make one value; the trailing dot is searched
    // without and asked with.
    both("_acme-challenge.multi", "TXT", {R"("ab" "cd")"});
    // Has to exist before the lookup, or the line looked for below would be missed.
    testsupport::LogCapture log;
    const auto seen =
        acme::observe_txt_at_each_authoritative_ns("_acme-challenge.multi.example.test.", context_);
    ASSERT_TRUE(seen);
    // An ASSERT, because the loop indexes two entries.
    ASSERT_EQ(seen->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ((*seen)[i].nameserver, "ns" + std::to_string(i + 1) + ".example.test");
        // The strings "ab" and "cd" are joined without a separator into the one value "abcd".
        EXPECT_EQ((*seen)[i].values, Strings{"abcd"});
    }
    EXPECT_NE(log.text().find("querying each authoritative nameserver for DNS-01 pre-check"),
              std::string::npos);
    EXPECT_NE(log.text().find("example.test"), std::string::npos);

    // A name server without an address cannot be asked.
    both("@", "NS", {"ns1", "ns2", "ns3"});
    // Both reachable servers now hold V, which leaves ns3, a name without an A record, as the sole
    // reason for the failure.
    both("_acme-challenge.multi", "TXT", {"V"});
    EXPECT_EQ(wait_error({{"multi.example.test", "_acme-challenge.multi.example.test", "V"}}),
              "DNS TXT record `_acme-challenge.multi.example.test` has the wrong value.\nExpected: "
              "V\nFound: ns3.example.test: could not be queried" +
                  kZeroHint);

    // Outside every served zone the servers refuse: nothing to enumerate.
    EXPECT_FALSE(acme::observe_txt_at_each_authoritative_ns("_acme-challenge.elsewhere.invalid",
                                                            context_));
}

TEST_F(AuthoritativeDns, WildcardAndApexShareOneNameWithTwoValues) {
    const std::string name = "_acme-challenge.example.test";
    // The wildcard label is not part of the record name, so both challenges look for their value
    // under the same owner.
    const std::vector<DnsChallenge> pair = {{"example.test", name, "A"},
                                            {"*.example.test", name, "B"}};
    ns1_->set_txt("_acme-challenge", {"A", "B"});
    ns2_->set_txt("_acme-challenge", {"A"});
    // The apex passes, the wildcard's value is missing at the second server.
    EXPECT_EQ(wait_error(pair), "DNS TXT record `" + name +
                                    "` has the wrong value.\nExpected: B\nFound: ns2.example.test: A" +
                                    kZeroHint);
    // The reversed order shows that a value counts wherever it stands in the answer.
    ns2_->set_txt("_acme-challenge", {"B", "A"});
    testsupport::LogCapture log;
    EXPECT_EQ(wait_error(pair), "(no error)");
    const auto text = log.text();
    const auto first = text.find("DNS TXT verified at every authoritative nameserver");
    ASSERT_NE(first, std::string::npos);
    // Searching from first + 1 finds a second occurrence: one line for each of the two challenges.
    EXPECT_NE(text.find("DNS TXT verified at every authoritative nameserver", first + 1),
              std::string::npos);
    EXPECT_EQ(text.find("falling back"), std::string::npos);
}

TEST_F(AuthoritativeDns, BudgetEndsWithTheLastVerdict) {
    ns1_->set_txt("_acme-challenge.late", {"V"});
    const DnsChallenge c{"late.example.test", "_acme-challenge.late.example.test", "V"};
    // Caught by hand rather than through wait_error, because the structured check() is compared as
    // well as the text.
    try {
        acme::wait_for_dns_txt({c}, std::chrono::seconds(3), context_);
        // Without this, a wait that returned normally would let the test pass.
        ADD_FAILURE() << "the wait succeeded";
    } catch (const acme::DnsTxtError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "DNS TXT record `_acme-challenge.late.example.test` has the wrong value.\n"
                  "Expected: V\nFound: ns2.example.test: no value yet\nStill not there after 3s, "
                  "asked the zone's own authoritative nameservers. The order was NOT burned - "
                  "nothing was submitted to the CA, so retrying the renewal is safe once the "
                  "record is visible.");
        EXPECT_EQ(e.check().found, Strings{"ns2.example.test: no value yet"});
    }
}

TEST_F(AuthoritativeDns, CaaRecordsAsServedDecide) {
    // The issue value still matches pebble.test after its case, final dot and parameter are
    // dropped. The issuewild value ";" names no issuer and so shuts out wildcards, while the
    // unknown tag with flags 0 has no effect.
    both("caa", "CAA", {R"(0 issue "Pebble.Test.; accounturi=https://x/1")",
                        R"(0 issuewild ";")", R"(0 tbs "ignored")"});
    // Flag 128 marks the unknown tag as critical, which rejects the name although the issue record
    // beside it would allow the CA.
    both("crit", "CAA", {R"(128 tbs "x")", R"(0 issue "pebble.test")"});
    // web.caa has no CAA records of its own, so the lookup climbs to caa.example.test and finds
    // the issue record there. The wildcard is looked up at the same name but judged by issuewild.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"web.caa.example.test", "(no error)"},
        {"*.caa.example.test", "CAA preflight rejected '*.caa.example.test': CAA records at "
                               "'caa.example.test' do not authorize 'pebble.test'"},
        {"crit.example.test", "CAA preflight rejected 'crit.example.test': critical CAA tag "
                              "'tbs' at 'crit.example.test' is not supported"},
    };
    for (const auto& [domain, result] : cases)
        EXPECT_EQ(error_of([&] { acme::check_caa_preflight({domain}, "pebble.test", context_); }),
                  result)
            << domain;
}

}  // namespace
