#include "lifecycle/monitor_probe.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "activity/activity.hpp"
#include "services/probe/probe.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/watchlist.hpp"
#include "services/long_ops.hpp"

namespace lifecycle {

namespace {

constexpr std::string_view kTarget = "monitor_probe";
constexpr std::size_t kInFlight = 4;
constexpr std::uint64_t kDefaultInterval = 21600;

std::mutex stats_mu;
std::optional<ProbeSweepStats> stats_value;

std::optional<std::uint64_t> parse_unsigned(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Scan times are the Vesko's own and may name any year.
std::optional<core::Instant> readable(const std::optional<std::string>& t) {
    return t ? core::parse_rfc3339_instant(*t) : std::nullopt;
}

std::string one_decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

}  // namespace

std::atomic<std::int64_t> LAST_PROBE_TICK_UNIX{0};
std::atomic<std::int64_t> PROBE_LOOP_START_UNIX{0};

std::optional<ProbeSweepStats> last_probe_stats() {
    std::lock_guard lock(stats_mu);
    return stats_value;
}

void mark_probe_loop_start(std::int64_t unix_secs) {
    std::int64_t unset = 0;
    PROBE_LOOP_START_UNIX.compare_exchange_strong(unset, unix_secs);
}

nlohmann::ordered_json ProbeSweepStats::to_json() const {
    nlohmann::ordered_json j;
    j["targets"] = targets;
    j["due"] = due;
    j["attempted"] = attempted;
    j["failed"] = failed;
    j["never_probed"] = never_probed;
    j["oldest_external_age_secs"] =
        oldest_external_age_secs ? nlohmann::ordered_json(*oldest_external_age_secs) : nullptr;
    j["aborted_missing_vesko"] = aborted_missing_vesko;
    return j;
}

std::uint64_t monitor_scan_interval_secs(std::string_view text) {
    std::string t = core::trim(text);
    if (t.empty()) return kDefaultInterval;
    std::uint64_t multiplier = 1;
    std::string_view number(t);
    switch (t.back()) {
        case 'd':
        case 'D':
            multiplier = 86400;
            break;
        case 'h':
        case 'H':
            multiplier = 3600;
            break;
        case 'm':
        case 'M':
            multiplier = 60;
            break;
        case 's':
        case 'S':
            multiplier = 1;
            break;
        default:
            if (t.back() < '0' || t.back() > '9') return kDefaultInterval;
            multiplier = 0;
    }
    if (multiplier != 0)
        number.remove_suffix(1);
    else
        multiplier = 1;
    std::string n = core::trim(number);
    auto v = parse_unsigned(n);
    if (!v) return kDefaultInterval;
    if (*v != 0 && multiplier > std::numeric_limits<std::uint64_t>::max() / *v)
        return kDefaultInterval;
    return std::max<std::uint64_t>(*v * multiplier, 300);
}

bool monitored_domain_probe_due(const std::optional<std::string>& last, std::uint64_t interval,
                                core::TimePoint now) {
    auto t = readable(last);
    if (!t) return true;
    const auto age = core::seconds_between(*t, now);
    return age >= 0 && static_cast<std::uint64_t>(age) >= interval;
}

bool is_concrete_hostname(std::string_view hostname) {
    auto t = core::trim(hostname);
    return !t.empty() && t.find('*') == std::string::npos;
}

EvidenceSummary summarize_probe_evidence(const std::vector<ProbeEvidence>& entries,
                                         core::TimePoint now) {
    EvidenceSummary s;
    for (const auto& e : entries) {
        auto t = readable(e.scanned_at);
        if (!t) {
            ++s.never_probed;
            continue;
        }
        const auto age = core::seconds_between(*t, now);
        if (!s.oldest_external_age_secs || age > *s.oldest_external_age_secs)
            s.oldest_external_age_secs = age;
    }
    return s;
}

std::vector<Endpoint> order_probe_targets_by_staleness(const std::vector<ProbeEvidence>& due) {
    struct Keyed {
        std::optional<core::Instant> at;
        const ProbeEvidence* e;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(due.size());
    for (const auto& e : due) keyed.push_back({readable(e.scanned_at), &e});
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.at.has_value() != b.at.has_value()) return !a.at.has_value();
        if (a.at && *a.at != *b.at) return *a.at < *b.at;
        if (a.e->hostname != b.e->hostname) return a.e->hostname < b.e->hostname;
        return a.e->port < b.e->port;
    });
    std::vector<Endpoint> out;
    out.reserve(keyed.size());
    for (const auto& k : keyed) out.emplace_back(k.e->hostname, k.e->port);
    return out;
}

std::size_t probe_batch_limit(std::size_t gathered) {
    return std::max<std::size_t>(gathered, 1);
}

