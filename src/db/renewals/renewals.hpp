#pragma once
// The renewal store: renewal rows, their guarded status writes, lookups,
// metadata annotations, verified-close evidence and the closing rules.
//
// Every operation runs its statements on the pool unless it takes a caller's
// transaction. Renewal ids arrive parsed: the edge that took their text
// refused a malformed one.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "core/id.hpp"
#include "core/time.hpp"
#include "db/base/pool.hpp"
#include "db/renewals/renewal_status.hpp"

namespace db::renewals {

using Opt = std::optional<std::string>;

// One renewal as every reader sees it. UUIDs are lower-case hyphenated text.
struct RenewalRow {
    core::RenewalId id;
    std::string target_id;
    Opt certificate_id;
    std::string method;
    std::string status;  // as stored, not parsed
    Opt initiated_by;
    std::optional<std::int32_t> pre_score;
    std::optional<std::int32_t> post_score;
    Opt error_message;
    std::string started_at;
    Opt queued_at, issued_at, installed_at, verified_at, closed_at, timed_out_at,
        score_refreshed_at;
    Opt command_id;
    Opt issued_serial;
    Opt verification_source;
    Opt last_transition_source;
    Opt last_transition_by;
    Opt status_detail;
    Opt new_cert_id;
    Opt completed_at;
    std::optional<nlohmann::json> hook_output;
    std::optional<nlohmann::json> metadata;
    Opt rollback_reason;
    std::optional<core::TimePoint> rollback_at;
    Opt rollback_source;
    Opt retry_of;
    // Lenient: absent when not selected or unreadable.
    Opt hostname;
    std::optional<std::int32_t> port;
    Opt serving_id;
    Opt renewal_cohort_id;
};

RenewalRow renewal_row_from_pg(const pqxx::row& row);

struct HookOutput {
    std::string command_id;
    std::optional<std::int32_t> exit_code;
    Opt stdout_text;
    Opt stderr_text;
};
struct RenewalHookState {
    std::optional<HookOutput> pre, deploy, post;
};
// Object or array form; any reading error gives the empty state.
RenewalHookState parse_hook_state(const std::optional<nlohmann::json>& value);

// --- status writes ---------------------------------------------------------

// error_message holds at most this many characters.
inline constexpr std::size_t kMaxErrorMessageChars = 8192;

core::RenewalId insert_renewal(Pool& pool, const std::string& target_id, const Opt& certificate_id,
                               const std::string& method, const Opt& initiator,
                               std::optional<std::int32_t> pre_score, const Opt& hostname,
                               std::optional<std::int32_t> port);
// Inserts a pending row on the caller's executor (a pool connection or an
// open transaction); `id` and `started_at` are the caller's.
void insert_renewal_row(pqxx::transaction_base& tx, const core::RenewalId& id,
                        const std::string& target_id, const Opt& certificate_id,
                        const std::string& method, const Opt& initiator,
                        std::optional<std::int32_t> pre_score, const Opt& hostname,
                        std::optional<std::int32_t> port, const std::string& started_at);
std::optional<std::string> get_renewal_status_raw(Pool& pool, const core::RenewalId& renewal_id);

void queue_renewal_command(Pool& pool, const core::RenewalId& renewal_id, const Opt& command_id,
                           const Opt& actor, const Opt& source);
void mark_renewal_issued(Pool& pool, const core::RenewalId& renewal_id, const std::string& serial,
                         const Opt& actor, const Opt& source, const Opt& cert_pem,
                         const Opt& chain_pem);
void mark_renewal_installed(Pool& pool, const core::RenewalId& renewal_id, const Opt& actor,
                            const Opt& source);
void mark_renewal_verified(Pool& pool, const core::RenewalId& renewal_id,
                           const Opt& verification_source, const Opt& source);
void mark_renewal_action_needed(Pool& pool, const core::RenewalId& renewal_id,
                                const std::string& detail, const Opt& source);
// The reason is cut like a failure message.
void mark_renewal_rolled_back(Pool& pool, const core::RenewalId& renewal_id,
                              const std::string& reason, const Opt& source);
// A message longer than kMaxErrorMessageChars is cut at a character boundary.
void mark_renewal_failed(Pool& pool, const core::RenewalId& renewal_id, const Opt& message,
                         const Opt& actor, const Opt& source);
void mark_renewal_cancelled(Pool& pool, const core::RenewalId& renewal_id, const Opt& detail,
                            const Opt& source);
void mark_renewal_closed(Pool& pool, const core::RenewalId& renewal_id,
                         std::optional<std::int32_t> post_score, const Opt& source);
// Cancels the other action_needed renewals of the renewal's target.
void supersede_action_needed_for_target(pqxx::transaction_base& tx,
                                        const core::RenewalId& renewal_id);

// The first `max_chars` UTF-8 characters of `text`.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// --- lookups and metadata --------------------------------------------------

std::optional<RenewalRow> get_renewal(Pool& pool, const core::RenewalId& renewal_id);
// Present only when both PEMs are stored.
std::optional<std::pair<std::string, std::string>> issued_pem(Pool& pool,
                                                              const core::RenewalId& renewal_id);
// The newest renewal of the command, whatever its status.
std::optional<RenewalRow> find_renewal_by_command_id(Pool& pool, const core::CommandId& command_id);
std::optional<RenewalRow> find_open_renewal_by_command_id(Pool& pool,
                                                          const core::CommandId& command_id);
// The renewals of the fleet asset (a hostname record or a serving id),
// newest start first, at most `limit`: by host and public port, by synthetic
// target, or by the target of a scan of one of the host's servings. An id
// that resolves to no record gives none.
std::vector<RenewalRow> list_renewals_for_fleet_inner(
    Pool& pool, const std::string& route_id, std::int64_t limit,
    const std::optional<core::RenewalId>& renewal_id);
// Whether the renewal belongs to the fleet asset (a hostname record or a
// serving id): by host and public port, by synthetic target, or by the
// target of a scan of one of the host's servings.
bool renewal_belongs_to_fleet(Pool& pool, const std::string& fleet_asset_id,
                              const core::RenewalId& renewal_id);
bool has_active_renewal_for_target_host_port(Pool& pool, const std::string& hostname,
                                             std::int32_t port);
// A renewal of a hand-added endpoint (metadata "add_endpoint" true) that
// ended failed, rolled back or timed out.
bool failed_first_issuance(const RenewalRow& row);
// --- the sweep's guards -------------------------------------------------------

// The plural forms answer the same question for many keys in one statement
// (the sweep asks them per batch of candidates): the keys it holds for.

using HostPort = std::pair<std::string, std::int32_t>;

// A renewal of the certificate in an active status. Context "has_active_renewal".
bool has_active_renewal(Pool& pool, const std::string& certificate_id);
std::unordered_set<std::string> certificates_with_active_renewal(
    Pool& pool, const std::vector<std::string>& certificate_ids);
// Whether the cohort of the newest renewal of host:port (by its own host and
// port, or a target scanned there) still has an active member.
bool latest_cohort_has_in_flight_for_target_host_port(Pool& pool, const std::string& hostname,
                                                      std::int32_t port);
std::set<HostPort> host_ports_with_latest_cohort_in_flight(Pool& pool,
                                                           const std::vector<HostPort>& keys);
// Whether a renewal of the newest start among the targets scanned at
// host:port ended in failure.
bool has_failed_renewal_for_target_host_port(Pool& pool, const std::string& hostname,
                                             std::int32_t port);
std::set<HostPort> host_ports_with_failed_renewal(Pool& pool, const std::vector<HostPort>& keys);
// Whether a renewal installed within `window_secs` (database clock) served
// the target or one of the names, or, for a wildcard name, a host one label
// below its base whose certificate's names supersede `names`.
bool has_recent_install_for_certificate(Pool& pool, const std::string& target_id,
                                        const std::vector<std::string>& names, double window_secs);
// The renewals installed within a window, read once to answer
// has_recent_install_for_certificate for many candidates by the same three
// ways in and the same wildcard rule.
struct RecentInstalls {
    struct Ways {
        std::unordered_set<std::string> targets;
        // Each install's own host and the hosts its target was scanned at.
        std::unordered_set<std::string> hosts;
        // The name sets of the installed certificates, by the base a wildcard
        // one label above one of their hosts names.
        std::unordered_map<std::string, std::vector<std::vector<std::string>>> below_base;

