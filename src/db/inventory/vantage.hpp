#pragma once
// Whether the internal (Vesko-reported) and external (probed) scans of an
// endpoint corroborate each other. Missing or outdated evidence is a gap
// (ExternalNotCurrent, InternalNotCurrent), never a disagreement; Mismatch
// is kept for two current observations that differ.
//
// The comparisons are pure; posture_for_hostname runs its reads one after
// another on the pool, outside a transaction.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <pqxx/pqxx>

#include "core/time.hpp"
#include "db/base/pool.hpp"

namespace db::vantage {

inline constexpr std::int64_t VANTAGE_EXTERNAL_MAX_AGE_DAYS = 14;

using Opt = std::optional<std::string>;

// The variants in their declared order; the index is their numbering.
struct NoInternalEvidence {
    bool operator==(const NoInternalEvidence&) const = default;
};
struct ExternalNotCurrent {
    Opt external_scanned_at;
    bool operator==(const ExternalNotCurrent&) const = default;
};
struct InternalNotCurrent {
    std::string member_scanned_at;
    bool operator==(const InternalNotCurrent&) const = default;
};
struct Agree {
    bool operator==(const Agree&) const = default;
};
struct EdgeStale {
    bool operator==(const EdgeStale&) const = default;
};
struct Mismatch {
    bool operator==(const Mismatch&) const = default;
};
using VantageComparison = std::variant<NoInternalEvidence, ExternalNotCurrent, InternalNotCurrent,
                                       Agree, EdgeStale, Mismatch>;

// Agree 0, EdgeStale 1, Mismatch 2, the two gaps 3, NoInternalEvidence 4.
int precedence(const VantageComparison& v);

struct VantageScan {
    std::optional<std::int32_t> score;
    Opt cert_info;
    Opt scanned_at;
};

struct VantageMember {
    Opt fingerprint;
    Opt not_before;
    Opt scanned_at;
};

struct VantagePosture {
    VantageComparison comparison;
    Opt external_fingerprint;
    Opt internal_fingerprint;
    Opt external_scanned_at;
    std::optional<std::int32_t> external_score;
};

Opt extract_fingerprint(const Opt& cert_info);
Opt extract_not_before(const Opt& cert_info);
// Any year: a certificate's not-before is the issuer's to choose.
std::optional<core::Instant> parse_ts(const Opt& text);
// (cert_info, scanned_at) of one member text.
std::pair<Opt, Opt> split_member(const std::string& member);

VantageComparison assess_vantage(const Opt& external_fingerprint, const Opt& external_scanned_at,
                                 const Opt& external_not_before, const Opt& member_fingerprint,
                                 const Opt& member_not_before, const Opt& member_scanned_at,
                                 const Opt& external_arrived_at, core::TimePoint now);
VantageComparison assess_vantage_group(const Opt& external_fingerprint,
                                       const Opt& external_scanned_at,
                                       const Opt& external_not_before, const Opt& last_install_at,
                                       const Opt& external_arrived_at,
                                       const std::vector<VantageMember>& members,
                                       core::TimePoint now);
VantageComparison assess_vantage_group_from_members(
    const Opt& external_fingerprint, const Opt& external_scanned_at, const Opt& external_not_before,
    const std::vector<std::string>& members, const Opt& last_install_at,
    const Opt& external_arrived_at, core::TimePoint now);

// An SQL expression giving the member texts (a text array) of the host
// name that `host_expr` names: a placeholder or a column, written by the
// caller, never outside text. `newest_first`: the form for a few hosts.
std::string internal_cert_group_sql(std::string_view host_expr, bool newest_first = false);

VantageScan row_to_vantage_scan(const pqxx::row& row);

VantagePosture posture_for_hostname(Pool& pool, const std::string& hostname,
                                    const std::vector<std::int32_t>& ports);

}  // namespace db::vantage
