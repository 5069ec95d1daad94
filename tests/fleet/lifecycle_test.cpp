// The NATS authorization file, agent disable/enable, decommission and the
// installer pins, with an in-process built-in CA and the real database.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>

#include "lifecycle/agent_lifecycle.hpp"
#include "ca/builtin.hpp"
#include "ca/keystore.hpp"
#include "ca/startup.hpp"
#include "core/encoding.hpp"
#include "core/time.hpp"
#include "crypto/es256.hpp"
#include "crypto/keys.hpp"
#include "fleet/fixture.hpp"
#include "fleet/nats_acl.hpp"
#include "fleet/nats_bootstrap.hpp"
#include "services/acceptance_policy/generator.hpp"
#include "services/acceptance_policy/persistence.hpp"
#include "services/acceptance_policy/signer.hpp"
#include "services/pins.hpp"
#include "services/veskos.hpp"
#include "support/log_capture.hpp"

using namespace fleettest;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

// Returns the raw bytes. A file that cannot be opened gives an empty string, so a check that some
// text is absent needs a companion check that other text is present.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Anchored at both ends by the opening "CN=" and the ",O=" part, so a match means the whole name:
// the line for b.example.test is not found inside the entry for bb.example.test or
// *.b.example.test.
std::string user_line(const std::string& cn) {
    return "user: \"CN=" + cn + ",O=Korvane Ostrel\"";
}

// Adds a built-in CA and a path for the NATS file to the fleet fixture, both inside one working
// directory of the test. The helpers write the certificate, identity, binding and token rows by
// which a disable traces what belongs to an agent.
class Lifecycle : public FleetTest {
  protected:
    void SetUp() override {
        FleetTest::SetUp();
        if (IsSkipped()) return;
        // The process id and the database name together keep test processes that run at the same
        // time out of each other's directory.
        work_ = fs::temp_directory_path() / ("fleet-life-" + std::to_string(::getpid()) + "-" +
                                             tdb_->name());
        fs::create_directories(work_);
        conf_ = work_ / "nats-server.conf";
        // Only the path is set here; the file comes into being with the first regeneration.
        // Decommission takes the path from the state, while disable and enable are handed it as an
        // argument.
        state_->nats_server_conf_path = conf_.string();
        state_->ca = ca::open_builtin_ca((work_ / "ca").string(), "lifecycle-passphrase", pool(),
                                         std::string("http://127.0.0.1:1"));
    }
    void TearDown() override {
        // The base teardown runs first, then the directory goes. work_ is still empty if SetUp
        // returned early, and the error_code overload keeps a failed removal from throwing out of
        // teardown.
        FleetTest::TearDown();
        std::error_code ec;
        if (!work_.empty()) fs::remove_all(work_, ec);
    }

    // A client certificate of the CA recorded in ca_certs, as issuance does.
    std::string issue_recorded(const std::string& cn) {
        // Takes the Ostrel's client profile and changes just the subject name, so agent
        // certificates in these tests share that profile.
        auto issued = state_->ca->read([&](const ca::BuiltinCA& c) {
            auto p = nats_bootstrap::ostrel_client_profile();
            p.subject_cn = cn;
            return c.issue_from_profile(p);
        });
        // Issuing leaves the ca_certs row to the caller; without it the CA has no record of the
        // serial and a disable reports it as not revoked. Both timestamps are the current time, so
        // a test that expects the certificate to be pinned must move not_after forward itself.
        pool().transaction([&](pqxx::work& tx) {
            ca::keystore::insert_ca_cert_with_command(tx, issued.info.serial, "CN=" + cn,
                                                      issued.cert_pem, core::now_iso(),
                                                      core::now_iso(), std::nullopt);
        });
        return issued.info.serial;
    }
    // The identity gets an id of its own and points to the agent through agent_id, so bindings
    // made on it belong to the agent only by way of this row.
    std::string add_identity(const std::string& agent) {
        auto id = core::new_uuid_v4();
        exec("INSERT INTO identities (id, identity_type, name, agent_id, created_at, updated_at) "
             "VALUES ($1::uuid, 'agent', 'x', $2::uuid, canonical_now(), canonical_now())",
             id, agent);
        return id;
    }
    // The identity argument may be an identity's id or an agent's own id; the tests use both,
    // since a disable has to follow either. An empty serial is stored as NULL.
    void add_binding(const std::string& identity, const std::optional<std::string>& serial) {
        exec("INSERT INTO bindings (id, identity_id, resource_id, status, cert_serial, created_at, "
             "updated_at) VALUES ($1, $2::uuid, 'r', 'active', $3, canonical_now(), "
             "canonical_now())",
             "binding-" + core::new_uuid_v4(), identity, serial);
    }
    // The stored hash is made from a random UUID that is not kept, so no usable token exists; the
    // tests need only the row and its revoked_at.
    void add_reenroll_token(const std::string& agent) {
        exec("INSERT INTO enrollment_tokens_v2 (id, token_hash, purpose, agent_id, expires_at) "
             "VALUES (gen_random_uuid(), encode(sha256(gen_random_uuid()::text::bytea), 'hex'), 're_enroll', "
             "$1::uuid, '2030-01-01T00:00:00+00:00')",
             agent);
    }

