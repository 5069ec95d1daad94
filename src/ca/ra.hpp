#pragma once
// The registration authority: nothing reaches the CA's signing key without
// passing it. It checks every CSR against what the request claims, refuses
// public names, resolves the profile, audits its decision, checks the
// binding of an enrolling identity, and returns a signed, stored order.
//
// Threading: no state between calls; safe from any thread.
#include <optional>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "ca/order.hpp"
#include "db/fleet/bindings.hpp"
#include "db/base/pool.hpp"
#include "ca/policy.hpp"

namespace ca {

struct BindingAuthorizationRequest {
    std::string binding_id;
    std::string identity_id;
    std::string resource_id;
    std::string cert_profile;
};

using BindingRow = db::bindings::BindingRow;

enum class BindingRefusal {
    BindingNotFound,
    BindingIdentityMismatch,
    BindingResourceMismatch,
    BindingStatusRejected,
    BindingWindowClosed,
    BindingProfileMismatch,
};
std::string refusal_name(BindingRefusal r);

// Displays as the variant name.
class BindingAuthorizationError : public core::Error {
  public:
    explicit BindingAuthorizationError(BindingRefusal r, std::string detail = {})
        : core::Error(core::ErrorKind::forbidden, refusal_name(r)),
          refusal_(r),
          detail_(std::move(detail)) {}
    BindingRefusal refusal() const noexcept { return refusal_; }
    // The binding id (not found) or the status (status rejected).
    const std::string& detail() const noexcept { return detail_; }

  private:
    BindingRefusal refusal_;
    std::string detail_;
};

class RegistrationAuthority {
  public:
    RegistrationAuthority(db::PoolPtr pool, OrderKey key) : pool_(std::move(pool)), key_(key) {}

    // Server certificates for DNS names. Throws core::Error (bad_request) with
    // the refusal text, or the store's error.
    IssuanceOrder process_csr_server_cert(const std::string& csr_pem,
                                          const std::vector<std::string>& domains,
                                          const std::string& environment,
                                          const std::vector<std::string>& internal_domains,
                                          bool break_glass) const;

    // Client certificates of an enrolling identity, after the binding check.
    // The CSR's common name becomes the certificate's (and so its NATS)
    // identity: with an expected name, any other is refused "CSR subject
    // rejected: ..." before anything is written.
    IssuanceOrder process_csr_enrollment(const std::string& csr_pem, const std::string& identity_id,
                                         const std::string& binding_id,
                                         const std::string& resource_id,
                                         const std::string& cert_profile,
                                         std::uint32_t validity_days, policy::CertUsage usage,
                                         const std::optional<std::string>& expected_cn = {}) const;

    void authorize_binding_request(const BindingAuthorizationRequest& req) const;

    void audit_policy_decision(const policy::ProfileDecision& d) const;
    void audit_csr_enrollment_decision(const std::string& identity_id, policy::CertUsage usage,
                                       std::uint32_t validity_days, const std::string& cn) const;
    void audit_binding_authorization_denied(const BindingAuthorizationRequest& req,
                                            BindingRefusal refusal) const;

  private:
    IssuanceOrder store(IssuanceOrder order, const char* existing_message) const;

    db::PoolPtr pool_;
    OrderKey key_;
};

// The enrollment CSR's checks alone (size, parse, key, signature, common
// name), nothing written: its common name ("unknown" without one), or the
// refusal process_csr_enrollment gives.
std::string check_enrollment_csr(const std::string& csr_pem,
                                 const std::optional<std::string>& expected_cn);

void authorize_against_binding(const BindingAuthorizationRequest& req, const BindingRow& row,
                               TimePoint now = std::chrono::system_clock::now());
std::vector<std::string> extract_csr_sans(X509_REQ* req);
void refuse_public_sans(const std::vector<std::string>& names,
                        const std::vector<std::string>& internal_domains, bool break_glass);

}  // namespace ca
