// What an agent sends or is sent survives an outage: acknowledgements sent
// while PostgreSQL is down are applied once it is back, in line with the
// reports; a quick restart of PostgreSQL costs no request and no report; a
// command that never reached its agent is published again when the agent
// is next heard from. The real binary, a simulated Vesko on a real
// nats-server, and for the outages a PostgreSQL cluster of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "own_services.hpp"
#include "support/agent_simulator.hpp"
#include "support/binary_nats_test.hpp"
#include "support/http_client.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using outage_e2e::eventually;
using outage_e2e::scalar;

namespace {

// A canonical time text `offset` from now, as the store writes its columns.
std::string at(const std::string& offset) {
    return "to_char((now() + interval '" + offset +
           "') AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS') || '+00:00'";
}

std::string insert_command(const std::string& id, const std::string& agent, const std::string& verb,
                           const std::string& payload, const std::string& status) {
    return "INSERT INTO commands (id, agent_id, command, payload, payload_hash, status, "
           "created_at, expires_at, delivered_at) VALUES ('" +
           id + "', '" + agent + "', '" + verb + "', '" + payload + "', md5('" + id +
           "') || md5('" + id + "'), '" + status + "', " + at("-1 minute") + ", " + at("1 hour") +
           ", " + (status == "delivered" ? at("-1 minute") : "NULL") + ")";
}

std::string insert_agent(const std::string& agent, const std::string& name) {
    return "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES ('" +
           agent + "', '" + name + "', canonical_now(), canonical_now(), 'active', '" + name + "')";
}

// Makes an operator and signs in on `ui_base`; the session cookie.
std::string sign_in(std::map<std::string, std::string>& env, const std::string& ui_base,
                    const fs::path& dir) {
    const auto pw = dir / "admin-password";
    std::ofstream(pw) << "outage admin password\n";
    const auto made = testsupport::run_ostrel(
        {"create-admin", "--username", "opadmin", "--password-file", pw.string()}, env, 60s);
    EXPECT_EQ(made.exit_code, 0) << made.out;
    testsupport::HttpOptions o;
    o.headers = {"Content-Type: application/json"};
    const auto r = testsupport::http_request(
        "POST", ui_base + "/api/auth/login",
        nlohmann::json{{"username", "opadmin"}, {"password", "outage admin password"}}.dump(), o);
    EXPECT_EQ(r.status, 200) << r.body;
    const auto set = r.header("set-cookie");
    return set.substr(0, set.find(';'));
}

// The binary on a cluster of its own and a nats-server of its own.
class OwnDatabase : public outage_e2e::OwnServices {
  protected:
    void SetUp() override {
        start_services("ack-outage");
        if (IsSkipped() || HasFatalFailure()) return;
        start_ostrel();
        if (HasFatalFailure()) return;
        agent_ = core::new_uuid_v4();
        scalar(pg_->url(), insert_agent(agent_, "web1"));
        ASSERT_EQ(scalar(pg_->url(), "SELECT count(*) FROM agents"), "1");
        vesko_ = std::make_unique<testsupport::AgentSimulator>(
            testsupport::AgentSimulator::Options{nats_->url(), agent_, std::nullopt});
    }
    void TearDown() override {
        vesko_.reset();
        OwnServices::TearDown();
    }
    std::string report(const std::string& host) const {
        return nlohmann::json{
            {"agent_id", agent_},
            {"hostname", "web1"},
            {"timestamp", "2026-12-19T00:00:00Z"},
            {"scan_results",
             {{{"target", host}, {"port", 443}, {"findings", nlohmann::json::array()}}}}}
            .dump();
    }

    std::string agent_;
    std::unique_ptr<testsupport::AgentSimulator> vesko_;
};

}  // namespace

// A completed acknowledgement and a report sent while the database is
// stopped: both wait, in the order sent, and are written once it is back;
// the command is completed and its verb's own handling ran.
TEST_F(OwnDatabase, AcknowledgementsSentWhileTheDatabaseIsDownAreAppliedOnceItIsBack) {
    const auto command = core::new_uuid_v4();
    q(insert_command(command, agent_, "set_scan_interval", R"({"seconds":600})", "delivered"));
    ASSERT_EQ(q("SELECT status FROM commands WHERE id = '" + command + "'"), "delivered");

    pg_->stop();
    ASSERT_EQ(q("SELECT 1"), "");
    ASSERT_EQ(vesko_->publish("ack", testsupport::AgentSimulator::ack(command, "completed")), "");
    ASSERT_EQ(vesko_->publish("report", report("after-ack.outage.test")), "");
    vesko_->flush();
    ASSERT_TRUE(eventually([&] { return logged("holding reports"); })) << ostrel_->output();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(pg_->start());

    EXPECT_TRUE(eventually([&] {
        return q("SELECT status FROM commands WHERE id = '" + command + "'") == "completed";
    })) << ostrel_->output();
    EXPECT_EQ(q("SELECT scan_interval_running_seconds FROM agents WHERE id = '" + agent_ + "'"),
              "600");
    EXPECT_TRUE(eventually([&] {
        return q("SELECT count(*) FROM scans WHERE hostname = 'after-ack.outage.test'") == "1";
    })) << ostrel_->output();
    EXPECT_EQ(q("SELECT count(*) FROM audit_log WHERE event_type = 'command_completed' AND "
                "target_id = '" +
                command + "'"),
              "1");
    EXPECT_FALSE(logged("WS command_ack: DB error")) << ostrel_->output();
}

