#pragma once
// Capabilities decide what a caller may do; roles only grant capabilities.
//
// The grants are fixed in the program: no table in the database, nothing to
// configure. `evaluate` is pure and does no I/O.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "auth/context.hpp"

namespace auth {

// Declaration order is the bit number of the role masks.
enum class Capability {
    use_api,
    access_dashboard,
    manage_users,
    read_audit,
    manage_settings,
    manage_policy_reviews,
    manage_fleet,
    issue_certificates,
    renew_certificates,
    revoke_certificates,
    delete_acme_accounts,
    activate_bindings,
    request_approval,
    decide_approval,
    enable_policy_enforcement,
    accept_production_ca_ceremony,
    deploy_remote_ostrel,
    rotate_intermediate,
    break_glass,
    dev_root_key_export_override,
};

inline constexpr std::size_t kCapabilityCount = 20;

std::string_view capability_name(Capability capability);
const std::array<Capability, kCapabilityCount>& all_capabilities();

struct AuthorizationDecision {
    std::optional<std::string> principal;  // same text as AuthContext::actor
    std::optional<std::string> role;       // users only
    std::string capability;
    std::string principal_kind;  // "human_user", "agent", "anonymous"
    std::string reason;  // "human_role_allowed", "human_role_denied", "agent_principal_denied",
                         // "anonymous_denied"
    bool allowed = false;
};

namespace capabilities {

// Whether `role` (matched exactly, case-sensitively) grants `capability`.
// Unknown role texts, including empty text, grant nothing.
bool role_grants(std::string_view role, Capability capability);
// Whether every capability `role` grants, `bound` grants too.
bool role_within(std::string_view role, std::string_view bound);

AuthorizationDecision evaluate(const AuthContext& ctx, Capability capability);

}  // namespace capabilities
}  // namespace auth