    // conf_ lies inside work_, so removing work_ in TearDown removes the file too.
    fs::path work_, conf_;
};

}  // namespace

TEST(NatsAcl, RenderAdmitsOnlyUnambiguousHostNames) {
    using nats_acl::AgentAclEntry;
    const std::string a = "11111111-1111-4111-8111-111111111111";
    const std::string b = "22222222-2222-4222-8222-222222222222";
    const std::string c = "33333333-3333-4333-8333-333333333333";
    // Covers the cases one by one: a name held by two agents, a wildcard, two names that differ
    // only in case, an underscore, an empty label, a label of 64 characters where DNS allows 63,
    // and the name that the Ostrel itself uses.
    auto text = nats_acl::render({{a, "dup.example.test"},
                                  {b, "dup.example.test"},
                                  {c, "*.Web.example.test"},
                                  {a, "web.example.test"},
                                  {b, "Web.example.test"},
                                  {c, "bad_name"},
                                  {c, "a..b"},
                                  {c, std::string(64, 'a') + ".test"},
                                  {c, "ostrel"}});
    // Both holders of a shared name are left out; the first one listed does not win.
    EXPECT_THAT(text, Not(HasSubstr("dup.example.test")));
    EXPECT_THAT(text, HasSubstr(user_line("*.Web.example.test")));
    // Names are compared with case kept, so web and Web count as two users and neither makes the
    // other ambiguous.
    EXPECT_THAT(text, HasSubstr(user_line("web.example.test")));
    EXPECT_THAT(text, HasSubstr(user_line("Web.example.test")));
    EXPECT_THAT(text, Not(HasSubstr("bad_name")));
    EXPECT_THAT(text, Not(HasSubstr("a..b")));
    // The Ostrel's own user exactly once, first.
    const auto first = text.find(user_line("ostrel"));
    // Equal positions mean a single occurrence, but would also result if the text were missing and
    // both searches gave npos. The next check rules that out, because npos is not less than any
    // position.
    EXPECT_EQ(text.rfind(user_line("ostrel")), first);
    EXPECT_LT(first, text.find(user_line("web.example.test")));
    // Subjects are built from the agent's id, not its certificate name: it publishes under
    // korvane.vesko and listens under korvane.ostrel, in both cases limited to its own id.
    EXPECT_THAT(text, HasSubstr("        publish:   [\"korvane.vesko." + a +
                                ".>\"]\n        subscribe: [\"korvane.ostrel." + a +
                                ".>\", \"_INBOX.>\", "
                                "\"ca.acceptance-policy.fleet.default.default.updated\"]\n"));
    // The ending closes the last user, the users list and the authorization block, so nothing may
    // follow them.
    EXPECT_TRUE(text.ends_with("    }\n  ]\n}\n"));

    // An empty fleet still gives a complete file with its header and TLS block.
    auto empty = nats_acl::render({});
    EXPECT_TRUE(empty.starts_with("# NATS configuration for the Korvane Ostrel Vesko\u2194Ostrel"));
    EXPECT_THAT(empty, HasSubstr("  ca_file:   \"/etc/nats/tls/ca.crt\"\n  verify_and_map: true\n"));
    // nats-server reads an empty pin list as none: nothing pinned pins a
    // key no certificate has.
    EXPECT_THAT(empty, HasSubstr("  pinned_certs: [\n    # no live certificate on record: nothing "
                                 "may connect\n    \"" +
                                 std::string(64, '0') + "\"\n  ]\n}\n"));
}

