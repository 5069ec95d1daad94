// Replica delivery, key priming and the lineage convergence sweep against
// PostgreSQL: an owner Vesko renewed H; a replica Vesko still holds the
// previous certificate of H in a live file and serves H.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "db/auth/audit.hpp"
#include "db/certificates/certificates.hpp"
#include "db/fleet/commands.hpp"
#include "db/inventory/servings.hpp"
#include "lifecycle/monitoring_fixture.hpp"
#include "lifecycle/verify_worker.hpp"
#include "services/replica.hpp"
#include "support/log_capture.hpp"
#include "support/typed_ids.hpp"

namespace {

// A replica delivery names its renewal by the parsed id, never by text.
template <class T>
concept DeliveryTakes = requires(const AppState& s, const db::certificates::ReplicaServing& r,
                                 std::optional<T> id) {
    services::replica::deliver_one(s, r, std::string(), std::string(), id, std::nullopt);
};
// The second half breaks the build if deliver_one starts to take text, or if core::RenewalId gains
// an implicit conversion from std::string, since std::optional would then convert as well.
static_assert(DeliveryTakes<core::RenewalId> && !DeliveryTakes<std::string>);

namespace rep = services::replica;
using monitortest::pki;

constexpr const char* kHost = "shop.localhost";
// Fingerprints here are labels, not hashes of a real certificate. What follows the seven
// characters "sha256:" also becomes the serial in holding().
constexpr const char* kOld = "sha256:0ld0";
constexpr const char* kNew = "sha256:fe11";

// Sets up one name with two servers: owner-1 holds the old and the new certificate, edge-2 just
// the old one. An installed renewal and a verified deployment of the new certificate belong to the
// owner. The tests change these rows step by step to reach each outcome.
class Replicas : public monitortest::ProbeTest {
  protected:
    void SetUp() override {
        ProbeTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so the derived one has to
        // check for it before it touches the database.
        if (IsSkipped()) return;
        owner_ = add_agent("owner-1");
        replica_ = add_agent("edge-2");
        // One timestamp serves for the servings, the observations and the renewal's start, so they
        // all count as seen at the same recent moment.
        now_ = core::format_canonical(std::chrono::system_clock::now());
        holding(kOld, "2025-01-01T00:00:00+00:00", replica_, "/etc/ssl/site/cert.pem");
        holding(kOld, "2025-01-01T00:00:00+00:00", owner_, "/etc/ssl/own/old.pem");
        // The later not_before, 2026 against 2025, makes this the newer certificate of the name.
        holding(kNew, "2026-01-01T00:00:00+00:00", owner_, "/etc/ssl/own/cert.pem");
        db::servings::upsert_from_scan(pool(), kHost, 443, replica_, now_);
        // The id is kept because the renewal refers to its owner through this serving.
        owner_serving_ = db::servings::upsert_from_scan(pool(), kHost, 443, owner_, now_).id;
        // The operator's choice makes edge-2 a server of the name beside its owner.
        grant_name(kHost, replica_);
        exec("UPDATE hostname_records SET proof_state = 'served_observed'");
        leaf_ = pki().leaf({});
        RenewalSpec r;
        r.status = "installed";
        r.hostname = kHost;
        r.serving_id = owner_serving_;
        r.issued_serial = "FE11";
        r.started_at = now_;
        renewal_ = add_renewal(r);
        exec("UPDATE renewals SET issued_cert_pem = $2, issued_chain_pem = '' WHERE id = $1::uuid",
             renewal_, leaf_.pem);
        deployment_ = deploy(kNew, owner_);
    }
    // Records that an agent holds a certificate in the file at path, then marks that sighting as
    // observed at now_. The fingerprint must begin with "sha256:": substr(7) turns "sha256:fe11"
    // into the serial "fe11" and throws on a text shorter than seven characters.
    void holding(const std::string& fp, const std::string& not_before, const std::string& agent,
                 const std::string& path, const std::string& name = kHost) {
        db::certificates::Sighting s;
        s.fingerprint = fp;
        s.serial = fp.substr(7);
        s.serial_der_hex = fp.substr(7);
        s.subject = name;
        s.sans = nlohmann::json::array({name}).dump();
        s.issuer = "CN=Issuer";
        s.not_before = not_before;
        s.not_after = "2030-01-01T00:00:00+00:00";
        s.vesko_id = agent;
        s.cert_file_path = path;
        s.source = "agent_discovery";
        const auto id = db::certificates::upsert_certificate_with_path_and_issuer_dn(pool(), s);
        exec("UPDATE certificate_observations SET last_observed_at = $2 WHERE id = $1", id, now_);
    }
    // Inserts a verified deployment that belongs to renewal_, so it can run only after the renewal
    // exists. Without an agent the column stays NULL.
    std::string deploy(const std::string& fp, const std::optional<std::string>& agent) {
        const auto id = db::store_support::new_uuid();
        exec(
            "INSERT INTO cert_deployments (id, renewal_id, hostname, port, agent_id,"
            " deployed_fingerprint, deployed_at, verify_after, verification_status, created_at,"
            " updated_at) VALUES ($1::uuid, $2::uuid, $3, 443, $4::uuid, $5, canonical_now(),"
            " canonical_now(), 'verified', canonical_now(), canonical_now())",
            id, renewal_, kHost, agent, fp);
        return id;
    }
    // Finds edge-2 as the server that still has kOld. The check is EXPECT because ASSERT cannot be
    // used in a function that returns a value; the empty fallback keeps front() from being called
    // on an empty vector.
    db::certificates::ReplicaServing the_replica() {
        auto rows = db::certificates::replica_servings(pool(), kOld, owner_, {kHost});
        EXPECT_EQ(rows.size(), 1u);
        return rows.empty() ? db::certificates::ReplicaServing{} : rows.front();
    }
    // The agent's commands of one verb, oldest first, as "status payload".
    std::vector<nlohmann::json> commands(const std::string& verb) {
        std::vector<nlohmann::json> out;
        // Reads the commands of replica_ alone, so one sent to the owner would not show up here.
        // The id settles the order of commands created at the same time.
        for (const auto& row : exec("SELECT payload FROM commands WHERE agent_id = $1::uuid AND"
                                    " command = $2 ORDER BY created_at, id",
                                    replica_, verb))
            out.push_back(nlohmann::json::parse(row[0].c_str()));
        return out;
    }
    std::string activity(const std::string& severity) {
        return one(
            "SELECT string_agg(message, '|' ORDER BY timestamp) FROM activity_events"
            " WHERE severity = $1 AND category = 'lifecycle'",
            severity);
    }
    // Port 8443 differs from the 443 of the servings, so a command carrying 8443 shows that the
    // port came from the request.
    rep::PrimingRequest priming(const std::string& domain = kHost) {
        return {"fleet-1", kHost, kNew, "edge-2", domain, owner_, replica_, 8443};
    }
    std::string owner_, replica_, now_, owner_serving_, renewal_, deployment_;
    testsupport::ScanCert leaf_;
};

// Follows a delivery from the verified deployment to its command, audit entry and feed message,
// then removes each trace of the owner and expects no delivery.
TEST_F(Replicas, AVerifiedCloseDeliversToTheReplicaUnderItsOwnName) {
    // agent_id stays unset in this row, so the owner has to be found through what the database
    // holds.
    db::cert_deployments::CertDeploymentRow d{.id = deployment_,
                                              .renewal_id = testsupport::typed_renewal(renewal_)};
    d.hostname = kHost;
    d.deployed_fingerprint = kNew;
    EXPECT_EQ(lifecycle::verify::resolve_owner_agent(pool(), d), owner_);

    const auto sent = lifecycle::verify::deliver_to_replicas(state_, d);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].vesko_name, "edge-2");
    ASSERT_TRUE(sent[0].command_id) << sent[0].refusal.value_or("");

    const auto cmds = commands("deliver_cert");
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0]["domains"], nlohmann::json::array({kHost}));
    // The command carries no renewal id, while the audit entry below does. contains() has to come
    // first, since operator[] on a const JSON object is undefined for a missing key.
    EXPECT_TRUE(!cmds[0].contains("renewal_id") || cmds[0]["renewal_id"].is_null()) << cmds[0];
    // The directory of the replica's own file, /etc/ssl/site/cert.pem, and not the owner's
    // /etc/ssl/own.
    EXPECT_EQ(cmds[0]["original_cert_dir"], "/etc/ssl/site");
    // The detail is compared as text, so key order counts: alphabetical, as nlohmann's default
    // object writes it.
    EXPECT_EQ(one("SELECT detail FROM audit_log WHERE event_type = 'replica_delivery_dispatched'"
                  " AND target_id = $1",
                  *sent[0].command_id),
              std::string("{\"fingerprint\":\"") + kNew +
                  "\",\"path\":\"/etc/ssl/site/cert.pem\",\"renewal_id\":\"" + renewal_ +
                  "\",\"vesko\":\"edge-2\"}");
    EXPECT_EQ(activity("info"),
              std::string("Certificate dispatched to replica edge-2 for ") + kHost);

    // Without owner, nothing is delivered and nothing said.
    exec("UPDATE renewals SET serving_id = NULL WHERE id = $1::uuid", renewal_);
    // The renewal's serving, the stored deployment and the row in memory must all name no agent
    // before the owner counts as unknown.
    exec("UPDATE cert_deployments SET agent_id = NULL");
    d.agent_id.reset();
    EXPECT_FALSE(lifecycle::verify::resolve_owner_agent(pool(), d));
    EXPECT_TRUE(lifecycle::verify::deliver_to_replicas(state_, d).empty());
}

