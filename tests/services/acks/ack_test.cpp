// Acknowledgements against a real database: the command row's moves, the
// common records, and the install road (renewal, certificate store,
// deployment queue, follow-up scan) and its failures.
#include <gtest/gtest.h>

#include <thread>

#include "activity/activity.hpp"
#include "activity/events.hpp"
#include "ca/support.hpp"
#include "core/text.hpp"
#include "db/certificates/key_paths.hpp"
#include "db/renewals/renewal_status.hpp"
#include "nats/client.hpp"
#include "renewal/verify.hpp"
#include "services/acks/ack.hpp"
#include "support/agent_simulator.hpp"
#include "support/feed_state.hpp"
#include "support/log_capture.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"
#include "support/store_test.hpp"
#include "vesko/v1.hpp"

namespace {

namespace v1 = wire::vesko::v1;
using acks::handle_command_ack;

// Base of the tests here: one agent, `web1.test`, that owns the commands and sends the acks unless
// a test says otherwise, and an AppState whose activity feed writes to the test database. SetUp
// connects no NATS client, so a test that looks at outgoing commands must connect one first.
class Acks : public testsupport::StoreTest {
  protected:
    // The base SetUp can skip the test, but a skip returns only from the function that raised it.
    // Without the IsSkipped check this one would go on to use `tdb_` and the store. The agent is
    // added last and its id kept for the helpers.
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped()) return;
        state_ = std::make_shared<AppState>();
        testsupport::with_activity_feed(*state_, tdb_->pool());
        agent_ = add_agent("web1.test");
    }

    // Returns the new row's id, which the acks and queries refer to. `status` lets a test start
    // from a state other than pending, such as an expired command.
    std::string command(const std::string& verb, const std::string& payload,
                        const std::string& status = "pending") {
        return add_command(agent_, verb, payload, status);
    }
    // Calls the handler directly on the calling thread, with no NATS in between, so a test can
    // query the store as soon as this returns. Leaving `agent` empty sends as `agent_`; passing
    // another id plays a sender that does not own the command.
    void ack(const std::string& id, v1::AckStatus status,
             std::optional<v1::CommandResult> result = std::nullopt,
             std::optional<std::string> error = std::nullopt, const Opt& agent = {}) {
        handle_command_ack(v1::CommandAck{id, status, std::move(result), std::move(error)}, *state_,
                           testsupport::typed_agent(agent.value_or(agent_)));
    }
    // Ordered by time, with the id as tie-break, so entries written at the same instant still come
    // back in one fixed order.
    std::vector<std::string> activity_messages() {
        std::vector<std::string> out;
        for (const auto& row : exec("SELECT message FROM activity_events ORDER BY timestamp, id"))
            out.push_back(row[0].as<std::string>());
        return out;
    }
    // Compares the whole message, not a part of it, so any change in wording fails the test. It
    // looks at all entries since the start of the test or the last DELETE, not just those of the
    // latest ack.
    bool has_activity(const std::string& message) {
        auto all = activity_messages();
        return std::find(all.begin(), all.end(), message) != all.end();
    }
    // Ties the renewal to the command through `command_id`, which is how an ack for an order leads
    // to its renewal. A delivery can name its renewal in the payload instead. Tests that expect a
    // deployment or a scan pass the id of a real serving as `target`.
    std::string renewal_for(const std::string& command_id, const std::string& status = "issued",
                            const std::string& target = "t-svc") {
        RenewalSpec spec;
        spec.status = status;
        spec.command_id = command_id;
        spec.target_id = target;
        spec.method = "builtin_ca";
        return add_renewal(spec);
    }
    std::string status_of(const std::string& renewal) {
        return value("SELECT status FROM renewals WHERE id = $1::uuid", renewal);
    }

    // Shared by all acks of a test, including those sent from several threads at once.
    AppStatePtr state_;
    std::string agent_;
    // Working directory of the NATS server; set just by the tests and fixtures that start one.
    std::filesystem::path catest_dir_;
};

// An install result as the agent reports it. The fingerprint is deliberately in upper case with
// the prefix `SHA256:`, because the store is expected to hold `sha256:` and lower-case hex; tests
// compare against that form. `install_path` is a directory, not a file.
v1::Issuance issuance(const std::string& serial, const std::string& install_path) {
    v1::Issuance i;
    i.serial = serial;
    i.domain = "svc.internal";
    i.install_path = install_path;
    i.not_before = "2026-12-01T00:00:00+00:00";
    i.not_after = "2027-03-01T00:00:00+00:00";
    i.subject = "CN=svc.internal";
    i.sans = {"svc.internal"};
    i.fingerprint_sha256 = "SHA256:" + std::string(64, 'A');
    return i;
}

TEST_F(Acks, ACommandAboutNoHostIsEnteredForTheAgentsHost) {
    // The payload names neither a hostname nor domains, so the agent's host must fill both the
    // message text and the hostname column. The query joins the two with a space to check them at
    // once.
    const auto cmd = command("set_scan_interval", R"({"seconds":3600})");
    ack(cmd, v1::AckStatus::completed);
    EXPECT_EQ(value("SELECT message || ' ' || hostname FROM activity_events"
                    " WHERE category = 'command'"),
              "Command `set_scan_interval` completed for `web1.test` web1.test");
}

