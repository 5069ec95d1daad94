// KorvaneMcp::call_tool: one tools/call, from the tool name to a tool result
// or a JSON-RPC error. Read tools are open to any token; the write tools
// check identity, the token's act scope and the mutation gate, in that
// order, before anything is read or changed.
#include <utility>

#include "activity/activity.hpp"
#include "dto/requests.hpp"
#include "dto/text.hpp"
#include "api/ui/manage/detail.hpp"
#include "api/ui/manage/list.hpp"
#include "api/ui/veskos.hpp"
#include "ca/client.hpp"
#include "core/json/write.hpp"
#include "core/logging.hpp"
#include "db/auth/audit.hpp"
#include "db/fleet/enrollment.hpp"
#include "db/settings/settings.hpp"
#include "http/envelope.hpp"
#include "mcp/docs.hpp"
#include "mcp/gate.hpp"
#include "mcp/mod.hpp"
#include "mcp/tools_manage.hpp"
#include "mcp/tools_veskos.hpp"
#include "services/acceptance_policy/signer.hpp"

namespace mcp {
namespace {

using nlohmann::json;

constexpr const char* kLogTarget = "korvane_ostrel::mcp";
constexpr const char* kNoIdentity = "no authenticated MCP identity on this request";

// A text argument; missing or not a string reads as empty.
std::string text_arg(const json& args, const char* key) {
    const auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string lacks(::auth::Capability capability, std::string_view what) {
    return "the account that minted this MCP token no longer holds " +
           std::string(::auth::capability_name(capability)) + ", which " + std::string(what) +
           " needs";
}

// Runs a read that answers a value; its failure becomes a tool error.
template <class F>
json run_read(F&& read) {
    try {
        return tool_result(std::forward<F>(read)(), false);
    } catch (const std::exception& e) {
        return tool_error(e);
    }
}

// The identity and scope checks of a write tool, in that order, then
// whether the token's minter may still do it.
std::optional<json> refuse_caller(const McpIdentity* identity, std::string_view what,
                                  std::optional<::auth::Capability> needs = std::nullopt) {
    if (!identity) return tool_error(kNoIdentity);
    if (identity->scope != "act")
        return tool_error("this MCP token has 'read' scope; " + std::string(what) +
                          " needs an 'act' token");
    if (needs && !identity->may(*needs)) return tool_error(lacks(*needs, what));
    return std::nullopt;
}

// Then the mutation gate for the verb: the `action` member of the `action`
// argument, empty when either is missing or not what it should be.
std::optional<json> refuse_write(const json& args, const RequestContext& context,
                                 std::string_view what,
                                 bool (*allowed)(gate::McpMutations, std::string_view),
                                 gate::McpMutations posture,
                                 std::optional<::auth::Capability> needs = std::nullopt) {
    if (auto refused = refuse_caller(identity_from(context).get(), what, needs)) return refused;
    const auto action = args.find("action");
    const std::string verb =
        action != args.end() && action->is_object() ? text_arg(*action, "action") : "";
    if (!allowed(posture, verb)) return tool_error(gate::refusal(posture, verb));
    return std::nullopt;
}

std::string outermost(const std::exception& e) {
    if (const auto* api = dynamic_cast<const http::ApiError*>(&e)) return api->message;
    return core::outermost_message(e);
}

}  // namespace

std::shared_ptr<const McpIdentity> identity_from(const RequestContext& context) {
    return context.identity;
}

json args_value(const json& params) {
    if (!params.is_object()) return json::object();
    const auto it = params.find("arguments");
    if (it == params.end() || it->is_null()) return json::object();
    if (!it->is_object()) throw RpcError(kInvalidParams, "arguments must be an object");
    return *it;
}

json tool_result(const json& value, bool is_error) {
    return {{"content", json::array({{{"text", ::json::dump(value)}, {"type", "text"}}})},
            {"isError", is_error},
            {"structuredContent", value}};
}

json tool_error(std::string message) {
    return tool_result(json{{"error", std::move(message)}}, true);
}

json tool_error(const std::exception& error) {
    return tool_error(outermost(error));
}

json KorvaneMcp::call_tool(const json& params, const RequestContext& context) {
    const auto name_it = params.is_object() ? params.find("name") : params.end();
    if (!params.is_object() || name_it == params.end() || !name_it->is_string())
        throw RpcError(kInvalidParams, "tools/call needs a tool name");
    const std::string name = name_it->get<std::string>();
    const json args = args_value(params);
    AppState& state = *state_;
    // Every tool reads the estate; a token whose minter may no longer see
    // the dashboard reads nothing.
    if (const auto identity = identity_from(context);
        identity && !identity->may(::auth::Capability::access_dashboard))
        return tool_error(lacks(::auth::Capability::access_dashboard, "every tool"));

    if (name == "list_veskos")
        return run_read([&] { return tools_veskos::to_json(tools_veskos::list_veskos(state)); });
    if (name == "get_vesko") {
        tools_veskos::GetVeskoArgs a;
        try {
            a = ::json::from_value<tools_veskos::GetVeskoArgs>(args);
        } catch (const ::json::ReadError& e) {
            throw RpcError(kInvalidParams, e.message());
        }
        return run_read(
            [&] { return tools_veskos::to_json(tools_veskos::get_vesko(state, a.vesko)); });
    }
    if (name == "get_estate") {
        const auto q = args.find("q");
        std::optional<std::string> filter;
        if (q != args.end() && q->is_string()) filter = q->get<std::string>();
        return run_read([&] { return tools_manage::get_estate(state, filter); });
    }
    if (name == "get_endpoint") {
        const std::string fleet_id = text_arg(args, "fleet_id");
        return run_read([&] {
            const auto estate = api::ui::manage::current_estate(state);
            return api::ui::dto::to_value(api::ui::manage::build_row_detail(
                *state.pool, fleet_id, state.clock->now(), estate.get()));
        });
    }
    if (name == "list_docs") return tool_result(docs::listing(), false);
    if (name == "read_doc") {
        const std::string slug = text_arg(args, "slug");
        const auto* doc = docs::find(slug);
        if (!doc) return tool_error(docs::not_found(slug));
        return tool_result(docs::page(*doc), false);
    }
    if (name == "manage_action") return manage_action(args, context);
    if (name == "vesko_action") return vesko_action(args, context);
    if (name == "enroll_vesko") return enroll_vesko(args, context);
    throw RpcError(kInvalidParams, "unknown tool: " + name);
}

json KorvaneMcp::manage_action(const json& args, const RequestContext& context) {
    if (auto refused = refuse_write(args, context, "running an endpoint action",
                                    gate::manage_verb_allowed, posture_.mutations))
        return *refused;
    const std::string fleet_id = text_arg(args, "fleet_id");
    const auto action = args.find("action");
    api::ui::dto::RowDetail detail;
    try {
        detail = api::ui::manage::build_row_detail(*state_->pool, fleet_id, state_->clock->now());
    } catch (const std::exception& e) {
        return tool_error(e);
    }
    // Only what the drawer offers right now is ever run.
    return tools_manage::replay_offered(*state_, *identity_from(context), fleet_id,
                                        action != args.end() ? *action : json(),
                                        detail.available_mutations);
}

json KorvaneMcp::vesko_action(const json& args, const RequestContext& context) {
    if (auto refused =
            refuse_write(args, context, "running a Vesko action", gate::vesko_verb_allowed,
                         posture_.mutations, ::auth::Capability::manage_fleet))
        return *refused;
    const auto action = args.find("action");
    tools_veskos::VeskoBrief vesko;
    try {
        vesko = tools_veskos::get_vesko(*state_, text_arg(args, "vesko"));
    } catch (const std::exception& e) {
        return tool_error(e);
    }
    api::ui::dto::VeskoAction requested;
    try {
        requested =
            ::json::from_value<api::ui::dto::VeskoAction>(action != args.end() ? *action : json());
    } catch (const ::json::ReadError& e) {
        return tool_error("not a VeskoAction: " + e.message());
    }
    try {
        api::ui::veskos::apply_vesko_action(*state_, vesko.id, identity_from(context)->actor(),
                                            requested);
    } catch (const std::exception& e) {
        return tool_error(e);
    }
    return tool_result({{"applied", true},
                        {"id", vesko.id},
                        {"note",
                         "The Vesko applies this on its next command poll. Call get_vesko to "
                         "confirm it came through."},
                        {"vesko", vesko.name}},
                       false);
}

json KorvaneMcp::enroll_vesko(const json& args, const RequestContext& context) {
    if (!posture_.enroll_veskos)
        return tool_error(
            "Vesko enrolment is not enabled on this Ostrel - set mcp.enroll_veskos = true in "
            "installation.toml");
    const auto identity = identity_from(context);
    if (auto refused =
            refuse_caller(identity.get(), "enrolling a Vesko", ::auth::Capability::manage_fleet))
        return *refused;
    tools_veskos::EnrollArgs requested;
    try {
        requested = ::json::from_value<tools_veskos::EnrollArgs>(args);
    } catch (const ::json::ReadError& e) {
        const std::string& m = e.message();
        if (m.find("cert_dirs") == std::string::npos && m.find("targets") == std::string::npos)
            throw RpcError(kInvalidParams, m);
        return tool_error(
            "enroll_vesko needs both cert_dirs and targets (" + m +
            "): ask the operator which directories the box's server reads certificates from and "
            "which host[:port] endpoints it serves, then call again - pass [] when the answer is "
            "none. Never guess them.");
    }
    AppState& state = *state_;
    tools_veskos::EnrollInputs in;
    try {
        in.args = tools_veskos::validate_enroll_args(requested);
        in.rest_url = db::settings::resolve_vesko_rest_url(*state.pool, state.enroll_port).url;
        const auto nats = db::settings::resolve_vesko_nats_url(*state.pool);
        if (!nats.url)
            return tool_error(
                "Vesko NATS URL is not configured - set Settings → Vesko NATS URL (the address "
                "Veskos dial; the Ostrel's own KORVANE_VESKO_NATS_URL is never handed to a "
                "Vesko) before enrolling");
        in.nats_url = *nats.url;
        if (nats.kind == db::settings::VeskoNatsUrl::Kind::not_configured)
            in.nats_url_warning =
                db::settings::nats_url_host(in.nats_url) +
                " is a loopback address: it reaches NATS only from the Ostrel box itself. A Vesko "
                "installed with --ostrel-nats " +
                in.nats_url +
                " on any other machine will never connect. Set Settings → Vesko NATS URL "
                "(vesko_nats_url) to a name or address the TARGET resolves, or advertise a NATS "
                "host (KORVANE_NATS_ADVERTISED_HOST / advertised_hosts), or pass --ostrel-nats "
                "<host the target can reach> to build.sh yourself.";
        else
            in.nats_url_note = nats.note();
        if (auto refusal = tools_veskos::validate_shell_safe_setting(
                in.rest_url, "Vesko REST URL (vesko_rest_url)"))
            return tool_error(std::move(*refusal));
        if (auto refusal = tools_veskos::validate_shell_safe_setting(
                in.nats_url, "Vesko NATS URL (vesko_nats_url)"))
            return tool_error(std::move(*refusal));
        try {
            if (state.acceptance_policy_signer)
                in.signer_fingerprint = services::acceptance_policy::public_key_fingerprint_hex(
                    state.acceptance_policy_signer->verifying_public_key_pem());
        } catch (const std::exception&) {
            in.signer_fingerprint.clear();
        }
        if (in.signer_fingerprint.empty())
            return tool_error("Ostrel acceptance-policy signer is not initialized");
        if (!state.ca_client) return tool_error("the built-in CA is not available");
        in.ca_fingerprint = state.ca_client->info().intermediate_fingerprint;
        in.token = ::enrollment::create_standard_enroll_token(*state.pool);
    } catch (const std::exception& e) {
        return tool_error(e);
    }
    const auto result = tools_veskos::compose_enroll_result(in);
    const std::string actor = identity->actor();
    try {
        db::audit::insert_audit(
            *state.pool, "mcp_vesko_enrolled", actor, result.name,
            "MCP enrolled Vesko '" + result.name + "' (token expires in 3600s)");
    } catch (const std::exception& e) {
        const std::string message = core::outermost_message(e);
        logging::error(kLogTarget, "mcp_vesko_enrolled audit write failed",
                       {{"error", message}, {"vesko", result.name}, {"actor", actor}});
        if (state.activity)
            state.activity->emit_event(
                activity::Severity::Error, activity::EventCategory::System,
                "MCP enrolled Vesko '" + result.name + "' but the audit row failed to write (" +
                    actor + "): " + message,
                std::nullopt, std::nullopt,
                nlohmann::ordered_json{{"token_id", identity->token_id}, {"vesko", result.name}});
    }
    return tool_result(tools_veskos::to_json(result), false);
}

}  // namespace mcp
