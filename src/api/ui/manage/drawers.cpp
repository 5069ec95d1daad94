#include "api/ui/manage/drawers.hpp"

#include <algorithm>
#include <utility>

#include "api/ui/answer.hpp"
#include "api/ui/authorization.hpp"
#include "api/ui/command_enrichment.hpp"
#include "api/ui/manage/offers.hpp"
#include "api/ui/time.hpp"
#include "auth/extract.hpp"
#include "core/text.hpp"
#include "db/agents.hpp"
#include "db/commands.hpp"
#include "db/renewals.hpp"
#include "http/envelope.hpp"

namespace api::ui::manage {

namespace {

constexpr std::size_t kDrawerRenewals = 10;
constexpr std::size_t kDrawerCommands = 10;

std::optional<std::string> rfc3339(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return api::ui::time::to_rfc3339_utc(*text);
}

void require_dashboard(AppState& state, const http::Request& req) {
    authorization::require_capability(::auth::extract_auth_context(state, req),
                                      ::auth::Capability::access_dashboard);
}

}  // namespace

db::inventory::FleetAssetRow require_fleet_asset(db::Pool& pool, const std::string& fleet_id) {
    auto asset = db::inventory::get_fleet_asset(pool, fleet_id);
    if (!asset) throw http::ApiError::not_found("no fleet asset " + fleet_id);
    return std::move(*asset);
}

std::string_view renewal_history_status_label(std::string_view status) {
    if (status == "pending" || status == "queued") return "In progress";
    if (status == "closed") return "Closed";
    if (status == "failed") return "Failed";
    if (status == "timed_out") return "Timed out";
    return "Unknown";
}

std::string_view vesko_health_label(std::string_view serving_status) {
    if (serving_status == "healthy" || serving_status == "connected") return "Online";
    if (serving_status == "offline" || serving_status == "disconnected") return "Offline";
    if (serving_status == "degraded" || serving_status == "unhealthy") return "Degraded";
    return "No Vesko";
}

std::string_view command_status_label(std::string_view status) {
    if (status == "pending") return "Pending";
    if (status == "running") return "Running";
    if (status == "completed") return "Done";
    if (status == "failed") return "Failed";
    return status;
}

dto::RenewalsDrawer build_renewals_drawer(db::Pool& pool, const std::string& fleet_id,
                                          core::TimePoint now) {
    const auto asset = require_fleet_asset(pool, fleet_id);
    dto::RenewalsDrawer out{asset.id, asset.hostname, asset.port, {}};
    std::vector<db::renewals::RenewalRow> rows;
    try {
        rows = db::renewals::list_renewals_for_fleet_inner(pool, fleet_id, kDrawerRenewals,
                                                           std::nullopt);
    } catch (const std::exception&) {
        // the history is a side view: a failed read shows an empty one
    }
    for (const auto& r : rows) {
        const bool ari = r.metadata && r.metadata->is_object() &&
                         r.metadata->value("timing_source", nlohmann::json()) == "ari";
        auto key = key_provenance(r.metadata, now);
        out.renewals.push_back({r.id, r.status, std::string(renewal_history_status_label(r.status)),
                                api::ui::time::to_rfc3339_utc(r.started_at), r.pre_score,
                                r.post_score, r.error_message, ari ? "CA-suggested" : "Parametric",
                                std::move(key.key_source), key.key_age_days});
    }
    return out;
}

dto::VeskoOpsDrawer build_vesko_ops_drawer(db::Pool& pool, const std::string& fleet_id) {
    const auto asset = require_fleet_asset(pool, fleet_id);
    std::optional<db::agents::AgentRow> agent;
    if (asset.agent_id) {
        try {
            agent = db::agents::get_agent(pool, core::ascii_lower(*asset.agent_id));
        } catch (const std::exception&) {
            // read as an endpoint without a Vesko
        }
    }
    dto::VeskoOpsDrawer out;
    out.fleet_id = asset.id;
    out.hostname = asset.hostname;
    out.port = asset.port;
    out.serving_status = asset.agent_status;
    out.health_label = std::string(vesko_health_label(asset.agent_status));
    out.agent_status = agent ? agent->status : "no_vesko";
    if (agent) {
        out.agent_id = agent->id;
        out.agent_name = agent->name;
        out.last_seen = rfc3339(agent->last_seen);
        out.fingerprint = agent->cert_fingerprint;
        out.enrolled_at = rfc3339(agent->enrolled_at);
        std::vector<db::commands::CommandRow> pending;
        try {
            pending = db::commands::list_pending_commands(pool, agent->id);
        } catch (const std::exception&) {
            // no commands shown
        }
        pending.resize(std::min(pending.size(), kDrawerCommands));
        for (const auto& c : pending) {
            auto e = veskos::command_enrichment(c.status, c.payload, c.result);
            out.commands.push_back({c.command, c.status,
                                    std::string(command_status_label(c.status)), c.created_at,
                                    c.completed_at, std::move(e.target), std::move(e.renewal_id),
                                    std::move(e.detail)});
        }
    }
    out.available_mutations =
        vesko_ops_offers(agent.has_value(), agent ? std::optional(agent->status) : std::nullopt,
                         agent ? std::optional(std::pair(agent->id, agent->name)) : std::nullopt);
    return out;
}

http::Response renewals_drawer(AppState& state, http::Request& req) {
    require_dashboard(state, req);
    return answer(build_renewals_drawer(*state.pool, req.param("fleet_id"), state.clock->now()));
}

http::Response vesko_ops_drawer(AppState& state, http::Request& req) {
    require_dashboard(state, req);
    return answer(build_vesko_ops_drawer(*state.pool, req.param("fleet_id")));
}

}  // namespace api::ui::manage