TEST_F(Acks, CommandRowMovesAndRecords) {
    // This payload does carry a hostname, so the feed entry names `a.example.test` and not the
    // agent's `web1.test`.
    const auto scan = command("scan_target", R"({"hostname":"a.example.test","port":443})");
    ack(scan, v1::AckStatus::received);
    // A received ack is not final: it moves the row from pending to delivered and writes an audit
    // row whose target is the command's id.
    EXPECT_EQ(value("SELECT status FROM commands WHERE id = $1::uuid", scan), "delivered");
    EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE event_type = 'command_delivered'"
                    " AND target_id = $1",
                    scan),
              "1");
    EXPECT_TRUE(has_activity("Vesko acknowledged command `scan_target` for `a.example.test`"));

    const auto now = command("scan_now", "{}");
    // Neither a result nor an error comes with this failure. The handler must still put a text in
    // the command row, the audit detail and the feed entry, and all three have to agree on
    // `unknown error`.
    ack(now, v1::AckStatus::failed);
    EXPECT_EQ(value("SELECT result FROM commands WHERE id = $1::uuid", now), "unknown error");
    EXPECT_EQ(value("SELECT detail FROM audit_log WHERE event_type = 'command_failed'"),
              "unknown error");
    // A command about no host names the agent's own host.
    EXPECT_TRUE(has_activity("Scan failed for `web1.test`: unknown error"));

    // A final ack of an expired command changes nothing.
    const auto expired = command("scan_now", "{}", "expired");
    // The row had already left the open states, so the late ack must neither revive it nor leave
    // an audit row behind.
    ack(expired, v1::AckStatus::completed);
    EXPECT_EQ(value("SELECT status FROM commands WHERE id = $1::uuid", expired), "expired");
    EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE target_id = $1", expired), "0");

    // A completed set_scan_interval records the interval the Vesko runs.
    const auto interval = command("set_scan_interval", R"({"seconds":3600})");
    // The interval comes from the payload of the stored command, since the ack itself carries no
    // result.
    ack(interval, v1::AckStatus::completed);
    EXPECT_EQ(value("SELECT scan_interval_running_seconds FROM agents WHERE id = $1::uuid", agent_),
              "3600");
    // 3000000000 is above 2147483647, the largest signed 32-bit value. Such an interval is not
    // recorded and the earlier 3600 stays, yet the command still ends as completed: the bad number
    // must not make the whole ack fail.
    const auto huge = command("set_scan_interval", R"({"seconds":3000000000})");
    ack(huge, v1::AckStatus::completed);
    EXPECT_EQ(value("SELECT scan_interval_running_seconds FROM agents WHERE id = $1::uuid", agent_),
              "3600");
    EXPECT_EQ(value("SELECT status FROM commands WHERE id = $1::uuid", huge), "completed");

    // Not the owner: nothing at all.
    const auto mine = command("scan_now", "{}");
    const auto other = add_agent("other.test");
    // Sent by `other.test` for a command that belongs to `web1.test`. If the owner were not
    // compared, any agent could finish another agent's commands.
    ack(mine, v1::AckStatus::completed, std::nullopt, std::nullopt, other);
    EXPECT_EQ(value("SELECT status FROM commands WHERE id = $1::uuid", mine), "pending");
}

TEST_F(Acks, AMalformedCommandIdIsRefusedBeforeTheStore) {
    // The capture must exist before the ack so that it sees the handler's log lines.
    testsupport::LogCapture logs;
    ack("not-a-command-id", v1::AckStatus::completed);
    const auto text = logs.text();
    EXPECT_NE(text.find("WS command_ack: malformed command_id"), std::string::npos) << text;
    // The store's queries cast ids to uuid, and PostgreSQL raises an error for text that is not
    // one. Finding no `DB error` shows that the id was turned away before a query ran, and finding
    // no `ERROR` that a bad id from an agent is not logged at that level.
    EXPECT_EQ(text.find("DB error"), std::string::npos) << text;
    EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
}

TEST_F(Acks, LongVeskoErrorsKeepTheirAuditRow) {
    const auto cmd = command("adopt_key", "{}");
    // 70000 characters plus one two-byte character, well over what the audit detail keeps. The row
    // must be written with a shortened text rather than be lost.
    std::string long_error(70000, 'e');
    long_error += "\xc3\xa9";  // a two-byte character at the cut
    ack(cmd, v1::AckStatus::failed, std::nullopt, long_error);
    // char_length counts characters, not bytes, so this says the stored detail is exactly 65536
    // characters long.
    EXPECT_EQ(
        value("SELECT char_length(detail) FROM audit_log WHERE event_type = 'command_failed'"),
        "65536");
}

// Two threads deliver the same completed ack. Whichever comes second must find the command already
// finished and do nothing, otherwise the install would be audited and queued for verification
// twice.
TEST_F(Acks, ConcurrentFinalAcksTakeEffectOnce) {
    const auto srv = add_serving("svc.internal", 443, agent_);
    const auto cmd = command("internal_ca", R"({"domains":["svc.internal"]})");
    // The renewal points at a real serving, so the winning ack has a deployment to queue and the
    // second count below means something.
    renewal_for(cmd, "issued", srv);
    std::vector<std::thread> racers;
    for (int i = 0; i < 2; ++i)
        racers.emplace_back(
            [&] { ack(cmd, v1::AckStatus::completed, issuance("0A1B", "/etc/tls/site")); });
    // Both acks must be over before the counts are read; a racer still at work could add its rows
    // after the check.
    for (auto& t : racers) t.join();
    EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE event_type = 'command_completed'"), "1");
    EXPECT_EQ(value("SELECT count(*) FROM cert_deployments"), "1");
}

