// The command queue: storing with de-duplication, the status writers with
// their serving markers, expiry, and dispatch over a real nats-server.
#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>

#include "core/time.hpp"
#include "db/fleet/commands.hpp"
#include "fleet/fixture.hpp"
#include "services/commands.hpp"
#include "services/scan_interval.hpp"
#include "support/agent_simulator.hpp"

using namespace fleettest;
using ::testing::HasSubstr;
namespace cmd = wire::command::v1;

namespace {

// Follows a command from storage to its end: inserting returns the open command when an identical
// one exists, the status writers move it to delivered, completed, failed or expired, and dispatch
// stores it and publishes it over NATS. Servings carry a marker made of a word and a command id,
// such as "renew_queued:<id>", which the writers rewrite as the command ends. The tests share one
// commands table per fixture, and many prove their point by comparing returned ids or counting
// rows. Expiry is forced by moving expires_at into the past rather than by waiting.
class Commands : public FleetTest {
  protected:
    // Stores a serving whose marker the caller has composed. The host name takes the first eight
    // characters of the new id, so several servings of one agent on port 443 get different names.
    std::string add_serving(const std::string& agent, const std::string& marker) {
        auto id = core::new_uuid_v4();
        auto host = "h-" + id.substr(0, 8) + ".example.test";
        exec("INSERT INTO hostname_records (id, hostname) VALUES ($1, $1)", host);
        exec(
            "INSERT INTO servings (id, agent_id, hostname, port, last_command_status) VALUES "
            "($1, $2::uuid, $3, 443, $4)",
            id, agent, host, marker);
        return id;
    }
    std::string marker(const std::string& serving) {
        return scalar("SELECT last_command_status FROM servings WHERE id = '" + serving + "'");
    }
};

}  // namespace

