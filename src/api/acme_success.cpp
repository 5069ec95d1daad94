/*
 * Records a certificate an ACME order has just delivered and retires the break-glass certificates
 * it replaces. finalize_acme_success reads the serial and dates from the PEM, stores the
 * certificate, marks the open renewal issued, stamps the account, writes the audit entry, revokes
 * and then announces the success. Only unreadable metadata makes it answer with a failure: the
 * certificate already exists by then, so a database error in a later step must not keep it from
 * the Vesko.
 */
#include "api/acme_success.hpp"

#include "acme/cert_facts.hpp"
#include "activity/activity.hpp"
#include "ca/client.hpp"
#include "ca/keystore.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/auth/audit.hpp"
#include "db/auth/break_glass.hpp"
#include "db/renewals/renewals.hpp"
#include "db/ca/revocation.hpp"
#include "services/revocation.hpp"

namespace api::agent_commands {

namespace {

constexpr std::string_view kTarget = "agent_commands";
constexpr const char* kSuperseded = "superseded";

// Revokes at the CA with its records, all or nothing. Returns the problem
// text, empty when everything held.
std::string retire(AppState& state, const db::break_glass::BreakGlassCertRow& row,
                   const std::string& acme_serial, const std::string& actor) {
    // Has no subject because the caller puts one in front: the log line begins "break-glass
    // certificate was NOT revoked after", and the activity adds the serial and name.
    const auto not_revoked = [&](const std::string& error) {
        return "was NOT revoked after ACME certificate `" + acme_serial + "` replaced it: " +
               error + ". It stays valid until it expires";
    };
    services::revocation::BuiltinRevocation record;
    record.serial = row.serial;
    record.reason = kSuperseded;
    record.revoked_by = actor;
    record.own_rows_only = false;
    record.audit_event = "break_glass_revoked_by_acme";
    record.actor = actor;
    record.audit_detail =
        "break-glass serial=" + row.serial + " revoked, replaced by ACME cert serial=" + acme_serial;
    try {
        // A refusal flagged `already` counts as success, since the wanted end state holds; any
        // other refusal or exception becomes the problem text.
        if (auto refused = services::revocation::revoke_at_builtin_ca(state, record);
            refused && !refused->already)
            return not_revoked(refused->text);
    } catch (const std::exception& e) {
        return not_revoked(e.what());
    }
    return {};
}

}  // namespace

// Handles each certificate on its own: a failed revocation is logged and shown as an activity,
// then the loop goes on. If the list cannot be read, nothing is revoked and only the error line
// tells of it.
void revoke_superseded_break_glass(AppState& state, const std::vector<std::string>& domains,
                                   const std::string& acme_serial, const std::string& actor) {
    std::vector<db::break_glass::BreakGlassCertRow> rows;
    try {
        rows = db::break_glass::list_active_break_glass_certs(*state.pool);
    } catch (const std::exception& e) {
        logging::error(kTarget, "listing break-glass certificates to supersede",
                       {{"error", e.what()}});
        return;
    }
    constexpr std::string_view kService = "service:";
    for (const auto& row : rows) {
        // The subject "service:Web.example.com" is compared as "web.example.com". `name` is a view
        // into row.subject, which outlives it within this iteration.
        std::string_view name = row.subject;
        if (name.starts_with(kService)) name.remove_prefix(kService.size());
        const auto lname = core::ascii_lower(name);
        bool ours = false;
        // Whole names are compared, so an order for "*.example.com" does not retire a certificate
        // for "a.example.com".
        for (const auto& d : domains) ours = ours || core::ascii_lower(d) == lname;
        if (!ours) continue;

        const auto problem = retire(state, row, acme_serial, actor);
        if (problem.empty()) continue;
        logging::error(kTarget, "break-glass certificate " + problem, {{"serial", row.serial}});
        if (state.activity) {
            nlohmann::ordered_json meta;
            meta["cert_serial"] = row.serial;
            meta["replacement_serial"] = acme_serial;
            state.activity->emit_event(activity::Severity::Error, activity::EventCategory::Renewal,
                                       "Break-glass certificate `" + row.serial + "` for `" +
                                           std::string(name) + "` " + problem,
                                       std::string(name), std::nullopt, std::move(meta));
        }
    }
}

LaneResult finalize_acme_success(const std::optional<AcmeAccountRef>& account, const CsrContext& ctx,
                                 const std::string& cert_pem, const std::string& chain_pem) {
    acme::AcmeCertMeta meta;
    try {
        meta = acme::parse_cert_metadata(cert_pem);
    } catch (const core::Error& e) {
        return LaneResult::fail("failed to parse ACME cert metadata: " + e.chain().front());
    } catch (const std::exception& e) {
        return LaneResult::fail(std::string("failed to parse ACME cert metadata: ") + e.what());
    }
    auto& state = ctx.state;
    // Revocation takes a plain string, so a missing actor becomes empty there; the renewal and
    // audit calls still receive the optional itself.
    const std::string actor = ctx.actor.value_or("");
    const std::string& serial = meta.serial;

    try {
        // A single insert that needs no transaction around it. Its failure is swallowed, and the
        // steps below use the parsed metadata, not the stored row.
        state.pool->autocommit([&](pqxx::nontransaction& tx) {
            ca::keystore::insert_ca_cert_with_command(tx, serial, meta.subject, cert_pem,
                                                      core::format_iso(meta.not_before),
                                                      core::format_iso(meta.not_after),
                                                      ctx.command_id);
        });
    } catch (const std::exception&) {
    }

    std::optional<db::renewals::RenewalRow> open;
    try {
        open = db::renewals::find_open_renewal_by_command_id(*state.pool, ctx.command_id);
    } catch (const std::exception&) {
    }
    if (open) {
        try {
            db::renewals::mark_renewal_issued(
                *state.pool, open->id, serial, ctx.actor, std::string("csr_order_acme"), cert_pem,
                chain_pem.empty() ? std::nullopt : std::optional<std::string>(chain_pem));
        } catch (const std::exception&) {
        }
        if (account) {
            try {
                // false means a stamp was already there, which is harmless and logged at debug; an
                // exception means the stamp was not recorded and is logged as a warning.
                if (!db::renewals::stamp_issuing_account(
                        *state.pool, open->id, *account))
                    logging::debug(kTarget, "issuing-account stamp already present",
                                   {{"renewal_id", open->id}});
            } catch (const std::exception& e) {
                logging::warn(kTarget, "issuing-account stamp lost",
                              {{"renewal_id", open->id}, {"error", e.what()}});
            }
        }
    }

    try {
        db::audit::insert_audit(*state.pool, "csr_order_issued_acme", ctx.actor, std::nullopt,
                                "serial=" + serial + ", domains=" + list_notation(ctx.domains) +
                                    ", source=acme",
                                std::nullopt, serial);
    } catch (const std::exception&) {
    }

    // Runs after the attempts to record the new certificate, and its problems do not change the
    // reply.
    revoke_superseded_break_glass(state, ctx.domains, serial, actor);

    if (state.activity) {
        // An empty domain list is tolerated: the title then shows an empty name and the event
        // carries no hostname.
        const std::string host = ctx.domains.empty() ? std::string() : ctx.domains.front();
        nlohmann::ordered_json m;
        m["serial"] = serial;
        m["domains"] = ctx.domains;
        m["method"] = "acme_dns01";
        state.activity->emit_event(
            activity::Severity::Success, activity::EventCategory::Renewal,
            "Certificate issued via ACME for `" + host + "` - serial `" + serial + "`",
            ctx.domains.empty() ? std::nullopt : std::optional<std::string>(host), std::nullopt,
            std::move(m));
    }
    return LaneResult::ok(CsrOrderReply::issued(cert_pem, chain_pem, serial));
}

}  // namespace api::agent_commands