        void add(const std::string& target_id, const std::vector<std::string>& hosts,
                 const std::optional<std::vector<std::string>>& names);
        bool direct(const std::string& target_id, const std::vector<std::string>& names) const;
        bool below_wildcard(const std::vector<std::string>& names, bool any_names) const;
    };
    Ways recent;
    // Installs near the window whose time does not parse.
    Ways unreadable;

    // The single read's answer; none where an install it would have read has
    // an unreadable time, which the single read fails on.
    std::optional<bool> covers(const std::string& target_id,
                               const std::vector<std::string>& names) const;
};
// Database clock; an unreadable install time fails no read.
RecentInstalls recent_installs(Pool& pool, double window_secs);
// The 100 most recently started renewals in an active status.
std::vector<RenewalRow> list_in_flight_renewals(Pool& pool);
// Renewals whose replacement report to the ACME CA is due (metadata
// `ari_replacement_status` "due"), with `with_errors` also those whose last
// report failed; newest start first, at most `limit`.
std::vector<RenewalRow> list_outstanding_replacement_reports(Pool& pool, bool with_errors,
                                                             std::int64_t limit);
// The renewal becomes its own cohort while it has none.
void stamp_self_cohort(Pool& pool, const core::RenewalId& renewal_id);

std::optional<RenewalRow> latest_failed_first_issuance_for_hostname_port(
    Pool& pool, const std::string& hostname, std::int32_t port);
// Yes when the renewal has no cohort or is its own; none for a missing row.
std::optional<bool> renewal_is_legacy_cohort(Pool& pool, const core::RenewalId& renewal_id);

struct ProfileBoundRenewal {
    std::string id;
    Opt hostname;
    std::string status;
};
std::vector<ProfileBoundRenewal> active_renewals_bound_to_profiles(
    Pool& pool, const std::vector<std::string>& profile_ids);

// Shallow merge inside one UPDATE: the patch's keys win; a stored value that
// is not an object counts as empty, a patch that is not an object adds nothing.
void merge_renewal_metadata(Pool& pool, const core::RenewalId& renewal_id,
                            const nlohmann::json& patch);
void update_renewal_metadata(Pool& pool, const core::RenewalId& renewal_id,
                             const nlohmann::json& metadata);
void update_renewal_status_detail(Pool& pool, const core::RenewalId& renewal_id,
                                  const std::string& detail);
void stamp_serving_and_cohort(Pool& pool, const core::RenewalId& renewal_id,
                              const std::string& serving_id, const std::string& cohort_id);

struct AcmeAccountRef {
    std::string email;
    std::string provider_id;
    bool staging = false;
    nlohmann::json to_json() const;
};
// The first stamp wins; false when an account was already recorded.
bool stamp_issuing_account(Pool& pool, const core::RenewalId& renewal_id,
                           const AcmeAccountRef& account);
void set_retry_of(Pool& pool, const core::RenewalId& renewal_id, const core::RenewalId& retry_of);

// The hostnames of renewals settled ("verified" or "closed") with
// completed_at at or after `since`: the renewal's own hostname, else those
// of its deployments; distinct, sorted.
std::vector<std::string> recently_closed_hostnames(Pool& pool, const std::string& since);

}  // namespace db::renewals

