/*
 * Runs two single-statement database jobs for renewals, each in autocommit mode under a named
 * error context: one stores a renewal's error text, the other finds where a target was last
 * scanned.
 */
#include "db/renewals/renewals.hpp"

#include "core/error.hpp"

namespace db::renewals {

void set_renewal_error_message(Pool& pool, const core::RenewalId& renewal_id, const Opt& message) {
    core::with_context("set_renewal_error_message", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params("UPDATE renewals SET error_message = $2 WHERE id = $1::uuid",
                           renewal_id.str(), message);
        });
    });
}

std::optional<ScanEndpoint> latest_scanned_endpoint(Pool& pool, const std::string& target_id) {
    return core::with_context("latest_scanned_endpoint", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<ScanEndpoint> {
            auto r = tx.exec_params(
                "SELECT hostname, port FROM scans WHERE target_id = $1 AND hostname IS NOT NULL"
                " ORDER BY scanned_at DESC LIMIT 1",
                target_id);
            // The newest scan that has a hostname decides alone: when its port is null the result
            // is nullopt, even if an older scan has one.
            if (r.empty() || r[0][1].is_null()) return std::nullopt;
            return ScanEndpoint{r[0][0].as<std::string>(), r[0][1].as<std::int32_t>()};
        });
    });
}

}  // namespace db::renewals
