// The real binary with PostgreSQL, nats-server and a simulated Vesko: a CSR
// for a built-in CA command is answered over NATS and recorded, and the
// Vesko's install acknowledgement marks the renewal installed, records the
// certificate where it lies and sends a verification scan back.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "core/time.hpp"

#include "core/encoding.hpp"
#include "crypto/keys.hpp"
#include "crypto/openssl.hpp"
#include "support/agent_simulator.hpp"
#include "support/binary_nats_test.hpp"
#include "support/csr.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"
#include "support/spawn.hpp"
#include "support/store_test.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Counts the opening marker only, so a PEM block adds one and its END line adds nothing. The
// search resumes one character past the last hit, and text without a certificate, the empty string
// included, gives 0.
int count_certs(const std::string& pem) {
    int n = 0;
    for (auto at = pem.find("BEGIN CERTIFICATE"); at != std::string::npos;
         at = pem.find("BEGIN CERTIFICATE", at + 1))
        ++n;
    return n;
}

class CommandsRealBinary : public testsupport::BinaryWithNatsTest {
  protected:
    // The order matters: the database comes first, then prepare, then the binary. A fatal
    // assertion inside prepare returns only from prepare itself, so HasFatalFailure has to be
    // asked here before anything is started on a half-built setup.
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped()) return;
        prepare("commands-e2e");
        if (HasFatalFailure()) return;
        start_binary();
    }
    // The simulated Vesko is a client of the test's nats-server, so it is let go before the base
    // class tears down.
    void TearDown() override {
        vesko_.reset();
        BinaryWithNatsTest::TearDown();
    }

    // Polls `sql` until it yields `want` or about ten seconds pass; the last value.
    template <class... Args>
    std::string wait_value(const std::string& want, const std::string& sql, Args&&... args) {
        std::string got;
        // 200 tries with 50 ms between them make the ten seconds, with the time of the queries on
        // top. The arguments are passed on without std::forward because each try uses them again.
        for (int i = 0; i < 200; ++i) {
            got = value(sql, args...);
            if (got == want) break;
            std::this_thread::sleep_for(50ms);
        }
        // Returning the last value instead of a flag lets the caller's EXPECT_EQ print what was
        // really in the row when the wait ran out.
        return got;
    }

    std::unique_ptr<testsupport::AgentSimulator> vesko_;
};