TEST_F(Acks, InstallRoadRecordsQueuesAndScans) {
    // The fleet asset the renewal belongs to, and a NATS peer for the scan.
    const auto srv = add_serving("svc.internal", 443, agent_);
    // The database name in the path keeps runs against different test databases from sharing a
    // server directory.
    catest_dir_ = std::filesystem::temp_directory_path() / ("acks-nats-" + tdb_->name());
    testsupport::NatsServer nats(catest_dir_, testsupport::free_port());
    // Without a server the rest of the test cannot work, so it stops here and prints the server's
    // own log.
    ASSERT_TRUE(nats.ready()) << nats.log();
    nats::ConnectOptions o;
    o.url = nats.url();
    state_->nats = nats::Client::connect(o);
    // Started before the ack, so that it is already listening as this agent when the follow-up
    // scan is published.
    testsupport::AgentSimulator vesko({nats.url(), agent_, std::nullopt});

    const auto cmd =
        command("internal_ca", R"({"domains":["svc.internal"],"install_path":"/etc/tls/site"})");
    const auto renewal = renewal_for(cmd, "issued", srv);
    // An older certificate's discovery sighting of the same file is swept.
    CertSpec old;
    // Same serving, but another serial and another fingerprint than the certificate about to be
    // installed, so it counts as a different certificate and not as a second sighting of the new
    // one.
    old.target_id = srv;
    old.serial = "01";
    old.fingerprint_sha256 = std::string(64, 'b');
    old.source = "agent_discovery";
    const auto old_obs = add_cert(old);
    // Puts the sighting into the directory the install will use, on this agent's host. Its file
    // name is `cert.pem`, while the install is recorded as `fullchain.pem`, and the row must be
    // removed all the same.
    exec(
        "UPDATE certificate_observations SET cert_file_path = '/etc/tls/site/cert.pem',"
        " agent_id = $2::uuid, vesko_id = $2 WHERE id = $1",
        old_obs, agent_);

    // One ack sets off the whole chain checked below: renewal status, certificate record, removal
    // of the old sighting, deployment row, feed entry and scan.
    ack(cmd, v1::AckStatus::completed, issuance("0A1B", "/etc/tls/site"));

    EXPECT_EQ(status_of(renewal), "installed");
    // The reported `SHA256:AAAA...` becomes `sha256:aaaa...`. The certificate's identity key and
    // the deployment's fingerprint must both use this spelling, or the same certificate would look
    // like two.
    const std::string fp = "sha256:" + std::string(64, 'a');
    // The ack named the directory `/etc/tls/site`; the record names the chain file inside it.
    EXPECT_EQ(value("SELECT source FROM certificate_observations WHERE cert_file_path ="
                    " '/etc/tls/site/fullchain.pem'"),
              "renewal_ack");
    EXPECT_EQ(value("SELECT identity_key FROM certificate_observations WHERE cert_file_path ="
                    " '/etc/tls/site/fullchain.pem'"),
              fp);
    EXPECT_EQ(value("SELECT count(*) FROM certificate_observations WHERE id = $1", old_obs), "0");
    EXPECT_EQ(value("SELECT deployed_fingerprint FROM cert_deployments WHERE renewal_id = $1::uuid",
                    renewal),
              fp);
    EXPECT_EQ(value("SELECT verification_status FROM cert_deployments"), "pending");
    // One entry at install: nothing is completed until it is verified.
    EXPECT_EQ(value("SELECT string_agg(message, '|') FROM activity_events"
                    " WHERE category = 'renewal'"),
              "Renewal installed for `svc.internal` - deployment verification queued");

    // The scan travels through the NATS server, so the test waits for it instead of reading at
    // once. Host and port match the serving added at the top; the command's payload holds no port.
    auto cmds = vesko.wait_commands(1);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0]["command"], "scan_target");
    EXPECT_EQ(cmds[0]["payload"], (nlohmann::json{{"hostname", "svc.internal"}, {"port", 443}}));
    // The fixture outlives this function, while the server and the simulator are locals destroyed
    // at its end. Dropping the client here keeps it from outliving the server it is connected to.
    state_->nats.reset();
}