namespace db::renewals {

// --- verified-close evidence and closing ------------------------------------

// The scan that proves an endpoint serves a renewal's issued certificate.
struct VerifiedCloseEvidence {
    std::string scan_id;  // lower-case hyphenated UUID
    std::string vantage;
    Opt agent_id;  // internal scans only
    std::string scanned_at;
    std::string fingerprint;  // normalised
    std::string serial;
    Opt serial_der_hex;
};

// Only failed and timed_out renewals can have evidence; none is not an error.
std::optional<VerifiedCloseEvidence> verified_close_evidence(Pool& pool,
                                                             const core::RenewalId& renewal_id);
// The operator's close of a failed or timed-out renewal: status, metadata and
// a "renewal_verified_closed" audit row in one transaction.
VerifiedCloseEvidence mark_renewal_verified_closed(Pool& pool, const core::RenewalId& renewal_id,
                                                   const std::string& actor);
// The SHA-256 (lower-case hex) of the certificate the renewal issued: the
// digest of the Ostrel's own copy (the renewal's issued PEM, else the CA
// record of the issued serial), else the fingerprint the install's
// acknowledgement gave (its deployment, else its certificate record). None
// when nothing names one.
Opt issued_certificate_fingerprint(Pool& pool, const RenewalRow& renewal);
// The automatic close after an install. None when no renewal has the id;
// "closed", "verified", or the canonical status it left alone.
Opt try_close_renewal_after_install(Pool& pool, const core::RenewalId& renewal_id);

// The hostnames of renewals settled ("verified" or "closed") with
// completed_at at or after `since`: the renewal's own hostname, else those
// of its deployments; distinct, sorted.
std::vector<std::string> recently_closed_hostnames(Pool& pool, const std::string& since);

}  // namespace db::renewals