// The whole text, byte for byte, for a fleet holding each kind of entry.
TEST(NatsAcl, RenderedFileIsExact) {
    const std::string a = "11111111-1111-4111-8111-111111111111";
    const std::string b = "22222222-2222-4222-8222-222222222222";
    // Pinned: the Ostrel's certificates, then each admitted agent's.
    const std::string pa(64, 'a'), pb(64, 'b'), po(64, 'f');
    // Of five entries two are admitted: both dup.test lines fall out as ambiguous and "bad name"
    // for its space. The pins pa and pb each occur on rejected lines as well, yet the expected
    // list holds po, pa and pb once each.
    const auto text = nats_acl::render({{a, "a.example.test", pa},
                                        {b, "dup.test", pb},
                                        {a, "dup.test", pa},
                                        {b, "bad name", pb},
                                        {b, "*.b.example.test", pb}},
                                       {po});
    // Spells out one agent's block with its exact indentation and line breaks, which are part of
    // what is compared.
    const auto user = [](const std::string& cn, const std::string& id) {
        return "    {\n      user: \"CN=" + cn +
               ",O=Korvane Ostrel\"\n      permissions: {\n        publish:   [\"korvane.vesko." +
               id + ".>\"]\n        subscribe: [\"korvane.ostrel." + id +
               ".>\", \"_INBOX.>\", \"ca.acceptance-policy.fleet.default.default.updated\"]\n"
               "      }\n    }\n";
    };
    // The comparison is of the whole string, so any change to the rendered template, even in a
    // comment or a space, has to be made here as well.
    EXPECT_EQ(text,
              "# NATS configuration for the Korvane Ostrel Vesko\u2194Ostrel channel.\n"
              "#\n"
              "# GENERATED FILE - do not hand-edit. Regenerated by the Ostrel whenever an\n"
              "# agent enrolls or is decommissioned (see src/nats_acl). Manual\n"
              "# edits are overwritten on the next enrollment/decommission event.\n"
              "\n"
              "tls {\n"
              "  cert_file: \"/etc/nats/tls/server.crt\"\n"
              "  key_file:  \"/etc/nats/tls/server.key\"\n"
              "  ca_file:   \"/etc/nats/tls/ca.crt\"\n"
              "  verify_and_map: true\n"
              "  pinned_certs: [\n"
              "    \"" +
                  po +
                  "\"\n"
                  "    \"" +
                  pa +
                  "\"\n"
                  "    \"" +
                  pb +
                  "\"\n"
                  "  ]\n"
                  "}\n"
                  "\n"
                  "ocsp {\n"
                  "  mode: always\n"
                  "}\n"
                  "\n"
                  "authorization {\n"
                  "  users = [\n"
                  "    {\n"
                  "      user: \"CN=ostrel,O=Korvane Ostrel\"\n"
                  "      permissions: {\n"
                  "        publish:   [\"korvane.ostrel.>\", \"_INBOX.>\", "
                  "\"ca.acceptance-policy.fleet.*.*.updated\"]\n"
                  "        subscribe: [\"korvane.vesko.>\", \"_INBOX.>\"]\n"
                  "      }\n"
                  "    }\n" +
                  user("a.example.test", a) + user("*.b.example.test", b) +
                  "  ]\n"
                  "}\n");
}

