// What an agent sends once survives an outage and a stop: the real binary
// on a PostgreSQL cluster of the test's own, stopped and started by its data
// folder, a simulated Vesko on a real nats-server, and the binary itself
// stopped (SIGTERM) or killed (SIGKILL) while it holds messages.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "crypto/keys.hpp"
#include "crypto/openssl.hpp"
#include "own_services.hpp"
#include "support/agent_simulator.hpp"
#include "support/csr.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using outage_e2e::eventually;
using outage_e2e::scalar;

namespace {

// Gives an SQL expression, not a time: PostgreSQL works it out on its own clock when the statement
// runs. At 10:00:00 UTC, at("1 hour") yields that day's text ending in T11:00:00+00:00. The offset
// is pasted in as it is, so it must be a plain interval such as "-1 minute".
std::string at(const std::string& offset) {
    return "to_char((now() + interval '" + offset +
           "') AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS') || '+00:00'";
}

// Unlike a fixture that starts everything in SetUp, this one leaves the binary to each test, which
// can then change env_ first or start it several times against the same database and spool.
class Held : public outage_e2e::OwnServices {
  protected:
    void SetUp() override {
        start_services("held-outage");
        if (IsSkipped() || HasFatalFailure()) return;
        // The spool is looked for beside the CA folder: with KORVANE_CA_DIR at /x/ca it is
        // /x/held.
        spool_ = fs::path(env_.at("KORVANE_CA_DIR")).parent_path() / "held";
    }
    void start() { start_ostrel(); }
    void TearDown() override {
        // The simulators go first, as they are clients of the nats-server, and the folders go
        // last, once the base class has finished. spool_ is still empty if SetUp was skipped, and
        // then nothing is removed; otherwise its parent goes, the CA folder with it.
        veskos_.clear();
        OwnServices::TearDown();
        std::error_code ec;
        if (!spool_.empty()) fs::remove_all(spool_.parent_path(), ec);
    }
    // An agent row and a simulated Vesko for it.
    testsupport::AgentSimulator& agent(const std::string& name) {
        const auto id = core::new_uuid_v4();
        q("INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES ('" + id +
          "', '" + name + "', canonical_now(), canonical_now(), 'active', '" + name + "')");
        veskos_.push_back(std::make_unique<testsupport::AgentSimulator>(
            testsupport::AgentSimulator::Options{nats_->url(), id, std::nullopt}));
        // The vector holds pointers, so this reference stays valid when a later call adds another
        // agent and the vector grows. It ends with TearDown.
        return *veskos_.back();
    }
    // Writes the command straight into the table and returns its id; nothing is sent to the agent.
    // The payload is pasted between single quotes and so must not contain one.
    std::string command(const std::string& agent, const std::string& verb,
                        const std::string& payload, const std::string& status) {
        const auto id = core::new_uuid_v4();
        // payload_hash is the md5 of the id written twice, 32 + 32 = 64 hex digits, which differs
        // for each command. delivered_at is filled only for a delivered command.
        q("INSERT INTO commands (id, agent_id, command, payload, payload_hash, status, created_at, "
          "expires_at, delivered_at) VALUES ('" +
          id + "', '" + agent + "', '" + verb + "', '" + payload + "', md5('" + id + "') || md5('" +
          id + "'), '" + status + "', " + at("-1 minute") + ", " + at("1 hour") + ", " +
          (status == "delivered" ? at("-1 minute") : "NULL") + ")");
        return id;
    }
    // The target, not the "h" given as hostname, is what ends up in scans.hostname, so a test
    // picks a distinct host for each report and counts by it.
    static std::string report(const std::string& agent, const std::string& host) {
        return nlohmann::json{
            {"agent_id", agent},
            {"hostname", "h"},
            {"timestamp", "2026-12-19T00:00:00Z"},
            {"scan_results",
             {{{"target", host}, {"port", 443}, {"findings", nlohmann::json::array()}}}}}
            .dump();
    }
    // A missing folder counts as 0, as before the first message is held. Only names ending in
    // .held count, so other files in the folder do not disturb the exact numbers the tests wait
    // for.
    std::size_t spooled() const {
        std::size_t n = 0;
        std::error_code ec;
        if (fs::exists(spool_, ec))
            for (const auto& e : fs::directory_iterator(spool_, ec))
                if (e.path().extension() == ".held") ++n;
        return n;
    }
    // Whether a spooled file holds `text`.
    bool spool_holds(const std::string& text) const {
        std::error_code ec;
        if (!fs::exists(spool_, ec)) return false;
        // Every entry is read whole as bytes, whatever its extension, and the search stops at the
        // first match.
        for (const auto& e : fs::directory_iterator(spool_, ec)) {
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            if (ss.str().find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Takes an SQL LIKE pattern, where % stands for any run of characters, and returns the count
    // as text. With the database away q gives an empty string, which equals no count, so polling
    // on it simply goes on.
    std::string scans(const std::string& like) const {
        return q("SELECT count(*) FROM scans WHERE hostname LIKE '" + like + "'");
    }

    fs::path spool_;
    std::vector<std::unique_ptr<testsupport::AgentSimulator>> veskos_;
};

}  // namespace

// With the database away, one agent's acknowledgement, verification
// decision, policy status and single report, then more reports of another
// agent than the report bound holds: once the database is back everything
// sent once is written, the first agent's report too, and of the other's
// only the oldest went, named in a WARN.
TEST_F(Held, WhatIsSentOnceIsKeptPastTheReportBound) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    auto& web1 = agent("web1");
    auto& busy = agent("busy1");
    const auto cmd =
        command(web1.agent_id(), "set_scan_interval", R"({"seconds":600})", "delivered");
    // web1's own resource, as enrollment binds it.
    q("INSERT INTO resources (id, spiffe_uri, resource_type, created_at, updated_at) VALUES "
      "('res-web1', 'spiffe://korvane.local/agent/web1', 'agent', canonical_now(), "
      "canonical_now())");
    // Binds web1's identity to the resource whose URI the verification decision below names as its
    // local_resource_uri.
    q("INSERT INTO bindings (id, identity_id, resource_id, status, created_at, updated_at) VALUES "
      "('bind-web1', '" +
      web1.agent_id() + "', 'res-web1', 'active', canonical_now(), canonical_now())");

    pg_->stop();
    // The empty answer proves that the outage is real before anything is sent.
    ASSERT_EQ(q("SELECT 1"), "");
    ASSERT_EQ(web1.publish("ack", testsupport::AgentSimulator::ack(cmd, "completed")), "");
    ASSERT_EQ(web1.publish("report", report(web1.agent_id(), "only.web1.test")), "");
    // would_accept and observed_accept disagree on purpose: that divergence is what the single
    // verifier_divergence_reviews row is checked for at the end.
    ASSERT_EQ(web1.publish("verification_decision",
                           R"({"event_type":"verification_decision","mode":"enforce",)"
                           R"("local_resource_uri":"spiffe://korvane.local/agent/web1",)"
                           R"("peer_uri_sans":["spiffe://korvane.local/agent/intruder"],)"
                           R"("would_accept":false,"observed_accept":true,"reason":"r1",)"
                           R"("evaluated_at":"2026-12-19T00:00:00Z"})"),
              "");
    ASSERT_EQ(web1.publish("policy_status",
                           R"({"event_type":"acceptance_policy_applied","fleet_scope":"default",)"
                           R"("envelope_version":3,"policy_generated_at":"2026-12-19T00:00:00Z",)"
                           R"("validated_at":"2026-12-19T00:00:01Z","signing_key_id":"k1"})"),
              "");
    web1.flush();
    // With web1's one report this makes 1101 reports against a bound of 1000, so 101 must go: b1
    // to b101. What stays is 999 of busy1 and the one of web1.
    constexpr int kBusy = 1100;
    for (int i = 1; i <= kBusy; ++i) {
        ASSERT_EQ(busy.publish("report",
                               report(busy.agent_id(), "b" + std::to_string(i) + ".bound.test")),
                  "");
        // Flushing after every hundred keeps the client from piling up all 1100 messages before
        // they go out.
        if (i % 100 == 0) busy.flush();
    }
    busy.flush();
    ASSERT_TRUE(eventually([&] { return logged("dropping this agent's older reports"); }, 60s))
        << ostrel_->output();
    // Every report is in before the database comes back.
    ASSERT_TRUE(eventually([&] { return spool_holds("b1100.bound.test"); }, 60s));
    // The 3 are the acknowledgement, the decision and the policy status, which do not count
    // towards the report bound; the 1000 are the reports that were kept.
    ASSERT_TRUE(eventually([&] { return spooled() == 3 + 1000; }, 60s)) << spooled();
    ASSERT_TRUE(pg_->start());

    EXPECT_TRUE(eventually(
        [&] { return q("SELECT status FROM commands WHERE id = '" + cmd + "'") == "completed"; },
        60s))
        << ostrel_->output();
    // 1100 sent less 101 dropped is 999. The long limit leaves time for a thousand held messages
    // to be written one after another.
    EXPECT_TRUE(eventually([&] { return scans("%.bound.test") == "999"; }, 180s))
        << scans("%.bound.test");
    EXPECT_EQ(scans("only.web1.test"), "1");
    // The oldest went, and only they: one agent's reports are taken in order.
    const auto of = [&](int from, int to) {
        // Takes the number out of the host name, so b102.bound.test counts as 102, and both ends
        // of the range are included. web1's host does not match the pattern, gives NULL and is
        // left out.
        return q(
            "SELECT count(*) FROM scans WHERE substring(hostname from '^b([0-9]+)\\.bound')"
            "::int BETWEEN " +
            std::to_string(from) + " AND " + std::to_string(to));
    };
    // The total of 999 alone would not show which reports were lost; these two ranges do.
    EXPECT_EQ(of(1, 101), "0");
    EXPECT_EQ(of(102, 1100), "999");
    EXPECT_EQ(q("SELECT count(*) FROM audit_log WHERE event_type = 'verification_decision'"), "1");
    EXPECT_EQ(q("SELECT count(*) FROM verifier_divergence_reviews WHERE agent_id = '" +
                web1.agent_id() + "'"),
              "1");
    EXPECT_EQ(q("SELECT envelope_version FROM acceptance_policy_pull_status WHERE agent_id = '" +
                web1.agent_id() + "'"),
              "3");
    const auto out = ostrel_->output();
    // The warning has to name busy1, the agent that went over the bound, and not web1, whose
    // messages are older.
    EXPECT_NE(out.find("dropping this agent's older reports, its newer ones are kept agent_id=" +
                       busy.agent_id()),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("dropping the oldest"), std::string::npos) << out;
    // Polled, since a held file may outlive the write of its message by a moment.
    EXPECT_TRUE(eventually([&] { return spooled() == 0; }, 30s)) << spooled();
}

// Stopped or killed while it holds an acknowledgement and reports, the
// next start finds them in the spool (0600 files in a 0700 folder) and
// writes them before anything else, then removes them.
TEST_F(Held, WhatIsHeldSurvivesAStopOrAKill) {
    // SIGTERM lets the process shut down in its own way, while SIGKILL cannot be caught, so in the
    // second round only what is already on disk can survive.
    for (const int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
        start();
        ASSERT_FALSE(HasFatalFailure());
        // Both rounds share one cluster, so the signal number goes into the agent's name and the
        // hosts to keep their rows apart.
        auto& web1 = agent("web" + std::to_string(sig));
        const auto id = web1.agent_id();
        const auto cmd = command(id, "scan_now", "{}", "delivered");
        const auto tag = std::to_string(sig);

        pg_->stop();
        ASSERT_EQ(web1.publish("ack", testsupport::AgentSimulator::ack(cmd, "completed")), "");
        for (int n = 1; n <= 4; ++n)
            ASSERT_EQ(web1.publish("report",
                                   report(id, "r" + std::to_string(n) + "-" + tag + ".stop.test")),
                      "");
        web1.flush();
        // One acknowledgement and four reports make five files. The signal must wait for them: a
        // message not yet in the spool would be lost with the process and the counts below would
        // be short.
        ASSERT_TRUE(eventually([&] { return spooled() == 5; }, 30s)) << spooled() << "\n"
                                                                     << ostrel_->output();
        struct stat st {};
        ASSERT_EQ(::stat(spool_.c_str(), &st), 0);
        // The mask drops the file type bits from st_mode and leaves the permissions alone.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        for (const auto& e : fs::directory_iterator(spool_)) {
            ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
        }

        ASSERT_EQ(::kill(ostrel_->pid(), sig), 0);
        ASSERT_TRUE(ostrel_->wait_exit(10s).has_value());
        // The old process object is dropped once its exit is seen, before start makes a new one on
        // the same spool.
        ostrel_.reset();
        ASSERT_TRUE(pg_->start());
        // Still delivered with the database back and no binary running, so the change to completed
        // can only come from the next start.
        ASSERT_EQ(q("SELECT status FROM commands WHERE id = '" + cmd + "'"), "delivered");
        start();
        ASSERT_FALSE(HasFatalFailure());
        // Written before the listeners answered.
        EXPECT_EQ(q("SELECT status FROM commands WHERE id = '" + cmd + "'"), "completed");
        // Read once, without polling: a report written only after start had returned could fail
        // this.
        EXPECT_EQ(scans("%-" + tag + ".stop.test"), "4");
        EXPECT_TRUE(logged("vesko_nats: messages held by the last run replayed read=5 written=5"))
            << ostrel_->output();
        EXPECT_EQ(spooled(), 0u);
        // Ends this round's binary, so that the next round starts its own with an empty spool.
        ostrel_.reset();
    }
}

namespace {

// A built-in CA renewal waiting for its CSR.
struct CsrCase {
    // The ids of two linked rows: the request names the command, and the renewal is found through
    // its command_id.
    std::string command, renewal;
    nlohmann::json request;
};

}  // namespace

// A CSR request that meets the database away waits for it and is answered
// with the certificate once it is back within the agent's wait; one whose
// outage outlasts the wait is answered "database unavailable", and its
// renewal is left to go on.
TEST_F(Held, ACsrRequestWaitsOutAShortOutage) {
    // Set before start, so that the new process gets it in its environment. Six seconds lies
    // between the two outages: three seconds fit within the wait, ten do not.
    env_["KORVANE_TEST_CSR_WAIT_SECS"] = "6";
    start();
    ASSERT_FALSE(HasFatalFailure());
    auto& web1 = agent("web1");
    // Does all its inserts and the key work up front, because the rows cannot be written once the
    // database is stopped. For soon.internal the payload pieces join to
    // {"domains":["soon.internal"]}.
    const auto make = [&](const std::string& host) {
        CsrCase c;
        c.command = command(web1.agent_id(), "internal_ca", R"({"domains":[")" + host + R"("]})",
                            "pending");
        c.renewal = core::new_uuid_v4();
        q("INSERT INTO renewals (id, target_id, method, status, started_at, command_id) VALUES ('" +
          c.renewal + "', 'target-" + host + "', 'builtin_ca', 'queued', canonical_now(), '" +
          c.command + "')");
        auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
        const auto pem = testsupport::make_csr(key.get(), host, {host});
        const auto der = crypto::x509_req_to_der(crypto::x509_req_from_pem(pem).get());
        c.request = {{"command_id", c.command}, {"csr_der_base64", core::base64_encode(der)}};
        return c;
    };
    // Both cases are made before the first outage and outlive the loop, which only refers to them.
    const auto soon = make("soon.internal");
    const auto late = make("late.internal");

    struct Outage {
        const CsrCase& csr;
        // For the issued case this is the whole length of the outage. For the other it is the
        // longest the test goes on waiting for an answer after the first two seconds.
        std::chrono::seconds down;
        bool issued;
    };
    for (const Outage& o : {Outage{soon, 3s, true}, Outage{late, 10s, false}}) {
        SCOPED_TRACE(o.csr.command);
        pg_->stop();
        // request blocks until it is answered or 60 seconds pass, so it runs on its own thread
        // while this one watches the clock and brings the database back.
        auto answer = std::async(std::launch::async,
                                 [&] { return web1.request("csr", o.csr.request.dump(), 60s); });
        // A timeout is the wanted result here: the request must still be open after two seconds
        // without a database.
        EXPECT_EQ(answer.wait_for(2s), std::future_status::timeout)
            << "answered while the database was away";
        if (o.issued) {
            // Two of the three seconds have already passed in wait_for, so one more second makes
            // up the outage.
            std::this_thread::sleep_for(o.down - 2s);
            ASSERT_TRUE(pg_->start());
        } else {
            // Answered at the end of the wait, the database still away.
            EXPECT_EQ(answer.wait_for(o.down), std::future_status::ready);
            // The database returns only after the answer was seen, so the answer cannot have come
            // from a late success.
            ASSERT_TRUE(pg_->start());
        }
        const auto raw = answer.get();
        ASSERT_TRUE(raw) << ostrel_->output();
        const auto reply = nlohmann::json::parse(*raw);
        if (o.issued) {
            EXPECT_TRUE(reply.contains("cert_pem")) << reply.dump();
            // The renewal is polled, as its row may change a little after the reply has gone out.
            EXPECT_TRUE(eventually([&] {
                return q("SELECT status FROM renewals WHERE id = '" + o.csr.renewal + "'") ==
                       "issued";
            })) << ostrel_->output();
            EXPECT_EQ(q("SELECT status FROM commands WHERE id = '" + o.csr.command + "'"),
                      "delivered");
        } else {
            // The whole reply is compared, so any further member beside the error would fail the
            // test.
            EXPECT_EQ(reply, nlohmann::json({{"error", "database unavailable"}}));
            // With the database back, two seconds give a late write time to show itself; the
            // renewal must still be queued, not failed.
            std::this_thread::sleep_for(2s);
            EXPECT_EQ(q("SELECT status FROM renewals WHERE id = '" + o.csr.renewal + "'"),
                      "queued");
        }
    }
    // Waiting out an outage must not be logged as a failed command lookup, in either of the two
    // cases.
    EXPECT_FALSE(logged("DB error: get_command")) << ostrel_->output();
}
