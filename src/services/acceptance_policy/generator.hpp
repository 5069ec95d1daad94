#pragma once
// The current acceptance policy of every resource with active bindings,
// built from `bindings`, `resources` and `identities`, and the entry points
// that build, sign and store the envelope of a fleet scope.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/base/pool.hpp"
#include "services/acceptance_policy/signer.hpp"

namespace services::acceptance_policy {

// An active binding without explicit matchers whose identity is missing
// (an enrollment binding names an active agent instead).
struct OrphanBinding {
    std::string binding_id;
    std::string identity_id;
    std::string resource_id;
    bool operator==(const OrphanBinding&) const = default;
};

struct GeneratedPolicies {
    std::vector<wire_ap::ResourcePolicy> policies;  // policy_version 0, by resource id
    std::vector<OrphanBinding> orphans;             // by resource id, then binding id
};

// The string elements of a JSON array, in order; anything else gives none.
std::vector<std::string> parse_accept_matchers(const nlohmann::json& value);

// Every resource with at least one active binding, read in one statement.
// A binding's resource without a `resources` row fails the whole build with
// "Resource {id} not found".
GeneratedPolicies generate_policies(db::Pool& pool, const std::string& trust_domain);

// Builds, signs and stores the envelope; returns it with the orphans.
std::pair<wire_ap::Envelope, std::vector<OrphanBinding>>
build_and_persist_current_envelope_with_orphans(db::Pool& pool, const SigningKeyService& signer,
                                                const std::string& trust_domain,
                                                const std::string& fleet_scope);
// The same, auditing each orphan ("acceptance_policy_orphan_binding") once
// when a build first finds it, again only after a build found it resolved.
wire_ap::Envelope build_and_persist_current_envelope(db::Pool& pool,
                                                     const SigningKeyService& signer,
                                                     const std::string& trust_domain,
                                                     const std::string& fleet_scope);

// The same after `agent_id` enrolled: the previous build of this process
// with the policies of the resources the agent's bindings name read again,
// when that build is of this database, scope and trust domain and at most
// 13 minutes old (the periodic republish's longest wait and a minute);
// else a whole build. Returns the envelope with the
// orphans, and audits them as build_and_persist_current_envelope does.
std::pair<wire_ap::Envelope, std::vector<OrphanBinding>> build_and_persist_after_enrollment(
    db::Pool& pool, const SigningKeyService& signer, const std::string& trust_domain,
    const std::string& fleet_scope, const std::string& agent_id);

// The same, appending the stored envelope to `out` as wire's write() gives
// it: the enrollment's answer, written without a copy of the fleet's
// policies. A failure may leave part of it in `out`.
void build_and_persist_after_enrollment_into(std::string& out, db::Pool& pool,
                                             const SigningKeyService& signer,
                                             const std::string& trust_domain,
                                             const std::string& fleet_scope,
                                             const std::string& agent_id);

// Without a kept build: reads the policies and keeps them as the scope's
// newest stored envelope leaves them, so that the next enrollment builds
// from them (at start, before any build of this process). Stores and
// publishes nothing. False when nothing could be kept.
bool keep_stored_build(db::Pool& pool, const std::string& trust_domain,
                       const std::string& fleet_scope);

// Drops what the last build read, after a change that an enrollment's
// partial read would not see: an agent's status, its deleted identities.
void forget_last_build();

// The orphans that the previous call (process-wide) did not have.
std::vector<OrphanBinding> newly_orphaned(const std::vector<OrphanBinding>& orphans);

// Writes the audit rows of `orphans` in one transaction.
void emit_orphan_audits(db::Pool& pool, const std::vector<OrphanBinding>& orphans);

}  // namespace services::acceptance_policy