// The steps build on each other: each one starts from the rows the last one left, so their order
// matters.
TEST_F(Replicas, EveryObstacleIsARefusalThatNamesIt) {
    const auto replica = the_replica();
    // Gives the refusal text, or "<dispatched>" if the delivery went out, so an unexpected success
    // shows up as a plain text mismatch.
    auto refusal = [&](const std::string& fp, const std::optional<std::string>& renewal) {
        std::optional<core::RenewalId> id;
        if (renewal) id = testsupport::typed_renewal(*renewal);
        return rep::deliver_one(state_, replica, fp, owner_, id, std::nullopt)
            .refusal.value_or("<dispatched>");
    };
    EXPECT_EQ(refusal("sha256:unknown", renewal_),
              "no certificate identity found for fingerprint sha256:unknown");
    // Deployed by the replica only: no deployment of the owner names it.
    exec("UPDATE renewals SET serving_id = NULL WHERE id = $1::uuid", renewal_);
    exec("UPDATE cert_deployments SET agent_id = $1::uuid", replica_);
    // With no renewal id given, the owner's deployment of this fingerprint has to lead to the
    // renewal.
    EXPECT_EQ(refusal(kNew, std::nullopt),
              std::string("no owner deployment found for fingerprint ") + kNew);
    // Giving the deployment back to the owner clears the previous obstacle, so the next call gets
    // as far as the stored PEM.
    exec("UPDATE cert_deployments SET agent_id = $1::uuid", owner_);
    // A NULL chain is enough for the refusal, although issued_cert_pem still holds the leaf. The
    // method decides whether the longer HTTP-01 advice is added.
    exec("UPDATE renewals SET issued_chain_pem = NULL, method = 'http01' WHERE id = $1::uuid",
         renewal_);
    testsupport::LogCapture logs;
    EXPECT_EQ(refusal(kNew, std::nullopt),
              "no issued certificate PEM stored for this renewal - the profile uses HTTP-01, "
              "which never hands the issued certificate to the Ostrel - switch it to a DNS-01 "
              "profile");
    EXPECT_NE(logs.text().find("replica delivery skipped: no issued certificate PEM stored"),
              std::string::npos);
    exec("UPDATE renewals SET method = 'acme' WHERE id = $1::uuid", renewal_);
    EXPECT_EQ(refusal(kNew, renewal_), "no issued certificate PEM stored for this renewal");

    // A replica that reaches the name only through a wildcard has no lead.
    auto wild = replica;
    wild.serving_hostnames = {"other.localhost"};
    // The chain is still NULL at this point, yet the refusal is about the name: the search for a
    // lead name comes before the check for a stored PEM.
    EXPECT_EQ(rep::deliver_one(state_, wild, kNew, owner_, testsupport::typed_renewal(renewal_),
                               std::nullopt)
                  .refusal,
              rep::no_presented_name_refusal("edge-2"));
    // The check above compares against this same function, so the wording itself is pinned here.
    EXPECT_EQ(rep::no_presented_name_refusal("edge-2"),
              "edge-2 serves no name this certificate carries, only a host covered by its "
              "wildcard, so Korvane cannot tell it which directory to use. Copy the private key "
              "into that Vesko's own certificate directory by hand.");
    // None of the refusals above may have left a command behind.
    EXPECT_TRUE(commands("deliver_cert").empty());
}

