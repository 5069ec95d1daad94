/*
 * Writes rows to the audit log, either inside a transaction the caller holds or on a pool
 * connection of its own. The pool form delegates to the transaction form, so the id, the timestamp
 * and the column order are decided in one place. audit_command_refusal builds on the pool form and
 * turns a failure into a warning, so that a refusal can still be answered when its audit row
 * cannot be written.
 */
#include "db/audit.hpp"

#include "core/encoding.hpp"

#include <cstdio>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "db/scans.hpp"
#include "core/time.hpp"
#include "crypto/primitives.hpp"

namespace db::audit {

std::string insert_audit(pqxx::transaction_base& tx, const std::string& event_type,
                         const Opt& actor, const Opt& target_id, const Opt& detail,
                         const Opt& policy_version, const Opt& cert_serial, const Opt& identity_id,
                         const Opt& profile_version, const Opt& binding_id,
                         const Opt& created_at_given) {
    return core::with_context("insert_audit", [&] {
        auto id = core::new_uuid_v4();
        // A caller's timestamp is stored as given, without a format check.
        auto created_at = created_at_given ? *created_at_given : core::now_iso();
        tx.exec_params(
            "INSERT INTO audit_log (id, event_type, actor, target_id, detail, created_at, "
            "policy_version, cert_serial, identity_id, profile_version, binding_id) VALUES "
            "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
            id, event_type, actor, target_id, detail, created_at, policy_version, cert_serial,
            identity_id, profile_version, binding_id);
        return id;
    });
}

std::string insert_audit(Pool& pool, const std::string& event_type, const Opt& actor,
                         const Opt& target_id, const Opt& detail, const Opt& policy_version,
                         const Opt& cert_serial, const Opt& identity_id, const Opt& profile_version,
                         const Opt& binding_id) {
    // nontransaction derives from transaction_base, so the inner call picks the other overload. No
    // timestamp is passed on, so the row gets the current time.
    return pool.autocommit([&](pqxx::nontransaction& tx) {
        return insert_audit(tx, event_type, actor, target_id, detail, policy_version, cert_serial,
                            identity_id, profile_version, binding_id);
    });
}

std::optional<std::string> audit_command_refusal(Pool& pool, const Opt& actor,
                                                 const std::string& verb, const std::string& host,
                                                 std::int32_t port, const std::string& code,
                                                 const std::string& message) {
    // The target id is computed inside the try too, so a failure there is also logged instead of
    // thrown.
    try {
        return insert_audit(pool, "command_refused", actor, scans::synthetic_target_id(host, port),
                            verb + " " + host + ":" + std::to_string(port) + " refused: [" + code +
                                "] " + message);
    } catch (const std::exception& e) {
        logging::warn("korvane_ostrel::db::audit", "failed to audit command refusal",
                      {{"verb", verb}, {"host", host}, {"error", e.what()}});
        // An empty answer means that no row id is available; the only other trace is the warning.
        return std::nullopt;
    }
}

}  // namespace db::audit
