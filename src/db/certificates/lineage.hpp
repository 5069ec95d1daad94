#pragma once
// Certificate lineage, holders and replicas: read-only queries that link a
// renewed certificate to the one it replaces, tell which agents hold a
// certificate (or one of its lineage), and who may revoke it.
//
// Two certificates are of one lineage when one's name set supersedes the
// other's, ignoring the names excluded from renewal.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/id.hpp"
#include "db/base/pool.hpp"
#include "db/certificates/certificate_lookups.hpp"
#include "db/certificates/certificates.hpp"

namespace db::certificates {

// The SQL scalar: earliest time this system delivered the certificate, by a
// deployment or a renewal, NULL when it never did. The three arguments are
// SQL expressions (columns or placeholders, never outside text): the
// fingerprint, the canonical DER serial (canonical_serial) and the observation id.
std::string delivered_at_expression(std::string_view fingerprint, std::string_view serial_canonical,
                                    std::string_view observation_id);

struct Predecessor {
    std::string identity_key;
    std::vector<std::string> names;
};
// The newest older identity whose names the new names supersede.
std::optional<Predecessor> predecessor_identity(Pool& pool, const std::string& identity_key,
                                                const std::vector<std::string>& names);

// Every identity's names with its place in not_before order, read once, so a
// pass over many certificates finds each predecessor without a table scan per
// certificate. `find` gives what `predecessor_identity` gives on the same rows.
class PredecessorIndex {
  public:
    static PredecessorIndex load(Pool& pool);
    // Only the identities `find` can answer with for these questions (and
    // the asked ones themselves): a few certificates read little.
    static PredecessorIndex load_for(Pool& pool, const std::vector<IdentityNames>& asked);
    std::optional<Predecessor> find(const std::string& identity_key,
                                    const std::vector<std::string>& names) const;

  private:
    static PredecessorIndex from_rows(const pqxx::result& rows, std::vector<std::string> excluded);
    struct Entry {
        std::string identity_key;
        std::string subject;
        std::optional<std::string> sans;
        std::optional<std::string> sans_lower;  // lowered by the database, as the query does
        long rank = 0;                          // dense rank of not_before, ascending
    };
    std::vector<Entry> entries_;  // newest not_before first
    std::unordered_map<std::string, long> rank_of_;
    std::unordered_map<std::string, std::vector<std::size_t>> by_subject_;
    // Every text between two neighbouring quotes of the lowered sans: a
    // quoted name without a quote of its own can only match there.
    std::unordered_map<std::string, std::vector<std::size_t>> by_quoted_;
    std::vector<std::string> excluded_;
};

bool agent_holds_certificate_lineage_with_identity(Pool& pool, const core::AgentId& agent_id,
                                                   const std::string& identity_key,
                                                   const std::vector<std::string>& names);

struct ReplicaServing;

// The lineage reads a pass over many certificates shares, each made once on
// first use: the predecessor index and every agent's live identities. A read
// that fails is not kept, so the next question tries again.
//
// `prefetch` reads, one statement each, what the replica question asks of
// each of many certificates (identity, deployment owner, live holder, the
// replica servings of the identity and of its predecessor); the questions
// then answer from memory, and anything not prefetched is read on its own.
class LineagePass {
  public:
    explicit LineagePass(Pool& pool);
    ~LineagePass();
    LineagePass(const LineagePass&) = delete;
    LineagePass& operator=(const LineagePass&) = delete;

    std::optional<Predecessor> predecessor(const std::string& identity_key,
                                           const std::vector<std::string>& names);
    // The predecessor index to answer from, loaded beforehand.
    void use_predecessors(PredecessorIndex index) { predecessors_ = std::move(index); }
    // As `agent_holds_certificate_lineage_with_identity`.
    bool agent_holds_lineage(const core::AgentId& agent_id, const std::string& identity_key,
                             const std::vector<std::string>& names);

    // What `agent_holds_lineage` reads of each of these agents, in one
    // statement.
    void prefetch_holdings(const std::vector<std::string>& agent_ids);
    // A failed prefetch read is logged and leaves its questions to be read
    // one by one.
    void prefetch(const std::vector<std::string>& fingerprints);
    // As `identity_and_wire_domains_for_fingerprint`.
    std::optional<IdentityWireDomains> identity(const std::string& fingerprint);
    // As `deployment_owners` and `live_holders` for one fingerprint.
    std::optional<std::string> deployment_owner(const std::string& fingerprint);
    std::optional<std::string> live_holder(const std::string& fingerprint);
    // As `replica_servings`.
    std::vector<ReplicaServing> replica_servings(const std::string& identity_key,
                                                 const std::string& owner_agent_id,
                                                 const std::vector<std::string>& names);
    // As `db::cert_deployments::renewal_cohort_for_fingerprint`.
    std::optional<std::string> renewal_cohort(const std::string& fingerprint);
    // As `recent_own_renewal_names` for one agent: whether it renewed one of
    // the names itself lately.
    bool renewed_own_copy_recently(const std::string& agent_id,
                                   const std::vector<std::string>& names);

