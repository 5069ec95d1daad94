/*
 * Reads approval requests into owned structs and marks an approved or overridden one as consumed.
 * The read selects a fixed list of columns that the row mapper looks up by name, so the two must
 * change together. Marking is a single conditional UPDATE whose row count is the answer; the pool
 * form leases a connection and hands over to the transaction form, so both apply the same checks.
 */
#include "db/renewals/approvals.hpp"

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/base/row.hpp"

namespace db::approvals {
namespace {

// Both a null column and text that is not JSON throw here, so a stored request must have
// target_scope and evidence_refs filled.
nlohmann::json json_column(const pqxx::row& row, const char* name) {
    return nlohmann::json::parse(row[name].as<std::string>());
}

}  // namespace

// The columns read directly must not be null, or the conversion throws. A name missing from the
// result throws too, so any other query feeding this function has to select every column read
// here.
ApprovalRequestRow row_to_request(const pqxx::row& row) {
    ApprovalRequestRow r;
    r.id = row["id"].as<std::string>();
    r.gate_type = row["gate_type"].as<std::string>();
    r.target_kind = row["target_kind"].as<std::string>();
    r.target_id = opt_column(row, "target_id");
    r.target_scope = json_column(row, "target_scope");
    r.requester_actor = row["requester_actor"].as<std::string>();
    r.requester_actor_type = row["requester_actor_type"].as<std::string>();
    r.requested_transition = opt_column(row, "requested_transition");
    r.risk_summary = opt_column(row, "risk_summary");
    r.evidence_refs = json_column(row, "evidence_refs");
    r.evidence_bundle_hash = opt_column(row, "evidence_bundle_hash");
    r.requested_at = row["requested_at"].as<std::string>();
    r.expires_at = opt_column(row, "expires_at");
    r.status = row["status"].as<std::string>();
    r.created_audit_id = opt_column(row, "created_audit_id");
    r.decided_at = opt_column(row, "decided_at");
    r.final_decision_id = opt_column(row, "final_decision_id");
    r.consumed_at = opt_column(row, "consumed_at");
    r.consumed_by_actor = opt_column(row, "consumed_by_actor");
    r.consumed_audit_id = opt_column(row, "consumed_audit_id");
    r.created_at = row["created_at"].as<std::string>();
    r.updated_at = row["updated_at"].as<std::string>();
    return r;
}

std::optional<ApprovalRequestRow> get_request(Pool& pool, const std::string& id) {
    return core::with_context("get approval request", [&]() -> std::optional<ApprovalRequestRow> {
        const auto r = pool.autocommit([&](pqxx::nontransaction& tx) {
            return cached(
                tx,
                "SELECT id, gate_type, target_kind, target_id, target_scope, requester_actor, "
                "requester_actor_type, requested_transition, risk_summary, evidence_refs, "
                "evidence_bundle_hash, requested_at, expires_at, status, created_audit_id, "
                "decided_at, final_decision_id, consumed_at, consumed_by_actor, "
                "consumed_audit_id, created_at, updated_at FROM public.approval_requests WHERE "
                "id = $1",
                id);
        });
        if (r.empty()) return std::nullopt;
        // The mapping runs inside the context, so a malformed row is reported under it just as a
        // failed query is.
        return row_to_request(r[0]);
    });
}

bool mark_request_consumed(pqxx::transaction_base& tx, const std::string& request_id,
                           const std::string& consumed_by_actor, const std::string& audit_id) {
    const std::pair<const char*, const std::string*> required[] = {
        {"approval request_id", &request_id},
        {"approval consumed_by_actor", &consumed_by_actor},
        {"approval audit_id", &audit_id}};
    // The trim serves the check only: an actor of spaces is refused, but one with a trailing space
    // is stored as given.
    for (const auto& [name, value] : required)
        if (core::trim(*value).empty()) throw core::Error(std::string(name) + " is required");
    return core::with_context("mark approval request consumed", [&] {
        const auto now = core::now_iso();
        const auto r =
            cached(tx,
                   "UPDATE public.approval_requests SET consumed_at = $1, "
                   "consumed_by_actor = $2, consumed_audit_id = $3, updated_at = $1 WHERE "
                   "id = $4 AND status IN ('approved', 'overridden') AND consumed_at IS "
                   "NULL",
                   now, consumed_by_actor, audit_id, request_id);
        // False covers an unknown id, a status other than the two accepted, and a request already
        // consumed. Of two concurrent calls under READ COMMITTED, the second waits for the row,
        // tests the condition again once the first commits, and changes nothing.
        return r.affected_rows() > 0;
    });
}

bool mark_request_consumed(Pool& pool, const std::string& request_id,
                           const std::string& consumed_by_actor, const std::string& audit_id) {
    // The arguments are checked only after a connection is leased, so a call with a blank one
    // still waits for the pool.
    return pool.autocommit([&](pqxx::nontransaction& tx) {
        return mark_request_consumed(static_cast<pqxx::transaction_base&>(tx), request_id,
                                     consumed_by_actor, audit_id);
    });
}

}  // namespace db::approvals
