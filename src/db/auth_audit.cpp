/*
 * Inserts one audit row through the pool and turns a std::exception from that work into a false
 * return, so a caller has a result to test and no exception to handle.
 */
#include "db/auth_audit.hpp"

#include "core/time.hpp"
#include "db/auth.hpp"

namespace db::auth {

bool write_audit(db::Pool& pool, const std::string& event_type,
                 const std::optional<std::string>& actor,
                 const std::optional<std::string>& target_id,
                 const std::optional<std::string>& detail) noexcept {
    try {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            // An empty optional is bound as SQL NULL.
            tx.exec_params(
                "INSERT INTO audit_log (id, event_type, actor, target_id, detail, created_at) "
                "VALUES ($1, $2, $3, $4, $5, $6)",
                new_id(), event_type, actor, target_id, detail, core::now_iso());
        });
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace db::auth
