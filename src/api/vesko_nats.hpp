#pragma once
// The Vesko NATS intake: which Vesko sent a message (the agent id in its
// subject), and the handlers of policy status and verification decisions.
//
// Handlers never answer on NATS (only the csr request is answered) and
// never fail: a message with an unusable subject or payload is logged at
// WARN and dropped. Each message runs as its own task on the work pool.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "nats/client.hpp"
#include "common/datetime.hpp"
#include "policy_status/v1.hpp"
#include "verification_decision/v1.hpp"

namespace vesko_nats {

// The six subscriptions of the intake, held for the life of the process;
// dropping it unsubscribes.
struct Intake {
    std::vector<std::unique_ptr<nats::Subscription>> subscriptions;
};

// Subscribes, in this order, to korvane.vesko.*.{report, ack, heartbeat, csr,
// verification_decision, policy_status}; every message then runs as its own
// task on the work pool, unbounded and unordered. None without a NATS
// client, or when a subscription fails (the ones made are released; no
// retry, the rest of the process runs on).
std::shared_ptr<Intake> run(const AppStatePtr& state);

// The message tasks.
void handle_report_msg(AppState& state, const nats::Message& msg);
void handle_ack_msg(AppState& state, const nats::Message& msg);
void handle_heartbeat_msg(AppState& state, const nats::Message& msg);
// Vesko-originated CSR orders are subsystem 10's; until they are built a
// csr request is logged and gets no reply.
void handle_csr_msg(AppState& state, const nats::Message& msg);
void handle_verification_decision_msg(AppState& state, const nats::Message& msg);
void handle_policy_status_msg(AppState& state, const nats::Message& msg);

// The third token of "korvane.vesko.<id>.<kind>[...]" (at least four
// tokens, the first two exact, the id not empty); not checked as a UUID.
std::optional<std::string_view> agent_id_from_subject(std::string_view subject);

// A UTC instant as stored: RFC 3339, "+00:00", 0/3/6/9 fraction digits.
std::string time_text(const wire::DateTime& t);

void ingest_policy_status(db::Pool& pool, const std::string& agent_id,
                          const wire::policy_status::v1::PolicyStatus& status);
void handle_policy_status(AppState& state, const std::string& subject, std::string_view payload);

// Validates and records one decision (audit row, and a review when the
// verdicts disagree); returns the audit row's id.
std::string ingest_verification_decision(
    db::Pool& pool, const std::string& agent_id,
    const wire::verification_decision::v1::VerificationDecision& decision);
void handle_verification_decision(AppState& state, const std::string& subject,
                                  std::string_view payload);

}  // namespace vesko_nats
