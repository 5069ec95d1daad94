#pragma once
// Service rows as the Manage view query answers them, for the pure tests.
#include <string>

#include "core/time.hpp"
#include "db/inventory/manage_rows.hpp"

namespace managetest {

inline const core::TimePoint kNow = *core::parse_rfc3339("2026-03-10T12:00:00Z");
// Ninety days ahead, in the database's own form.
inline const std::string kOk = "2026-06-08 12:00:00+00";
inline const std::string kTenDays = core::format_iso(kNow + std::chrono::hours(24 * 10));

// A managed, served, healthy endpoint of Vesko "vesko-a" with a profile.
inline db::inventory::ManageServiceRow managed(const std::string& host) {
    db::inventory::ManageServiceRow r;
    r.id = "fa-" + host;
    r.hostname = host;
    r.fleet_state = "fleet_managed";
    r.proof_state = "served_observed";
    r.agent_status = "healthy";
    r.vesko_enrolled = true;
    r.vesko_name = "vesko-a";
    r.delivery_mode = "vesko_local";
    r.issuance_path = "acme";
    r.cert_not_after = kOk;
    r.serving_divergence = "agree";
    r.renewal_policy_id = "0000000A-0000-4000-8000-000000000001";
    return r;
}

inline db::inventory::ManageServiceRow untracked(const std::string& host) {
    auto r = managed(host);
    r.fleet_state = "fleet_unmanaged";
    r.renewal_policy_id.reset();
    return r;
}

}  // namespace managetest