TEST(NatsAcl, WriteReplacesTheFileOrLeavesItAlone) {
    const auto dir = fs::temp_directory_path() / ("acl-write-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto conf = dir / "nats-server.conf";
    // With no agents the file still holds the Ostrel's own user, which the next check relies on to
    // show that something was written.
    nats_acl::write_entries(conf, {});
    EXPECT_THAT(slurp(conf), HasSubstr(user_line("ostrel")));
    // No temporary files stay behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    // An unwritable directory: the chain names both steps; the old file stays.
    const auto missing = dir / "no-such-dir" / "nats.conf";
    // The parent directory does not exist, so the write fails at its first step, creating the
    // temporary file. That file is placed beside the target, and the match stops at "nats.tmp."
    // because the rest of its name varies.
    EXPECT_THAT(error_of([&] { nats_acl::write_entries(missing, {}); }),
                HasSubstr("nats_acl: write " + missing.string() + ": nats_acl: write temp file " +
                          (dir / "no-such-dir").string() + "/nats.tmp."));
    fs::remove_all(dir);
}

// Regenerations must be granted first come, first served, which a plain std::mutex does not
// promise.
TEST(NatsAcl, LockIsGrantedInArrivalOrder) {
    auto& m = nats_acl::regeneration_mutex();
    // Held by the test while the five waiters start, so that all of them queue up. The arrival
    // order rests on the pause after each start, about 250 ms in total.
    m.lock();
    std::mutex order_mu;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 5; ++i) {
        waiters.emplace_back([&, i] {
            // The lock is held until the lambda ends, so the number is appended while this waiter
            // still has its turn and the vector shows the order of the grants. order_mu guards the
            // vector itself, so its integrity does not depend on the lock under test.
            auto lock = nats_acl::acquire_regeneration_lock();
            std::lock_guard g(order_mu);
            order.push_back(i);
        });
        // Each waiter takes its ticket before the next starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Nobody can have been granted the lock before this point; from here the waiters pass it on
    // one after another.
    m.unlock();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(Lifecycle, DisableRevokesEverythingTracedToTheAgentAndEnableRestores) {
    auto a = add_agent("web-1.example.test");
    auto other = add_agent("web-2.example.test");
    auto identity = add_identity(a);
    const auto s1 = issue_recorded("web-1.example.test");
    const auto s2 = issue_recorded("web-1-old.example.test");
    // Serials are reached by three routes: a binding on the agent's own id, bindings on its
    // identity, and the identity's cert_serial. s1 lies on the first two and s2 on the last two,
    // so four finds must come down to two revocations.
    add_binding(a, s1);
    add_binding(identity, s2);
    add_binding(identity, s1);  // found twice, revoked once
    exec("UPDATE identities SET cert_serial = $1 WHERE id = $2::uuid", s2, identity);
    add_reenroll_token(a);
    // Writes the file while the agent is still active, so that its absence later on is the work of
    // the disable.
    nats_acl::regenerate(pool(), conf_);
    EXPECT_THAT(slurp(conf_), HasSubstr(user_line("web-1.example.test")));

    auto r = api::agent_lifecycle::disable_agent(pool(), *state_->ca, testsupport::typed_agent(a),
                                                 "fleet_vesko_disable", std::nullopt, conf_);
    EXPECT_EQ(r.status, "suspended");
    // Vectors compare in order, so s1 must come before s2, and the audit detail below has to list
    // them in the same order.
    EXPECT_EQ(r.revoked_serials, (std::vector<std::string>{s1, s2}));
    // The audit_id in the result leads to the exact row. The detail is compared as text, so key
    // order and the lack of spaces matter.
    EXPECT_EQ(scalar("SELECT detail FROM audit_log WHERE id = '" + r.audit_id + "'"),
              "{\"reason\":\"fleet_vesko_disable\",\"revoked_certs\":[\"" + s1 + "\",\"" + s2 +
                  "\"]}");
    // A disable without an actor is recorded as "system", and the row names the agent's identity
    // rather than the agent.
    EXPECT_EQ(scalar("SELECT actor || '|' || identity_id FROM audit_log WHERE id = '" +
                     r.audit_id + "'"),
              "system|" + identity);
    EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE event_type = 'cert_revoked'"), "2");
    // The caller's own words go into operational_reason, while reason carries one of the standard
    // revocation reasons; the two must not be mixed up.
    EXPECT_EQ(scalar("SELECT detail FROM audit_log WHERE event_type = 'cert_revoked' AND "
                     "cert_serial = '" + s1 + "'"),
              "{\"operational_reason\":\"fleet_vesko_disable\",\"reason\":\"cessation_of_"
              "operation\",\"serial\":\"" + s1 + "\"}");
    // Two rows here and a sum of two over the revoked flags show that finding a serial twice did
    // not revoke it twice.
    EXPECT_EQ(scalar("SELECT count(*) FROM ca_revocations"), "2");
    EXPECT_EQ(scalar("SELECT sum(revoked) FROM ca_certs"), "2");
    EXPECT_EQ(scalar("SELECT status FROM identities"), "suspended");
    // The outstanding re-enrollment token is withdrawn along with the certificates.
    EXPECT_EQ(scalar("SELECT count(*) FROM enrollment_tokens_v2 WHERE revoked_at IS NULL"), "0");
    // Asks the CA object as well as the tables, since OCSP answers come from it and must show the
    // revocation at once.
    EXPECT_TRUE(state_->ca->read([&](const ca::BuiltinCA& c) { return c.check_ocsp(s1).revoked; }));
    const auto file = slurp(conf_);
    EXPECT_THAT(file, Not(HasSubstr(user_line("web-1.example.test"))));
    EXPECT_THAT(file, HasSubstr(user_line("web-2.example.test")));
    (void)other;

    // A second disable is refused rather than repeated, so it cannot write a second set of audit
    // rows.
    EXPECT_EQ(error_of([&] {
                  api::agent_lifecycle::disable_agent(pool(), *state_->ca,
                                                      testsupport::typed_agent(a), "again",
                                                      std::nullopt, conf_);
              }),
              "agent is already suspended");
    // Enabling is allowed only from the suspended state; an active agent and an unknown id are
    // refused with different messages.
    EXPECT_EQ(error_of([&] {
                  api::agent_lifecycle::enable_agent(pool(), testsupport::typed_agent(other),
                                                     std::nullopt, conf_);
              }),
              "agent is active, not suspended");
    EXPECT_EQ(error_of([&] {
                  api::agent_lifecycle::enable_agent(
                      pool(), testsupport::typed_agent(core::new_uuid_v4()), std::nullopt, conf_);
              }),
              "agent not found");

    auto en = api::agent_lifecycle::enable_agent(pool(), testsupport::typed_agent(a), std::nullopt,
                                                 conf_);
    EXPECT_EQ(en.message,
              "Existing certificates remain revoked. Agent must re-enroll for new certificate.");
    // The name is authorized again straight away, although both certificates stay revoked, as the
    // last check of this test confirms.
    EXPECT_THAT(slurp(conf_), HasSubstr(user_line("web-1.example.test")));
    EXPECT_EQ(scalar("SELECT status || '|' || coalesce(disabled_at, 'null') FROM identities"),
              "active|null");
    // Unlike a disable, an enable without an actor leaves the column NULL instead of writing
    // "system".
    EXPECT_EQ(scalar("SELECT coalesce(actor, 'null') FROM audit_log WHERE event_type = "
                     "'agent_reinstated'"),
              "null");
    EXPECT_EQ(scalar("SELECT sum(revoked) FROM ca_certs"), "2");
}

TEST_F(Lifecycle, ConcurrentDisablesRevokeOnce) {
    auto a = add_agent("race.example.test");
    add_binding(a, issue_recorded("race.example.test"));
    // Sized before the threads start, so each thread writes to an element of its own and the
    // vector needs no lock.
    std::vector<std::string> outcomes(4);
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&, i] {
            // error_of turns the refusal into text inside the thread; an exception that left the
            // thread function would end the whole test process.
            outcomes[i] = error_of([&] {
                api::agent_lifecycle::disable_agent(pool(), *state_->ca,
                                                    testsupport::typed_agent(a), "r", "op", conf_);
            });
        });
    for (auto& t : ts) t.join();
    // Exactly one of the four calls may succeed. The losers' messages are not compared, only that
    // they did fail.
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "(no error)"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM ca_revocations"), "1");
}