TEST_F(Commands, OpenCommandIsReusedUntilItEnds) {
    auto a = add_agent("a.example.test");
    auto b = add_agent("b.example.test");
    auto first =
        db::commands::insert_command(pool(), testsupport::typed_agent(a), "scan_now", "{}");
    EXPECT_EQ(db::commands::insert_command(pool(), testsupport::typed_agent(a), "scan_now", "{}"),
              first);
    // Another agent, or another payload of the same kind, is another command.
    EXPECT_NE(db::commands::insert_command(pool(), testsupport::typed_agent(b), "scan_now", "{}"),
              first);
    // The command name differs here while the payload stays "{}", so the name is part of what
    // makes two commands the same.
    EXPECT_NE(
        db::commands::insert_command(pool(), testsupport::typed_agent(a), "scan_target", "{}"),
        first);
    // Delivery does not end a command: the insert that follows still gets the first id back.
    db::commands::mark_command_delivered(pool(), testsupport::typed_command(first));
    EXPECT_EQ(db::commands::insert_command(pool(), testsupport::typed_agent(a), "scan_now", "{}"),
              first);

    auto row = db::commands::get_command(pool(), testsupport::typed_command(first));
    ASSERT_TRUE(row);
    // Pins the stored hash for the payload "{}", so a change in how payloads are hashed is
    // noticed.
    EXPECT_EQ(row->payload_hash,
              "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
    auto created = core::parse_rfc3339(row->created_at);
    auto expires = core::parse_rfc3339(*row->expires_at);
    ASSERT_TRUE(created && expires);
    // A command lives one hour by default; the second of tolerance covers created_at and
    // expires_at being taken at slightly different moments.
    EXPECT_NEAR(std::chrono::duration<double>(*expires - *created).count(), 3600.0, 1.0);

    // Completion closes the command, which frees the same agent, name and payload for a new row.
    db::commands::mark_command_completed(pool(), testsupport::typed_command(first), std::nullopt);
    auto next = db::commands::insert_command(pool(), testsupport::typed_agent(a), "scan_now", "{}");
    EXPECT_NE(next, first);
    // Completing without a result leaves the column NULL, which scalar shows as "<null>".
    EXPECT_EQ(scalar("SELECT result FROM commands WHERE id = '" + first + "'"), "<null>");
}

TEST_F(Commands, ConcurrentIdenticalDispatchesShareOneRow) {
    auto a = add_agent("race.example.test");
    for (int round = 0; round < 20; ++round) {
        // The payload changes per round, so a round cannot reuse the row of an earlier one, and 20
        // rounds must leave exactly 20 rows.
        auto payload = "{\"n\":" + std::to_string(round) + "}";
        std::promise<void> go;
        // A shared future lets both tasks wait on the same promise and be released together by
        // set_value.
        auto gate = go.get_future().share();
        auto run = [&] {
            gate.wait();
            return db::commands::insert_command(pool(), testsupport::typed_agent(a), "scan_target",
                                                payload);
        };
        // The async policy matters: a deferred task would run inside get(), one after the other,
        // and there would be no race.
        auto f1 = std::async(std::launch::async, run);
        auto f2 = std::async(std::launch::async, run);
        go.set_value();
        EXPECT_EQ(f1.get(), f2.get()) << "round " << round;
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM commands"), "20");
}

TEST_F(Commands, RefusalsCarryTheirContexts) {
    auto a = add_agent("r.example.test");
    // The agent id is freshly made up and belongs to no stored agent, so the insert fails and the
    // error must name the operation.
    EXPECT_THAT(error_of([&] {
                    db::commands::insert_command(
                        pool(), testsupport::typed_agent(core::new_uuid_v4()), "scan_now", "{}");
                }),
                HasSubstr("insert_command: "));
    // 65,540 characters and two quotes make a payload of 65,542 bytes, a little over 64 KiB, which
    // is refused.
    EXPECT_THAT(error_of([&] {
                    db::commands::insert_command(pool(), testsupport::typed_agent(a), "scan_now",
                                                 "\"" + std::string(65540, 'x') + "\"");
                }),
                HasSubstr("insert_command: "));
    // Reading an unknown id is not an error; it yields an empty optional.
    EXPECT_FALSE(
        db::commands::get_command(pool(), testsupport::typed_command(core::new_uuid_v4())));
}

TEST_F(Commands, StatusWritersRewriteOnlyTheirOwnMarker) {
    auto a = add_agent("m.example.test");
    // The payloads differ in n, so c1 and c2 are two commands and not one reused.
    auto c1 = db::commands::insert_command(pool(), testsupport::typed_agent(a), "internal_ca",
                                           "{\"n\":1}");
    auto c2 = db::commands::insert_command(pool(), testsupport::typed_agent(a), "internal_ca",
                                           "{\"n\":2}");
    auto s1 = add_serving(a, "renew_queued:" + c1);
    auto s2 = add_serving(a, "renew_queued:" + c2);
    // Names the same command under another word. It must survive the completion of c1, since only
    // the queued marker is to be replaced.
    auto s3 = add_serving(a, "note:" + c1);

    // Upper case id still finds the lower-case marker.
    std::string upper = c1;
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    db::commands::mark_command_completed(pool(), testsupport::typed_command(upper),
                                         std::string("{\"ok\":true}"));
    EXPECT_EQ(marker(s1), "renew_completed:" + c1);
    EXPECT_EQ(marker(s2), "renew_queued:" + c2);
    EXPECT_EQ(marker(s3), "note:" + c1);
    // The serving and the command take one timestamp, so the two changes can be matched by time.
    EXPECT_EQ(scalar("SELECT updated_at FROM servings WHERE id = '" + s1 + "'"),
              scalar("SELECT completed_at FROM commands WHERE id = '" + c1 + "'"));

    db::commands::mark_command_failed(pool(), testsupport::typed_command(c2), "boom");
    EXPECT_EQ(marker(s2), "renew_failed:" + c2);
    auto row = db::commands::get_command(pool(), testsupport::typed_command(c2));
    EXPECT_EQ(row->status, "failed");
    EXPECT_EQ(row->result, "boom");

    // Delivered only from pending.
    db::commands::mark_command_delivered(pool(), testsupport::typed_command(c2));
    // The command had already failed, so marking it delivered changed nothing.
    EXPECT_EQ(db::commands::get_command(pool(), testsupport::typed_command(c2))->status, "failed");
}

TEST_F(Commands, ExpiryEndsOpenCommandsAtTheirTimeAndRewritesMarkers) {
    auto a = add_agent("e.example.test");
    auto due = db::commands::insert_command(pool(), testsupport::typed_agent(a), "scan_target",
                                            "{\"hostname\":\"x\"}");
    auto later = db::commands::insert_command(pool(), testsupport::typed_agent(a), "scan_target",
                                              "{\"hostname\":\"y\"}");
    auto done = db::commands::insert_command(pool(), testsupport::typed_agent(a), "scan_target",
                                             "{\"hostname\":\"z\"}");
    // Delivered first, so that the sweep is seen to end delivered commands too and to report
    // delivered_at.
    db::commands::mark_command_delivered(pool(), testsupport::typed_command(due));
    db::commands::mark_command_completed(pool(), testsupport::typed_command(done), std::nullopt);
    // Both rows are now past their time, but done is already completed; the sweep must pass over
    // it.
    exec(
        "UPDATE commands SET expires_at = '2020-01-01T00:00:00+00:00' WHERE id IN ($1::uuid, "
        "$2::uuid)",
        due, done);
    auto s_due = add_serving(a, "renew_queued:" + due);
    auto s_later = add_serving(a, "renew_queued:" + later);

    // Not yet expired by the sweep, but no longer listed as open.
    auto open = db::commands::list_pending_commands(pool(), testsupport::typed_agent(a));
    // Of the three commands, one is past its time and one is completed, which leaves only later.
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].id, later);

    auto expired = db::commands::expire_stale_commands(pool());
    // The sweep returns just the commands it ended, with the agent's name and the payload, so a
    // caller can report them without another query.
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].agent_id, a);
    EXPECT_EQ(expired[0].agent_name, "e.example.test");
    EXPECT_EQ(expired[0].command, "scan_target");
    EXPECT_TRUE(expired[0].delivered_at);
    EXPECT_EQ(expired[0].payload, "{\"hostname\":\"x\"}");
    EXPECT_EQ(marker(s_due), "renew_expired:" + due);
    EXPECT_EQ(marker(s_later), "renew_queued:" + later);
    EXPECT_EQ(db::commands::get_command(pool(), testsupport::typed_command(done))->status,
              "completed");

    // A late completion still completes; the marker keeps "_expired:".
    db::commands::mark_command_completed(pool(), testsupport::typed_command(due), std::nullopt);
    EXPECT_EQ(db::commands::get_command(pool(), testsupport::typed_command(due))->status,
              "completed");
    EXPECT_EQ(marker(s_due), "renew_expired:" + due);
    // Nothing is left to expire: due is now completed and later still has time to run.
    EXPECT_TRUE(db::commands::expire_stale_commands(pool()).empty());
}

