#pragma once
// Approval requests, as the Ostrel sees them: read, and marked consumed.
// Requests are created and decided outside the server.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "db/base/pool.hpp"

namespace db::approvals {

struct ApprovalRequestRow {
    std::string id;
    std::string gate_type;
    std::string target_kind;
    std::optional<std::string> target_id;
    nlohmann::json target_scope;
    std::string requester_actor;
    std::string requester_actor_type;
    std::optional<std::string> requested_transition;
    std::optional<std::string> risk_summary;
    nlohmann::json evidence_refs;
    std::optional<std::string> evidence_bundle_hash;
    std::string requested_at;
    std::optional<std::string> expires_at;
    std::string status;
    std::optional<std::string> created_audit_id;
    std::optional<std::string> decided_at;
    std::optional<std::string> final_decision_id;
    std::optional<std::string> consumed_at;
    std::optional<std::string> consumed_by_actor;
    std::optional<std::string> consumed_audit_id;
    std::string created_at;
    std::string updated_at;
};

// Maps a result row by column name.
ApprovalRequestRow row_to_request(const pqxx::row& row);

// The request with this id, none when there is none. Context "get approval request".
std::optional<ApprovalRequestRow> get_request(Pool& pool, const std::string& id);

// Marks an approved or overridden, unconsumed request consumed; true when a
// row changed. This conditional update is the only guard against two
// consumers of one request. Context "mark approval request consumed".
bool mark_request_consumed(Pool& pool, const std::string& request_id,
                           const std::string& consumed_by_actor, const std::string& audit_id);
// The same inside the caller's transaction.
bool mark_request_consumed(pqxx::transaction_base& tx, const std::string& request_id,
                           const std::string& consumed_by_actor, const std::string& audit_id);

}  // namespace db::approvals