TEST_F(Acks, FailedAndRolledBackInstalls) {
    // One ack and what it must lead to. `name` is printed with a failed check, as all cases run
    // through the same lines.
    struct Case {
        std::string name;
        v1::AckStatus status;
        std::optional<v1::CommandResult> result;
        std::optional<std::string> error;
        std::string renewal_status;
        std::string activity;
    };
    // Builds the result of an install that was undone; the reason decides which status the renewal
    // gets.
    auto rolled = [](v1::RollbackReason r, std::string why) {
        return v1::CommandResult{v1::RolledBack{std::move(why), true, r}};
    };
    // The text in the entry comes from whichever side has one. `served wrong` has no error, so the
    // result's `old cert still served` is used; `reload ineffective` has an empty text in its
    // result, so the error `reload` is. The deploy hook entry is fixed and leaves out `hook exit
    // 1`. That last case also arrives as completed, yet its renewal must end as failed.
    const std::vector<Case> cases = {
        {"no result", v1::AckStatus::failed, std::nullopt, std::string("acme down"), "failed",
         "Renewal failed for `svc.internal`: acme down"},
        {"served wrong", v1::AckStatus::failed,
         rolled(v1::RollbackReason::served_wrong, "old cert still served"), std::nullopt,
         "rolled_back",
         "Renewal rolled back for `svc.internal` - operator action required (fix, then Renew "
         "Now): old cert still served"},
        {"reload ineffective", v1::AckStatus::failed,
         rolled(v1::RollbackReason::reload_ineffective, ""), std::string("reload"), "action_needed",
         "Renewal cert installed for `svc.internal` but the service reload didn't take - manual "
         "reload needed (no reissue): reload"},
        {"deploy hook completed", v1::AckStatus::completed,
         rolled(v1::RollbackReason::deploy_hook_failed, "hook exit 1"), std::nullopt, "failed",
         "Renewal failed for `svc.internal` - the deploy hook failed. Fix the hook, then Renew "
         "Now."},
    };
    const auto srv = add_serving("svc.internal", 443, agent_);
    for (const auto& c : cases) {
        // A new command and renewal for each case, since a command that has had its final ack
        // would ignore the next one. The serving is shared.
        const auto cmd = command("internal_ca", R"({"domains":["svc.internal"]})");
        const auto renewal = renewal_for(cmd, "issued", srv);
        // Empties the feed so that the joined messages below hold this case's entries alone. Any
        // second renewal entry would show up behind a `|` and break the comparison.
        exec("DELETE FROM activity_events");
        ack(cmd, c.status, c.result, c.error);
        EXPECT_EQ(status_of(renewal), c.renewal_status) << c.name;
        // The branch's own entry, and no other renewal entry beside it.
        EXPECT_EQ(value("SELECT string_agg(message, '|') FROM activity_events"
                        " WHERE category = 'renewal'"),
                  c.activity)
            << c.name;
        if (c.status == v1::AckStatus::completed) {
            // A failed deploy hook is no success: no deployment, no success entry.
            EXPECT_EQ(
                value("SELECT count(*) FROM cert_deployments WHERE renewal_id = $1::uuid", renewal),
                "0")
                << c.name;
            EXPECT_EQ(value("SELECT count(*) FROM activity_events WHERE message = 'Renewal "
                            "completed for `svc.internal`'"),
                      "0");
        }
    }
}

// A break-glass recovery order stands without a renewal: its failure reads
// as the command's, not as a renewal's.
TEST_F(Acks, AFailedOrderWithoutARenewalIsTheCommandsFailure) {
    add_serving("bg.internal", 443, agent_);
    const auto cmd =
        command("acme_dns01_manual", R"({"domains":["bg.internal"],"key_algo":"ecdsa_p384"})");
    // No renewal was added for this command, and that absence is what sends the failure down the
    // command's own path. The host still comes from the payload's domains, not from the agent.
    ack(cmd, v1::AckStatus::failed, std::nullopt, std::string("order refused"));
    EXPECT_TRUE(
        has_activity("Command `acme_dns01_manual` failed for `bg.internal`: order refused"));
    EXPECT_EQ(value("SELECT count(*) FROM activity_events WHERE message LIKE 'Renewal failed%'"),
              "0");
}

}  // namespace

namespace {

// Adds real certificates to the base fixture. Revocations and replica deliveries carry a PEM in
// their payload, so made-up text would not do where a fingerprint has to be computed from it.
class RevocationAcks : public Acks {
  protected:
    // A certificate from a throwaway issuer "Test Issuer"; returns its PEM
    // and serial (as openssl writes it).
    std::pair<std::string, std::string> make_cert() {
        catest::TempDir d;
        auto r =
            catest::openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                             "-nodes", "-subj", "/CN=Test Issuer", "-keyout", d.file("k.pem"),
                             "-out", d.file("c.pem"), "-days", "1"});
        EXPECT_EQ(r.status, 0) << r.out;
        auto s = catest::openssl({"x509", "-noout", "-serial", "-in", d.file("c.pem")});
        // openssl prints a line such as `serial=1F2E`. The part after `=` is kept and the line end
        // cut off, which leaves `1F2E`.
        std::string serial = s.out.substr(s.out.find('=') + 1);
        serial.erase(serial.find_last_not_of("\r\n") + 1);
        return {d.read("c.pem"), serial};
    }
    // A recorded certificate redelivered to `agent` into "/srv/tls/site//";
    // returns the deliver_cert command.
    std::string replica_delivery(const std::string& agent) {
        // The certificate is recorded first, with the fingerprint computed from the same PEM that
        // goes into the payload. The agent's ack for a delivery may come without a result, so the
        // payload is what ties it to the recorded certificate.
        const auto [pem, serial] = make_cert();
        CertSpec spec;
        spec.target_id = "t-1";
        spec.serial = serial;
        spec.fingerprint_sha256 = lifecycle::verify::fingerprint_from_cert_pem(pem);
        add_cert(spec);
        // The two trailing slashes are there on purpose: the recorded path must come out as
        // `/srv/tls/site/fullchain.pem`, without doubled slashes.
        const nlohmann::json payload = {{"domains", {"svc.internal"}},
                                        {"cert_pem", pem},
                                        {"original_cert_dir", "/srv/tls/site//"}};
        return add_command(agent, "deliver_cert", payload.dump());
    }
};