  private:
    struct Held;
    Pool& pool_;
    std::optional<PredecessorIndex> predecessors_;
    std::unique_ptr<Held> held_;
};

// The agent that owns a deployment `d`: the serving `s` of its renewal, else
// the deployment's own.
inline constexpr const char* kDeploymentOwnerSql = "COALESCE(s.agent_id, d.agent_id)";
// Per fingerprint, the owner of its newest deployment; none when that
// deployment names no agent, no entry when it was never deployed.
std::unordered_map<std::string, std::optional<std::string>> deployment_owners(
    Pool& pool, const std::vector<std::string>& fingerprints);
// Per fingerprint, the active agent that saw it last in a live file it
// discovered or acknowledged; no entry when there is none.
std::unordered_map<std::string, std::string> live_holders(
    Pool& pool, const std::vector<std::string>& fingerprints);
std::optional<std::string> deployment_owner(Pool& pool, const std::string& fingerprint);
std::optional<std::string> live_holder(Pool& pool, const std::string& fingerprint);

// Whether the agent holds the certificate itself: a live file of it, or a
// deployment of it to the agent.
bool agent_holds_fingerprint(Pool& pool, const std::string& agent_id,
                             const std::string& fingerprint_sha256);

// Whether another active agent holds this certificate or a namesake.
bool identity_possibly_replicated(Pool& pool, const std::string& fingerprint_sha256,
                                  const std::string& agent_id);

// Lower-cased names of certificates that two or more distinct active agents
// hold as live files: only these can have replicas.
std::unordered_set<std::string> possibly_replicated_names(Pool& pool);

// What possibly_replicated_names answers for the names a few writes can have
// moved: the names the identities `keys` have now, the names of the
// certificates the agents `agents` (UUIDs) hold live copies of, and `names`.
struct ReplicatedNear {
    std::vector<std::string> asked;              // the names looked at, lower case
    std::unordered_set<std::string> replicated;  // those of them now replicated
};
// None when a name cannot be looked up through the names index (the caller
// reads the whole set).
std::optional<ReplicatedNear> replicated_names_near(Pool& pool,
                                                    const std::vector<std::string>& keys,
                                                    const std::vector<std::string>& agents,
                                                    const std::vector<std::string>& names);

struct ReplicaServing {
    std::string agent_id;
    std::string agent_name;
    std::string cert_file_path;
    std::vector<std::string> serving_hostnames;
    std::string last_observed_at;
};
// Other active agents holding a live file of the identity and serving at
// least one proven hostname that the names cover, where the copy is proven
// by the Ostrel's records (it installed or delivered the certificate there,
// or the agent serves one of those names by record).
std::vector<ReplicaServing> replica_servings(Pool& pool, const std::string& identity_key,
                                             const std::string& owner_agent_id,
                                             const std::vector<std::string>& names);
// The same sightings where nothing but the agent's own report shows the copy.
std::vector<ReplicaServing> unproven_copy_servings(Pool& pool, const std::string& identity_key,
                                                   const std::string& owner_agent_id,
                                                   const std::vector<std::string>& names);
// The same for many identities in one statement, by identity key, with
// every active agent's servings (the caller leaves out the owner).
std::unordered_map<std::string, std::vector<ReplicaServing>> replica_servings_by_identity(
    Pool& pool, const std::vector<IdentityNames>& identities);
// Per agent (as the database writes its id), the lower-cased names it
// renewed itself (through its own serving) in the last 7 days.
std::unordered_map<std::string, std::unordered_set<std::string>> recent_own_renewal_names(
    Pool& pool, const std::vector<std::string>& agent_ids);
bool renewed_own_copy_recently(Pool& pool, const std::string& agent_id,
                               const std::vector<std::string>& names);
// Whether two agent ids name the same agent, as the database compares uuids.
bool same_agent_id(std::string_view a, std::string_view b);

enum class RevocationAuthority { InternalCa, OstrelOrdered, NotRevocable };
const char* to_string(RevocationAuthority a);

// The built-in CA is the authority only for what its own records show it
// issued: a `ca_certs` row with the same serial and fingerprint, or an
// authority key identifier equal to the key identifier of one of its CA
// certificates. Otherwise a delivery by this system makes it revocable
// through the ordering CA.
RevocationAuthority revocation_authority(Pool& pool, const CertificateRow& cert);

// The inventory entries the built-in CA issued, by the rule above, judged
// set-wise: the CA's certificates and its `ca_certs` rows are read once,
// whatever the number of entries. Order is kept.
std::vector<CertificateInventoryEntry> issued_by_internal_ca(
    Pool& pool, std::vector<CertificateInventoryEntry> entries);

struct HeldBy {
    std::string agent_name;
    std::string cert_file_path;
    std::string delivered_at;
};
// The active agent holding a delivered, live file of the hostname's certificate.
std::optional<HeldBy> held_by_vesko(Pool& pool, std::string_view hostname);

}  // namespace db::certificates
