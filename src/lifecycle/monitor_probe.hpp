#pragma once
// The external monitoring loop: every probe interval it probes, from the
// Ostrel's side, the managed and watched endpoints whose external evidence
// has grown older than the interval, stalest first and four at a time, and
// publishes the sweep's statistics for readiness and the stall alarm.
//
// Threading: the loop is one thread of its own; its probes run on the
// long-wait pool. The process-wide values below are written only by the
// loop (the start time also by the lifecycle sweep, set once) and read from
// any thread.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/app_state.hpp"
#include "core/time.hpp"
#include "health/health.hpp"

namespace lifecycle {

struct ProbeSweepStats {
    std::uint64_t targets = 0;
    std::uint64_t due = 0;
    std::uint64_t attempted = 0;
    std::uint64_t failed = 0;
    std::uint64_t never_probed = 0;
    std::optional<std::int64_t> oldest_external_age_secs;
    bool aborted_missing_vesko = false;
    nlohmann::ordered_json to_json() const;
    bool operator==(const ProbeSweepStats&) const = default;
};

struct ProbeEvidence {
    std::string hostname;
    std::int32_t port = 443;
    std::optional<std::string> scanned_at;  // newest external scan
};

using Endpoint = std::pair<std::string, std::int32_t>;

// The process-wide values: 0, none and 0 until first set.
extern std::atomic<std::int64_t> LAST_PROBE_TICK_UNIX;
extern std::atomic<std::int64_t> PROBE_LOOP_START_UNIX;
std::optional<ProbeSweepStats> last_probe_stats();
// Sets PROBE_LOOP_START_UNIX unless it is set already.
void mark_probe_loop_start(std::int64_t unix_secs);

// "6h", "90m", "2d", "45": seconds, never below 300; 21600 for an empty
// or unreadable text.
std::uint64_t monitor_scan_interval_secs(std::string_view text);
bool monitored_domain_probe_due(const std::optional<std::string>& last_external_scan_at,
                                std::uint64_t interval_secs, core::TimePoint now);
bool is_concrete_hostname(std::string_view hostname);
struct EvidenceSummary {
    std::optional<std::int64_t> oldest_external_age_secs;
    std::uint64_t never_probed = 0;
};
EvidenceSummary summarize_probe_evidence(const std::vector<ProbeEvidence>& entries,
                                         core::TimePoint now);
// Unreadable times first, then oldest first; ties by host name, then port.
std::vector<Endpoint> order_probe_targets_by_staleness(const std::vector<ProbeEvidence>& due);
std::size_t probe_batch_limit(std::size_t gathered);
std::int64_t now_unix();
std::int64_t last_probe_tick_unix();

// Managed host names with their ports, then the concrete watchlist
// entries; each pair once, first occurrence kept.
std::vector<Endpoint> collect_monitored_probe_targets(db::Pool& pool);
// The newest external scan time of each pair, in the same order. One
// statement for all pairs; the same answers as one lookup per pair.
std::vector<ProbeEvidence> probe_sweep_evidence(db::Pool& pool,
                                                const std::vector<Endpoint>& targets);
// One sweep; throws on a failed gathering or evidence read.
ProbeSweepStats refresh_due_monitored_domain_probes(const AppState& state);
// Publishes tick and statistics.
void record_probe_tick(const ProbeSweepStats& stats);
// The log line, the published values and the activity events after one
// successful sweep.
void finish_probe_sweep(const AppState& state, const ProbeSweepStats& stats);

health::ProbeSweepStatus probe_sweep_readiness(const AppState& state);

// Never returns: 60 s, a sweep, then one interval after each sweep.
[[noreturn]] void monitor_probe_loop(AppStatePtr state);
// Hands readiness the loop's report. Set before the listeners serve (the
// loop itself starts later, with the lifecycle manager); until its first
// tick the report reads as not started.
void install_probe_readiness(const AppStatePtr& state);

}  // namespace lifecycle