TEST_F(RevocationAcks, AcmeLaneRevocationIsRecorded) {
    // A display name an operator gave it is no host: the entries keep the host.
    exec("UPDATE agents SET name = 'WEB9.internal'");
    const auto [pem, serial] = make_cert();
    CertSpec spec;
    spec.target_id = "t-1";
    spec.serial = serial;
    const auto obs = add_cert(spec);
    // The certificate is self-signed with the subject `Test Issuer`, so that is its issuer too.
    // The stored identity gets the same issuer, so that serial and issuer both agree with the PEM
    // in the payload.
    exec("UPDATE cert_identities SET issuer = 'Test Issuer' WHERE serial = $1", serial);
    // The row that carries the state of the private key, kept apart from the certificate
    // observation. One ack has to update both.
    exec(
        "INSERT INTO ca_certs (id, serial, subject, cert_pem, not_before, not_after)"
        " VALUES ($1, $2, 'CN=x', $3, canonical_now(), canonical_now())",
        db::store_support::new_uuid(), serial, pem);
    const nlohmann::json payload = {
        {"cert_serial", serial}, {"issuer_type", "acme"}, {"destroy_key", true}, {"cert_pem", pem}};
    const auto cmd = command("revoke_cert", payload.dump());
    // Marks the destruction as under way and names this command as the one it was sent with. This
    // can be done only once the command has an id, and an ack of another command would not change
    // the status.
    exec(
        "UPDATE ca_certs SET key_destruction_status = 'pending',"
        " key_destruction_command_id = $1::uuid",
        cmd);
    ack(cmd, v1::AckStatus::completed, v1::CommandResult{v1::Revocation{serial, true, true}});

    EXPECT_EQ(value("SELECT revoked::text FROM certificate_observations WHERE id = $1", obs),
              "true");
    // Compares the whole detail as text. nlohmann::json keeps object keys sorted, so both sides
    // write them in the same order. `reason` is present as null because the payload gave none.
    EXPECT_EQ(value("SELECT detail FROM audit_log WHERE event_type = 'certificate_revoked'"),
              nlohmann::json({{"cert_serial", serial},
                              {"command_id", cmd},
                              {"lane", "vesko_acme"},
                              {"reason", nullptr}})
                  .dump());
    EXPECT_EQ(value("SELECT key_destruction_status FROM ca_certs WHERE serial = $1", serial),
              "confirmed");
    // Filed under the agent's host, naming the serial in its canonical form.
    const std::string entry = "Certificate revocation of `" +
                              core::canonical_serial(serial).value_or("?") +
                              "` completed for `web1.test` (ACME: true, key destroyed: true)";
    // If the serial had no canonical form, `?` would stand in the expected text and the check
    // would fail plainly instead of throwing.
    EXPECT_TRUE(has_activity(entry));
    EXPECT_EQ(value("SELECT hostname FROM activity_events WHERE message = $1", entry), "web1.test");

    // Another serial in the result: nothing acted on ("ab" would be the
    // same number written another way).
    const auto cmd2 = command("revoke_cert", nlohmann::json({{"cert_serial", "AB"}}).dump());
    ack(cmd2, v1::AckStatus::completed, v1::CommandResult{v1::Revocation{"ac", false, true}});
    EXPECT_TRUE(has_activity(
        "Certificate revocation of `AB` for `web1.test` completed WITHOUT a matching certificate "
        "- the ack named a different one (ACME: false, key destroyed: true)"));

    // A failed revocation that asked for the key's destruction marks it failed.
    const auto cmd3 = command(
        "revoke_cert", nlohmann::json({{"cert_serial", serial}, {"destroy_key", true}}).dump());
    // The first part left the key confirmed as destroyed, a state that a later failure does not
    // undo. It is set back to pending and tied to `cmd3` so that this failure can take effect.
    exec(
        "UPDATE ca_certs SET key_destruction_status = 'pending',"
        " key_destruction_command_id = $1::uuid",
        cmd3);
    ack(cmd3, v1::AckStatus::failed, std::nullopt, std::string("disk gone"));
    EXPECT_EQ(value("SELECT key_destruction_status FROM ca_certs WHERE serial = $1", serial),
              "failed");
}

}  // namespace

