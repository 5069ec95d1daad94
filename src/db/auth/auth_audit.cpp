/*
 * Turns a std::exception from insert_audit into a false return, so that a caller free to ignore
 * the result can carry on with its own work.
 */
#include "db/auth/auth_audit.hpp"

#include "db/auth/audit.hpp"

namespace db::auth {

bool write_audit(db::Pool& pool, const std::string& event_type,
                 const std::optional<std::string>& actor,
                 const std::optional<std::string>& target_id,
                 const std::optional<std::string>& detail) noexcept {
    try {
        db::audit::insert_audit(pool, event_type, actor, target_id, detail);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace db::auth
