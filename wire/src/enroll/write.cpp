#include "common/write.hpp"
#include "enroll/v1.hpp"
#include "validate/validate.hpp"

namespace wire::enroll::v1 {

std::string default_environment() {
    return "production";
}
std::string default_usage() {
    return "client_mtls";
}

std::optional<std::string> EnrollRequest::validate() const {
    if (!validate::is_valid_hostname(hostname)) return "invalid hostname";
    if (environment.size() > 64 || usage.size() > 32) return "field exceeds maximum length";
    return std::nullopt;
}

std::string write(const EnrollResponse& r) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["agent_id"] = r.agent_id;
    o["cert_pem"] = r.cert_pem;
    o["resource_spiffe_uri"] = r.resource_spiffe_uri;
    if (r.re_enrollment_token) {
        o["re_enrollment_token"] = *r.re_enrollment_token;
    } else {
        o["re_enrollment_token"] = nullptr;
    }
    o["acceptance_policy"] = acceptance_policy::v1::to_ordered_json(r.acceptance_policy);
    o["acceptance_policy_signer"] = r.acceptance_policy_signer;
    return detail::dump(o);
}

}  // namespace wire::enroll::v1
