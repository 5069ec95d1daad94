// The Vesko behind an endpoint: rename it, install or re-enroll one with a
// ready-made command, suspend it or reinstate it.
#include <chrono>
#include <filesystem>

#include "lifecycle/agent_lifecycle.hpp"
#include "runtime/api_ui_log_target.hpp"
#include "api/ui/manage_actions/arms.hpp"
#include "api/ui/manage_actions/records.hpp"
#include "ca/builtin.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/fleet/agents.hpp"
#include "db/fleet/enrollment.hpp"
#include "db/settings/settings.hpp"
#include "services/acceptance_policy/signer.hpp"

namespace api::ui::manage_actions {
namespace {

// Returns a reference into ctx.asset, so it is good for as long as the context lives. Callers run
// it first, which refuses an endpoint without a Vesko before anything is created or changed.
const std::string& endpoint_vesko(const ActionContext& ctx) {
    if (!ctx.asset.agent_id) throw refusal(409, "no vesko assigned to this endpoint", "no_vesko");
    return *ctx.asset.agent_id;
}

// The acceptance-policy signer's fingerprint an install command pins;
// without one the action (`verb`) is refused.
std::string signer_pin(const ActionContext& ctx, const std::string& verb) {
    std::string pin;
    if (ctx.state.acceptance_policy_signer) {
        try {
            pin = services::acceptance_policy::public_key_fingerprint_hex(
                ctx.state.acceptance_policy_signer->verifying_public_key_pem());
        } catch (const std::exception&) {
            // An unreadable key pins nothing.
        }
    }
    // An absent signer and an unreadable key both leave the pin empty, so this one check answers
    // for the two.
    if (pin.empty())
        throw refusal(409,
                      "cannot " + verb +
                          ": Ostrel acceptance-policy signer not initialized - no fingerprint to "
                          "pin into the install command",
                      "unconfigured");
    return pin;
}

// Unlike signer_pin this does not refuse: a missing CA or a failed read gives the word "unknown",
// which is then used in place of the fingerprint.
std::string ca_pin(const ActionContext& ctx) {
    if (!ctx.state.ca) return "unknown";
    try {
        return ctx.state.ca->read([](const ca::BuiltinCA& c) { return c.pin_fingerprint(); });
    } catch (const std::exception&) {
        return "unknown";
    }
}

// Builds text meant to be pasted into a shell, so each value is quoted and each line but the last
// ends in a backslash to continue the command. Anything added in between must keep that form.
std::string install_command(const ActionContext& ctx, const std::string& token,
                            const std::string& ca_fingerprint, const std::string& signer) {
    using core::shell_quote;
    const auto rest = db::settings::resolve_vesko_rest_url(ctx.pool, ctx.state.enroll_port).url;
    const auto nats = db::settings::resolve_vesko_nats_url(ctx.pool).url.value_or("");
    // Without a NATS URL the note stands on its own line before the command
    // and a quoted placeholder holds the flag's place: a comment inside the
    // continued lines would end the command there when pasted.
    std::string out;
    if (nats.empty())
        out +=
            "# --ostrel-nats <nats-url>   (REQUIRED - set Settings → Vesko NATS URL; the vesko "
            "will not start without it)\n";
    out += "vesko agent \\\n";
    out += "  --ostrel-rest " + shell_quote(rest) + " \\\n";
    out += "  --ostrel-nats " + shell_quote(nats.empty() ? "<nats-url>" : nats) + " \\\n";
    out += "  --token " + shell_quote(token) + " \\\n";
    out += "  --ca-fingerprint " + shell_quote("sha256:" + ca_fingerprint) + " \\\n";
    // The last flag has no trailing backslash, since one would join whatever is pasted next to the
    // command. A flag added after it has to move the backslash along.
    out += "  --policy-signer-fp " + shell_quote("sha256:" + signer);
    return out;
}

// The cast drops the fraction, so 89.9 seconds left gives 89, and a time already past gives a
// negative number. An int32 holds about 68 years in seconds.
std::int32_t seconds_until(std::chrono::system_clock::time_point t) {
    const auto left =
        std::chrono::duration_cast<std::chrono::seconds>(t - std::chrono::system_clock::now());
    return static_cast<std::int32_t>(left.count());
}

// Puts together the answer for both deploy and re-enroll. The token is not asked for its expiry:
// that is computed from purpose, so the caller must pass the purpose that fits the token it
// created. The CA fingerprint is read once and reused, so the field and the command agree.
dto::action_result::Enrollment enrollment(const ActionContext& ctx, const std::string& token,
                                          const std::string& signer, const std::string& purpose) {
    dto::action_result::Enrollment e;
    e.token = token;
    e.ca_fingerprint = ca_pin(ctx);
    e.install_command = install_command(ctx, token, e.ca_fingerprint, signer);
    e.expires_in_seconds = seconds_until(::enrollment::compute_expiry(purpose));
    return e;
}

// Gives the endpoint as audit text, for example "a.example:443".
std::string endpoint_text(const ActionContext& ctx) {
    return ctx.asset.hostname + ":" + std::to_string(ctx.asset.port);
}

db::agents::AgentRow load_agent(const ActionContext& ctx, const std::string& id) {
    auto agent = db::agents::get_agent(ctx.pool, id);
    if (!agent) throw refusal(404, "no vesko agent " + id);
    return *agent;
}

// An empty result means no nats-server configuration path is set, and the lifecycle calls receive
// it as such.
std::optional<std::filesystem::path> nats_conf(const ActionContext& ctx) {
    if (!ctx.state.nats_server_conf_path) return std::nullopt;
    return std::filesystem::path(*ctx.state.nats_server_conf_path);
}

}  // namespace

// The request names the agent it means to rename, and it must be the one bound to this endpoint
// now. If the binding changed after the operator opened the page, this answers 404 instead of
// renaming another Vesko.
ActionResult run_arm(const ActionContext& ctx, const ma::RenameVesko& a) {
    const auto& vesko = endpoint_vesko(ctx);
    if (vesko != a.agent_id)
        throw refusal(404, "no vesko agent " + a.agent_id + " bound to this endpoint");
    const std::string name = core::trim(a.name);
    // Loaded before the rename because the audit row needs the old name.
    const auto agent = load_agent(ctx, a.agent_id);
    // An unchanged name skips the rule, so a Vesko whose present name does not fit it can be saved
    // again as it is. The check sees the trimmed name: " web-1 " is judged and stored as "web-1".
    if (name != agent.name && !db::agents::valid_vesko_name(name))
        throw refusal(400, "Vesko name must be 1-64 characters: letters, digits, '.', '_' or '-'");
    db::agents::rename_agent(ctx.pool, a.agent_id, name);
    audit(ctx, "fleet_vesko_renamed",
          {{"agent_id", a.agent_id},
           {"from_name", agent.name},
           {"hostname", ctx.asset.hostname},
           {"to_name", name}});
    return dto::action_result::Ok{};
}

// Needs no Vesko on the endpoint, since it is there to install one. The signer is checked before
// the token is made, so a refusal leaves no unused enrollment token behind.
ActionResult run_arm(const ActionContext& ctx, const ma::DeployVesko&) {
    const auto signer = signer_pin(ctx, "deploy");
    const auto token = ::enrollment::create_standard_enroll_token(ctx.pool);
    auto result = enrollment(ctx, token, signer, "standard");
    audit_text(ctx, "fleet_vesko_deploy_requested", endpoint_text(ctx));
    return result;
}

ActionResult run_arm(const ActionContext& ctx, const ma::ReenrollVesko&) {
    const auto& vesko = endpoint_vesko(ctx);
    const auto signer = signer_pin(ctx, "reenroll");
    // This token is created for the Vesko already bound to the endpoint, where deploy asks for a
    // standard one. The purpose passed on the next line has to match it, as the expiry is worked
    // out from that.
    const auto token = ::enrollment::create_reenroll_token(ctx.pool, vesko);
    auto result = enrollment(ctx, token, signer, "re_enroll");
    audit_text(ctx, "fleet_vesko_reenroll_requested", endpoint_text(ctx) + " agent_id=" + vesko);
    return result;
}

// The status and the CA are both checked before disable_agent runs, because that call is given the
// CA as well as the pool and should not start without it.
ActionResult run_arm(const ActionContext& ctx, const ma::DisableVesko&) {
    const auto& vesko = endpoint_vesko(ctx);
    const auto agent = load_agent(ctx, vesko);
    if (agent.status != "active") throw refusal(409, "vesko is not active", agent.status);
    if (!ctx.state.ca) throw core::Error("the built-in CA is not available");
    api::agent_lifecycle::disable_agent(ctx.pool, *ctx.state.ca, vesko, "fleet_vesko_disable",
                                        ctx.actor, nats_conf(ctx));
    audit_text(ctx, "fleet_vesko_disabled", endpoint_text(ctx) + " agent_id=" + vesko);
    return dto::action_result::Ok{};
}

ActionResult run_arm(const ActionContext& ctx, const ma::EnableVesko&) {
    const auto& vesko = endpoint_vesko(ctx);
    const auto agent = load_agent(ctx, vesko);
    // Accepts exactly the status "suspended", as disable accepts exactly "active". A Vesko in some
    // other status is refused by both, with that status in the answer.
    if (agent.status != "suspended") throw refusal(409, "vesko is not suspended", agent.status);
    // Takes no CA, unlike disable_agent: enabling issues no certificate, which is why the warning
    // below points to re-enrollment.
    api::agent_lifecycle::enable_agent(ctx.pool, vesko, ctx.actor, nats_conf(ctx));
    audit_text(ctx, "fleet_vesko_enabled", endpoint_text(ctx) + " agent_id=" + vesko);
    // Disable revoked its certificate: nats-server admits it again only
    // with a new one.
    logging::warn(kLogTarget, "vesko enabled; its certificate stays revoked",
                  {{"agent_id", vesko},
                   {"next_step",
                    "re-enroll it: the Re-enroll offer of this endpoint's Vesko-operations drawer "
                    "(Manage action reenroll_vesko) answers a new install command"}});
    return dto::action_result::Ok{};
}

}  // namespace api::ui::manage_actions