// The steps build on each other: the command and renewal rows make the CSR acceptable, the answer
// to the CSR supplies the serial and the leaf, and the acknowledgement sends both back, which
// leads to the deployment and the scan.
TEST_F(CommandsRealBinary, CsrIsIssuedAndTheInstallAckTakesEffect) {
    const auto agent = add_agent("web1.test");
    const auto serving = add_serving("svc.internal", 443, agent);
    const auto cmd = db::store_support::new_uuid();
    // The row is written straight into the table, still pending and with an hour to live. Its
    // payload_hash is simply the command id.
    exec(
        "INSERT INTO commands (id, agent_id, command, payload, payload_hash, status, created_at,"
        " expires_at) VALUES ($1::uuid, $2::uuid, 'internal_ca', $3, $1, 'pending',"
        " canonical_now(), to_char((now() + interval '1 hour') AT TIME ZONE 'UTC',"
        " 'YYYY-MM-DD\"T\"HH24:MI:SS.US') || '+00:00')",
        cmd, agent, std::string(R"({"domains":["svc.internal"]})"));
    RenewalSpec spec;
    spec.status = "queued";
    // Queued just now: the server's first lifecycle sweep times out older queued renewals.
    spec.started_at = core::now_canonical();
    // This link is how the renewal is found later: the CSR and the acknowledgement carry the
    // command id and never the renewal's own id.
    spec.command_id = cmd;
    spec.method = "builtin_ca";
    spec.target_id = serving;
    const auto renewal = add_renewal(spec);

    vesko_ = std::make_unique<testsupport::AgentSimulator>(
        testsupport::AgentSimulator::Options{nats_->url(), agent, std::nullopt});

    // CSR road: an OpenSSL CSR as a NATS request, answered on its inbox.
    auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    const auto csr_pem = testsupport::make_csr(key.get(), "svc.internal", {"svc.internal"});
    // The PEM request is turned into DER and then base64, because the message carries the binary
    // form inside JSON.
    const auto der = crypto::x509_req_to_der(crypto::x509_req_from_pem(csr_pem).get());
    auto raw = vesko_->request(
        "csr",
        nlohmann::json{{"command_id", cmd}, {"csr_der_base64", core::base64_encode(der)}}.dump());
    ASSERT_TRUE(raw) << ostrel_->output();
    const auto reply = nlohmann::json::parse(*raw);
    // An error reply is ruled out first, so that a refusal prints its reason and does not show up
    // as a missing cert_pem.
    ASSERT_FALSE(reply.contains("error")) << reply.dump();
    ASSERT_TRUE(reply.contains("cert_pem")) << reply.dump();
    const std::string serial = reply["serial"];
    const std::string ca_pem = reply["ca_pem"];
    EXPECT_EQ(count_certs(ca_pem), 2);

    const auto root = testsupport::http_get(rest("/api/ca/root"));
    ASSERT_EQ(root.status, 200) << root.error;
    // The intermediate first, then the root.
    EXPECT_EQ(ca_pem.substr(ca_pem.size() - root.body.size()), root.body);
    // The three files feed the openssl check below, and leaf.pem is read once more for the
    // fingerprint in the acknowledgement.
    testsupport::write_file(dir_ / "root.pem", root.body);
    testsupport::write_file(dir_ / "chain.pem", ca_pem);
    testsupport::write_file(dir_ / "leaf.pem", reply["cert_pem"].get<std::string>());
    // Only root.pem is trusted here. chain.pem is offered as untrusted material, so the leaf
    // passes only if its signatures lead through the intermediate up to that root and it may serve
    // as a TLS server certificate.
    auto verdict = testsupport::run_captured(
        {"openssl", "verify", "-CAfile", (dir_ / "root.pem").string(), "-untrusted",
         (dir_ / "chain.pem").string(), "-purpose", "sslserver", (dir_ / "leaf.pem").string()});
    EXPECT_EQ(verdict.code, 0) << verdict.out;

    // These rows are read once, without polling, so the test also requires that they are written
    // by the time the reply arrives.
    EXPECT_EQ(value("SELECT status FROM commands WHERE id = $1::uuid", cmd), "delivered");
    EXPECT_EQ(value("SELECT status FROM renewals WHERE id = $1::uuid", renewal), "issued");
    EXPECT_EQ(value("SELECT last_transition_source FROM renewals WHERE id = $1::uuid", renewal),
              "csr_order_ostrelca");
    EXPECT_EQ(value("SELECT last_transition_by FROM renewals WHERE id = $1::uuid", renewal),
              "agent:" + agent);
    EXPECT_EQ(value("SELECT detail FROM audit_log WHERE event_type = 'csr_order_issued'"),
              "serial=" + serial + ", domains=[\"svc.internal\"]");

    // A repeat gets the same certificate and the intermediate alone.
    auto again_raw = vesko_->request(
        "csr",
        nlohmann::json{{"command_id", cmd}, {"csr_der_base64", core::base64_encode(der)}}.dump());
    ASSERT_TRUE(again_raw);
    // The same command id and the same CSR are sent again. An equal serial shows that no second
    // certificate was made for the command.
    const auto again = nlohmann::json::parse(*again_raw);
    EXPECT_EQ(again.value("serial", ""), serial) << again.dump();
    EXPECT_EQ(count_certs(again.value("ca_pem", "")), 1);

    // Install road: the completed acknowledgement with the issuance result.
    const auto hex = testsupport::cert_fingerprint_hex(dir_ / "leaf.pem");
    // A SHA-256 digest is 32 bytes, so 64 hex digits. The acknowledgement sends it behind
    // "SHA256:", while the deployment row is expected to hold it behind "sha256:".
    ASSERT_EQ(hex.size(), 64u);
    const nlohmann::json result{{"type", "issuance"},
                                {"serial", serial},
                                {"domain", "svc.internal"},
                                {"install_path", "/etc/tls/site"},
                                {"not_before", "2026-12-19T00:00:00Z"},
                                {"not_after", "2027-03-19T00:00:00Z"},
                                {"subject", "CN=svc.internal"},
                                {"sans", {"svc.internal"}},
                                {"fingerprint_sha256", "SHA256:" + hex}};
    // publish gives back an empty string when it succeeds, but that says nothing about the server
    // having handled the message, hence the polling that follows.
    EXPECT_EQ(vesko_->publish("ack", testsupport::AgentSimulator::ack(cmd, "completed", result)),
              "");
    vesko_->flush();

    EXPECT_EQ(wait_value("installed", "SELECT status FROM renewals WHERE id = $1::uuid", renewal),
              "installed")
        << ostrel_->output();
    EXPECT_EQ(value("SELECT status FROM commands WHERE id = $1::uuid", cmd), "completed");
    // The acknowledgement named only the folder /etc/tls/site; the observation is expected at
    // fullchain.pem inside it.
    EXPECT_EQ(value("SELECT source FROM certificate_observations WHERE cert_file_path ="
                    " '/etc/tls/site/fullchain.pem'"),
              "renewal_ack");
    // The deployment is queued after the renewal moves to installed.
    EXPECT_EQ(wait_value("sha256:" + hex,
                         "SELECT deployed_fingerprint FROM cert_deployments WHERE renewal_id ="
                         " $1::uuid",
                         renewal),
              "sha256:" + hex);
    // The simulated Vesko never reports a scan back, so the deployment stays pending.
    EXPECT_EQ(value("SELECT count(*) FROM cert_deployments WHERE verification_status = 'pending'"),
              "1");
    EXPECT_EQ(
        wait_value("1",
                   "SELECT count(*) FROM activity_events WHERE message ="
                   " 'Renewal installed for `svc.internal` - deployment verification queued'"),
        "1");

    // The internal_ca row was put in the database by the test and must not be published, so the
    // one command to arrive is the scan of the host and port that add_serving was given.
    auto cmds = vesko_->wait_commands(1);
    ASSERT_EQ(cmds.size(), 1u) << ostrel_->output();
    EXPECT_EQ(cmds[0]["command"], "scan_target");
    EXPECT_EQ(cmds[0]["payload"], (nlohmann::json{{"hostname", "svc.internal"}, {"port", 443}}));
}

}  // namespace
