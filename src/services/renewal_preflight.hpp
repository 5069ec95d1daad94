#pragma once
// Pre-flight of a renewal: graded findings about whether it can succeed and
// whether its result can take effect on the serving host, and the run that
// collects them (server-side checks, then a round trip to the Vesko).
//
// Findings are values, never errors: a check that cannot read what it needs
// turns that into a finding or an empty answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/id.hpp"
#include "db/fleet/agents.hpp"

struct AppState;

namespace wire::vesko::v1 {
struct LayoutFinding;
}

namespace services::renewal_preflight {

// Order matters: blocks() compares by position, Fatal first.
enum class PreflightGrade { Fatal, CannotTakeEffect, Informational };

std::string_view to_string(PreflightGrade grade);  // "Fatal", ...

struct PreflightFinding {
    PreflightGrade grade = PreflightGrade::Informational;
    std::string_view code;  // a constant of the catalogue
    std::string message;
    std::string remedy;

    // {"grade","code","message","remedy"} in that order
    nlohmann::ordered_json to_json() const;
    bool operator==(const PreflightFinding&) const = default;
};

struct PreflightReport {
    std::vector<PreflightFinding> findings;

    // only_fatal: Fatal findings refuse; otherwise CannotTakeEffect too.
    bool blocks(bool only_fatal) const;
    bool has_fatal() const { return blocks(true); }
    nlohmann::ordered_json to_json() const;  // {"findings":[...]}
};

// The error a caller raises when a report refuses a renewal.
class PreflightRefusal : public core::Error {
  public:
    explicit PreflightRefusal(PreflightReport report);
    const PreflightReport& report() const noexcept { return report_; }
    // "renewal pre-flight refused: [code] message - remedy; ..."
    static std::string render(const PreflightReport& report);

