// Provider gates, cancelling and clearing renewals with their Vesko legs,
// and delivering a held certificate to a serving.
#include <gmock/gmock.h>

#include "db/certificates/certificates.hpp"
#include "db/fleet/commands.hpp"
#include "db/renewals/renewals.hpp"
#include "services/delivery.hpp"
#include "services/renewal.hpp"
#include "services/renewal_fixture.hpp"
#include "support/typed_ids.hpp"

using namespace renewaltest;
using services::renewal_preflight::PreflightGrade;
using services::renewal_preflight::PreflightRefusal;

namespace {

// Seeds renewals with SQL in a chosen status, calls one service function and reads back rows,
// findings and command payloads, so no whole renewal has to run first. The fixture's helpers
// insert a renewal, read its status and run the provider gates for one fixed name and port, which
// leaves lane, provider and number of new orders for the tests to vary. The gate tests need only
// the database. Those that look at commands start NATS first and then register a silent Vesko,
// which records what it is sent.
class Ending : public RenewalTest {
  protected:
    // A renewal of host:443 in `status`, optionally linked to a command.
    std::string add_renewal(const std::string& status, const std::string& host = "e.example.test",
                            const std::optional<std::string>& command_id = std::nullopt,
                            const std::string& started = "now()") {
        auto id = core::new_uuid_v4();
        // `started` is pasted in as an SQL expression, so a test can pass now() - interval '8
        // days', while the other values are bound parameters. The result is stored as UTC text
        // such as 2026-12-19T00:00:00.000000+00:00. Without a command id the column becomes null.
        exec("INSERT INTO renewals (id, target_id, method, status, started_at, hostname, port, "
             "command_id) VALUES ($1::uuid, 't', 'dns01', $2, to_char((" + started +
                 ") AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"+00:00\"'), $3, 443, $4::uuid)",
             id, status, host, command_id);
        return id;
    }
    std::string status_of(const std::string& id) {
        return scalar("SELECT status FROM renewals WHERE id = '" + id + "'");
    }
    // The provider gates of a cohort ordering g.example.test on port 443.
    services::renewal_preflight::PreflightReport gates(const std::string& lane,
                                                       const std::string& provider,
                                                       std::uint64_t new_orders) {
        // `new_orders` is the number of orders about to be placed. The gate adds it to those
        // already counted for this name set and port.
        return services::renewal::cohort_provider_gates(pool(), "g.example.test",
                                                        {"g.example.test"}, {443}, lane,
                                                        "api_manage", provider, new_orders);
    }
};

TEST_F(Ending, DuplicateCertLimitAndEabGates) {
    // Fixes the limit at five in seven days, so the sums below do not depend on the values the
    // table came with.
    exec("UPDATE acme_providers SET dup_cert_limit = 5, dup_cert_window_days = 7 WHERE id = 'letsencrypt'");
    for (int i = 0; i < 3; ++i) add_renewal("closed", "g.example.test");
    add_renewal("pending", "g.example.test");                    // not counted
    add_renewal("cancelled", "g.example.test");                  // never dispatched: not counted
    add_renewal("closed", "g.example.test", std::nullopt, "now() - interval '8 days'");  // too old
    exec(
        "INSERT INTO renewals (id, target_id, method, status, started_at, hostname, port) VALUES "
        "(gen_random_uuid(), 't', 'dns01', 'closed', '', 'g.example.test', 443)");  // no start time
    // Three closed renewals count, and 3 + 1 = 4 stays within the limit of 5, so the gate only
    // informs.
    auto one = gates("http01", "letsencrypt", 1);
    ASSERT_EQ(one.findings.size(), 1u);
    EXPECT_EQ(one.findings[0].code, "duplicate_cert_limit_risk");
    EXPECT_EQ(one.findings[0].grade, PreflightGrade::Informational);
    // 3 + 3 = 6 goes over the limit of 5, and the finding becomes a refusal.
    EXPECT_THROW(gates("http01", "letsencrypt", 3), PreflightRefusal);
    // The built-in lane places no order with the provider, so even nine new ones raise nothing.
    EXPECT_TRUE(gates("builtin_ca", "letsencrypt", 9).findings.empty());
    // An unknown provider id has no limits to apply and gives an empty report, not an error.
    EXPECT_TRUE(gates("http01", "nope", 9).findings.empty());
    try {
        gates("direct_dns", "zerossl", 1);
        FAIL() << "no refusal";
    } catch (const PreflightRefusal& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr(
                                  "[provider_eab_missing] ZeroSSL requires External Account Binding "
                                  "(EAB) credentials, but none are configured for this provider - "
                                  "Configure an EAB key ID and HMAC secret for ZeroSSL in Settings "
                                  "\u2192 Certificate Providers, then retry"));
    }
}

