#pragma once
// The bodies of POST /enroll.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "acceptance_policy/v1.hpp"

namespace wire::enroll::v1 {

std::string default_environment();  // "production"
std::string default_usage();        // "client_mtls"

struct EnrollRequest {
    std::string csr_pem;
    std::string enrollment_token;
    std::string hostname;
    std::string environment = default_environment();
    std::string usage = default_usage();
    std::optional<std::string> segment;
    std::optional<std::string> location;
    std::optional<std::map<std::string, std::string>> labels;

    // Empty on success, else "invalid hostname" or "field exceeds maximum
    // length" (the host name is checked first).
    std::optional<std::string> validate() const;

    bool operator==(const EnrollRequest&) const = default;
};

// Reads the request body; throws json::ReadError.
EnrollRequest read_enroll_request(std::string_view body);

struct EnrollResponse {
    std::string agent_id;
    std::string cert_pem;
    std::string resource_spiffe_uri;
    std::optional<std::string> re_enrollment_token;  // written as null when absent
    acceptance_policy::v1::Envelope acceptance_policy;
    std::string acceptance_policy_signer;
    bool operator==(const EnrollResponse&) const = default;
};

// Compact, members in declared order, all six always present.
std::string write(const EnrollResponse& r);
// The same with the envelope appended by `acceptance_policy` (write()'s
// text of one) in place of the response's own.
std::string write(const EnrollResponse& r,
                  const std::function<void(std::string&)>& acceptance_policy);

}  // namespace wire::enroll::v1
