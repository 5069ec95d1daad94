#include "api/ui/internal_ca.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "activity/activity.hpp"
#include "api/ui/authorization.hpp"
#include "api/ui/time.hpp"
#include "dto/crypto_posture_dto.hpp"
#include "api/ui/internal_ca_dto.hpp"
#include "auth/capabilities.hpp"
#include "auth/extract.hpp"
#include "ca/builtin.hpp"
#include "ca/cert_info.hpp"
#include "ca/client.hpp"
#include "ca/keystore.hpp"
#include "core/text.hpp"
#include "crypto/posture.hpp"
#include "db/auth/audit.hpp"
#include "db/ca/ca_issued.hpp"
#include "db/certificates/certificate_lookups.hpp"
#include "db/certificates/certificates.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/certificates/lineage.hpp"
#include "db/ca/revocation.hpp"
#include "db/inventory/servings.hpp"
#include "http/body.hpp"
#include "http/envelope.hpp"
#include "services/commands.hpp"
#include "services/renewal.hpp"
#include "services/revocation.hpp"

namespace api::ui::internal_ca {
namespace {

using ::auth::Capability;
using nlohmann::ordered_json;

http::ApiError refusal(std::uint16_t status, std::string message,
                       std::optional<std::string> state = std::nullopt, bool refused = false) {
    http::ApiError e(status, std::move(message));
    e.state = std::move(state);
    e.refused = refused;
    return e;
}

std::string root_subject(const AppState& state) {
    return read_root_subject(state).value_or("unavailable");
}

// The common name first, then each further name once, all lower-cased.
std::vector<std::string> name_list(const std::string& host, const std::vector<std::string>& sans) {
    std::vector<std::string> names{host};
    for (const auto& san : sans) {
        auto name = core::ascii_lower(core::trim(san));
        if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(std::move(name));
    }
    return names;
}

http::Response run(AppState& state, const ::auth::AuthContext& ctx, const dto::IssueInternalCa& a) {
    const auto trimmed = core::trim(a.common_name);
    if (trimmed.empty()) throw refusal(400, "common_name is required");
    const auto host = core::ascii_lower(trimmed);
    const auto names = name_list(host, a.sans);

    const auto record = db::hostname_records::get_by_hostname(*state.pool, host);
    if (!record) throw refusal(404, "no endpoint known for " + host);

    std::vector<db::servings::Serving> live;
    try {
        live = db::servings::list_live_holders_for_hostname(*state.pool, record->hostname);
    } catch (const std::exception&) {
    }
    if (live.empty()) {
        const std::int32_t port =
            record->public_endpoints.empty() ? 443 : record->public_endpoints.front();
        db::audit::audit_command_refusal(
            *state.pool, ctx.actor(), "issue", record->hostname, port, "no_live_vesko",
            "no live Vesko reports this endpoint - internal CA issuance has nowhere to deliver "
            "the certificate");
        throw refusal(
            409, "no live Vesko serves " + record->hostname + " - deploy a Vesko before issuing",
            "no_live_vesko");
    }
    const auto& serving = live.front();

    wire::command::v1::InternalCa payload;
    payload.domains = names;
    payload.key_algo = "ecdsa_p256";
    payload.break_glass = false;
    payload.serve_port = services::renewal::command_port(serving.port);
    std::string command_id;
    try {
        command_id =
            services::commands::dispatch(state, core::AgentId::stored(serving.agent_id), payload);
    } catch (const std::exception& e) {
        throw refusal(409, core::outermost_message(e));
    }
    ordered_json out;
    out["command_id"] = command_id;
    out["hostname"] = record->hostname;
    out["result"] = "queued";
    return http::Response::json(200, out);
}

std::string reasons_list() {
    std::string out;
    for (const char* r : db::revocation::kRevocationReasons)
        out += (out.empty() ? "" : ", ") + std::string(r);
    return out;
}

http::Response run(AppState& state, const ::auth::AuthContext& ctx,
                   const dto::RevokeInternalCa& a) {
    const auto cert = db::certificates::get_certificate(*state.pool, a.certificate_id);
    if (!cert) throw refusal(404, "no certificate " + a.certificate_id);
    // Issued under the CA's own keys, whatever its names say.
    if (db::certificates::revocation_authority(*state.pool, *cert) !=
        db::certificates::RevocationAuthority::InternalCa)
        throw refusal(409,
                      cert->subject + " was issued by " + cert->issuer +
                          ", not by the internal CA, so nothing here can revoke it",
                      "not_ours", true);
    if (cert->revoked)
        throw refusal(409, "certificate " + a.certificate_id + " is already revoked", "revoked");
    std::string reason = core::trim(a.reason);
    if (reason.empty()) reason = "unspecified";
    if (!db::revocation::is_valid_revocation_reason(reason))
        throw refusal(400, "revocation reason must be one of: " + reasons_list());

    // The CA rebuilds its list from ca_revocations at start-up: the rows and
    // the CA's list take effect together, and a refusal leaves nothing behind.
    const auto actor = ctx.actor();
    services::revocation::BuiltinRevocation record;
    record.serial = cert->serial_der_hex && !cert->serial_der_hex->empty() ? *cert->serial_der_hex
                                                                           : cert->serial;
    record.reason = reason;
    record.revoked_by = actor;
    record.audit_event = "certificate_revoked";
    record.actor = actor;
    record.audit_detail = {{"cert_serial", cert->serial}, {"reason", reason}};
    std::optional<services::revocation::BuiltinRefusal> refused;
    try {
        refused = services::revocation::revoke_at_builtin_ca(state, record);
    } catch (const std::exception&) {
        throw refusal(409, "insert_revocation");
    }
    // No CA row to record the revocation against.
    if (refused && refused->not_held) throw refusal(409, "insert_revocation");
    // Its first revocation stands; nothing was written.
    if (refused && refused->already)
        throw refusal(409, "certificate " + a.certificate_id + " is already revoked", "revoked");
    if (refused) {
        try {
            db::audit::insert_audit(*state.pool, "internal_ca_revoke_refused", actor, std::nullopt,
                                    refused->text, std::nullopt, cert->serial);
        } catch (const std::exception&) {
        }
        if (state.activity) {
            ordered_json meta;
            meta["cert_serial"] = cert->serial;
            meta["code"] = "ca_refused";
            state.activity->emit_event(
                activity::Severity::Error, activity::EventCategory::System,
                "Internal CA refused to revoke " + cert->serial + ": " + refused->text,
                std::nullopt, std::nullopt, std::move(meta));
        }
        throw refusal(409, "the internal CA did not revoke this certificate: " + refused->text,
                      "ca_refused", true);
    }
    ordered_json out;
    out["result"] = "revoked";
    out["serial"] = cert->serial;
    return http::Response::json(200, out);
}

Capability needed(const dto::InternalCaAction& action) {
    return std::holds_alternative<dto::IssueInternalCa>(action) ? Capability::issue_certificates
                                                                : Capability::revoke_certificates;
}

http::Response answer(const std::function<http::Response()>& fn) {
    try {
        return fn();
    } catch (const http::ApiError& e) {
        return e.to_response();
    } catch (const core::Error& e) {
        return http::ApiError::from_error(e).to_response();
    }
}

}  // namespace

http::Response internal_ca_page(AppState& state, http::Request& req) {
    return answer([&] {
        const auto ctx = ::auth::extract_auth_context(state, req);
        authorization::require_capability(ctx, Capability::access_dashboard);
        ordered_json page;
        page["subject"] = root_subject(state);
        page["ca_url"] = state.ca_url.value_or("");
        page["crypto"] =
            dto::CryptoPostureDto::from(state.posture ? *state.posture : crypto::CryptoPosture{})
                .to_json();
        auto inventory = db::certificates::list_certificate_inventory(*state.pool);
        page["certificates"] = ordered_json::array();
        for (const auto& c :
             db::certificates::issued_by_internal_ca(*state.pool, std::move(inventory))) {
            ordered_json j;
            j["id"] = c.id;
            j["common_name"] = c.subject;
            // One spelling of a serial and of an instant, whoever reported them.
            j["serial"] = core::canonical_serial(c.serial).value_or(c.serial);
            j["not_after"] = api::ui::time::to_rfc3339_utc(c.not_after);
            j["revoked"] = c.revoked;
            page["certificates"].push_back(std::move(j));
        }
        page["can_issue"] = ctx.has_capability(Capability::issue_certificates);
        page["can_revoke"] = ctx.has_capability(Capability::revoke_certificates);
        return http::Response::json(200, page);
    });
}

http::Response internal_ca_action(AppState& state, http::Request& req) {
    return answer([&] {
        // The body is read first, so an unreadable one answers 400 before the gate.
        const auto action = http::read_json<dto::InternalCaAction>(req);
        const auto ctx = ::auth::extract_auth_context(state, req);
        authorization::require_capability(ctx, needed(action));
        return std::visit([&](const auto& a) { return run(state, ctx, a); }, action);
    });
}

std::optional<std::string> read_root_subject(const AppState& state) {
    if (!state.ca) return std::nullopt;
    try {
        return state.ca->read([](const ca::BuiltinCA& c) {
            X509* root = c.root_cert();
            if (!root) throw core::Error("no root certificate");
            return ca::extract_cert_info(root).subject;
        });
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace api::ui::internal_ca