// The identical-certificate limit counts certificates the CA issued for the
// same names: renewals that never reached it, other lanes, other ports and
// other name sets are not orders of this certificate.
TEST_F(Ending, IdenticalCertificateGateCountsOnlyOrders) {
    exec(
        "UPDATE acme_providers SET dup_cert_limit = 5, dup_cert_window_days = 7 WHERE id = "
        "'letsencrypt'");
    // Five failures plus one new order would be 6 and over the limit. The empty report shows that
    // a failure without a sign of issuance is not counted.
    for (int i = 0; i < 5; ++i) add_renewal("failed", "g.example.test");
    EXPECT_TRUE(gates("http01", "letsencrypt", 1).findings.empty());

    add_renewal("timed_out", "g.example.test");
    add_renewal("rolled_back", "g.example.test");
    // The helper inserts every row as dns01 on port 443, so lane and port are changed afterwards.
    // Each of these two rows differs from a counted order in just one respect.
    exec("UPDATE renewals SET method = 'builtin_ca' WHERE id = $1::uuid",
         add_renewal("closed", "g.example.test"));
    exec("UPDATE renewals SET port = 8443 WHERE id = $1::uuid",
         add_renewal("closed", "g.example.test"));
    const auto agent = add_live_agent("edge");
    // Stores a command listing the given names and returns its id. The renewal is tied to it
    // through its command_id column, and the random id inside the payload plays no part in that.
    auto ordered = [&](const std::vector<std::string>& domains) {
        wire::command::v1::AcmeHttp01 leg;
        leg.domains = domains;
        leg.renewal_id = core::new_uuid_v4();
        return db::commands::insert_command(
            pool(), testsupport::typed_agent(agent), "acme_http01",
            wire::command::v1::CommandPayload(leg).to_payload_string());
    };
    // The linked command orders an extra www name, so this is a certificate for another name set
    // although the renewal's hostname is the same.
    add_renewal("closed", "g.example.test", ordered({"g.example.test", "www.g.example.test"}));
    EXPECT_TRUE(gates("http01", "letsencrypt", 1).findings.empty());

    // Orders of these names: closed ones, a renewal timed out after its
    // order was placed, and a failure after the CA issued.
    for (int i = 0; i < 2; ++i)
        add_renewal("closed", "g.example.test", ordered({"G.example.test"}));
    // An order URL in the metadata shows that the order reached the CA, which makes this timed-out
    // renewal count, unlike the one added earlier.
    exec(
        "UPDATE renewals SET metadata = '{\"order_url\":\"https://ca.test/order/1\"}' "
        "WHERE id = $1::uuid",
        add_renewal("timed_out", "g.example.test"));
    exec("UPDATE renewals SET issued_serial = '0A' WHERE id = $1::uuid",
         add_renewal("failed", "g.example.test"));
    // Two closed, one timed out with an order and one failed with a serial make 4. With one new
    // order that is 5, exactly the limit, which still only informs.
    auto at_limit = gates("http01", "letsencrypt", 1);
    ASSERT_EQ(at_limit.findings.size(), 1u);
    EXPECT_EQ(at_limit.findings[0].grade, PreflightGrade::Informational);
    // 4 + 2 = 6 is the first sum above the limit.
    EXPECT_THROW(gates("http01", "letsencrypt", 2), PreflightRefusal);
}