// The lead has to be a name that the replica lists and also has a serving for. The owner's serving
// for a.localhost does not count, so the choice passes on to b.localhost.
TEST_F(Replicas, TheLeadIsTheFirstNameTheReplicaServesWithItsOwnServing) {
    const std::vector<std::string> wire{"a.localhost", "b.localhost", "c.localhost"};
    // The lead moves to the front and the other names keep their order.
    EXPECT_EQ(rep::wire_domains_led_by(wire, "b.localhost"),
              (std::vector<std::string>{"b.localhost", "a.localhost", "c.localhost"}));
    db::certificates::ReplicaServing r;
    r.agent_id = replica_;
    r.serving_hostnames = {"a.localhost", "b.localhost"};
    // a.localhost is listed but only the owner has a serving for it.
    db::servings::upsert_from_scan(pool(), "a.localhost", 443, owner_, now_);
    db::servings::upsert_from_scan(pool(), "b.localhost", 9443, replica_, now_);
    // The port is the one of the replica's serving, 9443, not the 443 passed in.
    EXPECT_EQ(rep::replica_lead_name(pool(), wire, r, 443),
              std::make_pair(std::string("b.localhost"), std::uint16_t{9443}));
    r.serving_hostnames = {"a.localhost"};
    // With a.localhost alone no listed name qualifies, and the result is empty rather than a guess
    // with the port passed in.
    EXPECT_FALSE(rep::replica_lead_name(pool(), wire, r, 443));
}

