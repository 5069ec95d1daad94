#pragma once
// The Vesko NATS intake: which Vesko sent a message (the agent id in its
// subject), and the handlers of policy status and verification decisions.
//
// Handlers never answer on NATS (only the csr request is answered) and
// never fail: a message with an unusable subject or payload is logged at
// WARN and dropped. Each message runs as its own task on the work pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "common/datetime.hpp"
#include "policy_status/v1.hpp"
#include "verification_decision/v1.hpp"

namespace vesko_nats {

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
