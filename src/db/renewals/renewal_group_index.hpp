#pragma once
// The renewal-group index: an in-memory snapshot of every certificate
// identity with one representative observation, answering which
// certificate anchors a host name and which tracked names renew with it.
//
// Loaded fresh for each piece of work and never cached. Read-only after
// load; safe to share read-only between tasks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/certificates/certificates.hpp"
#include "db/base/pool.hpp"
#include "core/time.hpp"

namespace db::certificates {

struct AnchorCert {
    std::string identity_key;
    std::vector<std::string> names;
    std::optional<std::string> fingerprint_sha256;
    // The representative observation whole, kept by installed-aware loads
    // alone (the sweep reads it); a plain index answers group questions from
    // the fields here, and at a large estate the rows would be most of it.
    std::shared_ptr<const CertificateRow> cert;
    core::Instant not_after;  // any year a certificate names
    bool valid = false;
    bool delivered = false;
    bool installed = false;
};

// What this system delivered: deployed or renewal-produced certificates.
struct DeliveredLinkage {
    std::unordered_set<std::string> fingerprints;
    std::unordered_set<std::string> identity_keys;

    static DeliveredLinkage load(Pool& pool);
    bool contains(const std::string& fingerprint, const std::string& identity_key) const;
};

struct ServedEvidence {
    enum class Kind { none, one, many } kind = Kind::none;
    std::vector<std::string> fingerprints;
};

class RenewalGroupIndex {
  public:
    std::vector<AnchorCert> anchors;
    std::vector<std::string> tracked_hostnames;
    std::unordered_map<std::string, std::string> served_fingerprints;
    std::unordered_set<std::string> own_name_renewals;
    std::unordered_map<std::string, std::vector<std::string>> per_serving_fingerprints;
    bool installed_aware = false;

    // Plain mode: the Manage page, group state, group autopilot.
    static RenewalGroupIndex load(Pool& pool);
    // Installed-aware mode: the renewal sweep.
    static RenewalGroupIndex load_with_evidence(Pool& pool);
    static RenewalGroupIndex load_inner(Pool& pool, bool installed_aware);
    // `now` decides expiry; read once per load.
    static RenewalGroupIndex load_inner(Pool& pool, bool installed_aware,
                                        std::chrono::system_clock::time_point now);
    // Loads made by this process so far, either mode: a load costs a second
    // at a large estate, so how many a piece of work makes is worth watching.
    static std::uint64_t loads_so_far();

    ServedEvidence served_evidence(const std::string& host) const;
    bool superseded_by_installed(std::size_t i) const;
    // The host is compared as passed (callers pass it canonical).
    std::optional<std::size_t> best_cert_for(const std::string& host) const;
    // The same answer by testing every covering anchor at each step: the
    // reference the narrowed search is checked and measured against.
    std::optional<std::size_t> best_cert_for_by_scan(const std::string& host) const;
    const AnchorCert* anchor_for(std::string_view host) const;
    bool same_lineage(std::size_t i, std::size_t j) const;
    std::vector<std::string> group_for(std::string_view host) const;
    std::vector<std::string> mutual_group_for(std::string_view host) const;

    // Reads again, in place, a plain-mode index's anchors of `identity_keys`
    // and the served fingerprint and own-name renewals of `hosts` (lower
    // case), as a whole load at `now` would have them; the tracked names stay.
    // Anchors keep a whole load's order only where the database orders
    // identity keys byte by byte.
    void refresh(Pool& pool, const std::vector<std::string>& identity_keys,
                 const std::vector<std::string>& hosts, std::chrono::system_clock::time_point now);

    // Builds the lookup tables; load calls it, tests that fill fields by hand too.
    void build_lookups();

  private:
    std::vector<std::size_t> covering(const std::string& host) const;
    std::optional<std::size_t> best_cert_for(const std::string& host, bool narrowed) const;
    // Anchors by a hash of their served fingerprint, ascending: a served
    // step tests only these instead of every anchor of a large wildcard.
    std::unordered_map<std::size_t, std::vector<std::size_t>> by_fingerprint_;