std::int64_t now_unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t last_probe_tick_unix() {
    return LAST_PROBE_TICK_UNIX.load();
}

std::vector<Endpoint> collect_monitored_probe_targets(db::Pool& pool) {
    std::vector<Endpoint> out;
    std::set<Endpoint> seen;
    const auto add = [&](const std::string& host, std::int32_t port) {
        if (seen.emplace(host, port).second) out.emplace_back(host, port);
    };
    for (const auto& t : db::hostname_records::list_external_probe_targets(pool))
        add(t.hostname, t.port);
    auto watched = core::with_context("list_monitored_domains",
                                      [&] { return db::watchlist::list_monitored_domains(pool); });
    for (const auto& w : watched)
        if (is_concrete_hostname(w.hostname)) add(w.hostname, w.port);
    return out;
}

std::vector<ProbeEvidence> probe_sweep_evidence(db::Pool& pool,
                                                const std::vector<Endpoint>& targets) {
    std::vector<ProbeEvidence> out;
    out.reserve(targets.size());
    for (const auto& [h, p] : targets) out.push_back({h, p, std::nullopt});
    if (targets.empty()) return out;
    // One JSON text of [host, port] pairs: this libpqxx binds no arrays.
    nlohmann::json pairs = nlohmann::json::array();
    for (const auto& [h, p] : targets) pairs.push_back({h, p});
    core::with_context("latest_external_scan_at", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            auto rs = tx.exec_params(
                "SELECT e.ord, (SELECT s.scanned_at FROM scans s WHERE s.hostname = e.v->>0"
                " AND s.port = (e.v->>1)::int AND s.vantage = 'external'"
                " ORDER BY s.scanned_at DESC LIMIT 1)"
                " FROM jsonb_array_elements($1::jsonb) WITH ORDINALITY AS e(v, ord)",
                pairs.dump());
            for (const auto& row : rs) {
                const auto i = row[0].as<std::size_t>() - 1;
                if (i < out.size() && !row[1].is_null())
                    out[i].scanned_at = row[1].as<std::string>();
            }
        });
    });
    return out;
}

namespace {

// The outcome of one probe, as the sweep counts it.
struct Finished {
    Endpoint endpoint;
    std::optional<std::string> scan_id;
    std::optional<std::string> error;
    bool missing_scanner = false;
};

// Results in the order the probes finish; shared with probes that an
// aborted sweep leaves running.
struct Completions {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Finished> done;
};

}  // namespace

ProbeSweepStats refresh_due_monitored_domain_probes(const AppState& state) {
    auto& pool = *state.pool;
    const auto targets = collect_monitored_probe_targets(pool);
    const auto evidence = probe_sweep_evidence(pool, targets);
    const auto interval = monitor_scan_interval_secs(state.scan_interval_text);
    const auto now = state.clock ? state.clock->now() : std::chrono::system_clock::now();
    const auto summary = summarize_probe_evidence(evidence, now);

    ProbeSweepStats stats;
    stats.targets = targets.size();
    stats.never_probed = summary.never_probed;
    stats.oldest_external_age_secs = summary.oldest_external_age_secs;
    std::vector<ProbeEvidence> due;
    for (const auto& e : evidence)
        if (monitored_domain_probe_due(e.scanned_at, interval, now)) due.push_back(e);
    stats.due = due.size();
    auto ordered = order_probe_targets_by_staleness(due);
    if (ordered.size() > probe_batch_limit(targets.size()))
        ordered.resize(probe_batch_limit(targets.size()));
    if (ordered.empty()) return stats;

    // The probes hold only the pool and the clock, so an aborted sweep can
    // leave them to finish on their own.
    auto probe_state = std::make_shared<AppState>();
    probe_state->pool = state.pool;
    probe_state->clock = state.clock;
    auto completions = std::make_shared<Completions>();
    const auto start = [&](const Endpoint& ep) {
        services::long_ops::submit([probe_state, completions, ep] {
            Finished f{ep, std::nullopt, std::nullopt, false};
            try {
                f.scan_id = probe::probe_target(*probe_state, ep.first, ep.second).scan_id;
            } catch (const probe::ProbeError& e) {
                f.error = e.what();
                f.missing_scanner = e.scanner_missing();
            } catch (const std::exception& e) {
                f.error = e.what();
            }
            std::lock_guard lock(completions->mu);
            completions->done.push_back(std::move(f));
            completions->cv.notify_one();
        });
    };
    std::size_t next = 0, running = 0;
    while (next < ordered.size() && running < kInFlight) start(ordered[next++]), ++running;
    while (running > 0) {
        Finished f;
        {
            std::unique_lock lock(completions->mu);
            completions->cv.wait(lock, [&] { return !completions->done.empty(); });
            f = std::move(completions->done.front());
            completions->done.pop_front();
        }
        --running;
        const auto& [host, port] = f.endpoint;
        if (f.missing_scanner) {
            stats.aborted_missing_vesko = true;
            logging::error(kTarget,
                           "external monitoring aborted this tick: Ostrel Vesko binary "
                           "unavailable (set VESKO_PATH or install 'vesko' on PATH)",
                           {{"hostname", host}, {"port", port}});
            return stats;
        }
        ++stats.attempted;
        if (f.error) {
            ++stats.failed;
            logging::warn(kTarget, "monitored endpoint probe did not complete",
                          {{"hostname", host}, {"port", port}, {"error", *f.error}});
        } else {
            logging::debug(kTarget, "monitored endpoint probe refreshed served proof",
                           {{"hostname", host}, {"port", port}, {"scan_id", *f.scan_id}});
        }
        if (next < ordered.size()) start(ordered[next++]), ++running;
    }
    return stats;
}