namespace db::renewals {

// --- the manual DNS-01 verification's own writes and reads ------------------

// Sets (or, with none, clears) error_message. Context "set_renewal_error_message".
void set_renewal_error_message(Pool& pool, const core::RenewalId& renewal_id, const Opt& message);

struct ScanEndpoint {
    std::string hostname;
    std::int32_t port = 0;
};
// The endpoint of the newest scan of the target that names a host name;
// none without one (or when that scan has no port).
std::optional<ScanEndpoint> latest_scanned_endpoint(Pool& pool, const std::string& target_id);

// --- watchdog ------------------------------------------------------------

struct TimedOutRenewal {
    std::string id;
    std::string status;  // timed_out, action_needed or cancelled
    std::optional<std::string> hostname;
    std::optional<std::string> reason;  // error_message, else status_detail
};

struct StaleCutoffs {
    std::string queued, issued, installed, verified, retry, longtail;
};

// Moves renewals that waited past their cutoff, one statement per rule;
// a failed rule throws, the moves of the rules before it stay.
std::vector<TimedOutRenewal> timeout_stale_renewals(Pool& pool, const StaleCutoffs& cutoffs,
                                                    const std::string& now);

// --- rollback chains -----------------------------------------------------

struct RolledBackRenewal {
    std::string id;
    std::optional<std::string> retry_of;
};

// Rolled-back renewals still open an hour after their rollback (by the
// database's clock), oldest rollback first, at most 10.
std::vector<RolledBackRenewal> list_rolled_back_for_retry(Pool& pool);
// Closes every open renewal of the chain at `now`; the rolled-back ones fail.
std::uint64_t complete_rollback_chain(Pool& pool, const std::string& chain_root,
                                      const std::string& now);

// The hostnames of renewals settled ("verified" or "closed") with
// completed_at at or after `since`: the renewal's own hostname, else those
// of its deployments; distinct, sorted.
std::vector<std::string> recently_closed_hostnames(Pool& pool, const std::string& since);

}  // namespace db::renewals
