/*
 * Maps four role texts to fixed bit masks and answers authorization questions by testing bits.
 * evaluate turns a caller into a full decision with its reason, and AuthContext::has_capability
 * keeps just the allowed flag of that decision, so the two cannot disagree. Enum values index the
 * name table and number the mask bits, so the enum, names, count and masks must change together.
 */
#include "auth/capabilities.hpp"

#include <cstdint>

namespace auth {
namespace {

constexpr std::array<std::string_view, kCapabilityCount> kNames = {
    "use_api",
    "access_dashboard",
    "manage_users",
    "read_audit",
    "manage_settings",
    "manage_policy_reviews",
    "manage_fleet",
    "issue_certificates",
    "renew_certificates",
    "revoke_certificates",
    "delete_acme_accounts",
    "activate_bindings",
    "request_approval",
    "decide_approval",
    "enable_policy_enforcement",
    "accept_production_ca_ceremony",
    "deploy_remote_ostrel",
    "rotate_intermediate",
    "break_glass",
    "dev_root_key_export_override",
};

constexpr std::uint32_t kAll = (1u << kCapabilityCount) - 1;
// Bits 2, 14, 15, 18 and 19 are clear: no manage_users, enable_policy_enforcement,
// accept_production_ca_ceremony, break_glass or dev_root_key_export_override.
constexpr std::uint32_t kAdmin = 0x33FFB;
// Bits 0, 1, 3, 6 to 9, 11 and 12: it may request_approval (12) but not decide_approval (13).
constexpr std::uint32_t kPkiOperator = 0x1BCB;
constexpr std::uint32_t kAuditor = (1u << 1) | (1u << 3);

std::uint32_t role_mask(std::string_view role) {
    if (role == "super_admin") return kAll;
    if (role == "admin") return kAdmin;
    if (role == "pki_operator") return kPkiOperator;
    if (role == "auditor") return kAuditor;
    return 0;
}

}  // namespace

std::string_view capability_name(Capability capability) {
    return kNames[static_cast<std::size_t>(capability)];
}

const std::array<Capability, kCapabilityCount>& all_capabilities() {
    static const auto all = [] {
        std::array<Capability, kCapabilityCount> a{};
        for (std::size_t i = 0; i < kCapabilityCount; ++i) a[i] = static_cast<Capability>(i);
        return a;
    }();
    return all;
}

namespace capabilities {

bool role_grants(std::string_view role, Capability capability) {
    return (role_mask(role) >> static_cast<unsigned>(capability)) & 1u;
}

// Looks for a bit in role that bound lacks. auditor (0xA) is within pki_operator (0x1BCB); admin
// is not, since it also has bit 4. An unknown role has mask 0 and so is within every bound.
bool role_within(std::string_view role, std::string_view bound) {
    return (role_mask(role) & ~role_mask(bound)) == 0;
}

AuthorizationDecision evaluate(const AuthContext& ctx, Capability capability) {
    AuthorizationDecision d;
    d.capability = std::string(capability_name(capability));
    if (const auto* u = ctx.as_user()) {
        d.principal = "user:" + u->username;
        d.role = u->role;
        d.principal_kind = "human_user";
        d.allowed = role_grants(u->role, capability);
        d.reason = d.allowed ? "human_role_allowed" : "human_role_denied";
    } else if (const auto* a = ctx.as_agent()) {
        // allowed keeps its default of false here and for anonymous callers; the capability asked
        // for plays no part.
        d.principal = "agent:" + a->cert_cn;
        d.principal_kind = "agent";
        d.reason = "agent_principal_denied";
    } else {
        d.principal_kind = "anonymous";
        d.reason = "anonymous_denied";
    }
    return d;
}

}  // namespace capabilities

std::optional<std::string> AuthContext::actor() const {
    if (const auto* u = as_user()) return "user:" + u->username;
    if (const auto* a = as_agent()) return "agent:" + a->cert_cn;
    return std::nullopt;
}

bool AuthContext::has_capability(Capability capability) const {
    return capabilities::evaluate(*this, capability).allowed;
}

}  // namespace auth
