// An agent id enters the Ostrel as the third token of a Vesko's subject and
// is parsed there, once: a malformed one, or another spelling of a real one,
// is refused with one warning and reaches nothing below.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "api/vesko_nats.hpp"
#include "db/fleet/agents.hpp"
#include "db/fleet/commands.hpp"
#include "db/fleet/declared_targets.hpp"
#include "fleet/agent_ws.hpp"
#include "services/acks/ack.hpp"
#include "services/commands.hpp"
#include "services/intake/fixture.hpp"
#include "services/intake/report.hpp"
#include "support/log_capture.hpp"

using ::testing::HasSubstr;

namespace {

// The layers below the edge take the parsed id, never its text.
template <class T>
concept AgentLookupTakes = requires(db::Pool& p, T id) {
    // A requires expression checks only that the call compiles; nothing is run, so these concepts
    // need no database.
    db::agents::get_agent(p, id);
};
template <class T>
concept ReportTakes = requires(AppState& s, T id, wire::report::v1::AgentReport r) {
    agent::process_agent_report(s, id, std::move(r));
};
template <class T>
concept HeartbeatTakes = requires(db::Pool& p, T id) {
    db::agents::update_agent_last_seen(p, id);
};
template <class T>
concept AckTakes = requires(AppState& s, T id, wire::vesko::v1::CommandAck a) {
    acks::handle_command_ack(a, s, id);
};
// Satisfied only if all three calls accept the type, so one of them going back to text breaks the
// positive assertion below.
template <class T>
concept DispatchTakes = requires(AppState& s, T id) {
    services::commands::dispatch(s, id, wire::command::v1::ScanNow{});
    services::commands::republish_undelivered(s, id);
    api::agent_ws::publish_to_agent(s, id, "command", "{}");
};
template <class T>
concept StoresTake = requires(db::Pool& p, T id) {
    db::commands::list_pending_commands(p, id);
    db::declared_targets::replace_for_agent(p, id, std::vector<std::string>{});
};
// A change of parameter type fails the build here, not a test at run time. For concepts with
// several calls the negative half is weaker: it holds as soon as one call refuses std::string.
static_assert(AgentLookupTakes<core::AgentId> && !AgentLookupTakes<std::string>);
static_assert(ReportTakes<core::AgentId> && !ReportTakes<std::string>);
static_assert(HeartbeatTakes<core::AgentId> && !HeartbeatTakes<std::string>);
static_assert(AckTakes<core::AgentId> && !AckTakes<std::string>);
static_assert(DispatchTakes<core::AgentId> && !DispatchTakes<std::string>);
static_assert(StoresTake<core::AgentId> && !StoresTake<std::string>);
// And the command the acknowledgement names, by its parsed id.
template <class T>
concept CommandStoreTakes = requires(db::Pool& p, T id) {
    db::commands::get_command(p, id);
    db::commands::mark_command_delivered(p, id);
    db::commands::mark_command_completed_if_open(p, id, std::nullopt);
    db::commands::mark_command_failed_if_open(p, id, "x");
};
static_assert(CommandStoreTakes<core::CommandId> && !CommandStoreTakes<std::string>);

// Calls the message handlers directly on the fixture's state, without a NATS server, so their
// effects can be read as soon as they return.
class SubjectIdTest : public intaketest::FeedDbTest {
  protected:
    // Lines of the captured log at WARN or ERROR.
    static std::vector<std::string> complaints(const std::string& log) {
        // Keeps the whole line, so a test can check both how many complaints there were and what
        // they said. The spaces around the level keep longer words that contain it from matching.
        std::vector<std::string> out;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);)
            if (line.find(" WARN ") != std::string::npos ||
                line.find(" ERROR ") != std::string::npos)
                out.push_back(line);
        return out;
    }
};

// One message kind of the intake, with all a test needs to send it to its handler.
struct Kind {
    // Serves both as the last token of the subject and as the word the handler's warning starts
    // with, so the two must agree.
    const char* name;
    void (*handle)(AppState&, const nats::Message&);
    // A well-formed body for the kind, so that a refusal can be blamed on the subject.
    std::string payload;
};

