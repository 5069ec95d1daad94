#pragma once
// Storing signed envelopes: per-resource policy versions that change only
// with a resource's content, the next envelope version of the scope, and
// the envelope row with its projection rows in one transaction.
//
// Every stored row uses the tenant "default". Two builds of one scope are
// serialised by a transaction-scoped advisory lock on tenant and scope, so
// the projection and the highest version are read by one build at a time.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/base/pool.hpp"
#include "services/acceptance_policy/signer.hpp"

namespace services::acceptance_policy {

using ContentHash = std::array<std::uint8_t, 32>;

struct ProjectionEntry {
    std::int64_t policy_version = 0;
    std::optional<ContentHash> content_hash;  // absent when NULL or not 32 bytes
};
using Projection = std::map<std::string, ProjectionEntry>;

// Refuses control characters (Cc) and U+2028/U+2029, which the Veskos'
// encoder escapes differently from our canonical writer.
void reject_jcs_divergent_str(const std::string& field, const std::string& text);
// SHA-256 of the policy's canonical form alone in a fixed envelope, with
// policy_version 0.
ContentHash content_hash_for_policy(const wire_ap::ResourcePolicy& policy);
// `hashes[i]` is content_hash_for_policy(policies[i]).
std::vector<wire_ap::ResourcePolicy> stamp_policy_versions(
    std::vector<wire_ap::ResourcePolicy> policies, const std::vector<ContentHash>& hashes,
    const Projection& projection);

// What a build stored, kept by its caller so that the next build of the
// scope writes again only the policies that changed: each policy's stamped
// version and canonical text, parallel to the policies, and the envelope's
// version and signature, by which the next build sees that no other build
// of the scope stored in between.
struct StoredBuild {
    std::int64_t version = 0;
    std::string signature;                // raw r||s, as stored
    std::vector<std::uint64_t> versions;  // the stamped policy_version
    std::vector<std::string> texts;       // empty: a policy to write again
    std::vector<std::string> dropped;     // resources whose policy left since
};

class AcceptancePolicyPersister {
  public:
    explicit AcceptancePolicyPersister(db::Pool& pool) : pool_(pool) {}
    // With `stored`, the policies whose text it holds are the same as when
    // it was filled (a caller puts an empty text where one changed); when
    // the scope's newest row is still the one it describes only the others
    // are read, stamped and written. It is filled with what this build
    // stored, or cleared when the build fails.
    wire_ap::Envelope persist(std::vector<wire_ap::ResourcePolicy> policies,
                              const std::string& trust_domain, const std::string& fleet_scope,
                              const SigningKeyService& signer,
                              std::chrono::system_clock::time_point generated_at,
                              // content_hash_for_policy of each policy, when the caller has them
                              const std::vector<ContentHash>* hashes = nullptr,
                              StoredBuild* stored = nullptr);
    // The same without a copy of the policies: the envelope comes back
    // without them, their stamped versions are in `stored`.
    wire_ap::Envelope persist_frame(const std::vector<wire_ap::ResourcePolicy>& policies,
                                    const std::string& trust_domain, const std::string& fleet_scope,
                                    const SigningKeyService& signer,
                                    std::chrono::system_clock::time_point generated_at,
                                    const std::vector<ContentHash>* hashes, StoredBuild& stored);

    // Fills `stored` as the build that stored the scope's newest envelope
    // would have left it for `policies` (with their content hashes): the
    // texts of those whose stored text is the one they would be given now,
    // and the resources whose texts are stored without a policy now. False
    // when the scope has no envelope stored in that form.
    bool read_stored(const std::vector<wire_ap::ResourcePolicy>& policies,
                     const std::vector<ContentHash>& hashes, const std::string& fleet_scope,
                     StoredBuild& stored);

  private:
    db::Pool& pool_;
};

}  // namespace services::acceptance_policy
