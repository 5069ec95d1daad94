/*
 * Starts a renewal for the endpoint in the ActionContext, by an ordinary or an emergency route,
 * and builds the refusal texts that the header shares. The ordinary arm checks proof and running
 * renewals, gathers what a failed first issuance can hand on, calls create_renewal and turns the
 * exceptions it names into recorded refusals. The emergency arm demands break-glass state, a
 * written reason and a configured checklist, then inserts the renewal row itself, without
 * create_renewal or its pre-flight. In both arms their own checks come before the new renewal, and
 * side writes go through drop_failure so that losing one does not fail the action.
 */
#include "api/ui/manage_actions/renew.hpp"

#include "api/ui/manage_actions/arms.hpp"
#include "api/ui/manage_actions/records.hpp"
#include "core/text.hpp"
#include "db/inventory/adoption.hpp"
#include "db/certificates/certificate_lookups.hpp"
#include "db/fleet/commands.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/ca/profiles.hpp"
#include "db/renewals/renewals.hpp"
#include "db/inventory/scans.hpp"
#include "manage_domain/serving.hpp"
#include "services/renewal.hpp"

namespace api::ui::manage_actions {
namespace {

using services::renewal_preflight::PreflightRefusal;

// The separator goes before every part but the first, so {"a","b"} with "," gives "a,b" and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// What a retry of a failed first issuance reuses.
struct RetryInputs {
    std::vector<std::string> extra_names;
    std::optional<std::string> agent_id;
    std::optional<std::string> profile_id;
};

// Absent metadata, a value that is not an object, a missing key and a value that is not a string
// all come back as nullopt. A number stored under the key is therefore treated as not given, not
// converted.
std::optional<std::string> text_member(const std::optional<nlohmann::json>& obj, const char* key) {
    if (!obj || !obj->is_object()) return std::nullopt;
    auto it = obj->find(key);
    if (it == obj->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Collects the inputs in two steps: agent and profile come from the failed row's metadata, the
// extra names from the payload of the command it sent. The ids are read first, so they survive
// when the command is gone or its payload is unusable.
RetryInputs retry_inputs(const ActionContext& ctx, const db::renewals::RenewalRow& failed) {
    RetryInputs in;
    in.agent_id = text_member(failed.metadata, "agent_id");
    in.profile_id = text_member(failed.metadata, "profile_id");
    if (!failed.command_id) return in;
    drop_failure([&] {
        auto command = db::commands::get_command(
            ctx.pool, core::CommandId::parse_or_throw(*failed.command_id));
        if (!command) return;
        // With exceptions turned off, malformed JSON yields a discarded value, which is not an
        // object, so the next check covers it too.
        auto payload = nlohmann::json::parse(command->payload, nullptr, false);
        if (!payload.is_object()) return;
        auto domains = payload.find("domains");
        if (domains == payload.end() || !domains->is_array()) return;
        // The endpoint's own name is left out because the request carries it as hostname. The
        // comparison ignores case but the names are kept as written: for a.example, the domains
        // ["A.example","b.example"] leave just "b.example".
        const auto own = core::ascii_lower(ctx.asset.hostname);
        for (const auto& d : *domains)
            if (d.is_string() && core::ascii_lower(d.get<std::string>()) != own)
                in.extra_names.push_back(d.get<std::string>());
    });
    return in;
}

constexpr const char* kNoHolderMessage =
    "no Vesko holds this name: the Vesko that serves it is chosen by an operator (adopt with "
    "vesko_id, or declare_serving on the Veskos page); what other Veskos report of it is a "
    "claim";

void refuse_renew(const ActionContext& ctx, const std::string& code, const std::string& reason) {
    command_refusal(ctx, "renew", code, reason);
}

}  // namespace

std::vector<std::string> refusal_codes(const PreflightRefusal& refusal) {
    std::vector<std::string> codes;
    for (const auto& f : refusal.report().findings) codes.emplace_back(f.code);
    return codes;
}

// The first match in report order wins. With findings CannotTakeEffect "x" then Fatal "y", the
// state is "x" when only_fatal is false and "y" when it is true.
std::string refusal_state(const PreflightRefusal& refusal, bool only_fatal) {
    using services::renewal_preflight::PreflightGrade;
    const auto& findings = refusal.report().findings;
    for (const auto& f : findings)
        if (f.grade == PreflightGrade::Fatal ||
            (!only_fatal && f.grade == PreflightGrade::CannotTakeEffect))
            return std::string(f.code);
    return findings.empty() ? "preflight_refused" : std::string(findings.front().code);
}

std::string preflight_refusal_reason(const std::vector<std::string>& codes) {
    return "pre-flight refusal: " + join(codes, ",");
}

// The codes come from the caller and the messages from the refusal, so both must stem from the
// same refusal for the text to agree with itself.
std::string preflight_refusal_message(const std::vector<std::string>& codes,
                                      const PreflightRefusal& refusal) {
    std::vector<std::string> messages;
    for (const auto& f : refusal.report().findings) messages.push_back(f.message);
    return preflight_refusal_reason(codes) + " - " + join(messages, "; ");
}

ActionResult run_arm(const ActionContext& ctx, const ma::Renew& a) {
    const auto& host = ctx.asset.hostname;
    const auto port = ctx.asset.port;
    const auto record = db::hostname_records::ensure(ctx.pool, host, "scan");
    // The stored state is the fallback: if working out the effective one fails, proof keeps this
    // value and the check below still has something to judge.
    std::string proof = record.proof_state;
    drop_failure([&] { proof = db::hostname_records::effective_proof_state(ctx.pool, record); });
    // A failed first issuance lets a "candidate" hostname past the proof check. Such a service has
    // not had a certificate to show yet, and without this exception its retry would be refused for
    // that very reason.
    const auto failed =
        db::renewals::latest_failed_first_issuance_for_hostname_port(ctx.pool, host, port);
    if (!failed && proof == "candidate") {
        refuse_renew(ctx, "unproven_endpoint",
                     "hostname has never been observed actually serving a certificate");
        throw refusal(409, "this service has never been observed actually serving a certificate",
                      "candidate");
    }
    if (db::renewals::has_active_renewal_for_target_host_port(ctx.pool, host, port))
        throw refusal(409, "a renewal is already in progress for this service", "renewal_active");
    // This stands after the check for an active renewal, so a request refused there acknowledges
    // nothing. The failed row was read earlier, so the retry inputs below still come from it.
    drop_failure([&] { services::renewal::acknowledge_failed_renewals(ctx.state, host, port); });

    RetryInputs retry;
    if (failed) retry = retry_inputs(ctx, *failed);
    services::renewal::RenewalRequest request;
    request.hostname = host;
    request.port = port;
    request.initiated_by = failed ? "api_manage_retry" : "api_manage";
    request.additional_names = retry.extra_names;
    request.fleet_id = ctx.fleet_id;
    // This parse is outside drop_failure and the try block below, so a malformed stored agent id
    // ends the action here, before a renewal is created.
    if (retry.agent_id) request.agent_id = core::AgentId::parse_or_throw(*retry.agent_id);
    request.profile_id = retry.profile_id;
    request.first_issuance = failed.has_value();
    request.override_preflight = a.override_preflight;

    // Held as an optional because it is filled inside the try block. Each handler below ends in a
    // throw, so the dereference after the block is reached with a value. A new handler must throw
    // as well.
    std::optional<services::renewal::RenewalOutcome> created;
    try {
        created = services::renewal::create_renewal(ctx.state, request);
    } catch (const services::renewal::NoHolder&) {
        refuse_renew(ctx, "no_holder", "no Vesko holds this name");
        throw refusal(409, kNoHolderMessage, "no_holder");
    } catch (const services::renewal::NoActiveVesko&) {
        refuse_renew(ctx, "no_agent", "no active Vesko agent serves this endpoint");
        throw refusal(409, "no active Vesko agent serves this endpoint", "no_agent");
    } catch (const PreflightRefusal& r) {
        const auto codes = refusal_codes(r);
        // The override flag picks the state: with the override given, a CannotTakeEffect finding
        // is passed over in favour of the first Fatal one, so the state names what still stood in
        // the way.
        const std::string state = refusal_state(r, a.override_preflight);
        refuse_renew(ctx, state, preflight_refusal_reason(codes));
        std::vector<std::string> messages;
        for (const auto& f : r.report().findings) messages.push_back(f.message);
        nlohmann::ordered_json meta;
        meta["codes"] = codes;
        meta["next_step"] = services::renewal_preflight::next_step(r.report(), host,
                                                                   ctx.state.internal_domains);
        activity_event(ctx, activity::Severity::Warning, activity::EventCategory::Renewal,
                       "Renewal refused for " + ticked(host) + " - " + join(messages, "; "),
                       std::move(meta));
        throw refusal(409, preflight_refusal_message(codes, r), state, true);
    } catch (const core::Error& e) {
        // Handlers are tried in order, so this general one has to stay last. The plain throw
        // passes on the same exception object with its type intact, once the refusal is recorded.
        refuse_renew(ctx, "renewal_error", e.chain().front());
        throw;
    }
    const auto& outcome = *created;

    // The link needs the new renewal's id, so it can be written no earlier. By now the renewal
    // exists, and failing the action over the link would misreport it.
    if (failed)
        drop_failure([&] { db::renewals::set_retry_of(ctx.pool, outcome.renewal_id, failed->id); });
    drop_failure([&] {
        db::inventory::set_fleet_last_command_status(ctx.pool, ctx.fleet_id,
                                                     "renew_queued:" + outcome.command_id);
    });
    audit(ctx, "renewal_requested",
          {{"hostname", host},
           {"method", outcome.method},
           {"override_preflight", a.override_preflight},
           {"port", port},
           {"renewal_id", outcome.renewal_id}});
    fleet_asset_changed(ctx);
    nlohmann::ordered_json meta;
    meta["method"] = outcome.method;
    // Findings that come back with a successful outcome did not block it, so they are passed on as
    // notices. The key is left out when there are none.
    if (!outcome.findings.empty()) {
        auto notices = nlohmann::ordered_json::array();
        for (const auto& f : outcome.findings) notices.push_back(f.message);
        meta["preflight_notices"] = std::move(notices);
    }
    meta["renewal_id"] = outcome.renewal_id;
    activity_event(ctx, activity::Severity::Info, activity::EventCategory::Renewal,
                   "Manual renewal triggered for " + ticked(host) + " by operator",
                   std::move(meta));
    return dto::action_result::Ok{};
}

// Unlike the ordinary arm, this one inserts the row directly, so the proof check, the pre-flight
// and the inputs of an earlier failure play no part here.
ActionResult run_arm(const ActionContext& ctx, const ma::EmergencyRenew& a) {
    const auto& host = ctx.asset.hostname;
    const auto port = ctx.asset.port;
    if (ctx.asset.fleet_state != "fleet_break_glass")
        throw refusal(409, "service is not in break-glass state", ctx.asset.fleet_state);
    if (db::renewals::has_active_renewal_for_target_host_port(ctx.pool, host, port))
        throw refusal(409, "a renewal is already in progress for this service", "renewal_active");
    // Trimmed before counting, so blanks at either end do not help a short reason reach ten
    // characters.
    const std::string reason = core::trim(a.reason);
    // Characters, not bytes.
    std::size_t chars = 0;
    // In UTF-8 a continuation byte has the top bits 10, so bytes that mask to 0x80 are skipped.
    // "é" is C3 A9: C3 masks to C0 and counts, A9 masks to 80 and does not, which makes one
    // character.
    for (unsigned char c : reason)
        if ((c & 0xc0) != 0x80) ++chars;
    if (chars < 10) throw refusal(400, "reason must be at least 10 characters");
    const auto checklist =
        db::adoption::get_checklist(ctx.pool, ctx.asset.inventory_asset_id.value_or(""));
    if (!checklist) throw refusal(409, "adoption checklist not found", "unconfigured");
    // "break_glass" counts as no choice here, because it names the state the service is in and
    // gives no method to renew by.
    auto unchosen = [](const std::string& v) {
        return v == "unchosen" || v == "undecided" || v == "break_glass";
    };
    if (unchosen(checklist->issuance_path))
        throw refusal(409, "cannot emergency-renew: issuance path not configured", "unconfigured");
    if (unchosen(checklist->delivery_mode))
        throw refusal(409, "cannot emergency-renew: delivery mode not configured", "unconfigured");
    drop_failure([&] { db::profiles::add_acme_domain(ctx.pool, host); });
    const auto& path = checklist->issuance_path;
    // The fallback takes in every path not named here: "http01" stays itself, "direct_dns" and
    // "delegated_dns" become "dns01", and anything else means "builtin_ca". A new path in the
    // checklist needs its own branch or it lands on the built-in CA.
    const std::string method = path == "http01"                                    ? "http01"
                               : (path == "direct_dns" || path == "delegated_dns") ? "dns01"
                                                                                   : "builtin_ca";
    const auto target_id = db::scans::synthetic_target_id(host, port);
    std::optional<db::certificates::CertificateRow> predecessor;
    // The predecessor is optional. If the lookup fails or finds nothing, the renewal is inserted
    // without one instead of being held up.
    drop_failure([&] {
        predecessor = manage_domain::serving::pick_predecessor(
            db::certificates::list_certificates_for_target(ctx.pool, target_id));
    });
    const auto renewal_id = db::renewals::insert_renewal(
        ctx.pool, target_id, predecessor ? std::optional(predecessor->id) : std::nullopt, method,
        std::string("emergency"), std::nullopt, std::nullopt, std::nullopt);
    // The metadata is a second write after the insert, and losing it leaves the renewal in place.
    // The reason is also kept by the audit call below, outside drop_failure. The previous ARI id
    // is an explicit JSON null when there is no predecessor or it has none.
    drop_failure([&] {
        nlohmann::json meta = {
            {"reason", reason},
            {"issuance_path", checklist->issuance_path},
            {"delivery_mode", checklist->delivery_mode},
            {"previous_ari_cert_id", predecessor && predecessor->ari_cert_id
                                         ? nlohmann::json(*predecessor->ari_cert_id)
                                         : nlohmann::json(nullptr)}};
        db::renewals::update_renewal_metadata(ctx.pool, renewal_id, meta);
    });
    audit_text(ctx, "emergency_renewal", reason);
    return dto::action_result::Ok{};
}

}  // namespace api::ui::manage_actions