std::vector<Kind> kinds() {
    // The agent_id in the body is deliberately "x": the id that counts is the one in the subject,
    // as the last test shows. The scan, certificate and declared target would leave rows if the
    // report got through.
    const std::string report =
        R"({"agent_id":"x","hostname":"web1","timestamp":"2026-03-01T12:00:00Z",)"
        R"("scan_results":[{"target":"edge.example.test","port":443}],)"
        R"("local_certs":[{"path":"/etc/tls/a.pem","subject":"CN=edge.example.test","issuer":"CN=i",)"
        R"("serial":"0A","not_before":"2026-01-01T00:00:00Z","not_after":"2027-01-01T00:00:00Z",)"
        R"("sig_alg":"sha256","is_expired":false,"days_to_expiry":300,"sans":["edge.example.test"],)"
        R"("files":[{"path":"/etc/tls/a.pem","shape":"leaf","cert_count":1}]}],)"
        R"("declared_targets":["edge.example.test"],"scan_interval_seconds":300})";
    return {
        {"report", vesko_nats::handle_report_msg, report},
        {"ack", vesko_nats::handle_ack_msg,
         R"({"command_id":"0f8fad5b-d9cb-469f-a165-70867728950e","status":"completed"})"},
        {"heartbeat", vesko_nats::handle_heartbeat_msg, "{}"},
        {"policy_status", vesko_nats::handle_policy_status_msg,
         R"({"event_type":"acceptance_policy_applied","fleet_scope":"default",)"
         R"("envelope_version":7,"policy_generated_at":"2025-03-01T00:00:00Z",)"
         R"("validated_at":"2025-03-01T03:04:05Z","signing_key_id":"kid1"})"},
        {"verification_decision", vesko_nats::handle_verification_decision_msg,
         R"({"event_type":"verification_decision","mode":"enforce",)"
         R"("local_resource_uri":"spiffe://t/agent/web1","would_accept":true,)"
         R"("observed_accept":false,"evaluated_at":"2025-03-01T03:04:05Z","policy_version":3})"},
        {"csr", vesko_nats::handle_csr_msg,
         R"({"command_id":"0f8fad5b-d9cb-469f-a165-70867728950e","csr_pem":"x"})"},
    };
}

}  // namespace

TEST_F(SubjectIdTest, MalformedIdIsRefusedOnceWhereItEnters) {
    struct Bad {
        std::string id, reason;
    };
    // Each id fails a different check, or the length check at another size. The one ending in "g"
    // has the right 36 characters and so gets as far as the character check. The one with a lone
    // opening brace has 37, yet is refused for its braces, so those are looked at before the
    // length.
    const std::vector<Bad> bad = {
        {"abc", "invalid uuid length 3 (expected 32 or 36 characters)"},
        {"vesko-web1", "invalid uuid length 10 (expected 32 or 36 characters)"},
        {"0f8fad5b-d9cb-469f-a165-70867728950g", "invalid character in uuid"},
        {"0f8fad5b+d9cb-469f-a165-70867728950e", "invalid group separator in uuid"},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e", "unbalanced braces"},
        {"0f8fad5bd9cb469fa16570867728950",
         "invalid uuid length 31 (expected 32 or 36 characters)"},
    };
    // Six kinds times six ids gives 36 messages, so a handler that skipped the check could not
    // hide behind the others.
    for (const auto& k : kinds()) {
        for (const auto& b : bad) {
            // A new capture for each message, so the count of one below belongs to this message
            // alone.
            testsupport::LogCapture log;
            k.handle(state_, nats::Message{"korvane.vesko." + b.id + "." + k.name, std::nullopt,
                                           k.payload});
            const auto lines = complaints(log.text());
            // Has to be ASSERT: with no complaint, lines[0] below would read past the end of an
            // empty vector.
            ASSERT_EQ(lines.size(), 1u) << k.name << " " << b.id << "\n" << log.text();
            EXPECT_THAT(lines[0],
                        HasSubstr(std::string("vesko_nats: ") + k.name + " on malformed subject"));
            // The id is quoted as it was received and followed by the parser's reason, so the log
            // alone tells what was wrong.
            EXPECT_THAT(lines[0],
                        HasSubstr("invalid agent id (not a uuid): " + b.id + ": " + b.reason));
        }
    }
    // Nothing below the edge wrote a row for any of them.
    for (const char* table :
         {"scans", "certificate_observations", "agent_declared_targets", "audit_log",
          "verifier_divergence_reviews", "acceptance_policy_pull_status", "hostname_records"})
        EXPECT_EQ(one(std::string("SELECT count(*) FROM ") + table), "0") << table;
}

