#pragma once
// Renewal candidates: each armed autopilot endpoint paired with the
// certificate the Ostrel holds for it, the name it files under, the port to
// renew on and its observation target. Read-only; one endpoint's failed read
// leaves that endpoint out of this sweep, never the whole set.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/base/pool.hpp"
#include "db/certificates/certificates.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/renewals/renewal_group_index.hpp"

namespace lifecycle {

struct RenewalCandidate {
    db::hostname_records::HostnameRecord record;
    std::string hostname;
    std::string target_id;
    db::certificates::CertificateRow cert;
    std::string group_key;
    std::int32_t port = 443;
};

struct RenewalCandidateSet {
    std::vector<RenewalCandidate> candidates;
    std::uint64_t endpoints_considered = 0;
    std::uint64_t wildcard_skipped = 0;
    std::uint64_t no_anchor_certificate = 0;
    std::uint64_t units = 0;
};

// Throws only when the renewal-group index or the armed list cannot be read.
RenewalCandidateSet resolve_renewal_candidates(db::Pool& pool);
// Candidates over an index the caller loaded (tests pin its clock), the
// armed list resolved side by side in runs of about `endpoints_per_run`
// (none: the sweep's own size; tests make them small).
RenewalCandidateSet resolve_renewal_candidates(db::Pool& pool,
                                               const db::certificates::RenewalGroupIndex& index,
                                               std::size_t endpoints_per_run = 0);

// The name the anchor files under: its subject when that host is tracked,
// not unmanaged and live-served; else the armed endpoint. Never fails.
std::string canonical_renewal_hostname(db::Pool& pool, const std::string& endpoint,
                                       const db::certificates::AnchorCert& anchor);

std::vector<std::string> certificate_group_names(std::string_view subject,
                                                 const std::optional<std::string>& sans);
// The name set joined with ","; equal for the same names in any order or case.
std::string certificate_group_key(std::string_view subject, const std::optional<std::string>& sans);

// The port rule: the scanned port when it is public, else the first public
// port, else the scanned port, else 443.
std::int32_t choose_renewal_port(const std::vector<std::int32_t>& public_endpoints,
                                 std::optional<std::int32_t> scanned);
// The anchor's own target when the endpoint's targets allow it, else the
// first of them, else the synthetic id of host and port.
std::string choose_target_id(const std::optional<std::string>& anchor_target,
                             const std::vector<std::string>& own_targets,
                             const std::string& hostname, std::int32_t port);

}  // namespace lifecycle