// A quick restart ends every pooled session: the next operator request,
// the first sign-in and the next report all go through whole.
TEST_F(OwnDatabase, AQuickRestartCostsNoRequestAndNoReport) {
    const auto pw = dir_ / "admin-password";
    std::ofstream(pw) << "outage admin password\n";
    const auto made = testsupport::run_ostrel(
        {"create-admin", "--username", "opadmin", "--password-file", pw.string()}, env_, 60s);
    ASSERT_EQ(made.exit_code, 0) << made.out;
    const auto login = [&] {
        testsupport::HttpOptions o;
        o.headers = {"Content-Type: application/json"};
        return testsupport::http_request(
            "POST", ui("/api/auth/login"),
            nlohmann::json{{"username", "opadmin"}, {"password", "outage admin password"}}.dump(),
            o);
    };
    const auto first = login();
    ASSERT_EQ(first.status, 200) << first.body;
    const auto set = first.header("set-cookie");
    testsupport::HttpOptions signed_in;
    signed_in.headers = {"Cookie: " + set.substr(0, set.find(';'))};
    // Warm pools: several requests and a report or two before the restart.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(testsupport::http_get(ui("/api/ui/veskos"), signed_in).status, 200);
    ASSERT_EQ(vesko_->publish("report", report("before.restart.test")), "");
    ASSERT_TRUE(eventually([&] {
        return q("SELECT count(*) FROM scans WHERE hostname = 'before.restart.test'") == "1";
    }));

    ASSERT_TRUE(pg_->restart());
    for (int i = 0; i < 4; ++i) {
        const auto r = testsupport::http_get(ui("/api/ui/veskos"), signed_in);
        EXPECT_EQ(r.status, 200) << i << ": " << r.body;
    }
    EXPECT_EQ(login().status, 200);
    ASSERT_EQ(vesko_->publish("report", report("after.restart.test")), "");
    EXPECT_TRUE(eventually([&] {
        return q("SELECT count(*) FROM scans WHERE hostname = 'after.restart.test'") == "1";
    })) << ostrel_->output();
    for (const char* dropped : {"activity_events insert failed", "record_report", "not connected",
                                "server closed the connection"})
        EXPECT_FALSE(logged(dropped)) << dropped << "\n" << ostrel_->output();
}

namespace {

class Redelivery : public testsupport::BinaryWithNatsTest {
  protected:
    void SetUp() override {
        BinaryWithNatsTest::SetUp();
        if (IsSkipped()) return;
        prepare("redelivery");
        ASSERT_FALSE(HasFatalFailure());
    }
    void TearDown() override {
        vesko_.reset();
        BinaryWithNatsTest::TearDown();
    }
    std::unique_ptr<testsupport::AgentSimulator> vesko_;
};

}  // namespace

