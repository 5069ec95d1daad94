/*
 * Turns each active break-glass certificate into an ACME DNS-01 order queued for the agent that
 * serves its domain. For one certificate after another, the loop derives the domain from the
 * subject, finds the agent, settles the names to order, dispatches the command, then audits and
 * logs it. A failed agent lookup or dispatch costs that certificate its turn and the loop goes on.
 * Nothing here remembers earlier runs: the active list is read afresh, and a command handed back
 * by the queue is told from a new one by its creation time.
 */
#include "lifecycle/break_glass.hpp"

#include <nlohmann/json.hpp>

#include "ca/cert_info.hpp"
#include "command/v1.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"
#include "crypto/openssl.hpp"
#include "db/auth/audit.hpp"
#include "db/auth/break_glass.hpp"
#include "db/certificates/certificate_lookups.hpp"
#include "db/fleet/commands.hpp"
#include "lifecycle/timing.hpp"
#include "renewal/renewal_domains.hpp"
#include "services/commands.hpp"

namespace lifecycle {

namespace {
constexpr std::string_view kTarget = "korvane_ostrel::lifecycle";
namespace cmd = wire::command::v1;
}  // namespace

std::string break_glass_domain(std::string_view subject) {
    constexpr std::string_view prefix = "service:";
    auto cn = db::break_glass::subject_common_name(subject);
    // The match is case-sensitive and made once: "service:api.example.org" becomes
    // "api.example.org", while "Service:api" stays whole.
    if (std::string_view(cn).starts_with(prefix)) cn.erase(0, prefix.size());
    return cn;
}

namespace {
// The DNS names the CA signed into the certificate, as a JSON array; none
// when its PEM cannot be read.
std::optional<std::string> signed_names(const std::string& cert_pem) {
    try {
        auto cert = crypto::x509_from_pem(cert_pem);
        const auto info = ca::extract_cert_info(cert.get());
        // An empty list is reported as no names, not as "[]", so the caller handles it like an
        // unreadable certificate.
        if (info.sans.empty()) return std::nullopt;
        // dump() throws on a name that is not valid UTF-8; the catch turns that into no names as
        // well.
        return nlohmann::json(info.sans).dump();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Whether the command was stored at or after `since`, not an open one reused.
bool queued_now(db::Pool& pool, const std::string& command_id,
                std::chrono::system_clock::time_point since) {
    try {
        const auto row = db::commands::get_command(pool, core::CommandId::stored(command_id));
        if (!row) return true;
        const auto created = core::parse_rfc3339(row->created_at);
        // A creation time that does not parse counts as queued now, with the same bias as a
        // missing row or a failed read.
        return !created || *created >= since;
    } catch (const std::exception&) {
        return true;  // unsure: one row too many rather than none
    }
}
}  // namespace

void run_break_glass_recovery(AppState& state) {
    if (!state.break_glass_acme_fallback) return;
    auto& pool = *state.pool;
    const auto certs = db::break_glass::list_active_break_glass_certs(pool);
    if (!certs.empty())
        logging::info(kTarget, "Checking break-glass certs for ACME recovery via command queue",
                      {{"count", certs.size()}});
    for (const auto& bg : certs) {
        const auto domain = break_glass_domain(bg.subject);
        std::optional<std::string> agent;
        try {
            // A lookup set on the state takes precedence; the database is asked only when there is
            // none.
            agent = state.find_agent_for_domain
                        ? state.find_agent_for_domain(domain)
                        : db::break_glass::find_agent_for_domain(pool, domain);
        } catch (const std::exception& e) {
            logging::error(
                kTarget, "Failed to look up agent for break-glass recovery",
                {{"domain", domain}, {"serial", bg.serial}, {"error", core::outermost_message(e)}});
            continue;
        }
        if (!agent) {
            logging::warn(kTarget, "No active agent for domain - cannot queue break-glass recovery",
                          {{"domain", domain}, {"serial", bg.serial}});
            continue;
        }
        std::optional<std::string> sans;
        try {
            // A read error leaves sans unset, just as a missing record or one without names does,
            // so all three reach the fallback below.
            if (auto rec = db::certificates::get_certificate(pool, bg.id)) sans = rec->sans;
        } catch (const std::exception&) {
        }
        // No observation shares the CA row's id; the names it signed stand in.
        if (!sans) sans = signed_names(bg.cert_pem);
        const bool dns_configured = any_dns_provider_configured(state);
        // The two order types are distinct, so the lambda is generic; its fixed return type gives
        // both arms of the conditional below one common type.
        auto order = [&](auto p) -> cmd::CommandPayload {
            p.domains = renewal_domains(domain, sans);
            p.key_algo = "ecdsa_p384";
            return p;
        };
        const auto payload =
            dns_configured ? order(cmd::AcmeDns01Direct{}) : order(cmd::AcmeDns01Manual{});
        std::string command_id;
        // Taken before the dispatch, so that a command stored by it is not older than this moment.
        // Taken afterwards, a new command could pass for a reused one and lose its audit row.
        const auto before = std::chrono::system_clock::now();
        try {
            command_id =
                services::commands::dispatch(state, core::AgentId::stored(*agent), payload);
        } catch (const std::exception& e) {
            logging::warn(kTarget,
                          "Failed to queue break-glass recovery command - will retry next cycle",
                          {{"domain", domain},
                           {"serial", bg.serial},
                           {"agent_id", *agent},
                           {"error", core::outermost_message(e)}});
            continue;
        }
        // The queue hands back the outstanding command while one is open: it
        // was audited and logged when it was queued.
        if (!queued_now(pool, command_id, before)) continue;
        // The command is already queued here, so a failed audit write is swallowed and the log
        // line below still records the order.
        try {
            nlohmann::ordered_json detail{{"agent_id", *agent},
                                          {"break_glass_serial", bg.serial},
                                          {"command_id", command_id},
                                          {"domain", domain}};
            db::audit::insert_audit(pool, "break_glass_recovery_queued",
                                    std::string("system:lifecycle"), std::nullopt, detail.dump(),
                                    std::nullopt, bg.serial);
        } catch (const std::exception&) {
        }
        logging::info(kTarget, "Queued generate_csr for break-glass recovery",
                      {{"domain", domain},
                       {"serial", bg.serial},
                       {"agent_id", *agent},
                       {"command_id", command_id}});
    }
}

}  // namespace lifecycle
