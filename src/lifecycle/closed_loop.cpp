#include "lifecycle/closed_loop.hpp"

#include <mutex>

#include "acme/registry.hpp"
#include "acme/signed.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"
#include "db/certificates/certificate_lookups.hpp"
#include "db/renewals/renewal_status.hpp"
#include "renewal/verify.hpp"

namespace lifecycle {

namespace {
constexpr std::string_view kTarget = "korvane_ostrel::lifecycle";
}

void maybe_mark_ari_replaced_for_renewal(AppState& state, const db::renewals::RenewalRow& r) {
    using db::renewals::RenewalStatus;
    const auto status = db::renewals::RenewalStatuses::parse(r.status);
    if (!status || (*status != RenewalStatus::verified && *status != RenewalStatus::closed)) return;
    nlohmann::json meta =
        r.metadata && r.metadata->is_object() ? *r.metadata : nlohmann::json::object();
    if (auto it = meta.find("ari_replaced_notified_at"); it != meta.end() && it->is_string())
        return;
    if (!state.acme_default) return;
    // What the renewal replaces: its record while it lasts, else what the
    // install kept of it on the renewal (the install removes the record).
    std::optional<std::string> replaced = r.certificate_id, ari_cert_id;
    if (r.certificate_id)
        if (const auto cert = db::certificates::get_certificate(*state.pool, *r.certificate_id))
            ari_cert_id = cert->ari_cert_id;
    const auto kept = meta.find("replaced_certificate");
    if (!ari_cert_id && kept != meta.end() && kept->is_object()) {
        const auto id = kept->find("ari_cert_id"), cert = kept->find("certificate_id");
        if (id != kept->end() && id->is_string()) ari_cert_id = id->get<std::string>();
        if (cert != kept->end() && cert->is_string()) replaced = cert->get<std::string>();
    }
    if (!ari_cert_id || !replaced) return;
    try {
        std::lock_guard lock(state.acme_default->mutex);
        acme::mark_certificate_replaced(state.acme_default->client, *ari_cert_id);
    } catch (const std::exception& e) {
        meta["ari_replacement_status"] = "error";
        meta["ari_replacement_error"] = core::outermost_message(e);
        db::renewals::update_renewal_metadata(*state.pool, r.id, meta);
        throw;
    }
    meta["ari_replaced_notified_at"] = core::format_iso(state.clock->now());
    meta["ari_replacement_status"] = "reported";
    meta["ari_replacement_error"] = nullptr;
    db::renewals::update_renewal_metadata(*state.pool, r.id, meta);
    logging::info(
        kTarget, "Reported ACME ARI certificate replacement",
        {{"renewal_id", r.id}, {"certificate_id", *replaced}, {"ari_cert_id", *ari_cert_id}});
}

void advance_in_flight_renewals(AppState& state) {
    auto& pool = *state.pool;
    std::vector<db::renewals::RenewalRow> work;
    try {
        work = db::renewals::list_in_flight_renewals(pool);
    } catch (const std::exception&) {
        return;  // the watchdog still runs; the next sweep lists again
    }
    for (const auto& r : work) {
        if (r.status == "pending") {
            if (r.initiated_by != "lifecycle") continue;
            if (!db::renewals::parse_hook_state(r.hook_output).pre) continue;
            if (!lookup_fleet_for_renewal(state, r)) continue;
            logging::info(kTarget, "Pre-hook completed, ready for dispatch",
                          {{"renewal_id", r.id}});
            continue;
        }
        if (r.status == "installed") {
            const bool served = lookup_fleet_for_renewal(state, r).has_value();
            try {
                close_renewal_after_install(state, r.id);
            } catch (const std::exception&) {
            }
            if (!served) continue;
        } else if (r.status == "issued" || r.status == "verified" || r.status == "action_needed") {
            try {
                close_renewal_after_install(state, r.id);
            } catch (const std::exception& e) {
                logging::warn(kTarget, "Failed to advance closed-loop renewal verification",
                              {{"renewal_id", r.id}, {"error", core::outermost_message(e)}});
            }
        } else {
            continue;
        }
        std::optional<db::renewals::RenewalRow> now;
        try {
            now = db::renewals::get_renewal(pool, r.id);
        } catch (const std::exception&) {
        }
        if (!now) continue;
        try {
            maybe_mark_ari_replaced_for_renewal(state, *now);
        } catch (const std::exception& e) {
            logging::warn(kTarget, "Failed to report ARI replacement status",
                          {{"renewal_id", r.id}, {"error", core::outermost_message(e)}});
        }
    }
}

}  // namespace lifecycle
