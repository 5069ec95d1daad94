/*
 * Checks a stored approval request against the gate and target it is meant for, then spends it by
 * writing an audit row and marking the request with that row's id. One way of spending runs the
 * checks itself on the pool; the other works in a caller's transaction on a row checked before.
 * Another caller may get in between check and mark, so the result of the mark, not the check,
 * decides who spent the request.
 */
#include "services/approval_gates.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/time.hpp"
#include "db/auth/audit.hpp"

namespace services::approval_gates {

db::approvals::ApprovalRequestRow require_satisfied_approval(db::Pool& pool,
                                                             const std::string& request_id,
                                                             ApprovalGateType gate,
                                                             const std::string& target_kind,
                                                             const core::Clock& clock) {
    auto row = db::approvals::get_request(pool, request_id);
    const std::string req = "approval request " + request_id;
    if (!row) throw core::Error("approval request not found: " + request_id);
    const std::string gate_text(gate_type_text(gate));
    if (row->gate_type != gate_text)
        throw core::Error(req + " has gate_type=" + row->gate_type + ", expected " + gate_text);
    if (row->target_kind != target_kind)
        throw core::Error(req + " has target_kind=" + row->target_kind + ", expected " +
                          target_kind);
    // Both states open the gate; whichever it was goes into the audit detail as `status`.
    if (row->status != "approved" && row->status != "overridden")
        throw core::Error(req + " is not satisfied (status=" + row->status + ")");
    if (row->consumed_at) throw core::Error(req + " has already been consumed");
    // No expiry means the approval does not lapse. One that can't be parsed is an error and is not
    // taken as none.
    if (row->expires_at) {
        const auto expires = core::parse_rfc3339_instant(*row->expires_at);
        if (!expires)
            throw core::Error("not an RFC 3339 time: " + *row->expires_at)
                .with_context(req + " has invalid expires_at");
        // Strictly less: a request expiring at 12:00:00 still passes at exactly 12:00:00.
        if (*expires < clock.now()) throw core::Error(req + " has expired");
    }
    return std::move(*row);
}

namespace {
std::string consumed_detail(const std::string& request_id, ApprovalGateType gate,
                            const std::string& target_kind,
                            const db::approvals::ApprovalRequestRow& row,
                            const std::string& action) {
    // dump() throws on text that is not valid UTF-8. Both callers build the detail before their
    // first write, so such a failure leaves neither an audit row nor a spent request.
    try {
        // nlohmann::json keeps keys sorted; dump() writes no white space.
        return nlohmann::json{
            {"request_id", request_id},
            {"gate_type", gate_type_text(gate)},
            {"target_kind", target_kind},
            {"status", row.status},
            {"target_id", row.target_id ? nlohmann::json(*row.target_id) : nlohmann::json(nullptr)},
            {"action", action}}
            .dump();
    } catch (const std::exception& e) {
        throw core::Error(e.what()).with_context("serialize approval consumed audit detail");
    }
}
}  // namespace

void consume_satisfied_approval(db::Pool& pool, const std::string& request_id,
                                ApprovalGateType gate, const std::string& target_kind,
                                const auth::AuthContext& caller, const std::string& action,
                                const core::Clock& clock) {
    // Asked first, since both the audit row and the mark name the actor; a caller without one
    // fails before anything is read.
    const auto actor = caller.actor();
    if (!actor) throw core::Error("authenticated actor required");
    const auto row = require_satisfied_approval(pool, request_id, gate, target_kind, clock);
    const auto detail = consumed_detail(request_id, gate, target_kind, row, action);
    // The audit row comes first because the mark needs its id.
    const auto audit_id =
        db::audit::insert_audit(pool, "approval_consumed", *actor, request_id, detail);
    if (!db::approvals::mark_request_consumed(pool, request_id, *actor, audit_id))
        throw core::Error("approval request " + request_id + " could not be consumed");
}

void consume_approval_in(pqxx::transaction_base& tx, const std::string& request_id,
                         ApprovalGateType gate, const std::string& target_kind,
                         const db::approvals::ApprovalRequestRow& checked, const std::string& actor,
                         const std::string& action) {
    const auto detail = consumed_detail(request_id, gate, target_kind, checked, action);
    const auto audit_id =
        db::audit::insert_audit(tx, "approval_consumed", actor, request_id, detail);
    // The error has its own type so that a caller can tell this case from other failures. The
    // caller must not commit after it, or the audit row written above would stay without a spent
    // request.
    if (!db::approvals::mark_request_consumed(tx, request_id, actor, audit_id))
        throw ApprovalNotConsumed("approval request " + request_id + " could not be consumed");
}

}  // namespace services::approval_gates