// A traced serial the CA has no record of cannot be revoked; the disable
// revokes the rest, suspends the agent and names the serial it could not.
TEST_F(Lifecycle, DisableRevokesWhatItCanAndNamesTheRest) {
    auto a = add_agent("partial.example.test");
    const auto known = issue_recorded("partial.example.test");
    // No ca_certs row exists for this serial, so the binding leads to a certificate that the CA
    // does not know.
    add_binding(a, std::string("DEADBEEF01"));
    add_binding(a, known);
    // Has to exist before the disable runs in order to catch what it logs.
    testsupport::LogCapture logs;
    auto r = api::agent_lifecycle::disable_agent(pool(), *state_->ca, testsupport::typed_agent(a),
                                                 "fleet_vesko_disable", std::nullopt, conf_);
    EXPECT_EQ(r.status, "suspended");
    // Each traced serial ends up in one of the two lists, so a caller can tell a complete
    // revocation from a partial one although the status is "suspended" in both cases.
    EXPECT_EQ(r.revoked_serials, std::vector<std::string>{known});
    EXPECT_EQ(r.not_revoked_serials, std::vector<std::string>{"DEADBEEF01"});
    EXPECT_EQ(scalar("SELECT status FROM agents WHERE id = '" + a + "'"), "suspended");
    // The unknown serial leaves no trace in ca_revocations or among the cert_revoked events: one
    // row each, for the known certificate.
    EXPECT_EQ(scalar("SELECT count(*) FROM ca_revocations"), "1");
    EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE event_type = 'cert_revoked'"), "1");
    EXPECT_THAT(logs.text(), HasSubstr("agent disable: certificate not revoked"));
    EXPECT_THAT(logs.text(), HasSubstr("serial=DEADBEEF01"));
}

TEST_F(Lifecycle, DisableWithoutFilePathTouchesNoFile) {
    auto a = add_agent("quiet.example.test");
    // The last argument is the file path. Leaving it empty means no rewrite, even though the state
    // of this fixture has a path set.
    auto r = api::agent_lifecycle::disable_agent(pool(), *state_->ca, testsupport::typed_agent(a),
                                                 "stale - no report for 24h", "system:staleness",
                                                 std::nullopt);
    EXPECT_TRUE(r.revoked_serials.empty());
    // With nothing traced the detail holds an empty array rather than null, and identity_id is
    // NULL because the agent has no identity row.
    EXPECT_EQ(scalar("SELECT detail || '|' || coalesce(identity_id, 'null') FROM audit_log WHERE "
                     "event_type = 'agent_disabled'"),
              "{\"reason\":\"stale - no report for 24h\",\"revoked_certs\":[]}|null");
    // Nothing else in this test regenerates the file, so its mere existence would show that the
    // disable wrote it.
    EXPECT_FALSE(fs::exists(conf_));
}