// An open command past its expiry has ended: the same dispatch marks it
// expired (with its serving marker) and queues a new one, never sending the
// old id again; the scan-interval reconciliation then asks anew.
TEST_F(Commands, AnExpiredOpenCommandIsNotSentAgain) {
    auto a = add_agent("x.example.test");
    // With 3600 recorded as the running interval, the first reconcile has a difference to settle
    // and queues a command.
    exec("UPDATE agents SET scan_interval_running_seconds = 3600 WHERE id = $1::uuid", a);
    auto first = scan_interval::reconcile(state(), testsupport::typed_agent(a));
    ASSERT_TRUE(first);
    EXPECT_EQ(scan_interval::reconcile(state(), testsupport::typed_agent(a)),
              std::nullopt);  // one on its way
    auto serving = add_serving(a, "renew_queued:" + *first);
    // No sweep runs in this test, so the row is still pending although its time has passed; the
    // next reconcile has to deal with it.
    exec("UPDATE commands SET expires_at = '2020-01-01T00:00:00+00:00' WHERE id = $1::uuid",
         *first);

    auto next = scan_interval::reconcile(state(), testsupport::typed_agent(a));
    ASSERT_TRUE(next);
    EXPECT_NE(*next, *first);
    EXPECT_EQ(db::commands::get_command(pool(), testsupport::typed_command(*first))->status,
              "expired");
    EXPECT_EQ(marker(serving), "renew_expired:" + *first);
    EXPECT_EQ(db::commands::get_command(pool(), testsupport::typed_command(*next))->status,
              "pending");
    // Equal payloads under different ids show that the new command came from the expiry and not
    // from a changed request.
    EXPECT_EQ(db::commands::get_command(pool(), testsupport::typed_command(*next))->payload,
              db::commands::get_command(pool(), testsupport::typed_command(*first))->payload);

    // The same for a delivered row dispatched directly; a live one is reused.
    auto d = db::commands::insert_command(pool(), testsupport::typed_agent(a), "scan_now", "{}");
    db::commands::mark_command_delivered(pool(), testsupport::typed_command(d));
    EXPECT_EQ(db::commands::insert_command(pool(), testsupport::typed_agent(a), "scan_now", "{}"),
              d);
    exec("UPDATE commands SET expires_at = '2020-01-01T00:00:00+00:00' WHERE id = $1::uuid", d);
    // Name, payload and agent are unchanged from the reuse just above; the passed expiry alone
    // makes this a new command.
    EXPECT_NE(db::commands::insert_command(pool(), testsupport::typed_agent(a), "scan_now", "{}"),
              d);
    EXPECT_EQ(db::commands::get_command(pool(), testsupport::typed_command(d))->status, "expired");
}

