#include "api/ui/veskos.hpp"

#include <limits>

#include "api/ui/answer.hpp"
#include "api/ui/authorization.hpp"
#include "api/ui/command_enrichment.hpp"
#include "auth/extract.hpp"
#include "ca/client.hpp"
#include "command/v1.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/auth/audit.hpp"
#include "db/certificates/lineage.hpp"
#include "db/fleet/commands.hpp"
#include "db/fleet/enrollment.hpp"
#include "db/inventory/name_grants.hpp"
#include "db/inventory/servings.hpp"
#include "db/settings/settings.hpp"
#include "http/body.hpp"
#include "http/envelope.hpp"
#include "services/commands.hpp"
#include "services/pins.hpp"
#include "services/scan_interval.hpp"
#include "services/veskos.hpp"
#include "validate/validate.hpp"

namespace api::ui::veskos {
namespace {

using ::auth::Capability;
namespace wc = wire::command::v1;

constexpr std::int64_t kRecentCommands = 50;

struct VeskoEnrollmentRequest {
    std::string name;
};
const json::Record<VeskoEnrollmentRequest>& json_description(json::tag<VeskoEnrollmentRequest>) {
    static const auto d = json::Record<VeskoEnrollmentRequest>("VeskoEnrollmentRequest")
                              .field("name", &VeskoEnrollmentRequest::name);
    return d;
}

http::ApiError unconfigured(std::string message) {
    http::ApiError e(409, std::move(message));
    e.state = "unconfigured";
    return e;
}

std::int32_t capped(std::size_t n) {
    constexpr auto max = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(n > max ? max : n);
}

// Any failure as the envelope shows it; an ApiError passes unchanged.
template <class F>
auto api_call(F&& fn) {
    try {
        return fn();
    } catch (const http::ApiError&) {
        throw;
    } catch (const core::Error& e) {
        throw http::ApiError::from_error(e);
    } catch (const std::exception& e) {
        throw http::ApiError::from_error(core::Error(e.what()));
    }
}

db::agents::AgentRow load_agent(AppState& state, const core::AgentId& agent_id) {
    auto agent = db::agents::get_agent(*state.pool, agent_id);
    if (!agent) throw http::ApiError::not_found("Vesko not found");
    return std::move(*agent);
}

std::string text_member(const nlohmann::json& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_member(const nlohmann::json& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

std::vector<dto::VeskoHook> hooks_of(const std::optional<nlohmann::json>& reported) {
    std::vector<dto::VeskoHook> out;
    if (!reported || !reported->is_array()) return out;
    for (const auto& e : *reported) {
        dto::VeskoHook h;
        if (e.is_object()) {
            h.event = text_member(e, "event");
            h.path = text_member(e, "path");
            h.sha256 = text_member(e, "sha256");
            h.mode = text_member(e, "mode");
            h.executable = bool_member(e, "executable");
            h.unsafe_permissions = bool_member(e, "unsafe");
        }
        out.push_back(std::move(h));
    }
    return out;
}

dto::VeskoCommandEntry command_entry(db::commands::CommandRow c) {
    dto::VeskoCommandEntry e;
    e.status_label = c.status;
    for (auto& ch : e.status_label)
        if (ch == '_') ch = ' ';
    auto enriched = command_enrichment(c.status, c.payload, c.result);
    e.target = std::move(enriched.target);
    e.renewal_id = std::move(enriched.renewal_id);
    e.detail = std::move(enriched.detail);
    e.command = std::move(c.command);
    e.status = std::move(c.status);
    e.created_at = std::move(c.created_at);
    e.completed_at = std::move(c.completed_at);
    return e;
}

// ---- actions ----

void run(AppState& state, const core::AgentId& id, const std::string& actor,
         const db::agents::AgentRow& agent, const dto::vesko_action::Rename& a) {
    const auto name = core::trim(a.name);
    // The current name may predate the rule; submitting it again is allowed.
    if (name != agent.name && !db::agents::valid_vesko_name(name))
        throw http::ApiError::bad_request(db::agents::kInvalidNameMessage);
    db::agents::rename_agent_with_audit(*state.pool, id, name, actor);
}

void run(AppState& state, const core::AgentId& id, const std::string&, const db::agents::AgentRow&,
         const dto::vesko_action::ScanNow&) {
    services::commands::dispatch(state, id, wc::ScanNow{});
}

void run(AppState& state, const core::AgentId& id, const std::string& actor,
         const db::agents::AgentRow&, const dto::vesko_action::Delete&) {
    services::veskos::decommission(state, id, actor);
}

void run(AppState& state, const core::AgentId& id, const std::string& actor,
         const db::agents::AgentRow&, const dto::vesko_action::SetScanInterval& a) {
    const auto text = core::trim(a.interval);
    std::optional<std::string> interval;
    if (!text.empty()) {
        const auto seconds = scan_interval::go_duration_seconds(text);
        if (!seconds)
            throw http::ApiError::bad_request(
                "Scan interval must be a duration such as 30m, 6h or 24h");
        if (!wire::command::scan_interval_seconds_ok(*seconds))
            throw http::ApiError::bad_request(
                "Scan interval must be between 15m and 168h (7 days)");
        interval = text;
    }
    db::agents::set_scan_interval_with_audit(*state.pool, id, interval, actor);
    scan_interval::reconcile(state, id);
}

void run(AppState& state, const core::AgentId& id, const std::string& actor,
         const db::agents::AgentRow&, const dto::vesko_action::DeclareServing& a) {
    declare_or_retract(state, actor, id, a.hostname, a.port, true);
}

void run(AppState& state, const core::AgentId& id, const std::string& actor,
         const db::agents::AgentRow&, const dto::vesko_action::RetractServing& a) {
    declare_or_retract(state, actor, id, a.hostname, a.port, false);
}

}  // namespace

dto::VeskoSummary vesko_summary(db::agents::AgentRow agent,
                                const std::unordered_map<std::string, std::int64_t>& counts) {
    dto::VeskoSummary s;
    if (const auto it = counts.find(agent.id);
        it != counts.end() && it->second >= INT32_MIN && it->second <= INT32_MAX)
        s.endpoint_count = static_cast<std::int32_t>(it->second);
    s.id = std::move(agent.id);
    s.name = std::move(agent.name);
    s.status = std::move(agent.status);
    s.last_seen = std::move(agent.last_seen);
    s.enrolled_from_ip = std::move(agent.enrolled_from_ip);
    s.last_seen_from_ip = std::move(agent.last_seen_from_ip);
    return s;
}

dto::VeskosPage read_veskos_page(AppState& state) {
    return api_call([&] {
        auto agents = db::agents::list_agents(*state.pool);
        const auto counts = db::servings::count_by_agent(*state.pool);
        dto::VeskosPage page;
        std::size_t active = 0;
        for (const auto& a : agents)
            if (a.status == "active") ++active;
        page.total = capped(agents.size());
        page.active = capped(active);
        page.veskos.reserve(agents.size());
        for (auto& a : agents) page.veskos.push_back(vesko_summary(std::move(a), counts));
        return page;
    });
}

dto::VeskoDetail read_vesko_detail(AppState& state, std::string_view agent_id_text) {
    return api_call([&] {
        const auto agent_id = core::AgentId::parse_or_throw(agent_id_text);
        const auto agent = load_agent(state, agent_id);
        const auto endpoints = db::servings::list_agent_endpoints(*state.pool, agent_id);
        auto commands = db::commands::list_recent_commands(*state.pool, agent_id, kRecentCommands);

        dto::VeskoDetail d;
        for (const auto& [host, port] : endpoints)
            d.endpoints.push_back(host + ":" + std::to_string(port));
        for (auto& c : commands) d.recent_commands.push_back(command_entry(std::move(c)));
        d.hooks = hooks_of(agent.reported_hooks);
        d.vesko = vesko_summary(agent, {{agent.id, static_cast<std::int64_t>(endpoints.size())}});
        d.certificate_fingerprint = agent.cert_fingerprint;
        d.enrolled_at = agent.enrolled_at;
        d.scan_interval = agent.scan_interval;
        if (agent.scan_interval_running_seconds)
            d.scan_interval_running =
                scan_interval::render_go_duration(*agent.scan_interval_running_seconds);
        d.scan_interval_converged = scan_interval::converged(agent);
        return d;
    });
}

void apply_vesko_action(AppState& state, const core::AgentId& agent_id, const std::string& actor,
                        const dto::VeskoAction& action) {
    api_call([&] {
        const auto agent = load_agent(state, agent_id);
        std::visit([&](const auto& a) { run(state, agent_id, actor, agent, a); }, action);
    });
}

void apply_vesko_action(AppState& state, std::string_view agent_id_text, const std::string& actor,
                        const dto::VeskoAction& action) {
    const auto agent_id = api_call([&] { return core::AgentId::parse_or_throw(agent_id_text); });
    apply_vesko_action(state, agent_id, actor, action);
}

void declare_or_retract(AppState& state, const std::string& actor, const core::AgentId& agent_id,
                        const std::string& hostname, std::uint16_t port, bool declare) {
    api_call([&] {
        const auto host = core::to_lower(core::trim(hostname));
        if (!wire::validate::is_valid_hostname(host))
            throw http::ApiError::bad_request(
                "hostname must be a valid DNS name (ASCII letters, digits and hyphens, labels <= "
                "63)");
        if (port == 0) throw http::ApiError::bad_request("port must be 1-65535");
        if (declare) {
            // Another Vesko's own host name is held by that Vesko alone.
            const auto own = db::name_grants::own_host_agent(*state.pool, host);
            if (own && !db::certificates::same_agent_id(*own, agent_id.str())) {
                http::ApiError e(409, host +
                                          " is another Vesko's enrolled host name; no other "
                                          "Vesko holds it");
                e.state = "own_host_name";
                throw e;
            }
        }
        const auto where = host + ":" + std::to_string(port);
        // The audit row is a courtesy here: the command is what matters.
        try {
            db::audit::insert_audit(
                *state.pool, declare ? "vesko_serving_declared" : "vesko_serving_retracted", actor,
                agent_id, (declare ? "declared " : "retracted ") + where);
        } catch (const std::exception&) {
        }
        if (declare)
            services::commands::dispatch(state, agent_id, wc::DeclareServing{{host, port}});
        else {
            services::commands::dispatch(state, agent_id, wc::RetractServing{{host, port}});
            // The operator says it does not serve the name: a grant made on
            // adopt or carried over ends too.
            db::name_grants::end_grant(*state.pool, host, agent_id.str());
        }
    });
}

http::Response veskos_page(AppState& state, http::Request& req) {
    try {
        const auto ctx = ::auth::extract_auth_context(state, req);
        authorization::require_capability(ctx, Capability::access_dashboard);
        return answer(read_veskos_page(state));
    } catch (...) {
        return http::answer_for_exception(std::current_exception(), req);
    }
}

http::Response vesko_detail(AppState& state, http::Request& req) {
    try {
        const auto ctx = ::auth::extract_auth_context(state, req);
        authorization::require_capability(ctx, Capability::access_dashboard);
        return answer(read_vesko_detail(state, req.param("id")));
    } catch (...) {
        return http::answer_for_exception(std::current_exception(), req);
    }
}

dto::VeskoEnrollment issue_enrollment(AppState& state, const std::string& requested_name) {
    const auto name = core::trim(requested_name);
    if (!db::agents::valid_vesko_name(name))
        throw http::ApiError::bad_request(db::agents::kInvalidNameMessage);
    const auto rest_url = db::settings::resolve_vesko_rest_url(*state.pool, state.enroll_port).url;
    const auto nats = db::settings::resolve_vesko_nats_url(*state.pool);
    if (nats.kind == db::settings::VeskoNatsUrl::Kind::not_configured || !nats.url)
        throw unconfigured("Vesko NATS URL is not configured in Settings");
    const auto signer = services::pins::active_policy_signer_pin(state);
    if (!signer) throw unconfigured("Ostrel acceptance-policy signer is not initialized");
    return api_call([&] {
        if (!state.ca_client) throw core::Error("the CA client is not running");
        const auto ca_fingerprint = state.ca_client->info().intermediate_fingerprint;
        dto::VeskoEnrollment out;
        out.token = ::enrollment::generate_raw_token();
        db::enrollment::insert_enrollment_token_v2(
            *state.pool, ::enrollment::hash_token(out.token), "standard",
            core::format_iso(std::chrono::system_clock::now() + std::chrono::seconds(3600)),
            std::nullopt);
        out.name = name;
        out.ca_fingerprint = ca_fingerprint;
        // What the operator pastes as root: every argument quoted for the
        // shell, whatever the rules in front of it let through.
        out.install_command = core::shell_join(
            {"vesko", "agent", "--ostrel-rest", rest_url, "--ostrel-nats", *nats.url, "--token",
             out.token, "--ca-fingerprint", "sha256:" + ca_fingerprint, "--policy-signer-fp",
             "sha256:" + *signer, "--name", name});
        out.expires_in_seconds = 3600;
        return out;
    });
}

http::Response enroll_vesko(AppState& state, http::Request& req) {
    try {
        const auto body = http::read_small_json<VeskoEnrollmentRequest>(req);
        const auto ctx = ::auth::extract_auth_context(state, req);
        authorization::require_capability(ctx, Capability::manage_fleet);
        return answer(issue_enrollment(state, body.name));
    } catch (...) {
        return http::answer_for_exception(std::current_exception(), req);
    }
}

http::Response vesko_action(AppState& state, http::Request& req) {
    try {
        // The body is read first, so an unreadable one answers 400 before the gate.
        const auto action = http::read_small_json<dto::VeskoAction>(req);
        const auto ctx = ::auth::extract_auth_context(state, req);
        authorization::require_capability(ctx, Capability::manage_fleet);
        apply_vesko_action(state, req.param("id"), ctx.actor().value_or("unknown"), action);
        return ok();
    } catch (...) {
        return http::answer_for_exception(std::current_exception(), req);
    }
}

}  // namespace api::ui::veskos
