#include "api/ui/manage/detail.hpp"

#include <utility>

#include "api/ui/answer.hpp"
#include "api/ui/authorization.hpp"
#include "api/ui/log_target.hpp"
#include "api/ui/manage/drawers.hpp"
#include "api/ui/manage/offers.hpp"
#include "api/ui/manage/rows.hpp"
#include "api/ui/time.hpp"
#include "auth/extract.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/agents.hpp"
#include "db/hostname_records.hpp"
#include "db/manage_rows.hpp"
#include "manage_domain/detail.hpp"
#include "manage_domain/rows.hpp"
#include "vesko.hpp"

namespace api::ui::manage {

namespace {

// The degrade rule: a failed read logs, is named, and gives its default.
template <class T, class F>
T read_or(std::vector<std::string>& failures, const char* label, F&& read, T fallback) {
    try {
        return read();
    } catch (const std::exception& e) {
        logging::warn(kLogTarget,
                      "api/ui manage detail: read failed; rendering conservative default",
                      {{"read", label}, {"error", e.what()}});
        failures.emplace_back(label);
        return fallback;
    }
}

}  // namespace

dto::RowDetail build_row_detail(db::Pool& pool, const std::string& fleet_id, core::TimePoint now) {
    const auto asset = require_fleet_asset(pool, fleet_id);
    const auto record = db::hostname_records::get_by_hostname(pool, asset.hostname);

    dto::RowDetail d;
    d.fleet_id = asset.id;
    d.hostname = asset.hostname;
    d.port = asset.port;
    d.managed = asset.fleet_state != "fleet_unmanaged";
    d.autopilot_enabled = record && record->autopilot_enabled != 0;
    d.proof_state = "served_observed";

    // The endpoint's own service row, with its group renewal state.
    auto rows = read_or(
        d.read_failures, "certificate renewal state",
        [&] {
            auto r = db::inventory::list_manage_service_rows_for_hostnames(pool, {asset.hostname});
            db::inventory::apply_group_renewal_state(pool, r);
            return r;
        },
        std::vector<db::inventory::ManageServiceRow>{});
    const db::inventory::ManageServiceRow* own = nullptr;
    for (const auto& r : rows)
        if (r.id == asset.id || (r.hostname == asset.hostname && r.port == asset.port)) {
            own = &r;
            break;
        }

    manage_domain::detail::DetailFacts facts;
    facts.fleet_state = asset.fleet_state;
    facts.agent_status = asset.agent_status;
    facts.last_command_status = asset.last_command_status;
    facts.serving_divergence = asset.serving_divergence;
    facts.delivery_mode = asset.delivery_mode;
    facts.proof_state = d.proof_state;
    if (own) {
        const auto row = manage_domain::rows::to_row_display(*own, now);
        d.filter_category = filter_category_of(row.filter_category);
        d.state_label = std::string(row.state_label);
        if (row.cert_not_after) d.cert_not_after = time::to_rfc3339_utc(*row.cert_not_after);
        d.score = row.score;
        d.vesko_name = row.vesko_name;
        d.vesko_enrolled = own->vesko_enrolled;
        d.issuance_path = own->issuance_path;
        d.delivery_mode = own->delivery_mode;
        d.proof_state = own->proof_state;
        d.excluded_from_renewal = own->excluded_from_renewal;
        d.has_active_renewal = own->cohort_in_flight > 0;
        d.has_failed_renewal = own->cohort_failed > 0;
        d.has_action_needed_renewal = own->group_renewal_status == "action_needed";
        d.last_renewal_status = own->group_renewal_status;
        d.evidence_note = row.divergence_note;
        d.renewal_profile_id = own->renewal_policy_id;
        d.has_renewal_profile = own->renewal_policy_id.has_value();

        facts.cert_not_after = own->cert_not_after;
        facts.issuance_path = own->issuance_path;
        facts.delivery_mode = own->delivery_mode;
        facts.vesko_enrolled = own->vesko_enrolled;
        facts.has_active_renewal = d.has_active_renewal;
        facts.has_failed_renewal = d.has_failed_renewal;
        facts.action_needed = own->group_action_needed;
        facts.action_needed_detail = own->group_status_detail;
        facts.has_renewal_profile = d.has_renewal_profile;
        facts.has_recent_install = own->has_recent_install;
        facts.score = own->last_probe_score;
        facts.latest_status = own->group_renewal_status;
        facts.latest_error_message = own->group_error_message;
        facts.proof_state = own->proof_state;
        facts.vesko_name = own->vesko_name;
    }
    std::optional<db::agents::AgentRow> agent;
    if (asset.agent_id)
        agent = read_or(
            d.read_failures, "vesko name",
            [&] { return db::agents::get_agent(pool, core::ascii_lower(*asset.agent_id)); },
            std::optional<db::agents::AgentRow>{});
    if (agent) d.vesko_name = agent->name;
    if (asset.agent_id && d.vesko_enrolled)
        d.vesko_connected = asset.agent_status == "connected" || asset.agent_status == "healthy";

    const auto card = manage_domain::detail::derive_manage_detail_action(facts, now);
    d.next_action_title = card.title;
    d.next_action_body = card.body;
    d.readiness_label = card.readiness_label;
    d.readiness_class = card.readiness_class;
    d.blockers = card.blockers;
    d.dns_txt_records = card.dns_txt_records;
    d.renewal_id = card.renewal_id;
    d.actions = detail_actions(card, d.renewal_profile_id);
    if (asset.hostname.starts_with("*.")) d.wildcard_hosts.emplace();

    OfferFacts offer;
    offer.vesko_id = asset.agent_id;
    offer.renewal_profile_id = d.renewal_profile_id;
    offer.profile_issuance_path = d.issuance_path;
    offer.wildcard_hosts = d.wildcard_hosts;
    offer.renewal_id = card.renewal_id;
    offer.fleet_state = asset.fleet_state;
    offer.effective_proof_state = d.proof_state;
    offer.hostname = asset.hostname;
    offer.agent_status = asset.agent_status;
    offer.primary_action_label = card.primary_action_label;
    offer.primary_action_kind = card.primary_action_kind;
    offer.filter_category = d.filter_category;
    offer.local_scanner_available = vesko::OstrelVesko::discover().has_value();
    offer.excluded_from_renewal = d.excluded_from_renewal;
    offer.vesko_suspended = agent && agent->status == "suspended";
    offer.vesko_connected = d.vesko_connected;
    offer.renewing = d.has_active_renewal;
    offer.autopilot_enabled = d.autopilot_enabled;
    offer.renewal_policy_set = asset.renewal_policy_configured;
    // Facts this drawer does not read yet are taken the way that offers
    // less: no delete while a Vesko may hold the certificate, no enabling
    // Autopilot that a wildcard group could forbid.
    offer.held_by_vesko = true;
    offer.wildcard_group_member = true;
    d.available_mutations = detail_offers(offer);
    return d;
}

http::Response row_detail(AppState& state, http::Request& req) {
    authorization::require_capability(::auth::extract_auth_context(state, req),
                                      ::auth::Capability::access_dashboard);
    return answer(build_row_detail(*state.pool, req.param("fleet_id"), state.clock->now()));
}

}  // namespace api::ui::manage