namespace {

TEST_F(RevocationAcks, ReplicaDeliveriesAreRecordedAndMismatchesAudited) {
    const auto failed = command("deliver_cert", R"({"domains":["svc.internal"]})");
    // The path is taken from the error text itself: of `... on-disk key at /srv/tls/key.pem (ec)`,
    // the part between `at` and the bracket. The host in the audit detail comes from the agent,
    // and the domain in the feed entry from the payload.
    ack(failed, v1::AckStatus::failed, std::nullopt,
        std::string("install refused: cert does not match on-disk key at /srv/tls/key.pem (ec)"));
    const auto detail =
        nlohmann::json::parse(value("SELECT detail FROM audit_log WHERE event_type ="
                                    " 'replica_key_mismatch'"));
    EXPECT_EQ(detail["path"], "/srv/tls/key.pem");
    EXPECT_EQ(detail["vesko"], "web1.test");
    EXPECT_TRUE(
        has_activity("Replica `web1.test` holds a different key for `svc.internal`; "
                     "renewals are blocked until it is re-copied or removed"));
    // The mismatch entry stands in place of the general failure entry, not beside it.
    EXPECT_EQ(value("SELECT count(*) FROM activity_events WHERE message LIKE 'Command "
                    "`deliver_cert` failed%'"),
              "0");
    // The two empty answers differ. An empty string means a mismatch was recognised but no path
    // followed; nullopt means the error is about something else. A caller must test for a value
    // and not for an empty path.
    EXPECT_EQ(acks::replica_key_mismatch_path("does not match on-disk key"), "");
    EXPECT_EQ(acks::replica_key_mismatch_path("permission denied"), std::nullopt);

    // No result comes with this ack, so certificate and directory are taken from the command's
    // payload.
    ack(replica_delivery(agent_), v1::AckStatus::completed);
    EXPECT_TRUE(has_activity("Certificate delivered to replica `web1.test` for `svc.internal`"));
    // Deliveries are recorded with the same source as installs, `renewal_ack`, and the slashes at
    // the end of the directory are gone.
    EXPECT_EQ(
        value("SELECT cert_file_path FROM certificate_observations WHERE source = 'renewal_ack'"
              " AND agent_id = $1::uuid",
              agent_),
        "/srv/tls/site/fullchain.pem");
}

// Where a key lies is what the Vesko reported: the install's directory,
// for that Vesko only, and only while the certificate still lies there. A
// later install into the same directory takes the key file over; a replica
// delivery names the directory it went into; a pre-flight names the key an
// endpoint serves.
TEST_F(RevocationAcks, KeyPathsAreTheReportedInstallDirectories) {
    // Finds a certificate by its stored identity: `observation('a')` looks for `sha256:` followed
    // by 64 times `a`.
    const auto observation = [&](char fp) {
        return value("SELECT id FROM certificate_observations WHERE identity_key = $1",
                     "sha256:" + std::string(64, fp));
    };
    // Asks for a pair of certificate and agent. `none` stands for no known key path, which lets
    // the checks below compare plain strings.
    const auto known = [&](const std::string& obs, const std::string& agent) {
        return db::key_paths::known(pool(), obs, agent).value_or("none");
    };
    // Runs a complete install, with its own command and renewal, into the same directory every
    // time. The fingerprint is reported in upper case but stored in lower case, hence the tolower
    // before the lookup.
    const auto install = [&](char fp, const std::string& serial) {
        const auto cmd = command("internal_ca", R"({"domains":["svc.internal"]})");
        renewal_for(cmd);
        auto is = issuance(serial, "/etc/tls/site");
        is.fingerprint_sha256 = "SHA256:" + std::string(64, fp);
        ack(cmd, v1::AckStatus::completed, is);
        return observation(static_cast<char>(std::tolower(fp)));
    };
    const auto other = add_agent("web2.test");

    const auto first = install('A', "0A");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(known(first, agent_), "/etc/tls/site/privkey.pem");
    // The same certificate asked about for another agent: a path on one host says nothing about
    // the files on another.
    EXPECT_EQ(known(first, other), "none");

    const auto second = install('B', "0B");
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(known(second, agent_), "/etc/tls/site/privkey.pem");
    // Both installs went to `/etc/tls/site`, so `privkey.pem` there now belongs to the second
    // certificate. Still giving that path for the first would pair it with the wrong key.
    EXPECT_EQ(known(first, agent_), "none");

    ack(replica_delivery(other), v1::AckStatus::completed, std::nullopt, std::nullopt, other);
    // At this point the delivery is the sole record for `web2.test`, so the agent's id is enough
    // to find it.
    const auto delivered =
        value("SELECT id FROM certificate_observations WHERE vesko_id = $1", other);
    ASSERT_FALSE(delivered.empty());
    EXPECT_EQ(known(delivered, other), "/srv/tls/site/privkey.pem");
    EXPECT_EQ(known(delivered, agent_), "none");

    // A certificate found on disk: the pre-flight names the key the endpoint
    // serves with it.
    CertSpec found;
    found.target_id = "t-nginx";
    found.serial = "0C";
    found.fingerprint_sha256 = "sha256:" + std::string(64, 'c');
    found.source = "agent_discovery";
    const auto on_disk = add_cert(found);
    exec(
        "UPDATE certificate_observations SET cert_file_path = '/etc/nginx/tls/site.crt',"
        " agent_id = $2::uuid, vesko_id = $2 WHERE id = $1",
        on_disk, other);
    // Knowing where the certificate lies is not enough; no key path is guessed from the file's
    // location.
    EXPECT_EQ(known(on_disk, other), "none");
    v1::Preflight facts;
    facts.served_reachable = true;
    // Bare upper-case hex, while the record has `sha256:` and lower case. The two must be treated
    // as equal, and the served file must be the recorded one, for the key to be linked to this
    // certificate.
    facts.served_fingerprint = std::string(64, 'C');
    facts.served_cert_files = {"/etc/nginx/tls/site.crt"};
    facts.served_key_file = "/etc/nginx/private/site.key";
    const auto preflight = add_command(other, "renewal_preflight", R"({"primary_domain":"x"})");
    ack(preflight, v1::AckStatus::completed, facts, std::nullopt, other);
    EXPECT_EQ(known(on_disk, other), "/etc/nginx/private/site.key");
    // Once the file holds something else, the key is no longer known.
    exec("UPDATE certificate_observations SET cert_file_path = NULL WHERE id = $1", on_disk);
    // Same certificate, same agent, same pre-flight on record, but the certificate's path is gone,
    // and with it the link to the key.
    EXPECT_EQ(known(on_disk, other), "none");
}

}  // namespace

#include <boost/asio/thread_pool.hpp>

#include "api/vesko_nats.hpp"

