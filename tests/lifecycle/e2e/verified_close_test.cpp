// What a verified close sets off in the real binary, with PostgreSQL,
// nats-server, the stand-in scanner and simulated Veskos: the worker probes a
// loopback endpoint serving H, and the close delivers to a replica Vesko over
// NATS and adopts a covered endpoint of H's group.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "db/certificates/certificates.hpp"
#include "db/inventory/servings.hpp"
#include "support/agent_simulator.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"
#include "support/scan_pki.hpp"
#include "support/store_test.hpp"
#include "support/tls_endpoint.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Sets up a renewal whose certificate is already installed and checks what the binary does once
// its deployment is verified: delivery to a lagging replica, adoption of a covered endpoint, and
// priming of replicas that lack the key. A test lays agents, servings and certificate sightings
// first and then starts the binary. Where the worker must verify by probing, the deployment is
// queued after that start, against a loopback endpoint serving the renewed certificate. Results
// come back through the simulated Veskos' received commands and through the audit log and activity
// feed.
constexpr const char* kHost = "shop.localhost";
// Stands for the certificate before the renewal. Only its `sha256:` prefix has a fixed form,
// because `holding` cuts the serial from what follows it.
constexpr const char* kOld = "sha256:0ld0";

class VerifiedCloseBinary : public testsupport::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A skipped test leaves `dir_` empty, which is why `TearDown` checks it before removing
        // anything.
        if (IsSkipped()) return;
        dir_ = fs::temp_directory_path() / ("verified-close-e2e-" + tdb_->name());
        fs::create_directories(dir_);
        // Taken once, so that sightings, servings and the renewal of a test all carry the same
        // instant.
        now_ = core::format_canonical(std::chrono::system_clock::now());
        owner_ = add_agent("owner-1");
    }
    // Stops things in the reverse of their dependence: the simulated Veskos, then the binary, then
    // the nats-server they are connected to, then the probed endpoint. The directory goes last
    // because the nats-server works inside it, and the error code keeps a failed removal from
    // throwing.
    void TearDown() override {
        replica_vesko_.reset();
        other_vesko_.reset();
        ostrel_.reset();
        nats_.reset();
        endpoint_.reset();
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    // The endpoint the worker probes, serving the renewed certificate of `names`.
    void serve(const std::vector<std::string>& names) {
        testsupport::ScanLeafSpec spec;
        spec.common_name = names.front();
        spec.dns_names = names;
        cert_ = pki_.leaf(spec);
        // Prefixed to match the form in which sightings and deployments store a fingerprint, so
        // that the probe's finding can be matched with `deployed_fingerprint`.
        fingerprint_ = "sha256:" + cert_.fingerprint_hex;
        endpoint_ = std::make_unique<testsupport::TlsEndpoint>(cert_);
    }

    // The binary with its scanner, connected to a fresh nats-server.
    void start_nats() {
        nats_ = std::make_unique<testsupport::NatsServer>(dir_ / "nats", testsupport::free_port());
        ASSERT_TRUE(nats_->ready()) << nats_->log();
    }
    void start(const std::map<std::string, std::string>& extra = {}) {
        // A test may already have called `start_nats` to connect its Veskos before the binary
        // runs; that server is then kept.
        if (!nats_) {
            // A fatal assertion returns only from the function it stands in, so the helper's
            // failure has to be passed on here, or `nats_->url()` would be used on a server that
            // never came up.
            ASSERT_NO_FATAL_FAILURE(start_nats());
        }
        auto env = testsupport::base_env(tdb_->url());
        env["KORVANE_VESKO_NATS_URL"] = nats_->url();
        env["VESKO_PATH"] = KORVANE_VESKO_BIN;
        // Applied last, so a test's own settings win over the defaults above.
        for (const auto& [k, v] : extra) env[k] = v;
        ASSERT_TRUE(testsupport::start_ostrel(ostrel_, env, [&](testsupport::OstrelProcess& p) {
            return p.wait_http("http://127.0.0.1:" + env.at("KORVANE_UI_PORT") + "/health", 60s);
        })) << ostrel_->output();
        ui_port_ = env.at("KORVANE_UI_PORT");
        // Healthy over HTTP does not mean subscribed on NATS. This waits up to 200 × 50 ms, or 10
        // s, for the subscription, since an acknowledgement published before it would be lost.
        for (int i = 0;
             i < 200 && ostrel_->output().find("vesko_nats: subscribed") == std::string::npos; ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_NE(ostrel_->output().find("vesko_nats: subscribed"), std::string::npos)
            << ostrel_->output();
    }

    // A certificate of `fp` naming `names`, seen in `path` of `agent` just now.
    void holding(const std::string& fp, const std::string& not_before, const std::string& agent,
                 const std::string& path, const std::vector<std::string>& names) {
        db::certificates::Sighting s;
        s.fingerprint = fp;
        // Drops the seven characters of `sha256:` and keeps up to sixteen of the rest:
        // `sha256:0ld0` gives `0ld0`. A fingerprint shorter than the prefix would make `substr`
        // throw.
        s.serial = fp.substr(7, 16);
        s.serial_der_hex = s.serial;
        s.subject = names.front();
        s.sans = nlohmann::json(names).dump();
        s.issuer = "CN=Issuer";
        s.not_before = not_before;
        s.not_after = "2030-01-01T00:00:00+00:00";
        s.vesko_id = agent;
        s.cert_file_path = path;
        s.source = "agent_discovery";
        const auto id = db::certificates::upsert_certificate_with_path_and_issuer_dn(pool(), s);
        // Sets the sighting's time explicitly to the test's instant, so that every certificate
        // counts as currently held, the old ones included.
        exec("UPDATE certificate_observations SET last_observed_at = $2 WHERE id = $1", id, now_);
    }

    // A renewal of H installed just now through `serving`, issued as `pem`.
    void installed(const std::string& serving, int port, const std::string& pem) {
        RenewalSpec r;
        r.status = "installed";
        r.hostname = kHost;
        r.port = port;
        r.serving_id = serving;
        r.issued_serial = "FE11";
        r.started_at = now_;
        r.installed_at = now_;
        renewal_ = add_renewal(r);
        // The PEM is added by a separate statement after the row exists. The chain is set to an
        // empty string, not left null.
        exec("UPDATE renewals SET issued_cert_pem = $2, issued_chain_pem = '' WHERE id = $1::uuid",
             renewal_, pem);
    }
    // The renewal issued as the served certificate, and its deployment due now
    // on the endpoint's port.
    void installed_and_due(const std::string& serving) {
        // Needs `serve` to have run, since port, PEM and fingerprint all come from the endpoint
        // and its certificate.
        installed(serving, endpoint_->port(), cert_.pem);
        deployment_ = db::store_support::new_uuid();
        // A `verify_after` in the year 2000 makes the deployment due on the worker's next pass,
        // although `deployed_at` is now and the grace period is 30 s.
        exec(
            "INSERT INTO cert_deployments (id, renewal_id, hostname, port, agent_id,"
            " deployed_fingerprint, deployed_at, verify_after, grace_seconds,"
            " verification_status, created_at, updated_at) VALUES ($1::uuid, $2::uuid, $3, $4,"
            " $5::uuid, $6, canonical_now(), '2000-01-01T00:00:00+00:00', 30, 'pending',"
            " canonical_now(), canonical_now())",
            deployment_, renewal_, kHost, endpoint_->port(), owner_, fingerprint_);
    }

    // Polls `sql` until it yields `want` or `timeout` passes; the last value.
    template <class... Args>
    std::string wait_value(std::chrono::milliseconds timeout, const std::string& want,
                           const std::string& sql, Args&&... args) {
        // The timeout comes first and the wanted value second, the reverse of the sweep fixture's
        // helper of the same name. On a timeout the last value is returned, so the caller's
        // comparison prints what was really there.
        std::string got;
        for (auto end = std::chrono::steady_clock::now() + timeout;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
            got = value(sql, args...);
            if (got == want) break;
        }
        return got;
    }
    // The worker passes every 30 s: a deployment queued after start waits for the next.
    std::string wait_verified() {
        // 90 s spans three of those passes, which leaves room for the probe itself and for a slow
        // machine.
        return wait_value(90s, "verified",
                          "SELECT verification_status FROM cert_deployments WHERE id = $1::uuid",
                          deployment_);
    }

    testsupport::ScanPki pki_;
    testsupport::ScanCert cert_;
    std::string fingerprint_, now_, owner_, renewal_, deployment_, ui_port_;
    fs::path dir_;
    std::unique_ptr<testsupport::TlsEndpoint> endpoint_;
    std::unique_ptr<testsupport::NatsServer> nats_;
    std::unique_ptr<testsupport::OstrelProcess> ostrel_;
    std::unique_ptr<testsupport::AgentSimulator> replica_vesko_, other_vesko_;
};

TEST_F(VerifiedCloseBinary, TheReplicaReceivesTheRenewedCertificateOverNats) {
    // Same names as the predecessor: a certificate with other names starts a new lineage.
    serve({kHost});
    const auto replica = add_agent("edge-2");
    // The replica still holds the predecessor. The owner is seen with both the predecessor and the
    // renewed certificate, in different files, and this is what marks the replica as lagging
    // behind the same lineage.
    holding(kOld, "2025-01-01T00:00:00+00:00", replica, "/etc/ssl/site/cert.pem", {kHost});
    holding(kOld, "2025-01-01T00:00:00+00:00", owner_, "/etc/ssl/own/old.pem", {kHost});
    holding(fingerprint_, "2026-01-01T00:00:00+00:00", owner_, "/etc/ssl/own/cert.pem", {kHost});
    db::servings::upsert_from_scan(pool(), kHost, 443, replica, now_);
    const auto owner_serving = db::servings::upsert_from_scan(pool(), kHost, 443, owner_, now_).id;
    grant_name(kHost, replica);  // the operator's choice: a server, not a claim
    exec("UPDATE hostname_records SET proof_state = 'served_observed'");
    ASSERT_NO_FATAL_FAILURE(start());
    // Connected before the deployment is queued. The verified close sends its command once, and a
    // Vesko that subscribed later could miss it.
    replica_vesko_ = std::make_unique<testsupport::AgentSimulator>(
        testsupport::AgentSimulator::Options{nats_->url(), replica, std::nullopt});
    installed_and_due(owner_serving);

    EXPECT_EQ(wait_verified(), "verified") << ostrel_->output();
    std::vector<nlohmann::json> delivered;
    // The Vesko may be sent other commands too, so only deliveries are kept; the assertion below
    // then demands exactly one.
    for (const auto& c : replica_vesko_->wait_commands(1, 20s))
        if (c.value("command", "") == "deliver_cert") delivered.push_back(c);
    ASSERT_EQ(delivered.size(), 1u) << ostrel_->output();
    const auto& payload = delivered[0]["payload"];
    ASSERT_TRUE(payload.contains("domains")) << payload;
    EXPECT_EQ(payload["domains"][0], kHost) << payload;
    // The delivery must not name the renewal, by a missing key or by a null. The link is kept in
    // the audit row checked below, which does carry the renewal's id.
    EXPECT_TRUE(!payload.contains("renewal_id") || payload["renewal_id"].is_null()) << payload;
    // This is the directory of the replica's own old file, `/etc/ssl/site/cert.pem`, and not the
    // owner's `/etc/ssl/own`.
    EXPECT_EQ(payload["original_cert_dir"], "/etc/ssl/site");
    // The audit row is found by the id of the command that the Vesko received, which ties the
    // record to this very delivery.
    EXPECT_EQ(value("SELECT detail FROM audit_log WHERE event_type ="
                    " 'replica_delivery_dispatched' AND target_id = $1",
                    delivered[0].value("id", "")),
              "{\"fingerprint\":\"" + fingerprint_ +
                  "\",\"path\":\"/etc/ssl/site/cert.pem\",\"renewal_id\":\"" + renewal_ +
                  "\",\"vesko\":\"edge-2\"}");
    // `string_agg` joins every matching message, so a second dispatch would lengthen the string
    // and fail the comparison.
    EXPECT_EQ(
        value("SELECT string_agg(message, '|') FROM activity_events WHERE severity ="
              " 'info' AND category = 'lifecycle' AND message LIKE 'Certificate dispatched%'"),
        std::string("Certificate dispatched to replica edge-2 for ") + kHost);
}

TEST_F(VerifiedCloseBinary, ACoveredEndpointOfTheGroupIsAdopted) {
    const auto profile = db::store_support::new_uuid();
    exec(
        "INSERT INTO renewal_profiles (id, name, email, issuance_path, delivery_mode)"
        " VALUES ($1::uuid, 'Web fleet', 'ops@example.test', 'http01', 'manual')",
        profile);
    // One certificate names both hosts, and that is what makes the second one covered by the
    // renewal of the first.
    serve({kHost, "covered.localhost"});
    holding(fingerprint_, "2026-01-01T00:00:00+00:00", owner_, "/etc/ssl/own/cert.pem",
            {kHost, "covered.localhost"});
    const auto serving = add_serving(kHost, 443, owner_);
    // The renewed host is managed and has the profile. The covered host below starts unmanaged and
    // without one, so the profile in the audit row can only have come by way of the first host.
    exec(
        "UPDATE hostname_records SET fleet_state = 'fleet_managed', proof_state ="
        " 'served_observed', renewal_policy_id = $2::uuid WHERE hostname = $1",
        std::string(kHost), profile);
    add_serving("covered.localhost", 8443, owner_);
    exec(
        "UPDATE hostname_records SET fleet_state = 'fleet_unmanaged', proof_state ="
        " 'served_observed' WHERE hostname = 'covered.localhost'");
    // Read beforehand because the audit row is expected to target the host's record id and not its
    // name.
    const auto covered = value(
        "SELECT id FROM hostname_records WHERE hostname ="
        " 'covered.localhost'");
    ASSERT_NO_FATAL_FAILURE(start());
    installed_and_due(serving);

    EXPECT_EQ(wait_verified(), "verified") << ostrel_->output();
    // Adoption may become visible a moment after the deployment reads as verified, so the state is
    // polled, not read once.
    EXPECT_EQ(wait_value(10s, "fleet_managed",
                         "SELECT fleet_state FROM hostname_records WHERE hostname ="
                         " 'covered.localhost'"),
              "fleet_managed")
        << ostrel_->output();
    // The audit row follows the state change in its own statement.
    const auto audit = "system:lifecycle " + covered +
                       " {\"hostname\":\"covered.localhost\",\"port\":8443,\"profile_id\":\"" +
                       profile + "\",\"profile_name\":\"Web fleet\",\"via\":\"" + kHost + "\"}";
    // Actor, target and detail are compared as one string, which also fixes the port 8443, the
    // profile and the host through which the adoption came.
    EXPECT_EQ(wait_value(10s, audit,
                         "SELECT actor || ' ' || target_id || ' ' || detail FROM audit_log"
                         " WHERE event_type = 'fleet_endpoint_auto_adopted'"),
              audit);
}

// Two replicas lag behind the owner's renewed certificate without holding its
// key: a convergence pass primes both; the one whose adoption succeeds gets
// the certificate, the other's failure is reported.
TEST_F(VerifiedCloseBinary, AConvergencePassPrimesLaggingReplicasAndTheAckDecides) {
    // An invented fingerprint is enough here: the deployment is laid down as already verified, so
    // no endpoint has to serve this certificate.
    const std::string renewed = "sha256:fe11";
    const auto adopting = add_agent("edge-2");
    const auto failing = add_agent("edge-3");
    // Both replicas get identical rows, so the different outcomes below can come only from how
    // each Vesko answers `adopt_key`.
    for (const auto& agent : {adopting, failing}) {
        holding(kOld, "2025-01-01T00:00:00+00:00", agent, "/etc/ssl/site/cert.pem", {kHost});
        db::servings::upsert_from_scan(pool(), kHost, 443, agent, now_);
        // The operator declared both as servers of the name: replicas, not claims.
        add_command(agent, "declare_serving",
                    nlohmann::json{{"hostname", kHost}, {"port", 443}}.dump(), "completed");
    }
    holding(kOld, "2025-01-01T00:00:00+00:00", owner_, "/etc/ssl/own/old.pem", {kHost});
    holding(renewed, "2026-01-01T00:00:00+00:00", owner_, "/etc/ssl/own/cert.pem", {kHost});
    const auto owner_serving = db::servings::upsert_from_scan(pool(), kHost, 443, owner_, now_).id;
    exec("UPDATE hostname_records SET proof_state = 'served_observed'");
    // A leaf with default fields supplies a well-formed PEM to deliver. It does not hash to
    // `renewed`, which identifies the certificate only in the rows.
    installed(owner_serving, 443, pki_.leaf({}).pem);
    // Inserted as `verified`, so there is no verified close in this test and the deliveries must
    // come from the convergence pass.
    exec(
        "INSERT INTO cert_deployments (id, renewal_id, hostname, port, agent_id,"
        " deployed_fingerprint, deployed_at, verify_after, verification_status, created_at,"
        " updated_at) VALUES ($1::uuid, $2::uuid, $3, 443, $4::uuid, $5, canonical_now(),"
        " canonical_now(), 'verified', canonical_now(), canonical_now())",
        db::store_support::new_uuid(), renewal_, kHost, owner_, renewed);

    // The Veskos listen before the first pass.
    ASSERT_NO_FATAL_FAILURE(start_nats());
    using testsupport::AgentSimulator;
    replica_vesko_ =
        std::make_unique<AgentSimulator>(AgentSimulator::Options{nats_->url(), adopting, {}});
    other_vesko_ =
        std::make_unique<AgentSimulator>(AgentSimulator::Options{nats_->url(), failing, {}});
    // Answers only the key adoption and returns nothing for other commands. The positive
    // acknowledgement is what must release the delivery.
    replica_vesko_->on_command([](const nlohmann::json& c) -> std::optional<std::string> {
        if (c.value("command", "") != "adopt_key") return std::nullopt;
        return AgentSimulator::ack(c.value("id", ""), "completed",
                                   nlohmann::json{{"type", "key_adoption"}, {"adopted", true}});
    });
    // The text `disk full` is carried in the failed acknowledgement and has to reappear at the end
    // of the warning in the feed.
    other_vesko_->on_command([](const nlohmann::json& c) -> std::optional<std::string> {
        if (c.value("command", "") != "adopt_key") return std::nullopt;
        return AgentSimulator::ack(c.value("id", ""), "failed", std::nullopt, "disk full");
    });
    // With a pass every second, several go by during the test, so a replica that was primed again
    // on each pass would be noticed.
    ASSERT_NO_FATAL_FAILURE(start({{"KORVANE_TEST_CONVERGENCE_PERIOD_SECS", "1"}}));

    // Order matters as much as number: the key adoption must come first and the certificate only
    // after it has been acknowledged.
    const auto cmds = replica_vesko_->wait_commands(2, 30s);
    ASSERT_EQ(cmds.size(), 2u) << ostrel_->output();
    EXPECT_EQ(cmds[0]["command"], "adopt_key");
    // The whole payload is compared, so an extra field would fail too. The port is 443, as laid in
    // the servings.
    EXPECT_EQ(cmds[0]["payload"],
              (nlohmann::json{{"port", 443}, {"primary_domain", kHost}, {"source_key_path", ""}}));
    EXPECT_EQ(cmds[1]["command"], "deliver_cert");
    EXPECT_EQ(cmds[1]["payload"]["domains"][0], kHost) << cmds[1];
    EXPECT_EQ(cmds[1]["payload"]["original_cert_dir"], "/etc/ssl/site");

    const auto failed = other_vesko_->wait_commands(1, 10s);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["command"], "adopt_key");
    const std::string warning = std::string("Certificate not delivered to replica edge-3 for ") +
                                kHost + ": the key adoption failed: disk full";
    // Joins all lifecycle warnings, so this one must be the only one: the failure is reported
    // once, and the adopting replica raises none.
    EXPECT_EQ(wait_value(10s, warning,
                         "SELECT string_agg(message, '|') FROM activity_events WHERE severity ="
                         " 'warning' AND category = 'lifecycle'"),
              warning)
        << ostrel_->output();
    // One priming for each replica, however many passes have run by now.
    EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE event_type ="
                    " 'replica_key_priming_dispatched'"),
              "2");
    // The failed replica was primed once and got nothing else.
    EXPECT_EQ(other_vesko_->wait_commands(2, 3s).size(), 1u);
}

}  // namespace
