/*
 * Appends one row per event to audit_log as a statement of its own, and turns a failure into a
 * logged warning and a false result, so the caller decides what a lost entry means.
 */
#include "auth/audit.hpp"

#include "auth/log.hpp"
#include "core/time.hpp"
#include "db/auth.hpp"

namespace auth {

bool write_audit(db::Pool& pool, const std::string& event_type,
                 const std::optional<std::string>& actor,
                 const std::optional<std::string>& target_id,
                 const std::optional<std::string>& detail) noexcept {
    try {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            // An absent actor, target_id or detail is stored as NULL.
            tx.exec_params(
                "INSERT INTO audit_log (id, event_type, actor, target_id, detail, created_at) "
                "VALUES ($1, $2, $3, $4, $5, $6)",
                db::auth::new_id(), event_type, actor, target_id, detail, core::now_iso());
        });
        return true;
    } catch (const std::exception& e) {
        log::warn("audit write failed", {{"event_type", event_type}, {"error", e.what()}});
        return false;
    }
}

}  // namespace auth
