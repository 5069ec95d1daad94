// The probe after an install acknowledgement refreshes the edge vantage
// without holding up the acknowledgement.
#include <gtest/gtest.h>

#include <thread>

#include "services/acks/ack.hpp"
#include "lifecycle/monitoring_fixture.hpp"
#include "support/log_capture.hpp"
#include "vesko/v1.hpp"

namespace {

namespace v1 = wire::vesko::v1;
using monitortest::pki;

// Acknowledges an install as completed against a live TLS endpoint, then waits for the probe that
// follows it. The command, the renewal row and the endpoint share one host name and port, which is
// how the result in scans can be tied back to this acknowledgement.
class PostInstall : public monitortest::ProbeTest {};

TEST_F(PostInstall, AnInstallAckProbesTheRenewalsEndpoint) {
    const std::string host = "installed.localhost";
    testsupport::ScanLeafSpec spec;
    spec.common_name = host;
    spec.dns_names = {host};
    testsupport::TlsEndpoint endpoint(pki().leaf(spec));
    const auto agent = add_agent("web-installed");
    const auto cmd = add_command(
        agent, "internal_ca", R"({"domains":["installed.localhost"],"install_path":"/etc/tls"})");
    RenewalSpec r;
    r.status = "issued";
    r.command_id = cmd;
    r.hostname = host;
    r.port = endpoint.port();
    r.method = "builtin_ca";
    add_renewal(r);

    v1::Issuance i;
    i.serial = "0C0D";
    i.domain = host;
    i.install_path = "/etc/tls";
    i.not_before = "2026-12-01T00:00:00+00:00";
    i.not_after = "2027-03-01T00:00:00+00:00";
    i.subject = "CN=" + host;
    i.sans = {host};
    // Capture starts before the acknowledgement, because the probe may log its line at any moment
    // after it.
    testsupport::LogCapture logs;
    acks::handle_command_ack(
        v1::CommandAck{cmd, v1::AckStatus::completed, v1::CommandResult(i), std::nullopt}, state_,
        testsupport::typed_agent(agent));
    const std::string line = "post-install external probe refreshed the edge vantage";
    // Polls for up to 300 x 50 ms = 15 s and stops as soon as the line appears. Running out of
    // time does not fail here; the expectation below does that and prints the log.
    for (int i = 0; i < 300 && logs.text().find(line) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(logs.text().find(line), std::string::npos) << logs.text();
    EXPECT_EQ(one("SELECT count(*) FROM scans WHERE scan_type = 'network_probe' AND hostname = $1"
                  " AND port = $2",
                  host, endpoint.port()),
              "1");
}

}  // namespace