TEST_F(Lifecycle, DecommissionRemovesAuthorizationBeforeTheRows) {
    auto a = add_agent("gone.example.test");
    auto b = add_agent("stay.example.test");
    add_identity(a);
    // Unlike disable and enable, this takes the whole state and finds the pool and the file path
    // in it.
    services::veskos::decommission(state(), testsupport::typed_agent(a), std::string("op:1"));
    EXPECT_EQ(scalar("SELECT count(*) FROM agents"), "1");
    // The audit row names the agent by its certificate name and outlives the agent's own row.
    EXPECT_EQ(scalar("SELECT detail FROM audit_log WHERE event_type = 'vesko_deleted'"),
              "Vesko 'gone.example.test' deleted");
    // The bare name is searched for, not just its user line, so it may not appear anywhere in the
    // file.
    EXPECT_THAT(slurp(conf_), Not(HasSubstr("gone.example.test")));
    EXPECT_THAT(slurp(conf_), HasSubstr(user_line("stay.example.test")));
    // Decommissioning an agent that is already gone is an error, not a silent success.
    EXPECT_EQ(error_of([&] {
                  services::veskos::decommission(state(), testsupport::typed_agent(a),
                                                 std::nullopt);
              }),
              "Vesko not found");

    // Two active agents sharing a name: both lose authorization, neither row goes.
    auto c1 = add_agent("twin.example.test");
    // Written out in SQL because add_agent would put the same text in name and cert_cn, while here
    // the two agents must differ in name and share only the certificate name.
    exec("INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES "
         "(gen_random_uuid(), 'twin-2', canonical_now(), canonical_now(), 'active', "
         "'twin.example.test')");
    // The message gives the stage that failed, the agent's id and the cause, and says that the
    // database was not yet changed; the next check confirms that both rows are still there.
    EXPECT_THAT(error_of([&] {
                    services::veskos::decommission(state(), testsupport::typed_agent(c1),
                                                   std::nullopt);
                }),
                HasSubstr("decommission aborted before database changes while projecting the "
                          "NATS ACL for " +
                          c1 +
                          ": nats_acl: certificate CN 'twin.example.test' "
                          "belongs to more than one active Vesko"));
    EXPECT_EQ(scalar("SELECT count(*) FROM agents WHERE cert_cn = 'twin.example.test'"), "2");
    // The file is rewritten even though the decommission fails, so neither twin keeps access while
    // the conflict lasts.
    EXPECT_THAT(slurp(conf_), Not(HasSubstr("twin.example.test")));
    (void)b;

    // Without a file path and without NATS the rows simply go.
    state_->nats_server_conf_path.reset();
    // No client was ever started in this test, so with the path cleared there is neither a file to
    // rewrite nor a connection to use.
    services::veskos::decommission(state(), testsupport::typed_agent(b), std::nullopt);
    EXPECT_EQ(scalar("SELECT count(*) FROM agents WHERE id = '" + b + "'"), "0");
}

TEST_F(Lifecycle, Pins) {
    auto ca_pin = services::pins::active_ca_pin(state());
    ASSERT_TRUE(ca_pin);
    EXPECT_EQ(ca_pin->size(), 64u);
    // Until a signer is placed in the state there is no pin to report, and the result is empty
    // rather than an error.
    EXPECT_FALSE(services::pins::active_policy_signer_pin(state()));
    state_->acceptance_policy_signer =
        services::acceptance_policy::load_or_generate_acceptance_signer(pool(), "pins");
    // The signer's key id is the first 16 characters of its pin, so the one can be recognized from
    // the other.
    EXPECT_EQ(services::pins::active_policy_signer_pin(state())->substr(0, 16),
              state_->acceptance_policy_signer->active_kid());
}