TEST_F(Commands, ManagedKeyProofLooksAtCompletedAdoptions) {
    auto a = add_agent("k.example.test");
    auto adopt = [&](const std::string& domain, const char* status,
                     const std::optional<std::string>& result) {
        // Each call gets its own row, because the update below ends the command before the next
        // insert could reuse it.
        auto id = db::commands::insert_command(pool(), testsupport::typed_agent(a), "adopt_key",
                                               "{\"primary_domain\":\"" + domain + "\"}");
        // Writes the status directly, so that result and status can be combined freely, such as a
        // failed command whose result says adopted.
        exec("UPDATE commands SET status = $1, result = $2, completed_at = $3 WHERE id = $4::uuid",
             std::string(status), result, core::now_iso(), id);
    };
    adopt("app.example.test", "failed", std::string("{\"adopted\":true}"));
    adopt("APP.example.test", "completed", std::string("{\"adopted\":false}"));
    // Neither row is proof: the first says adopted but failed, the second completed but says
    // adopted is false.
    EXPECT_FALSE(db::commands::adopt_key_proved_managed_key(pool(), testsupport::typed_agent(a),
                                                            " App.Example.Test "));
    adopt("app.example.test", "completed",
          std::string("{\"refusal\":\"a managed key already exists here\"}"));
    // A refusal because a managed key already exists is proof too. The domain is matched without
    // regard to case or surrounding spaces.
    EXPECT_TRUE(db::commands::adopt_key_proved_managed_key(pool(), testsupport::typed_agent(a),
                                                           " App.Example.Test "));
}

TEST(CommandTexts, Readers) {
    using db::commands::command_failure_reason;
    using db::commands::key_adoption_proves_managed_key;
    using db::commands::payload_hostname;
    EXPECT_EQ(
        command_failure_reason(
            R"({"type":"rolled_back","validation_error":"served the old cert","restored":true,"reason":"served_wrong"})"),
        "served the old cert");
    const std::string empty_rb =
        R"({"type":"rolled_back","validation_error":"","restored":true,"reason":"served_wrong"})";
    // With an empty validation_error there is no reason to extract, so the whole text is returned
    // unchanged.
    EXPECT_EQ(command_failure_reason(empty_rb), empty_rb);
    EXPECT_EQ(command_failure_reason("plain failure"), "plain failure");

    EXPECT_TRUE(key_adoption_proves_managed_key(R"({"adopted":true})"));
    // The refusal is recognised by a phrase inside it, so the leading "no: " does not matter.
    EXPECT_TRUE(key_adoption_proves_managed_key(
        R"({"adopted":false,"refusal":"no: a managed key already exists"})"));
    // The string "true" is not the boolean true and proves nothing.
    EXPECT_FALSE(key_adoption_proves_managed_key(R"({"adopted":"true"})"));
    EXPECT_FALSE(key_adoption_proves_managed_key("not json"));

    EXPECT_EQ(payload_hostname(R"({"hostname":"a","domains":["b"]})"), "a");
    // An empty hostname does not fall back to the domains; they are consulted when the key is
    // absent, as in the next case.
    EXPECT_EQ(payload_hostname(R"({"hostname":"","domains":["b"]})"), std::nullopt);
    EXPECT_EQ(payload_hostname(R"({"domains":["b","c"]})"), "b");
    EXPECT_EQ(payload_hostname(R"({"domains":[]})"), std::nullopt);
    // A first domain that is not a string gives no host name instead of an error.
    EXPECT_EQ(payload_hostname(R"({"domains":[7]})"), std::nullopt);
}

TEST_F(Commands, DispatchStoresOncePublishesEachTimeOnTheCanonicalSubject) {
    start_nats();
    auto a = add_agent("d.example.test");
    // The simulator is created before the first dispatch so that it can receive both messages.
    testsupport::AgentSimulator vesko({nats_->url(), a});
    // The same agent id in braces and upper case. It must lead to the same row and the same
    // subject, or the simulator would see one message instead of two.
    std::string upper = "{" + a + "}";
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    auto id1 = services::commands::dispatch(state(), testsupport::typed_agent(a), cmd::ScanNow{});
    auto id2 =
        services::commands::dispatch(state(), testsupport::typed_agent(upper), cmd::ScanNow{});
    EXPECT_EQ(id1, id2);
    // The second dispatch reused the open row but was still published, which is why two messages
    // are awaited below.
    EXPECT_EQ(scalar("SELECT count(*) FROM commands WHERE status = 'pending'"), "1");
    EXPECT_EQ(scalar("SELECT payload FROM commands"), "{}");
    auto got = vesko.wait_commands(2);
    ASSERT_EQ(got.size(), 2u);
    // Comparing the dumped JSON checks the content with its keys in sorted order; the raw text
    // checked afterwards shows the order in which they were sent.
    for (const auto& m : got)
        EXPECT_EQ(m.dump(), "{\"command\":\"scan_now\",\"id\":\"" + id1 + "\",\"payload\":{}}");
    EXPECT_EQ(vesko.commands_raw()[0].data,
              "{\"id\":\"" + id1 + "\",\"command\":\"scan_now\",\"payload\":{}}");
}

