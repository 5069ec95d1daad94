/*
 * Takes an emergency certificate request for one domain and turns it into a command queued for the
 * agent that holds the domain. The request passes its body, identity, switch and allowlist checks
 * before the agent is looked up. Without an agent the answer is a 409. Otherwise the command is
 * filled in, dispatched, audited and logged, and the caller gets a 202 with the command id.
 * Failures of the agent lookup or the dispatch end the request, whereas failures of the
 * certificate lookup, the binding lookup or the audit write do not.
 */
#include "api/admin/break_glass.hpp"

#include <nlohmann/json.hpp>

#include "auth/extract.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/auth/audit.hpp"
#include "db/fleet/bindings.hpp"
#include "db/auth/break_glass.hpp"
#include "db/certificates/certificate_lookups.hpp"
#include "http/body.hpp"
#include "renewal/renewal_domains.hpp"
#include "services/commands.hpp"

namespace api::admin {
namespace {

constexpr std::string_view kLog = "korvane_ostrel::api::admin";

// Sent exactly as written: the {id} in the subject is literal text for the reader and is not
// filled in.
constexpr const char* kQueuedNote =
    "Break-glass dispatches an internal_ca command to the Vesko agent over NATS. The agent "
    "generates a keypair locally, submits a CSR over korvane.vesko.{id}.csr, and the Ostrel's "
    "built-in CA signs it immediately; the agent then installs the returned certificate.";
// A scan no longer makes a Vesko the domain's agent: only a grant does.
constexpr const char* kNoAgentNote =
    "No active Vesko agent holds this domain. Without an agent, Ostrel cannot "
    "queue a generate_csr command and no certificate can be issued (private keys are never "
    "generated at Ostrel). To resolve: (1) deploy a Vesko agent to the target server, (2) make "
    "it the domain's holder (the Vesko's own enrolled host name, or adopt or declare the domain "
    "for that Vesko on the Manage page), (3) retry this break-glass request. "
    "Until then, certificate deployment for this domain requires manual operator action outside "
    "the system.";

http::Response internal_error() {
    return http::Response::json(500, nlohmann::json{{"error", "internal server error"}});
}

// Audit writes here are fire and forget: the answer is given regardless.
void audit(AppState& state, const std::string& event, const std::string& actor,
           const nlohmann::json& detail) {
    // Serializing the detail happens inside the try as well, so a text that dump() rejects costs
    // the audit row and raises nothing here.
    try {
        db::audit::insert_audit(*state.pool, event, actor, std::nullopt, detail.dump(), "v2");
    } catch (const std::exception&) {
    }
}

}  // namespace

const json::Record<BreakGlassRequest>& json_description(json::tag<BreakGlassRequest>) {
    // Static because the function returns a reference: the description is built on the first call
    // and must outlive every caller.
    static const auto d = json::Record<BreakGlassRequest>("BreakGlassRequest")
                              .field("domain", &BreakGlassRequest::domain)
                              .field("reason", &BreakGlassRequest::reason);
    return d;
}

bool break_glass_allowed(const std::vector<std::string>& allowlist, const std::string& domain) {
    // The lowered form serves this comparison only. An entry "Shop.Example" admits "shop.example",
    // and the request keeps its own spelling for the steps that follow.
    const auto wanted = core::to_lower(domain);
    for (const auto& entry : allowlist)
        if (core::to_lower(entry) == wanted) return true;
    return false;
}

http::Response break_glass_issue(AppState& state, const http::Request& req) {
    BreakGlassRequest ask;
    try {
        ask = http::read_json<BreakGlassRequest>(req);
    } catch (const http::ApiError& e) {
        return http::Response::text(e.status, e.message);
    }
    const auto actor = ::auth::extract_auth_context(state, req).actor();
    // The first failing check decides the answer: a caller without an identity gets 401 even for a
    // domain off the allowlist. Past this point *actor can be dereferenced without another test.
    if (!actor)
        return http::Response::json(401,
                                    nlohmann::json{{"error", "authenticated identity required"}});
    if (!state.break_glass_acme_fallback)
        return http::Response::json(
            403, nlohmann::json{
                     {"error", "break-glass not enabled (set BREAK_GLASS_ACME_FALLBACK=true)"}});
    if (!break_glass_allowed(state.break_glass_domains, ask.domain))
        return http::Response::json(
            403,
            nlohmann::json{{"error", "domain '" + ask.domain + "' not on break-glass allowlist"}});

    std::optional<std::string> agent;
    // A lookup that throws is kept apart from one that finds nothing: the first is a 500, the
    // second the 409 below, which tells the operator how to get an agent.
    try {
        agent = db::break_glass::find_agent_for_domain(*state.pool, ask.domain);
    } catch (const std::exception& e) {
        logging::error(kLog, "break-glass agent lookup failed",
                       {{"domain", ask.domain}, {"error", core::outermost_message(e)}});
        return internal_error();
    }
    if (!agent) {
        audit(state, "break_glass_no_agent", *actor,
              {{"domain", ask.domain},
               {"outcome", "no active agent found for domain"},
               {"reason", ask.reason}});
        logging::warn(kLog, "BREAK-GLASS rejected - no agent registered for domain",
                      {{"domain", ask.domain}, {"actor", *actor}, {"reason", ask.reason}});
        return http::Response::json(
            409, nlohmann::json{{"domain", ask.domain},
                                {"error",
                                 "no agent registered for domain - manual operator intervention "
                                 "required"},
                                {"note", kNoAgentNote}});
    }

    // The names the certificate seen on 443 already covers; none on failure.
    std::optional<std::string> sans;
    // Best effort: on an exception or an empty result sans stays unset, and the domain list is
    // then derived from the requested name alone. The empty test must come before front(), which
    // is undefined on an empty vector.
    try {
        const auto rows = db::certificates::list_certificates_for_hostname_scoped(
            *state.pool, core::to_lower(core::trim(ask.domain)), 443, std::nullopt);
        if (!rows.empty()) sans = rows.front().sans;
    } catch (const std::exception&) {
    }
    wire::command::v1::InternalCa command;
    command.domains = lifecycle::renewal_domains(ask.domain, sans);
    command.key_algo = "ecdsa_p384";
    command.break_glass = true;
    // The binding id is optional to the command: if the lookup throws, the field keeps its initial
    // value and the command is still sent.
    try {
        command.binding_id = db::bindings::get_active_binding_id_for_agent(
            *state.pool, core::AgentId::stored(*agent));
    } catch (const std::exception&) {
    }

    std::string command_id;
    // The command is moved into dispatch, so nothing below may read it; the returned id is what
    // ties the audit row, the log line and the reply together.
    try {
        command_id =
            services::commands::dispatch(state, core::AgentId::stored(*agent), std::move(command));
    } catch (const std::exception& e) {
        logging::error(kLog, "break-glass command dispatch failed",
                       {{"domain", ask.domain}, {"error", core::outermost_message(e)}});
        return internal_error();
    }
    // Written only after dispatch has returned, so no row says "queued" for a command whose
    // dispatch threw. As this write can fail silently, the log line after it carries the same
    // actor, reason and ids.
    audit(state, "break_glass_command_queued", *actor,
          {{"agent_id", *agent},
           {"command_id", command_id},
           {"domain", ask.domain},
           {"outcome", "internal_ca break-glass command queued for agent"},
           {"reason", ask.reason}});
    logging::warn(kLog, "BREAK-GLASS internal_ca command queued",
                  {{"domain", ask.domain},
                   {"actor", *actor},
                   {"reason", ask.reason},
                   {"agent_id", *agent},
                   {"command_id", command_id}});
    // 202 and not 200, because no certificate exists yet: the agent still has to send its CSR and
    // install what comes back.
    return http::Response::json(202, nlohmann::json{{"command_id", command_id},
                                                    {"domain", ask.domain},
                                                    {"note", kQueuedNote},
                                                    {"status", "queued"}});
}

}  // namespace api::admin
