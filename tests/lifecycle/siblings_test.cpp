// Sibling re-probing: the other names of the anchor's certificate, capped,
// each probed in turn whatever the others give.
#include <gtest/gtest.h>

#include "services/probe/probe.hpp"
#include "lifecycle/probe_siblings.hpp"
#include "db/inventory/hostname_records.hpp"
#include "lifecycle/monitoring_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

using monitortest::pki;

// Puts a certificate covering several names on record by probing a local TLS endpoint, then asks
// for the other names and probes those. covering issues one leaf for a list of names, and ports
// decides where each sibling will be looked for. ports only updates, so a name needs its hostname
// record first, which the opening probes provide here.
class Siblings : public monitortest::ProbeTest {
  protected:
    testsupport::ScanCert covering(const std::vector<std::string>& names) {
        testsupport::ScanLeafSpec spec;
        // The first name doubles as the common name, so the list must not be empty.
        spec.common_name = names.front();
        spec.dns_names = names;
        return pki().leaf(spec);
    }
    void ports(const std::string& host, int port) {
        exec("UPDATE hostname_records SET public_endpoints = ARRAY[$2::int] WHERE hostname = $1",
             host, port);
    }
};

TEST_F(Siblings, EachSiblingIsProbedWhateverTheOthersGive) {
    auto cert = covering({"a.localhost", "b.localhost", "c.localhost"});
    testsupport::TlsEndpoint endpoint(cert);
    // Probing each name once leaves a scan that ties it to the shared certificate, and a record
    // for ports to update.
    for (const char* h : {"a.localhost", "b.localhost", "c.localhost"}) {
        probe::probe_target(state_, h, endpoint.port());
        ports(h, endpoint.port());
    }
    // Nothing listens on this port, so the first sibling in the list fails and the second shows
    // whether the fan-out goes on.
    const auto refused = testsupport::closed_port();
    ports("b.localhost", refused);

    // The anchor is matched whatever its case and is itself left out of the targets.
    auto targets = probe::certificate_sibling_targets(pool(), "A.LOCALHOST");
    const std::vector<probe::SiblingTarget> expected{{"b.localhost", refused},
                                                     {"c.localhost", endpoint.port()}};
    EXPECT_EQ(targets, expected);

    testsupport::LogCapture logs;
    auto outcomes = probe::probe_certificate_siblings(state_, "a.localhost");
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].hostname, "b.localhost");
    EXPECT_EQ(outcomes[0].error, "Vesko exited with code 2: connection refused\n");
    EXPECT_EQ(outcomes[1].hostname, "c.localhost");
    EXPECT_FALSE(outcomes[1].error);
    EXPECT_NE(logs.text().find("sibling probe failed"), std::string::npos);
    // One scan comes from the loop above and one from the fan-out.
    EXPECT_EQ(one("SELECT count(*) FROM scans WHERE hostname = 'c.localhost'"), "2");
}

TEST_F(Siblings, TheFanOutStopsAtTen) {
    std::vector<std::string> names{"anchor.localhost"};
    for (int i = 1; i <= 15; ++i) names.push_back("s" + std::to_string(100 + i) + ".localhost");
    auto cert = covering(names);
    testsupport::TlsEndpoint endpoint(cert);
    probe::probe_target(state_, "anchor.localhost", endpoint.port());
    // Only the anchor is probed; for the other names a hostname record is enough to be listed.
    for (std::size_t i = 1; i < names.size(); ++i)
        db::hostname_records::ensure(pool(), names[i], "scan");
    testsupport::LogCapture logs;
    auto targets = probe::certificate_sibling_targets(pool(), "anchor.localhost");
    // Fifteen siblings against a cap of ten leave five out. The three-digit numbers make text
    // order and numeric order agree, so the kept ones run from s101 to s110.
    ASSERT_EQ(targets.size(), 10u);
    EXPECT_EQ(targets.front().hostname, "s101.localhost");
    EXPECT_EQ(targets.back().hostname, "s110.localhost");
    const auto text = logs.text();
    EXPECT_NE(text.find("sibling fan-out truncated at the cap"), std::string::npos) << text;
    EXPECT_NE(text.find("truncated=5"), std::string::npos) << text;
    EXPECT_NE(text.find("included=10"), std::string::npos) << text;
}

TEST_F(Siblings, ALoneAnchorHasNone) {
    // A name with no certificate on record gives an empty list and no probes, not an error.
    EXPECT_TRUE(probe::certificate_sibling_targets(pool(), "alone.localhost").empty());
    EXPECT_TRUE(probe::probe_certificate_siblings(state_, "alone.localhost").empty());
}

}  // namespace