TEST_F(Ending, CancelAbandonsTheVeskoLeg) {
    start_nats();
    auto agent = add_live_agent("edge");
    // The Vesko never replies, so cancelling has to complete without an answer from it.
    auto& sim = vesko(agent, Answer::silent);
    auto renewal = core::new_uuid_v4();
    wire::command::v1::AcmeDns01Direct leg;
    leg.domains = {"e.example.test", "www.e.example.test"};
    leg.key_algo = "ecdsa_p384";
    leg.renewal_id = renewal;
    auto command =
        db::commands::insert_command(pool(), testsupport::typed_agent(agent), "acme_dns01_direct",
                                     wire::command::v1::CommandPayload(leg).to_payload_string());
    // status_detail is filled in so that the check below can tell that cancelling clears it.
    exec("INSERT INTO renewals (id, target_id, method, status, started_at, hostname, port, command_id, "
         "status_detail) VALUES ($1::uuid, 't', 'dns01', 'queued', '2026-12-19T00:00:00+00:00', "
         "'e.example.test', 443, $2::uuid, 'waiting')",
         renewal, command);
    services::renewal::cancel_renewal(state(), testsupport::typed_renewal(renewal));
    auto row = db::renewals::get_renewal(pool(), testsupport::typed_renewal(renewal));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "cancelled");
    EXPECT_EQ(row->last_transition_source, "legacy_update");
    EXPECT_FALSE(row->status_detail);
    auto cmds = sim.wait_commands(1);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0]["command"], "abandon_renewal");
    // The renewal row holds only e.example.test. The second name can only come from the linked
    // command's payload.
    EXPECT_EQ(cmds[0]["payload"],
              nlohmann::json({{"renewal_id", renewal}, {"domains", {"e.example.test", "www.e.example.test"}}}));

    const auto unknown = core::new_uuid_v4();
    try {
        services::renewal::cancel_renewal(state(), testsupport::typed_renewal(unknown));
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "renewal not found: " + unknown);
    }
    // A renewal already over answers the transition refusal, stays as it is
    // and its still linked command is not abandoned.
    for (const std::string status : {"closed", "failed", "timed_out", "cancelled"}) {
        const auto over = core::new_uuid_v4();
        // The leg is reused with a new renewal id, so each ended renewal has a complete command
        // that could have been abandoned.
        leg.renewal_id = over;
        auto linked = db::commands::insert_command(
            pool(), testsupport::typed_agent(agent), "acme_dns01_direct",
            wire::command::v1::CommandPayload(leg).to_payload_string());
        exec(
            "INSERT INTO renewals (id, target_id, method, status, started_at, hostname, port, "
            "command_id, error_message) VALUES ($1::uuid, 't', 'dns01', $2, "
            "'2026-12-19T00:00:00+00:00', 'e.example.test', 443, $3::uuid, 'kept')",
            over, status, linked);
        EXPECT_EQ(fleettest::error_of([&] {
                      services::renewal::cancel_renewal(state(), testsupport::typed_renewal(over));
                  }),
                  "illegal renewal transition: '" + status + "' -> 'cancelled'");
        EXPECT_EQ(status_of(over), status);
        // The seeded message is still there, so a refused transition leaves the row's error text
        // alone.
        EXPECT_EQ(scalar("SELECT error_message FROM renewals WHERE id = '" + over + "'"), "kept");
    }
    sim.flush();
    // The one message is from the first cancel. The unknown id and the four ended renewals add
    // none.
    EXPECT_EQ(scalar("SELECT count(*) FROM commands WHERE command = 'abandon_renewal'"), "1");
}