  private:
    PreflightReport report_;
};

// What the operator does next about a refusing report, for log lines and
// activity entries: the findings' remedies, where a name the built-in CA may
// issue for lacks a profile, the way to one.
std::string next_step(const PreflightReport& report, std::string_view hostname,
                      const std::vector<std::string>& internal_domains);

inline constexpr std::string_view kInternalProfileStep =
    "create a renewal profile with issuance_path \"builtin_ca\" (Settings action "
    "create_renewal_profile), then adopt this endpoint with it (Manage action adopt with "
    "profile_id) and renew again";

// --- the catalogue ---------------------------------------------------------

PreflightFinding acme_unresolvable_finding();
PreflightFinding vesko_dark_finding(std::string_view hostname, std::string_view last_seen);
PreflightFinding sibling_renewal_active_finding(std::string_view sibling_hostname,
                                                std::string_view sibling_status);
PreflightFinding sibling_check_failed_finding();
PreflightFinding narrows_coverage_finding(const std::vector<std::string>& names);
PreflightFinding wildcard_requires_dns01_finding(const std::vector<std::string>& wildcards,
                                                 std::string_view issuance_path);
PreflightFinding wildcard_txt_collision_finding();
PreflightFinding acme_domain_not_authorized_finding(const std::vector<std::string>& names);
// names must not be empty
PreflightFinding builtin_ca_not_internal_finding(const std::vector<std::string>& names,
                                                 const std::vector<std::string>& internal_domains);
PreflightFinding replica_key_rotation_finding(const std::vector<std::string>& vesko_names);
// A copy only the other Vesko's own report shows: shown, never blocking.
PreflightFinding replica_unconfirmed_finding(const std::vector<std::string>& vesko_names);

struct ReplicaFileRef {
    std::string vesko_name;
    std::string cert_file_path;
};
PreflightFinding replica_key_mismatch_finding(const std::vector<ReplicaFileRef>& replicas);

struct FindingText {
    std::string message;
    std::string remedy;
};
// Also used on its own to refuse an http01 profile for a replicated certificate.
FindingText replica_needs_ostrel_driven_lane_text(const std::vector<std::string>& vesko_names);
PreflightFinding replica_needs_ostrel_driven_lane_finding(
    const std::vector<std::string>& vesko_names);
PreflightFinding replica_check_failed_finding();
PreflightFinding dns_provider_missing_finding();
PreflightFinding manual_dns01_finding();
PreflightFinding preflight_unsupported_finding();
PreflightFinding key_reuse_unsupported_finding();
PreflightFinding preflight_no_ack_finding(bool key_reuse_requested);
PreflightFinding cannot_take_effect_finding();
PreflightFinding no_deploy_hook_finding();
PreflightFinding key_reuse_key_missing_finding();
PreflightFinding key_reuse_algo_mismatch_finding(std::string_view held_algo,
                                                 std::string_view profile_algo);
PreflightFinding key_reuse_diverged_finding();
PreflightFinding key_reuse_adoptable_finding(std::string_view path,
                                             const std::optional<std::string>& algo);
PreflightFinding layout_finding(const wire::vesko::v1::LayoutFinding& finding);

struct DuplicateCertLimit {
    std::int32_t limit = 0;
    std::int32_t window_days = 0;
};
// Fatal past the limit, Informational at the limit or one below, else none.
std::optional<PreflightFinding> duplicate_cert_limit_finding(
    std::int64_t issued, std::int64_t new_orders, const std::optional<DuplicateCertLimit>& limit,
    std::string_view provider);
PreflightFinding provider_eab_missing_finding(std::string_view provider);
PreflightFinding autopilot_manual_lane_finding();

// key_reuse_unsupported when key reuse is requested, else preflight_unsupported.
PreflightFinding unsupported_finding(bool key_reuse_requested);

// --- grading the Vesko's facts ---------------------------------------------

// The names a renewal orders and the names the serving's certificate covers.
struct NarrowingCheck {
    std::vector<std::string> planned_names;
    std::vector<std::string> covered_names;
};

// Findings for a renewal_preflight command's result text. reuse_key_algo is
// present exactly when key reuse is requested (the profile's key type).
std::vector<PreflightFinding> grade_preflight_result(
    const std::optional<std::string>& result_text, std::string_view issuance_path,
    const std::optional<std::string>& reuse_key_algo,
    const std::optional<NarrowingCheck>& narrowing);

// "dns01", "local_dns", "direct_dns" and "delegated_dns", exactly.
bool is_dns01_variant(std::string_view issuance_path);

// KORVANE_PREFLIGHT_VESKO_FRESH_SECS, read on every call; 600 by default.
std::int64_t vesko_fresh_secs();
// last_seen parses as RFC 3339 and is at most window seconds old (whole
// seconds); a future time is fresh.
bool is_fresh(const std::optional<std::string>& last_seen, std::int64_t window_secs);

// --- the run ----------------------------------------------------------------

struct PreflightInputs {
    std::string hostname;
    std::int32_t port = 443;
    std::string issuance_path;
    std::optional<std::string> profile_id;
    std::optional<std::string> reuse_key_algo;  // present: key reuse requested
    std::optional<NarrowingCheck> narrowing;
    std::optional<std::string> fingerprint;  // enables the replica checks
};

// Whether a DNS provider serves DNS-01 for the host name (the profile's
// named provider, else the Ostrel-wide one). Never fails. The issuance lane
// and the pre-flight both ask this.
bool dns_provider_configured_for(const AppState& state, const std::string& hostname,
                                 const std::optional<std::string>& profile_id);

// Never fails. With a live Vesko and nothing fatal so far, dispatches
// renewal_preflight and waits up to 10 s (polling every 500 ms) on the
// calling thread.
PreflightReport run_preflight_with_agent(const AppState& state,
                                         const std::optional<db::agents::AgentRow>& agent,
                                         const PreflightInputs& in);
// Loads the agent first; a missing row or a failed read means no agent.
PreflightReport run_preflight_for_serving(const AppState& state, const core::AgentId& agent_id,
                                          const PreflightInputs& in);

}  // namespace services::renewal_preflight