// An enrollment rewrites the NATS file and builds the policy from what the
// last rewrite and build held plus the enrolled agent; after every step of
// a fleet's life both must be what a whole rebuild gives, byte for byte.
TEST_F(Lifecycle, EnrollmentRewritesMatchWholeRebuilds) {
    namespace ap = services::acceptance_policy;
    const std::string td = "fleet.test";
    auto signer = ap::load_or_generate_acceptance_signer(pool(), "incremental-test");
    // The last build is remembered across calls, so an earlier test in the same process could
    // otherwise supply the starting point for the first enrollment.
    ap::forget_last_build();
    // The Ostrel's own live client certificate, which every file pins.
    exec("UPDATE ca_certs SET not_after = '2099-01-01T00:00:00+00:00' WHERE serial = $1",
         issue_recorded("ostrel"));
    // Lays down the rows of an enrollment and then runs the two incremental steps under test. The
    // rows come first, because both steps read the enrolled agent from the database. Re-enrolling
    // under the same name reuses its resource through ON CONFLICT DO NOTHING.
    const auto enroll_as = [&](const std::string& id, const std::string& cn) {
        const auto resource = "resource-" + cn;
        exec(
            "INSERT INTO resources (id, spiffe_uri, resource_type, created_at, updated_at) "
            "VALUES ($1, $2, 'agent', canonical_now(), canonical_now()) ON CONFLICT DO NOTHING",
            resource, "spiffe://" + td + "/agent/" + cn);
        // Live, so that the file pins it.
        const auto serial = issue_recorded(cn);
        // issue_recorded sets the expiry to the moment of issue, which would leave the certificate
        // out of the pins.
        exec("UPDATE ca_certs SET not_after = '2099-01-01T00:00:00+00:00' WHERE serial = $1",
             serial);
        const auto binding = "binding-" + core::new_uuid_v4();
        exec(
            "INSERT INTO bindings (id, identity_id, resource_id, cert_profile, status, "
            "cert_serial, created_at, updated_at) VALUES ($1, $2::uuid, $3, "
            "'agent-mtls-client-v1', 'active', $4, canonical_now(), canonical_now())",
            binding, id, resource, serial);
        // Leaves the new binding as the identity's only active one. Bindings of other identities
        // on the same resource are not touched, which matters once two agents share a name.
        exec(
            "UPDATE bindings SET status = 'revoked' WHERE identity_id = $1::uuid AND id <> $2 "
            "AND status = 'active'",
            id, binding);
        nats_acl::regenerate_after_enrollment(pool(), conf_, id);
        return ap::build_and_persist_after_enrollment(pool(), *signer, td, "default", id);
    };
    // Enrolls a new agent and returns its id with the build result; enroll_as is used directly
    // where the agent row already exists.
    const auto enroll = [&](const std::string& cn) {
        const auto id = add_agent(cn, "active", core::now_iso());
        return std::pair(id, enroll_as(id, cn));
    };
    // The yardstick for the file: rendered from the database alone, without reading the file or
    // anything remembered from the last rewrite.
    const auto whole_file = [&] {
        return nats_acl::render(nats_acl::fetch_active_agents(pool()),
                                nats_acl::fetch_ostrel_pins(pool()));
    };
    // Checks the file and the policy build against results made from scratch, then checks that
    // what was stored agrees with what was returned. The step name appears in any failure, since
    // all steps share these lines.
    const auto matches_whole = [&](const std::string& step, const auto& built) {
        SCOPED_TRACE(step);
        EXPECT_EQ(slurp(conf_), whole_file());
        const auto& [envelope, orphans] = built;
        const auto whole = ap::generate_policies(pool(), td);
        EXPECT_EQ(orphans, whole.orphans);
        // Has to be an ASSERT, because the loop below uses one index for both lists. It leaves
        // only this lambda, so the later steps of the test still run.
        ASSERT_EQ(envelope.policies.size(), whole.policies.size());
        // Maps a resource id to its version and content hash joined by a colon, such as "2:"
        // followed by the hash in hex, so that both are compared at once.
        std::map<std::string, std::string> projection;
        for (const auto& row : exec("SELECT resource_id, policy_version || ':' || "
                                    "encode(content_hash, 'hex') FROM "
                                    "acceptance_policy_resource_versions"))
            projection[row[0].as<std::string>()] = row[1].as<std::string>();
        for (std::size_t i = 0; i < whole.policies.size(); ++i) {
            // Policies are paired by position, so the incremental build must also keep the order
            // of the whole build.
            const auto& p = envelope.policies[i];
            EXPECT_EQ(p.resource_id, whole.policies[i].resource_id);
            const auto hash = ap::content_hash_for_policy(p);
            EXPECT_EQ(hash, ap::content_hash_for_policy(whole.policies[i])) << p.resource_id;
            // The projection row holds the version the envelope carries,
            // whether this build wrote the row or left it.
            EXPECT_EQ(projection[p.resource_id],
                      std::to_string(p.policy_version) + ":" +
                          core::hex_encode(std::span<const std::uint8_t>(hash)))
                << p.resource_id;
        }
        // The stored envelope is the one returned, signed over its canonical form.
        EXPECT_EQ(scalar("SELECT max(version) FROM acceptance_policies"),
                  std::to_string(envelope.version));
        // The envelope carries the signature in base64 and the table holds raw bytes, so it is
        // decoded once here and then used for both the comparison and the verification.
        const auto sig = core::base64_decode(envelope.signature.value);
        ASSERT_TRUE(sig);
        // The payload is compared as jsonb, so key order and spacing play no part; PostgreSQL
        // gives a true result as the text "t".
        const auto stored = exec(
            "SELECT payload = $1::jsonb, encode(signature, 'hex') FROM acceptance_policies WHERE "
            "version = $2",
            wire::acceptance_policy::v1::write_sorted(envelope),
            static_cast<std::int64_t>(envelope.version));
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_STREQ(stored[0][0].c_str(), "t");
        EXPECT_EQ(std::string(stored[0][1].c_str()),
                  core::hex_encode(std::span<const std::uint8_t>(*sig)));
        // Verifies with the signer's published key over input rebuilt from the returned envelope,
        // so any change made to a signed part after signing would show.
        EXPECT_TRUE(crypto::verify_es256(
            crypto::public_key_from_pem(signer->verifying_public_key_pem()).get(),
            crypto::view(wire::acceptance_policy::v1::signing_input(envelope)), *sig));
    };

    // m enrolls first so that c and x must then be fitted in before and after an entry that is
    // already held.
    auto [m, first] = enroll("m.example.test");
    matches_whole("first enrollment, a whole build", first);
    auto [c, second] = enroll("c.example.test");
    matches_whole("a name sorting first", second);
    auto [x, third] = enroll("x.example.test");
    matches_whole("a name sorting last", third);
    // A resource shared by x's identity and one that does not exist (an orphan).
    const auto shared = add_identity(x);
    exec("UPDATE identities SET name = 'svc', identity_type = 'service' WHERE id = $1::uuid",
         shared);
    exec(
        "INSERT INTO resources (id, spiffe_uri, resource_type, created_at, updated_at) VALUES "
        "('resource-shared', 'spiffe://fleet.test/service/shared', 'service', canonical_now(), "
        "canonical_now())");
    // The first binding belongs to the identity just made; the second names a random id with no
    // identity row, so the shared resource has one real holder and one orphan.
    exec(
        "INSERT INTO bindings (id, identity_id, resource_id, status, created_at, updated_at) "
        "VALUES ('binding-s1', $1::uuid, 'resource-shared', 'active', canonical_now(), "
        "canonical_now()), ('binding-s2', $2::uuid, 'resource-shared', 'active', "
        "canonical_now(), canonical_now())",
        shared, core::new_uuid_v4());
    // These rows were added outside any enrollment, so a whole build takes them in before the next
    // incremental one starts from it.
    matches_whole(
        "the whole build of the publisher",
        ap::build_and_persist_current_envelope_with_orphans(pool(), *signer, td, "default"));
    // This name falls between c and m, so the new entry has to go into the middle.
    auto [d, fourth] = enroll("d-1.example.test");
    matches_whole("a name with a hyphen", fourth);

    // The disable changes the agents and the file between two builds. The enrollment of b must not
    // carry c over from what was remembered.
    api::agent_lifecycle::disable_agent(pool(), *state_->ca, testsupport::typed_agent(c), "test",
                                        std::nullopt, conf_);
    auto [b, fifth] = enroll("b.example.test");
    matches_whole("after a disable", fifth);
    api::agent_lifecycle::enable_agent(pool(), testsupport::typed_agent(c), std::nullopt, conf_);
    // The agent row of c is still there, so only the enrollment part is repeated, with a new
    // certificate and binding.
    matches_whole("re-enrollment of the reinstated agent", enroll_as(c, "c.example.test"));
    // Here nothing was disabled first: the old binding of m is revoked and its entry must be
    // replaced, not added a second time.
    matches_whole("re-enrollment of an agent in place", enroll_as(m, "m.example.test"));

    services::veskos::decommission(state(), testsupport::typed_agent(x), std::nullopt);
    // Only the file is compared, because the decommission hands back no policy build to check.
    EXPECT_EQ(slurp(conf_), whole_file()) << "after the decommission";
    // Differs from b in its name but has the same cert_cn, so its enrollment must also remove an
    // entry that the last rewrite had admitted.
    const auto twin = core::new_uuid_v4();
    exec(
        "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES "
        "($1::uuid, 'b-twin', canonical_now(), canonical_now(), 'active', 'b.example.test')",
        twin);
    matches_whole("a second agent of one name", enroll_as(twin, "b.example.test"));
    EXPECT_THAT(slurp(conf_), Not(HasSubstr(user_line("b.example.test"))));
    // One of them enrolls again under a name of its own: the other is let in again.
    exec(
        "UPDATE agents SET name = 'bb.example.test', cert_cn = 'bb.example.test' WHERE id = "
        "$1::uuid",
        twin);
    // The enrolled agent is the twin, yet the entry of b has to return as well: the effect of a
    // rewrite is not confined to the agent that enrolled.
    matches_whole("a shared name left by one of its agents", enroll_as(twin, "bb.example.test"));
    // The user line is anchored at "CN=", so the entry for bb.example.test cannot satisfy this
    // check.
    EXPECT_THAT(slurp(conf_), HasSubstr(user_line("b.example.test")));

    // Another Ostrel stores a build of other content in between: the
    // projection rows it wrote are read again.
    {
        auto other = ap::generate_policies(pool(), td).policies;
        // front() on an empty vector is undefined, so the test stops here if there is no policy to
        // alter.
        ASSERT_FALSE(other.empty());
        // One added matcher gives the first policy another content hash, so storing it changes
        // that resource's projection row.
        other.front().accept_matchers.push_back("spiffe://fleet.test/service/elsewhere");
        // Stores through the persister directly, past the build functions, so that what this
        // process remembers of its last build no longer matches the tables.
        ap::AcceptancePolicyPersister(pool()).persist(other, td, "default", *signer,
                                                      std::chrono::system_clock::now());
    }
    auto [f, sixth] = enroll("f.example.test");
    matches_whole("after a build stored by another process", sixth);

    // A file someone else rewrote is read again whole.
    { std::ofstream(conf_, std::ios::trunc) << "# edited by hand\n"; }
    // The file now holds a single comment line. Adding e to that would lose the other agents, so
    // the result can match only if all of them are read again.
    auto [e, seventh] = enroll("e.example.test");
    matches_whole("after the file was rewritten elsewhere", seventh);
    (void)d;
    (void)b;
    (void)e;
    (void)f;
}