TEST_F(Ending, AcknowledgeFailedRenewalsClearsOnlyEndedOnes) {
    auto failed = add_renewal("failed");
    auto timed_out = add_renewal("timed_out");
    auto queued = add_renewal("queued");
    auto retry = add_renewal("pending");
    // Makes the pending renewal a retry of the failed one. That link is what sets it apart from
    // the queued renewal, which has to survive.
    exec("UPDATE renewals SET retry_of = $1::uuid WHERE id = $2::uuid", failed, retry);
    const auto acknowledged =
        services::renewal::acknowledge_failed_renewals(state(), "e.example.test", 443);
    std::vector<std::string> ids(acknowledged.begin(), acknowledged.end());
    // The ids are random, so both lists are sorted and the order of the returned ones does not
    // matter.
    std::sort(ids.begin(), ids.end());
    // The pending retry is cleared together with the failure it belongs to.
    std::vector<std::string> want{failed, timed_out, retry};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);
    EXPECT_EQ(status_of(queued), "queued");
    EXPECT_EQ(status_of(failed), "cancelled");
    EXPECT_EQ(scalar("SELECT last_transition_source FROM renewals WHERE id = '" + retry + "'"),
              "operator_retry");
}

TEST_F(Ending, DeliverCertToServing) {
    const std::string kRenewal = "5d0b1f0e-1c2a-4b3c-8d4e-5f6a7b8c9d0e";
    start_nats();
    auto agent = add_live_agent("edge");
    auto& sim = vesko(agent, Answer::silent);
    add_serving(agent, "d.example.test", 443);
    db::certificates::Sighting s;
    s.serial = "0A";
    s.fingerprint = "sha256:dd";
    s.subject = "d.example.test";
    s.issuer = "Test CA";
    s.not_before = "2026-01-01T00:00:00+00:00";
    s.not_after = "2027-01-01T00:00:00+00:00";
    s.source = "agent_discovery";
    // The directory of this path, /srv/tls/site, is what the delivery should report as the place
    // of the original certificate.
    s.cert_file_path = "/srv/tls/site/cert.pem";
    s.vesko_id = agent;
    db::certificates::upsert_certificate_with_path_and_issuer_dn(pool(), s);

    db::servings::Serving serving;
    serving.hostname = "d.example.test";
    serving.port = 443;
    serving.agent_id = agent;
    auto sent = services::delivery::deliver_cert_to_serving(state(), serving, "CERT", "CHAIN",
                                                            {"d.example.test"},
                                                            testsupport::typed_renewal(kRenewal));
    ASSERT_TRUE(sent.command_id) << sent.error.value_or("");
    // Only the port changes. It does not fit the valid range, so the payload leaves it out, yet
    // the known directory is still found and the fallback is not used.
    serving.port = 70000;
    auto no_port = services::delivery::deliver_cert_to_serving(state(), serving, "CERT", "CHAIN",
                                                               {"d.example.test"}, std::nullopt,
                                                               std::string("/fallback"));
    ASSERT_TRUE(no_port.command_id);
    // No certificate is known for this name, so the fallback directory given by the caller is
    // used.
    serving.hostname = "nothing-listed.example.test";
    auto fallback = services::delivery::deliver_cert_to_serving(
        state(), serving, "CERT", "CHAIN", {}, std::nullopt, std::string("/fallback"));
    ASSERT_TRUE(fallback.command_id);
    // The commands arrive in the order of the three calls above, which the indexes below rely on.
    auto cmds = sim.wait_commands(3);
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[0]["command"], "deliver_cert");
    EXPECT_EQ(cmds[0]["payload"]["original_cert_dir"], "/srv/tls/site");
    EXPECT_EQ(cmds[0]["payload"]["serve_port"], 443);
    EXPECT_EQ(cmds[0]["payload"]["renewal_id"], kRenewal);
    EXPECT_FALSE(cmds[1]["payload"].contains("serve_port"));
    // Without a renewal the key is absent altogether, not present with a null value.
    EXPECT_FALSE(cmds[1]["payload"].contains("renewal_id"));
    EXPECT_EQ(cmds[1]["payload"]["original_cert_dir"], "/srv/tls/site");
    EXPECT_EQ(cmds[2]["payload"]["original_cert_dir"], "/fallback");
    // An empty name list is sent as an empty array and does not stop the delivery.
    EXPECT_EQ(cmds[2]["payload"]["domains"], nlohmann::json::array());
}

}  // namespace