// The domain goes out as written, but the check for a waiting command ignores case and surrounding
// spaces: " shop.localhost " is held back by "Shop.LOCALHOST".
TEST_F(Replicas, PrimingSendsAdoptKeyOnceAndRecordsWhatTheAckNeeds) {
    const auto id = rep::prime_replica_key(state_, priming("Shop.LOCALHOST"), std::string("ops"));
    ASSERT_TRUE(id);
    const auto cmds = commands("adopt_key");
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0]["primary_domain"], "Shop.LOCALHOST");
    EXPECT_EQ(cmds[0]["port"], 8443);
    EXPECT_EQ(cmds[0]["source_key_path"], "");
    EXPECT_EQ(one("SELECT actor || ' ' || detail FROM audit_log"
                  " WHERE event_type = 'replica_key_priming_dispatched' AND target_id = $1",
                  *id),
              "ops {\"command_id\":\"" + *id + "\",\"fingerprint\":\"" + kNew +
                  "\",\"fleet_id\":\"fleet-1\",\"hostname\":\"" + kHost +
                  "\",\"owner_agent_id\":\"" + owner_ +
                  "\",\"primary_domain\":\"Shop.LOCALHOST\",\"vesko_id\":\"" + replica_ +
                  "\",\"vesko_name\":\"edge-2\"}");
    EXPECT_EQ(activity("info"), std::string("Priming the private key on replica edge-2 for ") +
                                    kHost + " before delivering the certificate");

    // A waiting adopt_key for the domain (any case) blocks; another domain does not.
    EXPECT_FALSE(rep::prime_replica_key(state_, priming(" shop.localhost "), std::nullopt));
    EXPECT_TRUE(rep::prime_replica_key(state_, priming("www.localhost"), std::nullopt));
    // Two commands for three requests: the blocked one queued nothing.
    EXPECT_EQ(commands("adopt_key").size(), 2u);

    const auto record =
        *db::audit::latest_detail_for_target(pool(), "replica_key_priming_dispatched", *id);
    // An acknowledgement is handled with little more than the command's id. The audit entry is
    // filed under that id, and reading it back tells which owner, host and fingerprint the priming
    // was for.
    const auto parsed = rep::parse_ordered_priming(record);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->owner_agent_id, owner_);
    EXPECT_EQ(parsed->fleet_id, "fleet-1");
}

