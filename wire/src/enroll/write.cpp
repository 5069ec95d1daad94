/*
 * Supplies the enrollment defaults, checks a request's limits and renders the response. Both
 * write() overloads share one body: the first passes it a callback that appends the response's own
 * policy.
 */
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
    // Sizes count bytes and the limits are inclusive: an environment of 64 passes, one of 65
    // fails.
    if (environment.size() > 64 || usage.size() > 32) return "field exceeds maximum length";
    return std::nullopt;
}

// Written as text: the policy inside holds the whole fleet.
std::string write(const EnrollResponse& r) {
    return write(
        r, [&](std::string& out) { acceptance_policy::v1::write_into(out, r.acceptance_policy); });
}

std::string write(const EnrollResponse& r,
                  const std::function<void(std::string&)>& acceptance_policy) {
    std::string out = "{\"agent_id\":";
    json::write_text(out, r.agent_id);
    out += ",\"cert_pem\":";
    json::write_text(out, r.cert_pem);
    out += ",\"resource_spiffe_uri\":";
    json::write_text(out, r.resource_spiffe_uri);
    out += ",\"re_enrollment_token\":";
    if (r.re_enrollment_token)
        json::write_text(out, *r.re_enrollment_token);
    else
        out += "null";
    out += ",\"acceptance_policy\":";
    // The callback must append exactly one JSON value, since its output lands between the colon
    // and the next comma unchecked.
    acceptance_policy(out);
    out += ",\"acceptance_policy_signer\":";
    json::write_text(out, r.acceptance_policy_signer);
    out += '}';
    return out;
}

}  // namespace wire::enroll::v1