    // The lookups view the names held in anchors and tracked_hostnames
    // rather than copy them; build_lookups makes them again after either moves.
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_name_;
    // Per anchor, bits hashed from its names: a set that keeps all names of
    // another has all of its bits, which rules most lineage pairs out cheaply.
    std::vector<std::uint64_t> name_bits_;
    std::unordered_set<std::string_view> tracked_set_;
    // Tracked names by the text after their first dot, for wildcard coverage.
    std::unordered_map<std::string_view, std::vector<const std::string*>> tracked_by_parent_;
    // Anchors filed under their least shared name: a set held inside another
    // is filed under one of the other's names.
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_rarest_name_;
    std::vector<const std::string*> rarest_name_;

    friend class GroupResolver;
};

// Answers group questions over one index, remembering each host's anchor and
// each anchor's tracked members: without this, the group of every member of
// a large wildcard group reruns the anchor search for all the others.
// Answers equal the index's own; one resolver per task (not thread-safe).
class GroupResolver {
  public:
    explicit GroupResolver(const RenewalGroupIndex& index) : index_(index) {}

    std::optional<std::size_t> best_cert_for(const std::string& host);
    // The group of the trimmed, lower-cased host; the reference stays valid
    // as long as the resolver.
    const std::vector<std::string>& group_for(std::string_view host);
    std::vector<std::string> mutual_group_for(std::string_view host);

  private:
    // Sorted tracked names renewing with the anchor (the asking host aside).
    const std::vector<std::string>& members_of(std::size_t anchor);
    // Anchors sharing a lineage with the anchor (itself included).
    std::vector<std::size_t> lineage_of(std::size_t anchor) const;
    // The names filed under a parent, by their anchor.
    const std::unordered_map<std::size_t, std::vector<const std::string*>>& parent_by_anchor(
        const std::string& parent, const std::vector<const std::string*>& names);

    const RenewalGroupIndex& index_;
    std::unordered_map<std::string, std::optional<std::size_t>> best_;
    std::unordered_map<std::size_t, std::vector<std::string>> members_;
    std::unordered_map<std::string,
                       std::unordered_map<std::size_t, std::vector<const std::string*>>>
        parents_;
    // Groups of hosts that are not among their anchor's members.
    std::unordered_map<std::string, std::vector<std::string>> other_groups_;
};

// The renewal groups one piece of work asks about (an action, a verified
// close, a reconciliation pass), over one plain-mode index loaded on first
// use: the answers of renewal_group_hostnames without a load per question.
// Renewal groups do not move with fleet or asset state, so adoptions made
// meanwhile leave them valid. Not thread-safe.
class GroupNames {
  public:
    explicit GroupNames(Pool& pool) : pool_(pool) {}
    // Throws when the index cannot be loaded; the next call tries again.
    const std::vector<std::string>& group_for(std::string_view host);
    std::vector<std::string> mutual_group_for(std::string_view host);
    // The index the answers come from (loaded on first use, as above).
    const RenewalGroupIndex& index();
    std::size_t loads() const { return loads_; }

  private:
    GroupResolver& resolver();

    Pool& pool_;
    std::unique_ptr<RenewalGroupIndex> index_;
    std::unique_ptr<GroupResolver> resolver_;
    std::size_t loads_ = 0;
};

// The renewal group of a host name, loaded in plain mode.
std::vector<std::string> renewal_group_hostnames(Pool& pool, std::string_view hostname);
std::vector<std::string> observation_targets_for_hostname(Pool& pool,
                                                          const std::string& identity_key,
                                                          const std::string& hostname);
// The same for every (identity key, lower-cased scanned host name) pair, in
// one read; a pair without targets is absent.
std::map<std::pair<std::string, std::string>, std::vector<std::string>>
observation_targets_by_identity_and_host(Pool& pool);
// `suffix_pattern` is "." + the lower-cased suffix, already LIKE-escaped.
std::vector<std::string> hosts_serving_wildcard_lineage(Pool& pool,
                                                        const std::string& suffix_pattern,
                                                        const std::string& subject);

}  // namespace db::certificates