TEST_F(Replicas, APrimingRecordIsReadOnlyWhenComplete) {
    const std::string owner = "0b6a3e9c-7d51-4f3a-9a43-2f7f0c8f1b11";
    // Lays a patch over a complete record and parses the result. In a merge patch null deletes the
    // key, so the nullptr cases below test a missing field.
    auto rec = [&](nlohmann::json patch) {
        nlohmann::json j{{"hostname", "h"},
                         {"vesko_name", "v"},
                         {"fingerprint", "f"},
                         {"fleet_id", "x"},
                         {"owner_agent_id", owner}};
        j.merge_patch(patch);
        return rep::parse_ordered_priming(j.dump());
    };
    const auto whole = rec(nlohmann::json::object());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->fleet_id, "x");
    EXPECT_EQ(whole->owner_agent_id, owner);
    EXPECT_FALSE(rec({{"fleet_id", ""}}).value().fleet_id);
    // The fleet is optional: a value of the wrong type reads as no fleet, and the rest of the
    // record stands. value() would throw if the whole record had been refused.
    EXPECT_FALSE(rec({{"fleet_id", 3}}).value().fleet_id);
    // These four are required. An empty, missing or non-string value makes the whole record
    // unreadable.
    for (const char* key : {"hostname", "vesko_name", "fingerprint", "owner_agent_id"}) {
        EXPECT_FALSE(rec({{key, ""}})) << key;
        EXPECT_FALSE(rec({{key, nullptr}})) << key;
        EXPECT_FALSE(rec({{key, 7}})) << key;
    }
    EXPECT_FALSE(rec({{"owner_agent_id", "not-a-uuid"}}));
    // Valid JSON that is not an object, and text that is not JSON at all, both give an empty
    // result instead of an exception.
    EXPECT_FALSE(rep::parse_ordered_priming("[1]"));
    EXPECT_FALSE(rep::parse_ordered_priming("not json"));
}

TEST_F(Replicas, AKeyAdoptionAckDeliversOrDeclinesWithTheReason) {
    // Writes the Vesko's answer into the command row and nothing more; the tests call the handler
    // themselves afterwards. The row must come first, because deliver_after_key_adoption receives
    // just ids and reads the result from it.
    auto ack = [&](const std::string& command, const std::string& status,
                   const std::string& result) {
        exec(
            "UPDATE commands SET status = $2, result = $3, completed_at = canonical_now()"
            " WHERE id = $1::uuid",
            command, status, result);
    };
    // Failed: the reason is the Vesko's text.
    auto failed = *rep::prime_replica_key(state_, priming(), std::nullopt);
    ack(failed, "failed", "disk full");
    rep::report_failed_key_priming(state_, failed, "disk full");
    EXPECT_EQ(activity("warning"), std::string("Certificate not delivered to replica edge-2 for ") +
                                       kHost + ": the key adoption failed: disk full");

    struct Case {
        std::string result;
        std::string reason;
    };
    // A refusal text from the Vesko is passed on as the reason, while a result that cannot be
    // parsed gets the general sentence.
    for (const auto& c : std::vector<Case>{
             {R"({"adopted":false,"refusal":""})", "the key adoption did not complete"},
             {R"({"adopted":false,"refusal":"no key file"})", "no key file"},
             {"not json", "the key adoption did not complete"}}) {
        // Clearing the feed leaves just this round's warning for activity(). The priming can be
        // sent again each round because the previous command is already acknowledged and no longer
        // waiting.
        exec("DELETE FROM activity_events");
        auto id = *rep::prime_replica_key(state_, priming(), std::nullopt);
        ack(id, "completed", c.result);
        rep::deliver_after_key_adoption(state_, testsupport::typed_agent(replica_),
                                        testsupport::typed_command(id));
        EXPECT_EQ(activity("warning"),
                  std::string("Certificate not delivered to replica edge-2 for ") + kHost + ": " +
                      c.reason)
            << c.result;
    }
    EXPECT_TRUE(commands("deliver_cert").empty());

    // Proven: the certificate follows.
    exec("DELETE FROM activity_events");
    auto id = *rep::prime_replica_key(state_, priming(), std::nullopt);
    ack(id, "completed", R"({"adopted":true})");
    rep::deliver_after_key_adoption(state_, testsupport::typed_agent(replica_),
                                    testsupport::typed_command(id));
    EXPECT_EQ(activity("warning"), "<none>");
    ASSERT_EQ(commands("deliver_cert").size(), 1u);
    EXPECT_EQ(commands("deliver_cert")[0]["domains"], nlohmann::json::array({kHost}));

    // An adopt_key that no priming sent: nothing at all.
    exec("DELETE FROM activity_events");
    // Added directly, so no audit entry of a priming exists for it. Both handlers must then leave
    // the feed and the log untouched.
    const auto plain = add_command(replica_, "adopt_key", R"({"primary_domain":"x"})", "failed");
    testsupport::LogCapture logs;
    rep::report_failed_key_priming(state_, plain, "disk full");
    rep::deliver_after_key_adoption(state_, testsupport::typed_agent(replica_),
                                    testsupport::typed_command(plain));
    EXPECT_EQ(activity("warning"), "<none>");
    EXPECT_EQ(logs.text(), "");
}