namespace {

// Acknowledgements as a Vesko sends them: the agent simulator publishes on
// its ack subject of a real nats-server and the Ostrel's intake handles them
// in arrival order (one worker).
class WiredAcks : public Acks {
  protected:
    // Order matters: the server first, then the worker pool and client that the intake runs on,
    // then the intake, and last the simulator that sends to it. A failed ASSERT returns early and
    // leaves later members null, which TearDown has to cope with.
    void SetUp() override {
        Acks::SetUp();
        if (IsSkipped()) return;
        catest_dir_ = std::filesystem::temp_directory_path() / ("wired-acks-" + tdb_->name());
        nats_ = std::make_unique<testsupport::NatsServer>(catest_dir_, testsupport::free_port());
        ASSERT_TRUE(nats_->ready()) << nats_->log();
        // A single thread, so acks are handled one after another. `send` depends on this: with
        // more workers its marker could finish before the acks sent ahead of it.
        state_->work = std::make_shared<boost::asio::thread_pool>(1);
        nats::ConnectOptions o;
        o.url = nats_->url();
        state_->nats = nats::Client::connect(o);
        intake_ = vesko_nats::run(state_);
        ASSERT_TRUE(intake_);
        // Makes sure the intake's subscriptions have reached the server before the simulator can
        // publish, so that the first ack is not lost.
        state_->nats->flush(std::chrono::seconds(5));
        vesko_ = std::make_unique<testsupport::AgentSimulator>(
            testsupport::AgentSimulator::Options{nats_->url(), agent_, std::nullopt});
    }
    // Stops from the sending side inwards. With simulator and intake gone no new acks come in,
    // then join lets those already queued finish while the client still exists, and the server
    // goes last. The null checks cover a skipped or half-finished SetUp.
    void TearDown() override {
        vesko_.reset();
        intake_.reset();
        if (state_ && state_->work) state_->work->join();
        if (state_) state_->nats.reset();
        nats_.reset();
    }
    // Publishes the ack bodies, then waits until the intake has handled them
    // all (a marker command completed after them).
    void send(const std::vector<std::string>& bodies) {
        for (const auto& b : bodies) EXPECT_EQ(vesko_->publish("ack", b), "");
        // The marker is a real command of the same agent, so every `send` also leaves its audit
        // row and feed entry in the store. Tests on this fixture must therefore look for
        // particular messages or event types and not count all rows.
        const auto marker = command("set_scan_interval", R"({"seconds":60})");
        EXPECT_EQ(vesko_->publish("ack", testsupport::AgentSimulator::ack(marker, "completed")),
                  "");
        // Up to 200 rounds of 50 ms, about ten seconds, before the test is marked as failed.
        // Returning as soon as the marker is completed keeps the usual case short.
        for (int i = 0; i < 200; ++i) {
            if (value("SELECT status FROM commands WHERE id = $1::uuid", marker) == "completed")
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the intake did not handle the acknowledgements";
    }
    static std::string ack_body(const std::string& id, const std::string& status,
                                std::optional<nlohmann::json> result = std::nullopt,
                                std::optional<std::string> error = std::nullopt) {
        return testsupport::AgentSimulator::ack(id, status, std::move(result), std::move(error));
    }

    // Declared before the intake and the simulator and therefore destroyed after them, the same
    // order that TearDown follows.
    std::unique_ptr<testsupport::NatsServer> nats_;
    std::shared_ptr<vesko_nats::Intake> intake_;
    std::unique_ptr<testsupport::AgentSimulator> vesko_;
};

TEST_F(WiredAcks, RepeatedReceivedAddsOneFeedEntry) {
    const auto scan = command("scan_target", R"({"hostname":"a.example.test","port":443})");
    // The first ack moves the row from pending to delivered. The other two find it delivered
    // already, so they must add neither a feed entry nor an audit row.
    send({ack_body(scan, "received"), ack_body(scan, "received"), ack_body(scan, "received")});
    EXPECT_EQ(value("SELECT status FROM commands WHERE id = $1::uuid", scan), "delivered");
    EXPECT_EQ(value("SELECT count(*) FROM activity_events WHERE message = 'Vesko acknowledged "
                    "command `scan_target` for `a.example.test`'"),
              "1");
    EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE event_type = 'command_delivered'"), "1");
}

}  // namespace

namespace {

// Writes the result in its wire form and parses it again, so that it can be nested in an ack body
// as a JSON object and not as a quoted string.
nlohmann::json result_json(const v1::CommandResult& r) {
    return nlohmann::json::parse(v1::write(r));
}

// An order that waits for its DNS challenge has completed its command, not
// its renewal: no success entry, the serving still shows the command queued,
// the renewal keeps waiting.
TEST_F(WiredAcks, DnsChallengePendingIsNoSuccess) {
    const auto srv = add_serving("svc.internal", 443, agent_);
    const auto cmd = command("acme_dns01_manual", R"({"domains":["svc.internal"]})");
    // The serving's status names the command it waits for. A successful renewal would replace it,
    // so finding the very same text afterwards shows that the ack left the serving alone.
    exec("UPDATE servings SET last_command_status = $2 WHERE id = $1", srv, "renew_queued:" + cmd);
    const auto renewal = renewal_for(cmd, "queued", srv);
    send({ack_body(cmd, "completed", result_json(v1::CommandResult{v1::DnsChallengePending{}}))});
    EXPECT_EQ(value("SELECT status FROM commands WHERE id = $1::uuid", cmd), "completed");
    EXPECT_EQ(status_of(renewal), "queued");
    EXPECT_EQ(value("SELECT last_command_status FROM servings WHERE id = $1", srv),
              "renew_queued:" + cmd);
    EXPECT_FALSE(has_activity("Renewal completed for `svc.internal`"));
}

// A delivery acknowledged for a renewal that has ended records the
// certificate now on the host, and neither moves, verifies nor closes the
// renewal again.
TEST_F(WiredAcks, DeliveryForAnEndedRenewalRecordsTheInstallOnly) {
    const auto srv = add_serving("svc.internal", 443, agent_);
    // Numbers the rounds so that each install has its own serial, directory and fingerprint.
    // Otherwise a record from an earlier round could satisfy the check of a later one.
    int n = 0;
    for (const std::string status : {"cancelled", "failed", "closed", "timed_out"}) {
        RenewalSpec spec;
        spec.status = status;
        spec.target_id = srv;
        spec.method = "builtin_ca";
        spec.completed_at = std::string("2026-12-01T00:00:00+00:00");
        const auto renewal = add_renewal(spec);
        // A value to recognise: if the ack led to another verification or closing of the renewal,
        // the score of 70 would not be sure to survive.
        exec("UPDATE renewals SET post_score = 70 WHERE id = $1::uuid", renewal);
        // Here the link is the `renewal_id` in the payload; the renewal itself names no command.
        const auto cmd = command(
            "deliver_cert",
            nlohmann::json({{"domains", {"svc.internal"}}, {"renewal_id", renewal}}).dump());
        // The first round gives serial `0B01`, directory `/etc/tls/s0B01` and a fingerprint of 63
        // times `c` and a `1`. That makes 64 characters, this time without the `sha256:` prefix.
        const std::string serial = "0B0" + std::to_string(++n);
        auto installed = issuance(serial, "/etc/tls/s" + serial);
        installed.fingerprint_sha256 = std::string(63, 'c') + std::to_string(n);
        send({ack_body(cmd, "completed", result_json(v1::CommandResult{installed}))});
        EXPECT_EQ(status_of(renewal), status);
        EXPECT_EQ(value("SELECT post_score::text FROM renewals WHERE id = $1::uuid", renewal), "70")
            << status;
        // The certificate really is on the host now, so it must be recorded even though its
        // renewal is over. The missing deployment row below shows that no verification was queued
        // for it.
        EXPECT_EQ(value("SELECT count(*) FROM certificate_observations WHERE source = 'renewal_ack'"
                        " AND cert_file_path = $1",
                        "/etc/tls/s" + serial + "/fullchain.pem"),
                  "1")
            << status;
        EXPECT_EQ(
            value("SELECT count(*) FROM cert_deployments WHERE renewal_id = $1::uuid", renewal),
            "0")
            << status;
    }
    EXPECT_FALSE(has_activity("Renewal completed for `svc.internal`"));
}

}  // namespace

namespace {

// Key destruction is recorded only for a revocation that asked for it, and
// a key confirmed destroyed is never marked failed afterwards.
TEST_F(WiredAcks, KeyDestructionFollowsWhatWasAsked) {
    exec(
        "INSERT INTO ca_certs (id, serial, subject, cert_pem, not_before, not_after,"
        " key_destruction_status) VALUES ($1, '0C', 'CN=x', 'x', canonical_now(), canonical_now(),"
        " 'pending')",
        db::store_support::new_uuid());
    // The table holds a single row in this test, so no filter is needed.
    auto status = [&] { return value("SELECT key_destruction_status FROM ca_certs"); };
    // Each call makes a new command for the same serial. Without `destroy` the key is left out of
    // the payload altogether, not set to false.
    auto revoke = [&](bool destroy) {
        nlohmann::json p = {{"cert_serial", "0C"}, {"issuer_type", "builtin"}};
        if (destroy) p["destroy_key"] = true;
        return command("revoke_cert", p.dump());
    };
    // Claims that the key is gone. The same body is sent for commands that never asked for this,
    // to show that the claim alone is not enough.
    const auto destroyed = result_json(v1::CommandResult{v1::Revocation{"0C", false, true}});

    // Only the command the key was sent with speaks for it.
    const auto sent = revoke(true);
    exec("UPDATE ca_certs SET key_destruction_command_id = $1::uuid", sent);

    send({ack_body(revoke(false), "completed", destroyed)});
    EXPECT_EQ(status(), "pending");
    send({ack_body(revoke(false), "failed", std::nullopt, std::string("ca down"))});
    EXPECT_EQ(status(), "pending");
    // This command did ask for the destruction, but the row names `sent`, so the status stays
    // pending. Both conditions have to hold: the command asked for it, and it is the one on
    // record.
    send({ack_body(revoke(true), "completed", destroyed)});
    EXPECT_EQ(status(), "pending");
    send({ack_body(sent, "completed", destroyed)});
    EXPECT_EQ(status(), "confirmed");
    // Two failures after the confirmation, one that did not ask for destruction and one that did.
    // Neither may turn a destroyed key back into a failed one.
    send({ack_body(revoke(false), "failed", std::nullopt, std::string("ca down")),
          ack_body(revoke(true), "failed", std::nullopt, std::string("ca down"))});
    EXPECT_EQ(status(), "confirmed");
}

}  // namespace
