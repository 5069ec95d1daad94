/*
 * Queues the check that a renewed certificate is really being served. The queuing function finds
 * the serving, then the agent, the grace period and the fingerprint, inserts the pending row and
 * at last tells the dashboard. Failed lookups of serving, agent or grace period are absorbed, at
 * the price of a skipped check, a row without an agent or a default wait. A missing fingerprint or
 * a failed insert is thrown to the caller.
 */
#include "renewal/verify.hpp"

#include <chrono>

#include "ca/persistence.hpp"
#include "core/encoding.hpp"
#include "core/id.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"
#include "db/certificates/cert_deployments.hpp"
#include "db/inventory/inventory.hpp"
#include "db/renewals/renewal_status.hpp"

namespace lifecycle {

std::optional<db::servings::Serving> lookup_fleet_for_renewal(AppState& state,
                                                              const db::renewals::RenewalRow& r) {
    try {
        auto rows = state.pool->autocommit([&](pqxx::nontransaction& tx) {
            return tx.exec_params(
                "SELECT hostname, port FROM scans WHERE target_id = $1 AND hostname IS NOT NULL "
                "ORDER BY scanned_at DESC LIMIT 1",
                r.target_id);
        });
        // Once the target has a scan with a host name, that scan decides: a missing port, an error
        // or no matching serving ends the search, and the fallbacks below are not tried.
        if (!rows.empty()) {
            if (rows[0][1].is_null()) return std::nullopt;
            try {
                return db::servings::get_freshest_for_hostname_port(
                    *state.pool, rows[0][0].as<std::string>(), rows[0][1].as<std::int32_t>());
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Unlike the scan step, an error or an empty result here falls through to the lookup by id.
    if (r.hostname && r.port) {
        try {
            if (auto s =
                    db::servings::get_freshest_for_hostname_port(*state.pool, *r.hostname, *r.port))
                return s;
        } catch (const std::exception&) {
        }
    }
    try {
        return db::servings::get_by_id(*state.pool, r.target_id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace lifecycle

namespace lifecycle::verify {

namespace {
constexpr std::string_view kTarget = "lifecycle::verify";
}

std::optional<std::string> normalize_sha256_fingerprint(std::string_view text) {
    auto hex = db::renewals::normalize_fingerprint(text);
    if (!hex) return std::nullopt;
    return "sha256:" + *hex;
}

std::string fingerprint_from_cert_pem(std::string_view pem) {
    auto fp = normalize_sha256_fingerprint(ca::persistence::cert_fingerprint(pem));
    // Throwing here means callers get a usable fingerprint or an exception, never an empty string
    // to compare with.
    if (!fp) throw core::Error("computed certificate fingerprint was empty");
    return *fp;
}

void emit_update(AppState& state, const db::cert_deployments::CertDeploymentRow& row,
                 const std::string& status) {
    // The dashboard channel is optional; without it the event is dropped and the caller goes on as
    // usual.
    if (!state.dashboard) return;
    state.dashboard->send(
        events::DeploymentVerificationUpdated{row.id, row.renewal_id, row.hostname, status});
}

// Serves the moment after an insert, when the caller holds the new id but no complete row to give
// to emit_update.
void emit_pending_by_parts(AppState& state, const std::string& deployment_id,
                           const std::string& renewal_id, const std::string& hostname) {
    if (!state.dashboard) return;
    state.dashboard->send(
        events::DeploymentVerificationUpdated{deployment_id, renewal_id, hostname, "pending"});
}

std::optional<std::string> enqueue_pending_deployment(
    AppState& state, const db::renewals::RenewalRow& renewal,
    const std::string& deployed_fingerprint, const std::optional<std::string>& issued_serial) {
    auto fleet = lookup_fleet_for_renewal(state, renewal);
    if (!fleet) {
        logging::info(kTarget, "No fleet_asset found - skipping deployment verification",
                      {{"renewal_id", renewal.id}});
        return std::nullopt;
    }
    // Both come from uuid columns: already canonical, nothing to check again.
    std::optional<core::AgentId> agent;
    // The renewal's own serving names the agent most directly, so it is tried first. A serving
    // that is not found leaves the agent empty without a log entry, and the host name is tried
    // next.
    if (renewal.serving_id) {
        try {
            if (auto s = db::servings::get_by_id(*state.pool, *renewal.serving_id))
                agent = core::AgentId::stored(s->agent_id);
        } catch (const std::exception& e) {
            logging::warn(kTarget,
                          "deployment verification: serving lookup failed; falling back to the "
                          "hostname",
                          {{"renewal_id", renewal.id},
                           {"serving_id", *renewal.serving_id},
                           {"error", e.what()}});
        }
    }
    // The resolver may be unset, and calling an empty std::function would throw.
    if (!agent && state.find_agent_for_domain) {
        try {
            if (auto found = state.find_agent_for_domain(fleet->hostname))
                agent = core::AgentId::stored(std::move(*found));
        } catch (const std::exception& e) {
            logging::warn(kTarget,
                          "deployment verification: agent resolve failed; queuing without "
                          "attribution",
                          {{"hostname", fleet->hostname}, {"error", e.what()}});
            agent.reset();
        }
    }
    // These 30 seconds stand when the asset's own grace period cannot be read.
    std::int32_t grace = 30;
    try {
        grace = db::inventory::get_verify_grace_seconds(*state.pool, fleet->id);
    } catch (const std::exception&) {
    }
    // The clock is read once, so the fallback for the deployment time and the start of probing
    // rest on the same instant.
    const auto now = state.clock ? state.clock->now() : std::chrono::system_clock::now();
    const auto now_text = core::format_canonical(now);
    db::cert_deployments::PendingDeployment d{.renewal_id = renewal.id};
    d.target_id = fleet->id;
    d.hostname = fleet->hostname;
    d.port = fleet->port;
    d.deployed_at = renewal.installed_at.value_or(now_text);
    // The grace period counts from queuing, not from the install: installed at 11:59:50 and queued
    // at 12:00:00 with 30 seconds of grace, the row may be probed from 12:00:30.
    d.verify_after = core::format_canonical(now + std::chrono::seconds(grace));
    d.grace_seconds = grace;
    d.pre_score = renewal.pre_score;
    // The caller's serial takes precedence over the one stored with the renewal.
    d.issued_serial = issued_serial ? issued_serial : renewal.issued_serial;
    auto fp = normalize_sha256_fingerprint(deployed_fingerprint);
    // Checked before the insert, so no row is queued without a certificate to compare with. A
    // renewal without a serving has already returned by now, whatever its fingerprint.
    if (!fp) throw core::Error("missing deployed fingerprint for renewal " + renewal.id.str());
    d.deployed_fingerprint = *fp;
    if (agent) d.agent_id = agent->str();
    // The event below needs the id from this insert; if the insert throws, the dashboard is not
    // told of a row that does not exist.
    const auto id = db::cert_deployments::insert_pending(*state.pool, d);
    // The install's own feed entry says that verification was queued.
    emit_pending_by_parts(state, id, renewal.id, fleet->hostname);
    return id;
}

}  // namespace lifecycle::verify
