#include "services/delivery.hpp"

#include "core/text.hpp"
#include "db/certificate_lookups.hpp"
#include "services/commands.hpp"
#include "services/renewal.hpp"

namespace services::delivery {

DeliverCertDispatch deliver_cert_to_serving(const AppState& state,
                                            const db::servings::Serving& serving,
                                            const std::string& cert_pem, const std::string& chain_pem,
                                            const std::vector<std::string>& domains,
                                            const std::optional<std::string>& renewal_id,
                                            const std::optional<std::string>& fallback_dir) {
    const std::string agent_id = core::ascii_lower(serving.agent_id);
    std::vector<db::certificates::CertificateRow> certs;
    try {
        certs = db::certificates::list_certificates_for_hostname_scoped(*state.pool, serving.hostname,
                                                                       serving.port, agent_id);
    } catch (const std::exception&) {
    }
    std::optional<std::string> dir;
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
        out.command_id = services::commands::dispatch(state, agent_id, std::move(payload));
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    return out;
}

}  // namespace services::delivery