// Commands stored as pending whose message never reached the agent (the
// Ostrel or the agent was away from NATS) are published again, under their
// ids, when the agent is next heard from, once each; a delivered one is not.
TEST_F(Redelivery, PendingCommandsArePublishedAgainWhenTheAgentIsNextHeardFrom) {
    const auto agent = core::new_uuid_v4();
    exec(insert_agent(agent, "web1"));
    // Stored before this start (as if published while nats-server was down).
    const auto before = core::new_uuid_v4();
    const auto delivered = core::new_uuid_v4();
    exec(insert_command(before, agent, "scan_now", "{}", "pending"));
    exec(insert_command(delivered, agent, "set_scan_interval", R"({"seconds":900})", "delivered"));
    start_binary();
    ASSERT_FALSE(HasFatalFailure());
    vesko_ = std::make_unique<testsupport::AgentSimulator>(
        testsupport::AgentSimulator::Options{nats_->url(), agent, std::nullopt});
    EXPECT_TRUE(vesko_->wait_commands(1, 1s).empty());

    ASSERT_EQ(vesko_->publish("heartbeat", ""), "");
    auto got = vesko_->wait_commands(1);
    ASSERT_EQ(got.size(), 1u) << ostrel_->output();
    const auto command = got[0];
    EXPECT_EQ(command["id"], before);
    EXPECT_EQ(command["command"], "scan_now");
    EXPECT_EQ(command["payload"], nlohmann::json::object());

    // Once: the next beats and a report publish nothing more, even before
    // the agent confirms it.
    ASSERT_EQ(vesko_->publish("heartbeat", ""), "");
    ASSERT_EQ(vesko_->publish("report", nlohmann::json{{"agent_id", agent},
                                                       {"hostname", "web1"},
                                                       {"timestamp", "2026-12-19T00:00:00Z"}}
                                            .dump()),
              "");
    vesko_->flush();
    EXPECT_EQ(vesko_->wait_commands(2, 2s).size(), 1u);
    ASSERT_EQ(vesko_->publish("ack", testsupport::AgentSimulator::ack(before, "received")), "");
    ASSERT_TRUE(eventually([&] {
        return value("SELECT status FROM commands WHERE id = $1::uuid", before) == "delivered";
    }));

    // Queued by an operator while the agent is away from NATS: the message
    // is lost on the wire, and reaches the agent with its next heartbeat
    // once it has had time to be acknowledged.
    vesko_.reset();
    const auto cookie = sign_in(env_, ui(""), dir_);
    ASSERT_FALSE(cookie.empty());
    testsupport::HttpOptions o;
    o.headers = {"Content-Type: application/json", "Cookie: " + cookie};
    const auto queued = testsupport::http_request("POST", ui("/api/ui/veskos/" + agent + "/action"),
                                                  R"({"action":"scan_now"})", o);
    ASSERT_EQ(queued.status, 200) << queued.body;
    ASSERT_TRUE(eventually([&] {
        return value(
                   "SELECT count(*) FROM commands WHERE command = 'scan_now' AND status = "
                   "'pending' AND id <> '" +
                   before + "'") == "1";
    }));
    const auto queued_id = value(
        "SELECT id::text FROM commands WHERE command = 'scan_now' AND id <> '" + before + "'");
    std::this_thread::sleep_for(6s);
    vesko_ = std::make_unique<testsupport::AgentSimulator>(
        testsupport::AgentSimulator::Options{nats_->url(), agent, std::nullopt});
    ASSERT_EQ(vesko_->publish("heartbeat", ""), "");
    got = vesko_->wait_commands(1);
    ASSERT_EQ(got.size(), 1u) << ostrel_->output();
    EXPECT_EQ(got[0]["id"], queued_id);
}

// A stored command is no order to send: published again, it is read back
// as the Ostrel writes commands, checked as a new one would be (a key path
// only where the Vesko recorded the key) and written as it was first sent.
TEST_F(Redelivery, AStoredCommandIsReadBackCheckedAndWrittenAsFirstSent) {
    const auto agent = core::new_uuid_v4();
    exec(insert_agent(agent, "web1"));
    const auto preflight = core::new_uuid_v4();
    const auto planted = core::new_uuid_v4();
    const auto unknown_member = core::new_uuid_v4();
    exec(insert_command(preflight, agent, "renewal_preflight",
                        R"({"port":443,"primary_domain":"w.example"})", "pending"));
    exec(insert_command(planted, agent, "revoke_cert",
                        R"({"cert_serial":"0A01","destroy_key":true,"issuer_type":"internal",)"
                        R"("key_path":"/etc/passwd","revocation_reason":"keyCompromise",)"
                        R"("staging":false})",
                        "pending"));
    exec(insert_command(unknown_member, agent, "scan_target",
                        R"({"hostname":"h.example","port":443,"then":"rm -rf /"})", "pending"));
    start_binary();
    ASSERT_FALSE(HasFatalFailure());
    vesko_ = std::make_unique<testsupport::AgentSimulator>(
        testsupport::AgentSimulator::Options{nats_->url(), agent, std::nullopt});
    ASSERT_EQ(vesko_->publish("heartbeat", ""), "");
    ASSERT_EQ(vesko_->wait_commands(1).size(), 1u) << ostrel_->output();
    EXPECT_EQ(vesko_->wait_commands(2, 2s).size(), 1u) << ostrel_->output();
    const auto raw = vesko_->commands_raw();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].data, R"({"id":")" + preflight +
                               R"(","command":"renewal_preflight","payload":{"primary_domain":)"
                               R"("w.example","port":443}})");
    EXPECT_EQ(value("SELECT status || ': ' || result FROM commands WHERE id = $1::uuid", planted),
              "failed: refused before it was published again: key path /etc/passwd is not "
              "recorded for certificate 0A01 on this Vesko");
    EXPECT_EQ(value("SELECT status FROM commands WHERE id = $1::uuid", unknown_member), "failed");
    EXPECT_NE(ostrel_->output().find("stored command refused - never published again"),
              std::string::npos);
}