// Sends the same valid messages first under other spellings of a real agent's id, where nothing
// may change, and then under the id itself, where the rows must move. The second half proves that
// the first was not quiet for some other reason.
TEST_F(SubjectIdTest, OnlyTheCanonicalIdNamesTheAgent) {
    const auto agent = add_agent("web1");
    const auto mine = core::new_uuid_v4();
    // The command is pending and expires in 2099, so it is open and a completed acknowledgement
    // that got through would move it.
    exec(
        "INSERT INTO commands (id, agent_id, command, payload, payload_hash, status, created_at,"
        " expires_at) VALUES ($1::uuid, $2::uuid, 'scan_now', '{}', 'h', 'pending',"
        " canonical_now(), '2099-01-01T00:00:00+00:00')",
        mine, agent);
    const std::string ack = R"({"command_id":")" + mine + R"(","status":"completed"})";
    // Another spelling of the same UUID is a subject no Vesko may publish
    // on: it names nobody, and nothing of the agent's moves.
    std::string plain, upper = agent;
    // Dropping the hyphens leaves the 32-digit form, whose length the parser accepts.
    for (char c : agent)
        if (c != '-') plain += c;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    exec("UPDATE agents SET last_seen = '2000-01-01T00:00:00+00:00'");
    // These are four known ways to write one UUID. They are refused for not being canonical, not
    // for bad syntax like the ids of the test above, so parsing alone is not enough to be let in.
    for (const std::string& form : {upper, plain, "{" + agent + "}", "urn:uuid:" + agent}) {
        for (const auto& k : kinds()) {
            testsupport::LogCapture log;
            // The ack from kinds() names a command this database does not hold, so the ack for the
            // real one is sent instead. Otherwise an unchanged status would prove nothing.
            k.handle(state_, nats::Message{"korvane.vesko." + form + "." + k.name, std::nullopt,
                                           std::string(k.name) == "ack" ? ack : k.payload});
            const auto lines = complaints(log.text());
            ASSERT_EQ(lines.size(), 1u) << k.name << " " << form << "\n" << log.text();
            EXPECT_THAT(lines[0], HasSubstr("invalid agent id (not a uuid): " + form +
                                            ": not the canonical lower-case form"));
        }
    }
    // The three checks cover what a heartbeat, an ack and a report would have changed had a
    // variant been taken for the agent.
    EXPECT_EQ(one("SELECT last_seen FROM agents"), "2000-01-01T00:00:00+00:00");
    EXPECT_EQ(one("SELECT status FROM commands"), "pending");
    EXPECT_EQ(one("SELECT count(*) FROM scans"), "0");

    // Its own subject reaches it: the heartbeat, the acknowledgement, the report.
    vesko_nats::handle_heartbeat_msg(
        state_, nats::Message{"korvane.vesko." + agent + ".heartbeat", std::nullopt, "{}"});
    // No polling is needed: the handler was called on this thread and has written the row by the
    // time it returns.
    EXPECT_NE(one("SELECT last_seen FROM agents"), "2000-01-01T00:00:00+00:00");
    vesko_nats::handle_ack_msg(state_,
                               nats::Message{"korvane.vesko." + agent + ".ack", std::nullopt, ack});
    // The very body that was refused under four spellings now completes the command, so the
    // subject made the difference.
    EXPECT_EQ(one("SELECT status FROM commands"), "completed");
    // Relies on the report being the first entry of kinds(); putting another kind before it would
    // send the wrong body here.
    vesko_nats::handle_report_msg(state_, nats::Message{"korvane.vesko." + agent + ".report",
                                                        std::nullopt, kinds().front().payload});
    // The scan is stored under the subject's id although the body says "x".
    EXPECT_EQ(one("SELECT agent_id::text FROM scans WHERE hostname = 'edge.example.test'"), agent);
    EXPECT_EQ(one("SELECT count(*) FROM agent_declared_targets WHERE agent_id = $1::uuid", agent),
              "1");
    // The body's scan_interval_seconds of 300 ends up on the agent's own row.
    EXPECT_EQ(one("SELECT scan_interval_running_seconds FROM agents WHERE id = $1::uuid", agent),
              "300");
}
