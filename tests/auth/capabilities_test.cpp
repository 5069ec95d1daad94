/*
 * Pins down which role holds which capability by comparing evaluate with a hand-written table. The
 * first test runs the four known roles through each row, and the second shows that other role
 * texts, agents and anonymous callers are denied throughout. Both also check the reason, principal
 * and kind that accompany a decision. The last test covers the actor text and the has_capability
 * shortcut.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/capabilities.hpp"

using auth::AuthContext;
using auth::Capability;
namespace caps = auth::capabilities;

namespace {

// One row per capability: super_admin, admin, pki_operator, auditor.
struct Row {
    // Rows are filled by position, so the order of these fields must match the columns of the
    // table below; swapping two flags would still compile.
    Capability cap;
    bool super_admin, admin, pki_operator, auditor;
};

// The expected grants are written out rather than computed, so a change to a role's rights must be
// made here too. For example, manage_settings is true, true, false, false: both administrator
// roles have it, pki_operator and auditor do not.
const std::vector<Row> kGrants = {
    {Capability::use_api, true, true, true, false},
    {Capability::access_dashboard, true, true, true, true},
    {Capability::manage_users, true, false, false, false},
    {Capability::read_audit, true, true, true, true},
    {Capability::manage_settings, true, true, false, false},
    {Capability::manage_policy_reviews, true, true, false, false},
    {Capability::manage_fleet, true, true, true, false},
    {Capability::issue_certificates, true, true, true, false},
    {Capability::renew_certificates, true, true, true, false},
    {Capability::revoke_certificates, true, true, true, false},
    {Capability::delete_acme_accounts, true, true, false, false},
    {Capability::activate_bindings, true, true, true, false},
    {Capability::request_approval, true, true, true, false},
    {Capability::decide_approval, true, true, false, false},
    {Capability::enable_policy_enforcement, true, false, false, false},
    {Capability::accept_production_ca_ceremony, true, false, false, false},
    {Capability::deploy_remote_ostrel, true, true, false, false},
    {Capability::rotate_intermediate, true, true, false, false},
    {Capability::break_glass, true, false, false, false},
    {Capability::dev_root_key_export_override, true, false, false, false},
};

}  // namespace

TEST(Capabilities, EachRoleAgainstTheWholeTable) {
    // A capability added without a row here makes the sizes differ and stops the test before the
    // loop.
    ASSERT_EQ(kGrants.size(), auth::kCapabilityCount);
    for (const auto& row : kGrants) {
        const std::string name(auth::capability_name(row.cap));
        const std::pair<const char*, bool> roles[] = {{"super_admin", row.super_admin},
                                                      {"admin", row.admin},
                                                      {"pki_operator", row.pki_operator},
                                                      {"auditor", row.auditor}};
        // Pairs each role name with its flag from the row, so a failure message can name the role
        // and capability.
        for (const auto& [role, want] : roles) {
            const auto d = caps::evaluate(AuthContext::user("u1", "alice", role), row.cap);
            EXPECT_EQ(d.allowed, want) << role << " / " << name;
            EXPECT_EQ(d.reason, want ? "human_role_allowed" : "human_role_denied") << role;
            EXPECT_EQ(d.principal.value_or(""), "user:alice");
            // The fallback "?" equals no role in the list, so a missing role cannot pass as a
            // match.
            EXPECT_EQ(d.role.value_or("?"), role);
            EXPECT_EQ(d.principal_kind, "human_user");
            EXPECT_EQ(d.capability, name);
        }
    }
}

TEST(Capabilities, UnknownRolesAgentsAndAnonymousGetNothing) {
    // Role names are compared exactly: different case, a leading space or an empty text gives no
    // rights. These callers still count as users, so the reason is human_role_denied.
    for (const char* role : {"operator", "Super_admin", "SUPER_ADMIN", "Admin", "", " admin"}) {
        for (auto cap : auth::all_capabilities()) {
            const auto d = caps::evaluate(AuthContext::user("u", "bob", role), cap);
            EXPECT_FALSE(d.allowed) << "'" << role << "'";
            EXPECT_EQ(d.reason, "human_role_denied");
        }
    }
    const auto agent = AuthContext::agent("a-id", "host-1", "0A");
    const auto anon = AuthContext::anonymous();
    for (auto cap : auth::all_capabilities()) {
        const auto da = caps::evaluate(agent, cap);
        EXPECT_FALSE(da.allowed);
        EXPECT_EQ(da.reason, "agent_principal_denied");
        EXPECT_EQ(da.principal.value_or(""), "agent:host-1");
        // An agent has a principal but no role, and an anonymous caller lacks even the principal;
        // absence is tested as such, not as an empty text.
        EXPECT_FALSE(da.role.has_value());
        EXPECT_EQ(da.principal_kind, "agent");

        const auto dn = caps::evaluate(anon, cap);
        EXPECT_FALSE(dn.allowed);
        EXPECT_EQ(dn.reason, "anonymous_denied");
        EXPECT_FALSE(dn.principal.has_value());
        EXPECT_EQ(dn.principal_kind, "anonymous");
    }
}

TEST(Capabilities, ActorTexts) {
    EXPECT_EQ(AuthContext::user("1", "alice", "admin").actor().value_or(""), "user:alice");
    // An agent with an empty name still has an actor, "agent:". The fallback "?" tells that apart
    // from having no actor, which is the anonymous case.
    EXPECT_EQ(AuthContext::agent("1", "", "").actor().value_or("?"), "agent:");
    EXPECT_FALSE(AuthContext::anonymous().actor().has_value());
    // The shortcut must agree with the auditor column above, true for read_audit and false for
    // use_api.
    EXPECT_TRUE(AuthContext::user("1", "a", "auditor").has_capability(Capability::read_audit));
    EXPECT_FALSE(AuthContext::user("1", "a", "auditor").has_capability(Capability::use_api));
}
