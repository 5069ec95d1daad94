/*
 * Chooses which live servings of a host get a certificate and queues one deliver command for each.
 * The host's live holders are read first, then cut down to a named serving; without one, a given
 * renewal lets the whole list through only if it is of the legacy cohort. A look-up that fails on
 * the way ends in an audited refusal before anything is queued. Past that point a queue failure
 * belongs to a single serving and travels in the result.
 */
#include "services/delivery.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/auth/audit.hpp"
#include "db/certificates/certificate_lookups.hpp"
#include "db/renewals/renewals.hpp"
#include "services/commands.hpp"
#include "services/renewal.hpp"

namespace services::delivery {

DeliverCertDispatch deliver_cert_to_serving(const AppState& state,
                                            const db::servings::Serving& serving,
                                            const std::string& cert_pem,
                                            const std::string& chain_pem,
                                            const std::vector<std::string>& domains,
                                            const std::optional<core::RenewalId>& renewal_id,
                                            const std::optional<std::string>& fallback_dir) {
    const auto agent_id = core::AgentId::stored(serving.agent_id);
    std::vector<db::certificates::CertificateRow> certs;
    // A failed look-up leaves the list empty, and the command is still queued, with the fallback
    // directory or none.
    try {
        certs = db::certificates::list_certificates_for_hostname_scoped(
            *state.pool, serving.hostname, serving.port, agent_id);
    } catch (const std::exception&) {
    }
    std::optional<std::string> dir;
    // With a fallback, the first certificate that has a path decides; without one, only the first
    // row is looked at. For two rows, the first without a path and the second with /a/x.pem, the
    // fallback form takes the directory of /a/x.pem and the other sends none.
    if (fallback_dir) {
        for (const auto& c : certs)
            if (c.cert_file_path) {
                dir = services::renewal::directory_of(*c.cert_file_path);
                break;
            }
        if (!dir) dir = fallback_dir;
    } else if (!certs.empty() && certs.front().cert_file_path) {
        dir = services::renewal::directory_of(*certs.front().cert_file_path);
    }
    wire::command::v1::DeliverCert payload;
    payload.cert_pem = cert_pem;
    payload.ca_pem = chain_pem;
    payload.domains = domains;
    payload.renewal_id = renewal_id;
    payload.original_cert_dir = dir;
    payload.serve_port = services::renewal::command_port(serving.port);
    DeliverCertDispatch out{serving, std::nullopt, std::nullopt};
    try {
        // Either the id or the error gets set, never both. Catching here lets the caller's loop go
        // on: if the second of three servings fails, the result still holds three entries.
        out.command_id = services::commands::dispatch(state, agent_id, std::move(payload));
    } catch (const std::exception& e) {
        out.error = core::outermost_message(e);
    }
    return out;
}

DeliverOutcome deliver_renewal_cert(const AppState& state,
                                    const std::optional<core::RenewalId>& renewal_id,
                                    const std::optional<std::string>& serving_id,
                                    const std::string& hostname, const std::string& cert_pem,
                                    const std::string& chain_pem,
                                    const std::vector<std::string>& domains) {
    auto refuse = [&](const std::string& code, const std::string& message) {
        db::audit::audit_command_refusal(*state.pool, std::string("system:delivery"), "deliver",
                                         hostname, 0, code, message);
        return DeliverOutcome{DeliverOutcome::Kind::refused, {}};
    };
    // Only the name's holder and the agents proven to serve it receive a
    // certificate: one that merely declares or scans the name gets none.
    std::vector<db::servings::Serving> live;
    try {
        live = db::servings::list_live_holders_for_hostname(*state.pool, hostname);
    } catch (const std::exception& e) {
        const auto error = core::outermost_message(e);
        logging::warn(
            "delivery", "deliver_renewal_cert: live-serving lookup failed - refusing",
            {{"renewal_id", renewal_id ? renewal_id->str() : std::string()}, {"error", error}});
        return refuse("serving_lookup_failed",
                      "live-serving lookup failed - refusing delivery: " + error);
    }
    if (serving_id) {
        // A serving that is named but not among the live holders leaves the list empty, which ends
        // as no_live_serving, not as a refusal. The renewal itself is not looked up in this case.
        std::erase_if(live, [&](const db::servings::Serving& s) { return s.id != *serving_id; });
    } else if (renewal_id) {
        // Three answers: true keeps all live holders, false refuses because the renewal belongs to
        // one serving, and unset means not known. The preset error text stands when the look-up
        // finds nothing and is replaced when it throws.
        std::optional<bool> legacy;
        std::string error = "renewal not found";
        try {
            legacy = db::renewals::renewal_is_legacy_cohort(*state.pool, *renewal_id);
        } catch (const std::exception& e) {
            error = core::outermost_message(e);
        }
        // Unknown is no licence to broadcast one serving's certificate.
        if (!legacy) {
            logging::warn("delivery",
                          "deliver_renewal_cert: renewal_is_legacy_cohort lookup failed - refusing "
                          "cross-serving broadcast",
                          {{"renewal_id", *renewal_id}, {"error", error}});
            return refuse("cohort_lookup_failed",
                          "renewal cohort lookup failed (" + error +
                              ") - refusing cross-serving broadcast (renewal " + renewal_id->str() +
                              ")");
        }
        if (!*legacy)
            return refuse(
                "serving_deleted",
                "serving deleted mid-renewal - refusing cross-serving broadcast (renewal " +
                    renewal_id->str() + ")");
    }
    if (live.empty()) return {DeliverOutcome::Kind::no_live_serving, {}};
    DeliverOutcome out{DeliverOutcome::Kind::dispatched, {}};
    out.dispatches.reserve(live.size());
    // With neither a serving nor a renewal given, nothing has narrowed the list, and each live
    // holder is sent the certificate.
    for (const auto& serving : live)
        out.dispatches.push_back(
            deliver_cert_to_serving(state, serving, cert_pem, chain_pem, domains, renewal_id));
    return out;
}

}  // namespace services::delivery