TEST_F(Commands, KeyDestructionCommandOfARevokedCertificate) {
    // Destruction is asked only of a named key file.
    struct Case {
        std::string key_path;
        std::string payload;
    };
    // The empty path still gives a valid revocation, but with destroy_key false.
    const std::vector<Case> cases{
        {"/srv/tls/web/privkey.pem",
         "{\"cert_serial\":\"0A1B\",\"destroy_key\":true,\"issuer_type\":\"internal_ca\","
         "\"key_path\":\"/srv/tls/web/privkey.pem\",\"revocation_reason\":\"unspecified\","
         "\"staging\":false}"},
        {"",
         "{\"cert_serial\":\"0A1B\",\"destroy_key\":false,\"issuer_type\":\"internal_ca\","
         "\"key_path\":\"\",\"revocation_reason\":\"unspecified\",\"staging\":false}"},
    };
    auto a = add_agent("holder.example.test");
    // Where the holder reported keeping the key, beside the file it serves.
    exec(
        "INSERT INTO cert_identities (identity_key, fingerprint, serial, subject, issuer, "
        "not_before, not_after) VALUES ('ik-held', 'sha256:ab', '0a:1b', 'CN=web', 'CN=ca', "
        "'2026-01-01T00:00:00.000000+00:00', '2027-01-01T00:00:00.000000+00:00')");
    exec(
        "INSERT INTO certificate_observations (id, source, discovered_at, identity_key, agent_id, "
        "cert_file_path) VALUES ('o-held', 'renewal_ack', '2026-01-02T00:00:00.000000+00:00', "
        "'ik-held', $1::uuid, '/srv/tls/web/fullchain.pem')",
        a);
    // Ties the key path to both the certificate and this agent. The serial is stored as "0a:1b"
    // while the command says "0A1B", so the lookup must ignore case and colons.
    exec(
        "INSERT INTO certificate_key_paths (identity_key, agent_id, key_path, cert_file_path, "
        "source) VALUES ('ik-held', $1::uuid, '/srv/tls/web/privkey.pem', "
        "'/srv/tls/web/fullchain.pem', 'install')",
        a);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key_path);
        auto id = services::commands::dispatch(
            state(), testsupport::typed_agent(a),
            services::commands::key_destruction_command("0A1B", c.key_path));
        auto row = db::commands::get_command(pool(), testsupport::typed_command(id));
        EXPECT_EQ(row->command, "revoke_cert");
        EXPECT_EQ(row->payload, c.payload);
    }
    // Any other path, or another Vesko, is never asked to destroy a key.
    const auto other = add_agent("other.example.test");
    // The three refusals differ in kind: a path never recorded, one that begins in the recorded
    // directory but climbs out of it with "..", and the recorded path asked of an agent that does
    // not hold it.
    const std::pair<std::string, std::string> refused[] = {{a, "/etc/passwd"},
                                                           {a, "/srv/tls/web/../../../etc/passwd"},
                                                           {other, "/srv/tls/web/privkey.pem"}};
    for (const auto& [agent, path] : refused) {
        SCOPED_TRACE(agent + " " + path);
        EXPECT_THAT(
            [&] {
                // An accepted dispatch makes the lambda return an empty string, which cannot
                // contain the expected text, so a missing refusal fails as well.
                try {
                    services::commands::dispatch(
                        state(), testsupport::typed_agent(agent),
                        services::commands::key_destruction_command("0A1B", path));
                } catch (const std::exception& e) {
                    return std::string(e.what());
                }
                return std::string();
            }(),
            HasSubstr("is not recorded for certificate 0A1B on this Vesko"));
    }
    // The two rows come from the accepted cases; a refused command is not stored.
    EXPECT_EQ(scalar("SELECT count(*) FROM commands"), "2");
}

TEST_F(Commands, DispatchWithoutNatsStillStores) {
    auto a = add_agent("n.example.test");
    // start_nats() is not called in this test, and dispatch must still return an id instead of
    // throwing.
    auto id = services::commands::dispatch(state(), testsupport::typed_agent(a),
                                           cmd::SetScanInterval{3600});
    EXPECT_EQ(db::commands::get_command(pool(), testsupport::typed_command(id))->payload,
              "{\"seconds\":3600}");
}