TEST_F(Replicas, TheSweepPrimesThenDeliversWithinItsThrottles) {
    testsupport::LogCapture logs;
    auto stats = rep::converge_certificate_lineages(state_);
    // The fields are examined, dispatched, skipped and primed. Here one replica was looked at and
    // primed, and nothing was delivered because its key is not yet proved.
    EXPECT_EQ(stats, (rep::ConvergeStats{1, 0, 0, 1}));
    ASSERT_EQ(commands("adopt_key").size(), 1u);
    EXPECT_EQ(commands("adopt_key")[0]["primary_domain"], kHost);
    EXPECT_EQ(one("SELECT count(*) FROM audit_log"
                  " WHERE event_type = 'replica_key_priming_dispatched'"),
              "1");
    // The priming waits for its ack: held back for the hour.
    EXPECT_EQ(rep::converge_certificate_lineages(state_), (rep::ConvergeStats{1, 0, 1, 0}));

    // The key is proved: the next sweep delivers, the one after is throttled.
    exec(
        "UPDATE commands SET status = 'completed', result = '{\"adopted\":true}',"
        " completed_at = canonical_now() WHERE command = 'adopt_key'");
    EXPECT_EQ(rep::converge_certificate_lineages(state_), (rep::ConvergeStats{1, 1, 0, 0}));
    EXPECT_EQ(commands("deliver_cert").size(), 1u);
    // The delivery made a moment ago now holds the replica back, so it counts as skipped.
    EXPECT_EQ(rep::converge_certificate_lineages(state_), (rep::ConvergeStats{1, 0, 1, 0}));
    EXPECT_NE(logs.text().find("converge: shipped the lineage's newest delivered certificate"),
              std::string::npos);
    EXPECT_EQ(rep::debug_text({1, 1, 0, 0}),
              "ConvergeStats { examined: 1, dispatched: 1, skipped: 0, primed: 0 }");

    // A delivery older than the hour no longer holds the replica back.
    exec(
        "UPDATE commands SET created_at = to_char(now() - interval '61 minutes',"
        " 'YYYY-MM-DD\"T\"HH24:MI:SS') || '+00:00' WHERE command = 'deliver_cert'");
    // At 61 minutes the delivery is just past the limit of one hour. The completed adopt_key still
    // proves the key, so the certificate can go out again directly.
    EXPECT_EQ(rep::converge_certificate_lineages(state_).dispatched, 1u);
}

// The throttle's names come from Vesko reports: "%" and "_" are only themselves.
TEST_F(Replicas, TheDeliveryThrottleMatchesNamesLiterally) {
    add_command(replica_, "deliver_cert", R"({"domains":["axb.localhost","zzz.localhost"]})");
    using db::commands::recent_replica_delivery_exists;
    EXPECT_TRUE(recent_replica_delivery_exists(pool(), testsupport::typed_agent(replica_),
                                               {"axb.localhost"}));
    // As a LIKE pattern "a_b.localhost" would match axb.localhost, and "%" below would match any
    // name.
    EXPECT_FALSE(recent_replica_delivery_exists(pool(), testsupport::typed_agent(replica_),
                                                {"a_b.localhost"}));
    EXPECT_FALSE(recent_replica_delivery_exists(pool(), testsupport::typed_agent(replica_), {"%"}));
    // Part of a name is not enough; the whole entry in domains has to be equal.
    EXPECT_FALSE(
        recent_replica_delivery_exists(pool(), testsupport::typed_agent(replica_), {"axb"}));
    // The throttle applies per agent: a delivery to the replica does not hold back the owner.
    EXPECT_FALSE(recent_replica_delivery_exists(pool(), testsupport::typed_agent(owner_),
                                                {"axb.localhost"}));
}

TEST_F(Replicas, TheCertificateAndOwnerOfAHostname) {
    // Passing an owner does not help when the hostname has no record.
    EXPECT_FALSE(rep::certificate_and_owner_for_hostname("nothing.localhost", pool(), owner_));
    // No owner is passed here, so the one returned has to come from the stored rows.
    const auto found = rep::certificate_and_owner_for_hostname(kHost, pool(), std::nullopt);
    ASSERT_TRUE(found);
    EXPECT_EQ(rep::certificate_and_owner_for_hostname("SHOP.Localhost", pool(), std::nullopt),
              found);
    // A record whose Manage row shows no certificate has none.
    add_hostname_record("bare.localhost");
    EXPECT_FALSE(rep::certificate_and_owner_for_hostname("bare.localhost", pool(), owner_));
}

}  // namespace
