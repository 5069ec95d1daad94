#pragma once
// What a certificate of the built-in CA looks like, and whether the CA may
// issue for a name at all: the built-in CA issues only for internal names.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/identity.hpp"
#include "ca/blocks.hpp"
#include "core/error.hpp"
#include "db/base/pool.hpp"

namespace policy {

using ca::KeyAlgorithm;

enum class KeyReusePolicy { GenerateNew, ReuseExisting };

// The certificate usage of a request: "client_mtls", "server_tls", "mtls_both".
using CertUsage = auth::identity::CertUsage;
std::string usage_text(CertUsage u);
// ["clientAuth"], ["serverAuth"] or ["clientAuth", "serverAuth"].
std::vector<std::string> usage_eku(CertUsage u);

enum class IdentityType { Agent, Service, User, App };
std::string identity_text(IdentityType t);

struct CertProfile {
    KeyAlgorithm algorithm = KeyAlgorithm::EcdsaP256;
    std::uint32_t validity_days = 0;
    std::string key_usage;
    std::vector<std::string> eku;
    std::string subject_cn;
    std::vector<std::string> san_dns;
    std::vector<std::string> san_uri;
    std::string policy_version;
    std::string profile_version;
    KeyReusePolicy key_reuse_policy = KeyReusePolicy::GenerateNew;

    // The refusal text of the first rule the profile breaks, or none.
    std::optional<std::string> validate() const;

    // The ten members in their declared order.
    nlohmann::ordered_json to_json() const;
    // Reads what to_json wrote; throws core::Error for anything else.
    static CertProfile from_json(const nlohmann::json& j);
};

struct PolicyContext {
    std::string environment;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<std::string> internal_domains;
    std::optional<std::string> workload_id;
    bool break_glass = false;
};

struct ProfileDecision {
    CertProfile profile;
    std::string reason;
    std::string rule;
};

enum class PolicyErrorKind { UnsupportedIdentityType, MissingAttribute, NotInternal };

class PolicyError : public core::Error {
  public:
    PolicyError(PolicyErrorKind kind, std::string text)
        : core::Error(core::ErrorKind::bad_request, std::move(text)), kind_(kind) {}
    PolicyErrorKind policy_kind() const noexcept { return kind_; }

  private:
    PolicyErrorKind kind_;
};

enum class DomainClass { Internal, Public };

DomainClass classify_domain(std::string_view name,
                            const std::vector<std::string>& internal_domains);
// Why `name` cannot be asked for in a certificate, or none: it must be a
// host name (LDH labels of 1 to 63 characters, 253 in all), and a wildcard,
// only ever the whole left-most label, never stands directly over an
// internal suffix (built-in or configured), which would cover all of it.
std::optional<std::string> requested_name_fault(std::string_view name,
                                                const std::vector<std::string>& internal_domains);
std::string render_internal_domains(const std::vector<std::string>& internal_domains);
std::string not_internal_message(std::string_view name,
                                 const std::vector<std::string>& internal_domains);

// The built-in defaults; throws PolicyError.
ProfileDecision resolve_default(IdentityType type, std::string_view identity_id, CertUsage usage,
                                const PolicyContext& ctx);
// The profile registry first, the defaults when it has no usable row or
// cannot be read; throws PolicyError.
ProfileDecision resolve(db::Pool& pool, IdentityType type, std::string_view identity_id,
                        CertUsage usage, const PolicyContext& ctx);

}  // namespace policy
