// The revoke action: the certificate is revoked by the authority that can
// (the built-in CA, the ACME account that ordered it, or the Vesko that
// ordered it), then the Vesko is told, destroying the key when asked.
#include "acme/registry.hpp"
#include "api/ui/manage_actions/arms.hpp"
#include "api/ui/manage_actions/holder.hpp"
#include "api/ui/manage_actions/records.hpp"
#include "db/auth/break_glass.hpp"
#include "db/certificates/certificate_lookups.hpp"
#include "db/certificates/certificates.hpp"
#include "db/certificates/lineage.hpp"
#include "db/renewals/renewal_profiles.hpp"
#include "db/ca/revocation.hpp"
#include "db/certificates/key_paths.hpp"
#include "services/commands.hpp"
#include "services/revocation.hpp"

namespace api::ui::manage_actions {
namespace {

namespace rv = services::revocation;
using db::certificates::CertificateRow;
using nlohmann::ordered_json;

constexpr const char* kUnknownKeyPath =
    "cannot determine key path - no key file is recorded for this certificate on its Vesko (the "
    "Ostrel never installed it there, or its directory holds another certificate now); revoke "
    "without destroying the key, and remove the key on the Vesko by hand";

// Records the refusal, then returns the error instead of throwing it. The caller writes the throw,
// which lets refuse_revoke add to the error first and keeps the exit visible at the call site.
http::ApiError refuse_revoke_stale(const ActionContext& ctx, const std::string& code,
                                   const std::string& message) {
    command_refusal(ctx, "revoke", code, message);
    return refusal(409, message, code);
}

// Adds an activity event and the refused flag to what refuse_revoke_stale does. It is used once an
// authority was asked and declined, while the plain form serves the check for an agent before
// that.
http::ApiError refuse_revoke(const ActionContext& ctx, const CertificateRow& cert,
                             const std::string& lane, const std::string& code,
                             const std::string& message) {
    auto e = refuse_revoke_stale(ctx, code, message);
    ordered_json meta;
    meta["cert_serial"] = cert.serial;
    meta["code"] = code;
    meta["lane"] = lane;
    activity_event(ctx, activity::Severity::Error, activity::EventCategory::Command,
                   "Certificate revocation refused for " + ticked(ctx.asset.hostname) + " (" +
                       code + "): " + message,
                   std::move(meta), false);
    e.refused = true;
    return e;
}

// Kept apart from refuse_revoke because no answer is not a refusal: the status is 502 instead of
// 409, the event is a warning, and the refused flag is not set here. Nothing has been marked by
// this point, so the operator can repeat the action.
http::ApiError revoke_ca_unreachable(const ActionContext& ctx, const CertificateRow& cert,
                                     const std::string& lane, const std::string& failure) {
    const std::string message =
        "the issuing CA could not answer, so nothing was revoked or marked - try again: " + failure;
    command_refusal(ctx, "revoke", "ca_unreachable", message);
    ordered_json meta;
    meta["cert_serial"] = cert.serial;
    meta["code"] = "ca_unreachable";
    meta["lane"] = lane;
    activity_event(ctx, activity::Severity::Warning, activity::EventCategory::Command,
                   "Certificate revocation for " + ticked(ctx.asset.hostname) +
                       " got no answer from the CA (ca_unreachable): " + message,
                   std::move(meta), false);
    return refusal(502, message, "ca_unreachable");
}

// A failed record after the CA revoked: the operator runs Revoke again.
http::ApiError recording_failed(const std::string& prefix, const std::exception& e) {
    return http::ApiError::from_error(
        core::Error(prefix + core::outermost_message(e) +
                    ". Run Revoke again - the CA answers already-revoked and the record is "
                    "retried."));
}

// Returns nullopt on success and the error to throw on failure, so an exception from the database
// does not escape with a text that hides that the CA has already revoked. A missing reason is
// stored as "unspecified".
std::optional<http::ApiError> mark_or_report(db::Pool& pool, const CertificateRow& cert,
                                             const std::optional<std::string>& raw_reason) {
    try {
        core::with_context("mark_certificate_revoked", [&] {
            db::certificates::mark_certificate_revoked(pool, cert.serial, cert.issuer,
                                                       raw_reason.value_or("unspecified"));
        });
        return std::nullopt;
    } catch (const std::exception& e) {
        return recording_failed(
            "the CA revoked certificate " + cert.serial + ", but the Ostrel could not record it: ",
            e);
    }
}

// Built from the table itself, so the text shown to the operator follows when a reason is added or
// removed.
std::string reasons_list() {
    std::string out;
    for (const char* r : db::revocation::kRevocationReasons) {
        if (!out.empty()) out += ", ";
        out += r;
    }
    return out;
}

}  // namespace

// Runs in a fixed order: checks, then revocation at the CA where the Ostrel can do that itself,
// then the command to the Vesko. A revocation is not rolled back by anything below it, so whatever
// can be refused from local data, such as a missing agent or key path, has to be settled before
// the CA is asked.
ActionResult run_arm(const ActionContext& ctx, const ma::Revoke& a) {
    const auto& host = ctx.asset.hostname;
    const auto port = ctx.asset.port;
    if (a.cert_id.empty()) throw refusal(400, "cert_id is required");
    const auto cert = db::certificates::get_certificate(ctx.pool, a.cert_id);
    if (!cert) throw refusal(404, "no certificate " + a.cert_id);
    // The id comes from the request and could name a certificate of another endpoint, so existence
    // alone is not enough. Both cases answer 404.
    if (!db::certificates::certificate_belongs_to_hostname(ctx.pool, *cert, host, port,
                                                           ctx.asset.agent_id))
        throw refusal(404, "no certificate " + a.cert_id + " for this endpoint");
    if (cert->revoked)
        throw refusal(409, "certificate " + a.cert_id + " is already revoked", "revoked");
    const auto authority = db::certificates::revocation_authority(ctx.pool, *cert);
    if (authority == db::certificates::RevocationAuthority::NotRevocable)
        throw refusal(409,
                      "certificate " + a.cert_id +
                          " was not issued by the internal CA or ordered through Korvane, so no "
                          "CA can revoke it on this endpoint's behalf",
                      "not_revocable", true);
    // The CA's own record is the truth of a revocation it made: written once.
    if (authority == db::certificates::RevocationAuthority::InternalCa &&
        db::revocation::prior_revocation(
            ctx.pool, cert->serial_der_hex && !cert->serial_der_hex->empty() ? *cert->serial_der_hex
                                                                             : cert->serial))
        throw refusal(409, "certificate " + a.cert_id + " is already revoked", "revoked");
    // Three outcomes follow from the lane. The built-in CA and the Ostrel's own ACME account are
    // handled here. In any other lane neither internal nor ostrel is set, nothing is revoked in
    // this function, and the command sent at the end is what asks the Vesko to do it.
    const auto lane = rv::decide_revoke_lane(
        ctx.pool, *cert, host, authority == db::certificates::RevocationAuthority::OstrelOrdered);
    const std::string lane_name = rv::lane_text(lane);
    const std::string issuer_type = rv::issuer_type_text(lane);
    const bool internal = std::holds_alternative<rv::InternalCa>(lane);
    // Points into lane, and is null when the variant holds another alternative. The lane must
    // therefore stay alive and unchanged while this pointer is in use.
    const auto* ostrel = std::get_if<rv::OstrelAcme>(&lane);

    // Stays false when the hostname has no renewal profile or the profile cannot be read.
    bool staging = false;
    drop_failure([&] {
        if (auto p = db::renewal_profiles::get_hostname_renewal_profile(ctx.pool, host))
            staging = p->staging;
    });
    // The reason is kept in two forms. This one always has a text, for the CA calls, the validity
    // check and the audit detail, while raw_reason preserves the fact that none was given and goes
    // into the command.
    const std::string reason = a.reason.empty() ? "unspecified" : a.reason;
    const std::optional<std::string> raw_reason =
        a.reason.empty() ? std::nullopt : std::optional(a.reason);
    std::optional<core::AgentId> agent;
    // An agent is needed to destroy a key or to carry out a revocation outside the Ostrel's ACME
    // lane. The built-in CA lane also looks one up, so the Vesko can be told. A plain revoke in
    // the ACME lane skips this and leaves agent empty.
    if (a.destroy_key || !ostrel) {
        // The key is where the certificate went; the endpoint's own agent
        // stands in only for a certificate no record gives to an agent. A
        // holder that is not active cannot be told: refused below, before
        // anything is revoked.
        drop_failure([&] {
            if (auto holder = db::break_glass::recorded_holder(ctx.pool, cert->serial)) {
                if (holder->active) agent = core::AgentId::stored(holder->agent_id);
            } else {
                agent = endpoint_agent(ctx);
            }
        });
    }
    // Only a key path that Vesko reported for this certificate is sent: a
    // file named after the certificate's may hold another key, or none.
    std::string key_path;
    if (agent) {
        // A plain revoke does without the path when it cannot be read.
        const auto read = [&] {
            key_path = db::key_paths::known(ctx.pool, cert->id, *agent).value_or("");
        };
        // For key destruction the path is essential, so a failed read ends the action while
        // nothing has been revoked yet.
        if (a.destroy_key)
            read();
        else
            drop_failure(read);
    }
    // The agent is part of the condition so that a missing agent falls through to the no_agent
    // refusal below, instead of being reported as an unknown key path.
    if (a.destroy_key && agent && key_path.empty()) throw refusal(400, kUnknownKeyPath);
    // The list is enforced here for the built-in CA alone; other lanes pass the operator's text
    // on. An empty reason has already become "unspecified" and is checked like any other.
    if (internal && !db::revocation::is_valid_revocation_reason(reason))
        throw refusal(400,
                      "revocation reason for an internally-issued certificate must be one of: " +
                          reasons_list());
    // A failed holder lookup, an inactive holder and an endpoint without an agent all end here,
    // since each leaves agent empty.
    if ((a.destroy_key || !ostrel) && !agent)
        throw refuse_revoke_stale(ctx, "no_agent", "no active Vesko agent found for this endpoint");

    // Shared by the two lanes that revoke here: the built-in CA receives it with its record, and
    // the ACME lane adds the account and renewal before auditing it.
    nlohmann::json revoked_detail = {{"cert_serial", cert->serial},
                                     {"destroy_key", a.destroy_key},
                                     {"hostname", host},
                                     {"issuer_type", issuer_type},
                                     {"lane", lane_name},
                                     {"port", port},
                                     {"reason", reason}};
    // Remembers whether the certificate is already revoked when the command goes out. The error
    // text and the audit event further down depend on it.
    bool revoked_at_ca = false;
    if (internal) {
        if (!ctx.state.ca_client) throw core::Error("the built-in CA is not available");
        // The CA's list, its rows, the observations and the audit row take
        // effect together, or nothing does.
        rv::BuiltinRevocation record;
        record.serial = cert->serial;
        record.reason = reason;
        record.audit_event = "certificate_revoked";
        record.actor = ctx.actor;
        record.audit_target = ctx.fleet_id;
        record.audit_detail = revoked_detail;
        std::optional<rv::BuiltinRefusal> refused;
        try {
            refused = rv::revoke_at_builtin_ca(ctx.state, record);
        } catch (const std::exception& e) {
            throw http::ApiError::from_error(core::Error(
                "the internal CA could not record the revocation of certificate " + cert->serial +
                " in ca_revocations, so nothing was revoked: " + core::outermost_message(e) +
                ". Run Revoke again."));
        }
        // An empty optional means the CA revoked. A refusal splits in two: already revoked gives
        // the same 409 as the checks above, and any other is recorded as ca_refused.
        if (refused && refused->already)
            throw refusal(409, "certificate " + a.cert_id + " is already revoked", "revoked");
        if (refused)
            throw refuse_revoke(
                ctx, *cert, lane_name, "ca_refused",
                "the internal CA did not revoke this certificate: " + refused->text);
        revoked_at_ca = true;
    } else if (ostrel) {
        auto result = rv::revoke_at_issuing_ca(ctx.state, *cert, ostrel->renewal, reason);
        if (const auto* f = std::get_if<rv::RevokeFailure>(&result)) {
            // Each case throws, so the std::get below is reached when the result holds the
            // account. A failure kind added without a case here would fall through and make
            // std::get throw bad_variant_access.
            switch (f->kind) {
                case rv::RevokeFailure::Kind::Unavailable:
                    throw refuse_revoke(ctx, *cert, lane_name, "ca_unavailable", f->message);
                case rv::RevokeFailure::Kind::Refused:
                    throw refuse_revoke(
                        ctx, *cert, lane_name, "ca_refused",
                        "the issuing CA did not revoke this certificate: " + f->message);
                case rv::RevokeFailure::Kind::Unreachable:
                    throw revoke_ca_unreachable(ctx, *cert, lane_name, f->message);
            }
        }
        const auto& account = std::get<acme::AcmeAccountRef>(result);
        // The mark comes before the audit row and the command, and a failure stops both. As the
        // mark did not go through, a second run is meant to reach the CA again and retry the
        // record.
        if (auto err = mark_or_report(ctx.pool, *cert, raw_reason)) throw *err;
        revoked_detail["acme_account"] = {{"email", account.email},
                                          {"provider_id", account.provider_id},
                                          {"staging", account.staging}};
        revoked_detail["renewal_id"] = ostrel->renewal.id;
        revoked_at_ca = true;
    }
    if (revoked_at_ca) {
        // The built-in CA has already been handed its audit row in the record above, so writing
        // one here would log the same revocation twice.
        if (!internal) audit(ctx, "certificate_revoked", revoked_detail);
        ordered_json meta;
        meta["cert_serial"] = cert->serial;
        meta["destroy_key"] = a.destroy_key;
        meta["lane"] = lane_name;
        activity_event(ctx, activity::Severity::Success, activity::EventCategory::Command,
                       "Certificate revoked for " + ticked(host) + " (" + lane_name + ")",
                       std::move(meta), false);
    }
    // Getting here without an agent means a plain revoke in the ACME lane, because the other
    // combinations were refused above. The CA has done the work and there is no one to tell.
    if (!agent) return dto::action_result::Ok{};

    wire::command::v1::RevokeCert command;
    // The PEM stays unset if the stored copy cannot be read, and key_path may be empty on a plain
    // revoke. Neither holds the command back.
    command.cert_serial = cert->serial;
    // Only the stored copy of this very certificate: a look-alike sharing
    // its serial never carries another certificate's PEM.
    drop_failure([&] { command.cert_pem = rv::stored_copy_of(ctx.pool, *cert); });
    command.cert_file_path = cert->cert_file_path;
    command.key_path = key_path;
    command.issuer_type = issuer_type;
    command.staging = staging;
    command.destroy_key = a.destroy_key;
    command.revocation_reason = raw_reason;
    std::string command_id;
    try {
        // The command is moved away here. The error text below can still name the key file because
        // key_path was copied into the command, not moved.
        command_id = services::commands::dispatch(ctx.state, *agent, std::move(command));
    } catch (const std::exception& e) {
        const std::string failure = core::outermost_message(e);
        command_refusal(ctx, "revoke", "dispatch_failed", failure);
        std::string message;
        // The text depends on how far the action got. Without a revocation at the CA the dispatch
        // was the whole action and has failed; after one, the operator must learn that the
        // certificate is revoked and whether a key is left to remove by hand.
        if (!revoked_at_ca)
            message = "revocation dispatch failed: " + failure;
        else if (a.destroy_key)
            message =
                "the certificate IS revoked at the CA, but the key-destruction command could "
                "not be dispatched: " +
                failure + ". Remove " + key_path + " on the Vesko by hand.";
        else
            message =
                "the certificate IS revoked at the CA; the Vesko notification could not be "
                "dispatched: " +
                failure + ". Nothing is left to do on the Vesko.";
        ordered_json meta;
        meta["cert_serial"] = cert->serial;
        meta["lane"] = lane_name;
        activity_event(ctx, activity::Severity::Error, activity::EventCategory::Command,
                       "Certificate revocation for " + ticked(host) + ": " + message,
                       std::move(meta), false);
        throw http::ApiError::from_error(core::Error(message));
    }
    // Written after the dispatch because it stores the command's id. The command is already on its
    // way, so a failure here does not turn the action into an error.
    if (a.destroy_key)
        drop_failure([&] {
            db::revocation::mark_key_destruction_pending(ctx.pool, cert->serial, command_id);
        });
    // The event name keeps the two meanings apart: after a revocation at the CA there is already a
    // "certificate_revoked" row and this one just logs the command, otherwise it logs that the
    // revocation itself was handed to the Vesko.
    audit(ctx, revoked_at_ca ? "command_dispatched" : "certificate_revocation_dispatched",
          {{"cert_serial", cert->serial},
           {"command_id", command_id},
           {"destroy_key", a.destroy_key},
           {"hostname", host},
           {"issuer_type", issuer_type},
           {"lane", lane_name},
           {"port", port}});
    ordered_json meta;
    meta["cert_serial"] = cert->serial;
    meta["command_id"] = command_id;
    meta["destroy_key"] = a.destroy_key;
    meta["issuer_type"] = issuer_type;
    meta["lane"] = lane_name;
    activity_event(ctx, activity::Severity::Info, activity::EventCategory::Command,
                   "Command `revoke_cert` dispatched to Vesko for " + ticked(host) + " (" +
                       lane_name + (a.destroy_key ? ", destroy key" : "") + ")",
                   std::move(meta), false);
    return dto::action_result::Ok{};
}

}  // namespace api::ui::manage_actions