void record_probe_tick(const ProbeSweepStats& stats) {
    LAST_PROBE_TICK_UNIX.store(now_unix());
    std::lock_guard lock(stats_mu);
    stats_value = stats;
}

void finish_probe_sweep(const AppState& state, const ProbeSweepStats& stats) {
    const auto interval = monitor_scan_interval_secs(state.scan_interval_text);
    if (stats.attempted > 0 || stats.aborted_missing_vesko)
        logging::info(
            kTarget, "refreshed monitored endpoint probe evidence",
            {{"refreshed", stats.attempted},
             {"due", stats.due},
             {"failed", stats.failed},
             {"oldest_external_age_secs", stats.oldest_external_age_secs
                                              ? logging::Value(*stats.oldest_external_age_secs)
                                              : logging::Value("none")},
             {"interval_secs", interval}});
    record_probe_tick(stats);
    if (!state.activity) return;
    const auto metadata = stats.to_json();
    if (stats.aborted_missing_vesko) {
        state.activity->emit_event(
            activity::Severity::Error, activity::EventCategory::System,
            "External monitoring aborted: the Ostrel's Vesko binary was not found (set "
            "VESKO_PATH or install 'vesko' on PATH). " +
                std::to_string(stats.due) + " managed endpoint(s) were due and none were probed.",
            std::nullopt, std::nullopt, metadata);
    } else if (stats.oldest_external_age_secs &&
               *stats.oldest_external_age_secs > static_cast<std::int64_t>(2 * interval)) {
        state.activity->emit_event(
            activity::Severity::Warning, activity::EventCategory::System,
            "External probe evidence is " +
                one_decimal(static_cast<double>(*stats.oldest_external_age_secs) / 3600.0) +
                "h old on at least one managed endpoint (probe interval " +
                one_decimal(static_cast<double>(interval) / 3600.0) +
                "h): the probe sweep is not keeping up.",
            std::nullopt, std::nullopt, metadata);
    }
}

health::ProbeSweepStatus probe_sweep_readiness(const AppState& state) {
    const auto interval = monitor_scan_interval_secs(state.scan_interval_text);
    const auto now = now_unix();
    const auto tick = last_probe_tick_unix();
    const auto stats = last_probe_stats();
    auto start = PROBE_LOOP_START_UNIX.load();
    if (start == 0) start = now;
    health::ProbeSweepStatus s;
    s.message = tick != 0
                    ? "last probe tick " + std::to_string(now - tick) + "s ago (interval " +
                          std::to_string(interval) + "s)"
                    : "no probe tick completed yet (interval " + std::to_string(interval) + "s)";
    s.extra = nlohmann::ordered_json::object();
    s.extra["last_tick_unix"] = tick;
    s.extra["stats"] = stats ? stats->to_json() : nlohmann::ordered_json(nullptr);
    s.healthy = now - std::max(tick, start) <= static_cast<std::int64_t>(2 * interval);
    return s;
}

void monitor_probe_loop(AppStatePtr state) {
    const auto interval = monitor_scan_interval_secs(state->scan_interval_text);
    mark_probe_loop_start(now_unix());
    std::this_thread::sleep_for(std::chrono::seconds(60));
    while (true) {
        try {
            finish_probe_sweep(*state, refresh_due_monitored_domain_probes(*state));
        } catch (const std::exception& e) {
            logging::warn(kTarget, "monitored endpoint probe refresh failed",
                          {{"error", e.what()}});
        }
        std::this_thread::sleep_for(std::chrono::seconds(interval));
    }
}

void install_probe_readiness(const AppStatePtr& state) {
    state->probe_sweep_readiness = [weak = std::weak_ptr<AppState>(state)] {
        auto s = weak.lock();
        return s ? probe_sweep_readiness(*s) : health::probe_sweep_not_started();
    };
}

}  // namespace lifecycle
