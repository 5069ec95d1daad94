// The real binary's deployment verification worker: right after start its
// first pass probes a due deployment through the stand-in scanner and
// closes the renewal as verified; a server without a scanner verifies
// passively. Both servers run side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <pqxx/pqxx>

#include "core/encoding.hpp"
#include "support/database.hpp"
#include "support/ostrel_process.hpp"
#include "support/scan_pki.hpp"
#include "support/tls_endpoint.hpp"

using namespace std::chrono_literals;

namespace {

// Starts two real server processes, each on its own database, and compares how a due deployment
// ends with a working scanner and with none. A Server owns its database, the environment built
// from that database's URL, and the process. Rows from due() and changes to env have to be in
// place before start(), since the process reads its environment at launch and its worker passes
// over the rows soon after. The test then polls both databases through status() until neither row
// is pending, and reads the outcome with one().
struct Server {
    std::unique_ptr<testsupport::TestDatabase> db = std::make_unique<testsupport::TestDatabase>();
    // Members initialise in declaration order, so db has to stay above env, whose initialiser asks
    // it for the URL. process comes last and is therefore destroyed first, while its database
    // still exists.
    std::map<std::string, std::string> env = testsupport::base_env(db->url());
    std::unique_ptr<testsupport::OstrelProcess> process;

    template <class... Args>
    std::string one(const std::string& sql, Args&&... args) {
        return db->pool()->autocommit([&](pqxx::nontransaction& tx) {
            auto r = tx.exec_params(sql, std::forward<Args>(args)...);
            return r.empty() || r[0][0].is_null() ? std::string("<none>")
                                                  : std::string(r[0][0].c_str());
        });
    }
    // An installed renewal of the host with one due pending deployment. Installed just
    // now: the server's first lifecycle sweep moves long-installed renewals on.
    std::string due(const std::string& host, int port, const std::string& fingerprint) {
        // The deployment row carries this id in renewal_id, and the test's joins follow it back to
        // the renewal.
        const auto renewal = core::new_uuid_v4();
        one("INSERT INTO renewals (id, target_id, method, status, started_at, installed_at,"
            " hostname, port) VALUES ($1::uuid, 't-e2e', 'acme', 'installed',"
            " canonical_now(), canonical_now(), $2, $3)",
            renewal, host, port);
        const auto id = core::new_uuid_v4();
        // verify_after lies in the year 2000, so the deployment is due at the first pass whatever
        // the machine's clock says.
        one("INSERT INTO cert_deployments (id, renewal_id, hostname, port, deployed_fingerprint,"
            " deployed_at, verify_after, grace_seconds, verification_status, created_at,"
            " updated_at) VALUES ($1::uuid, $2::uuid, $3, $4, $5, '2026-01-02T00:00:00+00:00',"
            " '2000-01-01T00:00:00+00:00', 30, 'pending', canonical_now(), canonical_now())",
            id, renewal, host, port, fingerprint);
        return id;
    }
    // Returns void because ASSERT_TRUE can be used only in a function without a return value.
    void start() {
        ASSERT_TRUE(testsupport::start_ostrel(process, env, [&](testsupport::OstrelProcess& p) {
            return p.wait_http("http://127.0.0.1:" + env.at("KORVANE_VESKO_REST_PORT") + "/health",
                               30s);
        })) << process->output();
    }
    std::string status(const std::string& id) {
        return one("SELECT verification_status FROM cert_deployments WHERE id = $1::uuid", id);
    }
};

TEST(VerifyWorkerBinary, TheFirstPassVerifiesDueDeployments) {
    KORVANE_REQUIRE_DB();
    const std::string host = "deployed.localhost";
    testsupport::ScanPki pki;
    testsupport::ScanLeafSpec spec;
    spec.common_name = host;
    spec.dns_names = {host};
    const auto cert = pki.leaf(spec);
    // The endpoint serves the certificate whose fingerprint both deployments carry, so a probe
    // that reaches it finds a match.
    testsupport::TlsEndpoint endpoint(cert);

    Server good, passive;
    const auto probed = good.due(host, endpoint.port(), "sha256:" + cert.fingerprint_hex);
    good.env["VESKO_PATH"] = KORVANE_VESKO_BIN;
    const auto accepted = passive.due(host, endpoint.port(), "sha256:" + cert.fingerprint_hex);
    // Both servers watch the same live endpoint; the scanner path is what sets them apart.
    passive.env["VESKO_PATH"] = "/nonexistent";
    good.start();
    passive.start();

    // Up to 600 pauses of 100 ms, about a minute plus query time. Running out of turns does not
    // fail here but at the status checks below, which then still see "pending".
    for (int i = 0;
         i < 600 && (good.status(probed) == "pending" || passive.status(accepted) == "pending");
         ++i)
        std::this_thread::sleep_for(100ms);

    EXPECT_NE(good.process->output().find("Deployment verification worker started"),
              std::string::npos);
    EXPECT_EQ(good.status(probed), "verified") << good.process->output();
    const auto served =
        good.one("SELECT served_fingerprint FROM cert_deployments WHERE id = $1::uuid", probed);
    EXPECT_EQ(served, "sha256:" + cert.fingerprint_hex);
    // The join gives a row only if the deployment points at a stored scan, so this checks the link
    // as well as the type.
    EXPECT_EQ(good.one("SELECT s.scan_type FROM cert_deployments d JOIN scans s"
                       " ON s.id = d.scan_id WHERE d.id = $1::uuid",
                       probed),
              "network_probe");
    EXPECT_EQ(good.one("SELECT verification_source FROM renewals r JOIN cert_deployments d"
                       " ON d.renewal_id = r.id WHERE d.id = $1::uuid",
                       probed),
              "deployment_probe");

    EXPECT_EQ(passive.status(accepted), "not_probed") << passive.process->output();
    EXPECT_EQ(passive.one("SELECT last_error FROM cert_deployments WHERE id = $1::uuid", accepted),
              "active probe unavailable (no vesko binary on Ostrel host); not probed");
    // Without a probe the renewal stays at "installed": a deployment that was not probed does not
    // close it as verified.
    EXPECT_EQ(passive.one("SELECT status FROM renewals r JOIN cert_deployments d"
                          " ON d.renewal_id = r.id WHERE d.id = $1::uuid",
                          accepted),
              "installed");
    EXPECT_EQ(passive.one("SELECT count(*) FROM scans"), "0");
}

}  // namespace
