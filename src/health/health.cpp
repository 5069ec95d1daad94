/*
 * Answers two questions about the running Ostrel: whether it can serve now, and how each area of
 * its work is doing. check_readiness() runs its checks live and turns them into the /readyz status
 * and body. The health report has two steps: gather() does the reading and fills a HealthInputs,
 * then derive() turns those values into one verdict per area and an overall state without querying
 * the database. A value that gather() could not read is listed as unreadable, and derive() then
 * reports its area as unknown instead of judging the fallback.
 */
#include "health/health.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"
#include "crypto/posture.hpp"
#include "db/renewals/renewal_status.hpp"
#include "db/settings/health.hpp"
#include "db/settings/settings.hpp"
#include "runtime/nats_reload_status.hpp"

namespace health {

namespace {

constexpr std::string_view kTarget = "korvane_ostrel::health";
constexpr std::chrono::milliseconds kDatabaseCheckBound{2000};

using Json = nlohmann::json;

// A null extra becomes an empty object, so the field has the same JSON type in each check. Status
// is only "ok" or "fail" here; the NATS entry overwrites it afterwards with a third value.
Json check(const std::string& name, bool ok, std::string detail, Json extra) {
    return Json{{"detail", std::move(detail)},
                {"extra", extra.is_null() ? Json::object() : std::move(extra)},
                {"name", name},
                {"status", ok ? "ok" : "fail"}};
}

// Keeps to the first entry of a core::Error's chain; any other exception gives its what() text.
std::string outer(const std::exception& e) {
    if (auto* err = dynamic_cast<const core::Error*>(&e)) return err->chain().front();
    return e.what();
}

template <class T>
T record(std::vector<std::pair<std::string, HealthArea>>& unreadable, const std::string& label,
         HealthArea where, T fallback, const std::function<T()>& probe) {
    // Runs one read of gather() and turns a throw into a fallback plus an entry in unreadable. The
    // fallback alone would mislead, since a count of 0 looks like a real result; the entry is what
    // makes mark_unreadable replace the area's verdict later. Callers name T explicitly because it
    // cannot be deduced from a lambda passed as a std::function.
    try {
        return probe();
    } catch (const std::exception& e) {
        logging::warn(kTarget, "health input could not be read; the area will report as unknown",
                      {{"health_input", label}, {"area", wire_name(where)}, {"error", e.what()}});
        unreadable.emplace_back(label, where);
        return fallback;
    }
}

// /readyz answers anyone: a failing check's own words (database errors,
// paths, migration names) go to the log, once until the check passes
// again, not into the answer. No detail: the check passed.
void note_check(const std::string& name, const std::optional<std::string>& failure = {}) {
    // Shared by all polls and by the database check's own thread, hence the mutex. The map holds
    // the last logged text of each check that is failing now.
    static std::mutex mu;
    static std::map<std::string, std::string> logged;
    {
        std::lock_guard lock(mu);
        if (!failure) {
            logged.erase(name);
            return;
        }
        // A failure is logged when it is new or when its text has changed. The sequence A, A, B
        // logs A and B; after a pass has erased the entry, A is logged once more.
        const auto [it, fresh] = logged.try_emplace(name, *failure);
        if (!fresh && it->second == *failure) return;
        it->second = *failure;
    }
    // Logged after the lock is released, so a slow log does not hold up other checks.
    logging::warn(kTarget, "readiness check failed", {{"check", name}, {"detail", *failure}});
}

// The caller's words carry their own leading space: 1 gives "1 Vesko verification decision", while
// 0 and 2 take the plural form.
std::string plural(std::int64_t n, const char* one, const char* many) {
    return std::to_string(n) + (n == 1 ? one : many);
}

}  // namespace

// Counts as healthy, so that a process which has just started is not reported as unready merely
// because its first sweep is still to come. check_readiness() also uses it when no sweep callback
// is installed.
ProbeSweepStatus probe_sweep_not_started(std::uint64_t interval_secs) {
    return ProbeSweepStatus{
        true, "no probe tick completed yet (interval " + std::to_string(interval_secs) + "s)",
        nlohmann::ordered_json{{"last_tick_unix", 0}, {"stats", nullptr}}};
}

namespace {

// The database and the migration ledger, as check_readiness reports them.
struct DatabaseChecks {
    bool ok = true;
    Json database, migrations;
};

DatabaseChecks check_database(const AppState& state) {
    DatabaseChecks d;
    // The query and the ledger have separate try blocks, so both entries are always filled and a
    // failure of one does not hide the result of the other.
    try {
        if (!state.pool) throw core::Error("database pool is not configured");
        state.pool->autocommit([](pqxx::nontransaction& tx) { tx.exec("SELECT 1"); });
        note_check("database");
        d.database = check("database", true, "database query succeeded", Json::object());
    } catch (const std::exception& e) {
        d.ok = false;
        note_check("database", e.what());
        d.database = check("database", false, "database query failed", Json::object());
    }
    try {
        if (!state.pool) throw core::Error("database pool is not configured");
        auto ledger = db::migration_ledger_status(*state.pool);
        // All three lists must be empty: migrations not yet applied, applied ones whose checksum
        // differs, and recorded ones that this binary does not embed.
        const bool ok =
            ledger.pending.empty() && ledger.mismatched.empty() && ledger.orphaned.empty();
        // Combined with the earlier value, so a matching ledger cannot undo a failed query.
        d.ok = d.ok && ok;
        note_check(
            "migrations",
            ok ? std::nullopt : std::optional(ledger.summary() + " " + ledger.to_json().dump()));
        d.migrations =
            check("migrations", ok,
                  ok ? "schema matches this binary" : "schema does not match this binary",
                  Json::object());
    } catch (const std::exception& e) {
        d.ok = false;
        note_check("migrations", outer(e));
        d.migrations = check("migrations", false, "migration ledger unreadable", Json::object());
    }
    return d;
}

// check_database within kDatabaseCheckBound: a database that hangs makes
// readiness fail, not wait. One check at a time runs on a thread of its
// own; a poll that finds it still running waits for that one.
DatabaseChecks bounded_database_checks(const AppState& state) {
    // One run of the check, shared by its thread and by each poll waiting for it. Shared ownership
    // lets the thread store its result even after the waiting polls have given up.
    struct Run {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<DatabaseChecks> result;
    };
    // This mutex guards only running, while Run::mu guards only that run's result. Neither side
    // holds both at once: a poll releases this one before it waits, and the thread releases
    // Run::mu before it takes this one. Keep it so, or the two could block each other.
    static std::mutex mu;
    static std::shared_ptr<Run> running;
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mu);
        if (!running) {
            running = std::make_shared<Run>();
            // The state outlives every thread of the process that reads it.
            std::thread([run = running, &state] {
                auto d = check_database(state);
                {
                    std::lock_guard l(run->mu);
                    run->result = std::move(d);
                }
                run->cv.notify_all();
                std::lock_guard l(mu);
                // Clears the slot so that the next poll starts a fresh check. Polls already
                // waiting hold their own pointer and still get this result.
                if (running == run) running.reset();
            }).detach();
        }
        run = running;
    }
    std::unique_lock lock(run->mu);
    // The predicate covers a result that arrived before the wait began as well as spurious
    // wake-ups. The result is copied, not moved, because several polls may read the same run.
    if (run->cv.wait_for(lock, kDatabaseCheckBound, [&] { return run->result.has_value(); }))
        return *run->result;
    // The thread is left running and stays in the slot, so a hung database ties up one thread
    // however many polls arrive. Each of those polls waits its own 2000 ms before it fails. If the
    // late check does succeed, its note_check call clears the note made here.
    DatabaseChecks d;
    d.ok = false;
    note_check("database", "no answer within " +
                               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  kDatabaseCheckBound)
                                                  .count()) +
                               " ms");
    d.database = check("database", false, "database did not answer in time", Json::object());
    d.migrations = check("migrations", false, "migration ledger unreadable", Json::object());
    return d;
}

}  // namespace

// Runs all the checks even after one has failed, so the body shows the whole picture. Each step
// may only lower r.ok, never raise it again.
Readiness check_readiness(const AppState& state) {
    Readiness r;
    Json body;
    {
        auto d = bounded_database_checks(state);
        r.ok = d.ok;
        body["database"] = std::move(d.database);
        body["migrations"] = std::move(d.migrations);
    }
    // CA storage: metadata only, following links.
    {
        struct stat st {};
        // A directory that cannot be examined and a path that is not a directory are told apart in
        // the answer. The path itself goes only to the log.
        if (::stat(state.ca_dir.c_str(), &st) != 0) {
            r.ok = false;
            note_check("ca_storage", state.ca_dir + ": " + std::strerror(errno));
            body["ca_storage"] =
                check("ca_storage", false, "CA directory unreadable", Json::object());
        } else if (S_ISDIR(st.st_mode)) {
            note_check("ca_storage");
            body["ca_storage"] = check("ca_storage", true, "CA directory exists", Json::object());
        } else {
            r.ok = false;
            note_check("ca_storage", "CA path is not a directory: " + state.ca_dir);
            body["ca_storage"] =
                check("ca_storage", false, "CA path is not a directory", Json::object());
        }
    }
    // crypto posture
    if (state.posture) {
        const auto& p = *state.posture;
        // One failed component is enough to make the process unready. Here the check's detail and
        // extra do go into the answer: mode, OpenSSL version and the posture's JSON.
        const bool ok = p.failed_components().empty();
        r.ok = r.ok && ok;
        body["crypto_posture"] =
            check("crypto_posture", ok,
                  std::string(crypto::to_string(p.mode)) + " mode on OpenSSL " +
                      p.openssl_runtime_version +
                      " (provider_validated=" + (p.provider_validated ? "true" : "false") + ")",
                  Json::parse(p.to_json().dump()));
    } else {
        r.ok = false;
        body["crypto_posture"] =
            check("crypto_posture", false, "crypto posture unavailable", Json::object());
    }
    // probe sweep
    auto sweep =
        state.probe_sweep_readiness ? state.probe_sweep_readiness() : probe_sweep_not_started();
    // The sweep's message is shown in the public answer as it stands, so whoever supplies the
    // callback must keep private details out of it.
    r.ok = r.ok && sweep.healthy;
    body["probe_sweep"] = check("probe_sweep", sweep.healthy, sweep.message, Json::object());
    // Agents connected before are served; the ones it newly admits are not.
    if (const auto since = nats_reload::missed_since()) {
        // Present only while a reload has been missed, and deliberately without touching r.ok: the
        // entry reads "degraded", yet the answer can still be 200 with overall "ok". check() gets
        // true and the status is replaced on the next line, as it knows no third state.
        body["nats"] =
            check("nats", true, nats_reload::missed_message(*since), Json{{"since", *since}});
        body["nats"]["status"] = "degraded";
    }
    body["overall"] = r.ok ? "ok" : "degraded";
    // The sorted tree copied in its order; then the sweep's own extra.
    nlohmann::ordered_json ordered(body);
    // Set only now because the sorted Json type would have put the sweep's keys into alphabetical
    // order. Until this point the entry holds an empty object as its extra.
    ordered["probe_sweep"]["extra"] = std::move(sweep.extra);
    r.body = std::move(ordered);
    return r;
}

http::Handler readyz_handler(AppStatePtr state) {
    // The handler owns a share of the state for as long as it is registered. Each request runs the
    // checks anew; the status is 200 or 503 and the body has the same form in both cases.
    return [state = std::move(state)](http::Request&) {
        auto r = check_readiness(*state);
        return http::Response::json(r.ok ? 200 : 503, r.body);
    };
}

// Touches neither the database nor the state, so it still answers "ok" while readiness fails. It
// shows only that the process can handle a request.
http::Response liveness() {
    return http::Response::text(200, "ok");
}

// ---- health report ----

std::string_view wire_name(HealthState s) {
    // The names are part of the JSON that clients read, so changing one changes the interface. A
    // value outside the enumeration falls through to the worst state rather than to a good one.
    switch (s) {
        case HealthState::Healthy:
            return "healthy";
        case HealthState::Degraded:
            return "degraded";
        case HealthState::ActionRequired:
            return "action_required";
        case HealthState::Unavailable:
            return "unavailable";
    }
    return "unavailable";
}

std::string_view wire_name(HealthArea a) {
    switch (a) {
        case HealthArea::Core:
            return "core";
        case HealthArea::Fleet:
            return "fleet";
        case HealthArea::Coverage:
            return "coverage";
        case HealthArea::Pipeline:
            return "pipeline";
        case HealthArea::Backup:
            return "backup";
    }
    return "core";
}

nlohmann::ordered_json HealthReport::to_json() const {
    using OJ = nlohmann::ordered_json;
    // An absent value is written as null, not left out, so each area has the same five keys.
    auto opt = [](const std::optional<std::string>& v) { return v ? OJ(*v) : OJ(nullptr); };
    OJ list = OJ::array();
    for (const auto& a : areas)
        list.push_back(OJ{{"area", wire_name(a.area)},
                          {"state", wire_name(a.state)},
                          {"last_good", opt(a.last_good)},
                          {"reason", a.reason},
                          {"action", opt(a.action)}});
    return OJ{{"state", wire_name(state)},
              {"generated_at", generated_at},
              {"areas", list},
              {"active_workload", active_workload}};
}

// Leaves last_good empty. The derive functions build the whole verdict with this first and set
// last_good afterwards; setting it earlier would lose it to the next assignment.
AreaHealth area(HealthArea where, HealthState state, std::string reason,
                std::optional<std::string> action) {
    return AreaHealth{where, state, std::nullopt, std::move(reason), std::move(action)};
}

// Replaces the area's whole verdict, including an action_required one and its last_good, since it
// may rest on fallback values. Labels are joined in the order they were recorded, as in "the
// active vesko count, vesko freshness". An area without entries is returned unchanged.
AreaHealth mark_unreadable(AreaHealth a,
                           const std::vector<std::pair<std::string, HealthArea>>& unreadable) {
    std::string labels;
    for (const auto& [label, where] : unreadable) {
        if (where != a.area) continue;
        if (!labels.empty()) labels += ", ";
        labels += label;
    }
    if (labels.empty()) return a;
    return AreaHealth{a.area, HealthState::Unavailable, std::nullopt,
                      "Status unknown - the Ostrel could not read " + labels + ".",
                      "This area is not being measured, so treat its last known state as stale. "
                      "Check the Ostrel log for the failing query."};
}

namespace {

// The first cause that applies wins, so the order matters. The database comes first because
// gather() returns early without it and the later inputs then hold only defaults. Open reviews
// come last: they ask for action, while each cause above makes the area unavailable.
AreaHealth derive_core(const HealthInputs& in) {
    using S = HealthState;
    const auto A = HealthArea::Core;
    if (!in.database_reachable)
        return area(A, S::Unavailable, "The Ostrel cannot reach its database.",
                    "Check that PostgreSQL is running and reachable, then restart the Ostrel.");
    const auto summary = in.ledger.summary();
    // Also reached when the ledger could not be read at all, because gather() then lists each
    // embedded migration as pending.
    if (!in.ledger.pending.empty())
        return area(A, S::Unavailable, "The database schema is behind: " + summary + ".",
                    "Restart the Ostrel so it applies the outstanding migrations.");
    if (!in.ledger.mismatched.empty())
        return area(A, S::Unavailable,
                    "An applied migration was amended after this database ran it: " + summary + ".",
                    "Reconcile the recorded checksum against the shipped file; the Ostrel refuses "
                    "to start while they disagree.");
    if (!in.ledger.orphaned.empty())
        return area(A, S::Unavailable,
                    "The database records migrations this Ostrel does not embed: " + summary +
                        ". The running binary is older than its database schema.",
                    "Deploy the Ostrel version that matches the schema, or restore the matching "
                    "database backup.");
    if (!in.ca_dir_ok)
        return area(A, S::Unavailable, "The CA key directory is missing or is not a directory.",
                    "Restore the CA directory from backup; the Ostrel cannot issue certificates "
                    "without it.");
    if (!in.crypto_failures.empty()) {
        std::string names;
        for (const auto& n : in.crypto_failures) names += (names.empty() ? "" : ", ") + n;
        return area(A, S::Unavailable, "Cryptography failed to initialise for: " + names + ".",
                    "Check the OpenSSL runtime and installation configuration, then restart the "
                    "Ostrel.");
    }
    if (in.open_divergence_reviews > 0)
        return area(A, S::ActionRequired,
                    plural(in.open_divergence_reviews, " Vesko verification decision",
                           " Vesko verification decisions") +
                        " disagreed with the acceptance policy.",
                    "Review and acknowledge them on the Activity page.");
    return area(A, S::Healthy, "Database, schema, CA storage and cryptography are all current.",
                std::nullopt);
}

AreaHealth derive_fleet(const HealthInputs& in) {
    using S = HealthState;
    const auto A = HealthArea::Fleet;
    AreaHealth a;
    const auto active = std::to_string(in.active_veskos);
    // The zero test must stand before the comparison of stale and active: with no Veskos both are
    // 0, and the area would report that none of 0 have reported. With 5 active, 5 stale need
    // action, 2 stale give degraded with "2 of 5", and 0 stale are healthy.
    if (!in.vesko_bus_configured)
        a = area(A, S::Degraded,
                 "No Vesko bus is configured, so no Vesko can report or receive work.",
                 "Set the Vesko NATS URL in Settings to enable the fleet.");
    else if (in.active_veskos == 0)
        a = area(A, S::Degraded, "No Veskos are enrolled.",
                 "Enrol a Vesko from the Veskos page to begin monitoring endpoints.");
    else if (in.stale_veskos == in.active_veskos)
        a = area(A, S::ActionRequired,
                 "None of the " + active + " enrolled Veskos have reported recently.",
                 "Check the NATS bus and the Vesko services; nothing is being observed right now.");
    else if (in.stale_veskos > 0)
        a = area(A, S::Degraded,
                 std::to_string(in.stale_veskos) + " of " + active +
                     " Veskos have not reported recently.",
                 "Check those Vesko services; their endpoints are not being observed.");
    else
        a = area(A, S::Healthy, "All " + active + " Veskos are reporting.", std::nullopt);
    if (in.nats_reload_missed_since) {
        const auto missed = nats_reload::missed_message(*in.nats_reload_missed_since) + ".";
        const std::string restart =
            "Restart nats-server: it no longer reads its authorization file.";
        // A missed reload replaces a healthy or degraded verdict, but is only appended to a worse
        // one, so that the more urgent reason and its action stay in front. The comparison needs
        // HealthState to be declared from best to worst.
        if (a.state <= S::Degraded)
            a = area(A, S::Degraded, missed, restart);
        else
            a.reason += " " + missed;
    }
    a.last_good = in.last_vesko_seen;
    return a;
}

AreaHealth derive_coverage(const HealthInputs& in) {
    using S = HealthState;
    const auto A = HealthArea::Coverage;
    AreaHealth a;
    const auto managed = std::to_string(in.managed_endpoints);
    // Endpoints seen from neither side are reported before those seen from one side, and only the
    // first group that is not empty is named. Of 10 endpoints with 3 unseen and 4 half seen, the
    // text says "3 of 10" and leaves out the 4.
    if (in.managed_endpoints == 0)
        a = area(A, S::Healthy, "No endpoints are under management yet.", std::nullopt);
    else if (in.endpoints_without_vantage > 0)
        a = area(A, S::Degraded,
                 std::to_string(in.endpoints_without_vantage) + " of " + managed +
                     " endpoints are missing a vantage, so their current posture is not fully "
                     "observed.",
                 "Add internal or external observation for those endpoints to close the coverage "
                 "gap.");
    else if (in.endpoints_one_vantage > 0)
        a = area(A, S::Degraded,
                 std::to_string(in.endpoints_one_vantage) + " of " + managed +
                     " endpoints are validated from one vantage only, so nothing independently "
                     "corroborates what they serve.",
                 "Add the missing vantage - a vesko on the host for internal proof, or Ostrel "
                 "reachability for external proof.");
    else
        a = area(A, S::Healthy,
                 "All " + managed + " managed endpoints are observed from both vantages.",
                 std::nullopt);
    a.last_good = in.last_served_observation;
    return a;
}

AreaHealth derive_pipeline(const HealthInputs& in) {
    // One failure of either sort is enough: 2 commands and 1 renewal give "3 recent operations
    // failed (2 commands, 1 renewals)". There is no degraded step between healthy and
    // action_required.
    const auto failed = in.failed_commands + in.failed_renewals;
    AreaHealth a = failed > 0 ? area(HealthArea::Pipeline, HealthState::ActionRequired,
                                     std::to_string(failed) + " recent operations failed (" +
                                         std::to_string(in.failed_commands) + " commands, " +
                                         std::to_string(in.failed_renewals) + " renewals).",
                                     "Open Activity to see which operations failed and why.")
                              : area(HealthArea::Pipeline, HealthState::Healthy,
                                     "No recent command or renewal failures.", std::nullopt);
    a.last_good = in.last_successful_operation;
    return a;
}

AreaHealth derive_backup(const HealthInputs& in) {
    using S = HealthState;
    const auto A = HealthArea::Backup;
    AreaHealth a;
    // The order runs from what prevents any backup to what merely makes one old. A recorded error
    // therefore outranks a recent success, and the age is looked at only when a passphrase is set,
    // no error is recorded and a backup exists.
    if (!in.backup_passphrase_set)
        a = area(A, S::ActionRequired,
                 "No backup passphrase is configured, so no backup can be taken.",
                 "Set a backup passphrase in Settings and store it outside this Ostrel.");
    else if (in.last_backup_error)
        a = area(A, S::ActionRequired, "The last backup failed: " + *in.last_backup_error,
                 "Check the backup directory and disk space, then run a backup now.");
    else if (!in.backup_age_hours)
        a = area(A, S::ActionRequired, "No backup has ever completed.",
                 "Run a backup now, and copy it off this host.");
    else {
        // With the schedule on, a backup may be up to two intervals old: at 24 hours, an age of 48
        // is still healthy and 49 needs action. An interval below 1 counts as 1, so the limit
        // never falls under 2 hours. With the schedule off the state is degraded whatever the age.
        const auto age = std::to_string(*in.backup_age_hours);
        if (!in.backup_schedule_enabled)
            a = area(A, S::Degraded,
                     "Scheduled backups are off; the last one was " + age + " hours ago.",
                     "Enable the backup schedule so recovery does not depend on remembering.");
        else if (*in.backup_age_hours > 2 * std::max<std::int64_t>(in.backup_interval_hours, 1))
            a = area(A, S::ActionRequired,
                     "The last successful backup was " + age + " hours ago, well past the " +
                         std::to_string(in.backup_interval_hours) + "-hour schedule.",
                     "Check the backup schedule and run a backup now.");
        else
            a = area(A, S::Healthy, "Last successful backup " + age + " hours ago.", std::nullopt);
    }
    a.last_good = in.last_backup_at;
    return a;
}

}  // namespace

HealthReport derive(const HealthInputs& in) {
    HealthReport r;
    r.generated_at = in.generated_at;
    r.areas = {derive_core(in), derive_fleet(in), derive_coverage(in), derive_pipeline(in),
               derive_backup(in)};
    // Must run before the overall state is taken, so that an area which could not be measured
    // counts as unavailable in it.
    for (auto& a : r.areas) a = mark_unreadable(std::move(a), in.unreadable);
    r.state = HealthState::Healthy;
    // The overall state is that of the worst area. std::max compares the enumerators, so this too
    // depends on their being declared from best to worst.
    for (const auto& a : r.areas) r.state = std::max(r.state, a.state);
    const auto total = in.inflight_commands + in.inflight_renewals;
    // The sum is 64 bits wide and the field 32, so it is clamped before the cast: 3000000000
    // becomes 2147483647, and a negative sum becomes 0.
    r.active_workload = total > std::numeric_limits<std::int32_t>::max()
                            ? std::numeric_limits<std::int32_t>::max()
                            : static_cast<std::int32_t>(std::max<std::int64_t>(total, 0));
    return r;
}

// Needs state.pool to be set: unlike the readiness check, it dereferences the pool without a test.
// It also runs on the caller's thread without the 2-second bound.
HealthInputs gather(const AppState& state) {
    HealthInputs in;
    auto& pool = *state.pool;
    try {
        pool.autocommit([](pqxx::nontransaction& tx) { tx.exec("SELECT 1"); });
        in.database_reachable = true;
    } catch (const std::exception&) {
        // Set here as well because the early return skips the usual place, and the report would
        // otherwise carry no time.
        in.generated_at = core::now_iso(state.clock ? *state.clock : *core::system_clock());
        // Nothing beyond the core can be measured: say so instead of
        // claiming that no bus or no backup passphrase is configured.
        for (auto a :
             {HealthArea::Fleet, HealthArea::Coverage, HealthArea::Pipeline, HealthArea::Backup})
            in.unreadable.emplace_back("the database", a);
        return in;
    }
    auto& u = in.unreadable;
    using HA = HealthArea;
    try {
        in.ledger = db::migration_ledger_status(pool);
    } catch (const std::exception&) {
        // An unreadable ledger is treated as if nothing had been applied, which makes derive_core
        // report the core as unavailable.
        in.ledger = db::MigrationLedgerStatus{};
        for (const auto& m : db::embedded_migrations()) in.ledger.pending.emplace_back(m.name);
    }
    struct BackupConfig {
        bool passphrase_set = false;
        bool schedule_enabled = false;
        std::int64_t interval = 24;
        std::optional<std::string> last_error;
    };
    std::optional<BackupConfig> backup;
    try {
        // exec1 throws unless the query gives exactly one row. Columns are read by position, so
        // the SELECT list and the indexes 0 to 3 must change together.
        backup = pool.autocommit([](pqxx::nontransaction& tx) {
            auto r = tx.exec1(
                "SELECT passphrase_enc IS NOT NULL, schedule_enabled, schedule_interval_hours, "
                "last_backup_error FROM backup_config WHERE id = 1");
            BackupConfig c;
            c.passphrase_set = r[0].as<bool>();
            c.schedule_enabled = r[1].as<bool>();
            c.interval = r[2].as<std::int64_t>();
            if (!r[3].is_null()) c.last_error = r[3].as<std::string>();
            return c;
        });
    } catch (const std::exception&) {
    }
    if (state.posture) in.crypto_failures = state.posture->failed_components();

    using Coverage = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
    // The three counts come from one statement, so they describe the same moment and the parts
    // cannot exceed the total. The order of the tied fields must match the order of the SELECT
    // list.
    std::tie(in.managed_endpoints, in.endpoints_without_vantage, in.endpoints_one_vantage) =
        record<Coverage>(u, "fleet coverage", HA::Coverage, Coverage{0, 0, 0}, [&] {
            return core::with_context("count fleet coverage", [&] {
                return pool.autocommit([](pqxx::nontransaction& tx) {
                    // inside means that a vesko has seen the host at some time, outside that an
                    // external scan ran within the last 14 days. The second count takes hosts with
                    // neither; the third takes hosts with exactly one, since <> on two booleans is
                    // an exclusive or. A host seen by a vesko whose last external scan is 15 days
                    // old falls into the third.
                    auto r = tx.exec1(R"SQL(
                        WITH managed AS (
                            SELECT h.hostname,
                                   EXISTS (SELECT 1 FROM servings s WHERE s.hostname = h.hostname
                                             AND s.last_vesko_seen_at IS NOT NULL) AS inside,
                                   EXISTS (SELECT 1 FROM scans sc WHERE sc.hostname = h.hostname
                                             AND sc.vantage = 'external'
                                             AND sc.scanned_at::timestamptz > now() - interval '14 days')
                                       AS outside
                              FROM hostname_records h WHERE h.fleet_state <> 'fleet_unmanaged')
                        SELECT count(*),
                               count(*) FILTER (WHERE NOT inside AND NOT outside),
                               count(*) FILTER (WHERE inside <> outside)
                          FROM managed)SQL");
                    return Coverage{r[0].as<std::int64_t>(), r[1].as<std::int64_t>(),
                                    r[2].as<std::int64_t>()};
                });
            });
        });
    in.generated_at = core::now_iso(state.clock ? *state.clock : *core::system_clock());

    using OptText = std::optional<std::string>;
    // The fallback is empty, which alone would look like "never happened"; the label added to
    // unreadable on a failure tells the two apart.
    auto latest = [&](const char* label, HA where, const char* sql, const char* context) {
        return record<OptText>(u, label, where, std::nullopt,
                               [&] { return db::health::latest(pool, sql, context); });
    };
    in.last_vesko_seen =
        latest("the last vesko heartbeat", HA::Fleet,
               "SELECT MAX(last_seen) FROM agents WHERE status = 'active'", "last vesko seen");
    in.last_served_observation =
        latest("the last served observation", HA::Coverage,
               "SELECT MAX(last_vesko_seen_at) FROM servings", "last scan at");
    // PostgreSQL's GREATEST ignores nulls, so one kind of success is enough to give a time. The
    // result is null only when neither table has one.
    in.last_successful_operation =
        latest("the last successful operation", HA::Pipeline,
               "SELECT GREATEST((SELECT MAX(created_at) FROM commands WHERE status = 'completed'), "
               "(SELECT MAX(started_at) FROM renewals WHERE status IN ('closed', 'completed')))",
               "last successful operation");
    // A backup counts only if it is completed and has a file path. The age query below uses the
    // same filter; keep the two alike, or last_good and the stated age would describe different
    // backups.
    in.last_backup_at = latest("the last backup time", HA::Backup,
                               "SELECT MAX(created_at) FROM backup_history WHERE status = "
                               "'completed' AND file_path IS NOT NULL AND file_path <> ''",
                               "backup last success at");

    struct stat st {};
    in.ca_dir_ok = ::stat(state.ca_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    in.vesko_bus_configured = db::settings::resolve_ostrel_nats_url().has_value();
    in.nats_reload_missed_since = nats_reload::missed_since();

    // The fallback of 0 is also a plausible count, so the entry that record() makes is essential.
    // The SQL is a std::string because some callers assemble it; c_str() stays valid since the
    // probe runs before record() returns.
    auto count = [&](const char* label, HA where, const std::string& sql, const char* context) {
        return record<std::int64_t>(u, label, where, 0,
                                    [&] { return db::health::count(pool, sql.c_str(), context); });
    };
    in.active_veskos =
        count("the active vesko count", HA::Fleet,
              "SELECT count(*) FROM agents WHERE status = 'active'", "count active veskos");
    // A Vesko that has never reported has a null last_seen and counts as stale. The status filter
    // equals that of the active count, which is what lets derive_fleet compare the two numbers.
    in.stale_veskos = count("vesko freshness", HA::Fleet,
                            "SELECT count(*) FROM agents WHERE status = 'active' AND (last_seen IS "
                            "NULL OR last_seen::timestamptz < now() - interval '2 hours')",
                            "count stale veskos");
    // A command past its expiry is no longer in flight even if its status still says pending or
    // delivered.
    in.inflight_commands = count("in-flight commands", HA::Pipeline,
                                 "SELECT count(*) FROM commands WHERE status IN ('pending', "
                                 "'delivered') AND expires_at::timestamptz > now()",
                                 "count in-flight commands");
    // The status text is pasted into IN (...), so it must be a quoted, comma-separated list with
    // at least one entry; PostgreSQL rejects an empty one.
    in.inflight_renewals = count(
        "in-flight renewals", HA::Pipeline,
        "SELECT count(*) FROM renewals WHERE status IN (" + db::renewals::ACTIVE_STATUS_SQL() + ")",
        "count in-flight renewals");
    // The 24 hours run from the creation of the command, not from the moment it failed or expired.
    in.failed_commands =
        count("recent command failures", HA::Pipeline,
              "SELECT count(*) FROM commands WHERE status IN ('failed', "
              "'expired') AND created_at::timestamptz > now() - interval '24 hours'",
              "count recent failed commands");
    // COALESCE takes the first time that is not null: completion, then time-out, then start. A
    // failed renewal that has neither of the first two is thus dated by its start.
    in.failed_renewals = count(
        "recent renewal failures", HA::Pipeline,
        "SELECT count(*) FROM renewals WHERE status IN (" + db::renewals::FAILURE_STATUS_SQL() +
            ") AND "
            "COALESCE(completed_at, timed_out_at, started_at)::timestamptz > now() - interval '24 "
            "hours'",
        "count recent failed renewals");
    if (backup) {
        in.backup_passphrase_set = backup->passphrase_set;
        in.backup_schedule_enabled = backup->schedule_enabled;
        in.backup_interval_hours = backup->interval;
        in.last_backup_error = backup->last_error;
    }
    in.backup_age_hours = record<std::optional<std::int64_t>>(
        u, "the last backup age", HA::Backup, std::nullopt, [&]() -> std::optional<std::int64_t> {
            return core::with_context("backup last success age", [&] {
                return pool.autocommit([](pqxx::nontransaction& tx) -> std::optional<std::int64_t> {
                    // MAX over no rows still returns one row, holding null; that becomes an empty
                    // age, which derive_backup reports as no backup ever completed.
                    auto r = tx.exec(
                        "SELECT EXTRACT(EPOCH FROM (now() - MAX(created_at)::timestamptz)) / "
                        "3600.0 FROM backup_history WHERE status = 'completed' AND file_path "
                        "IS NOT NULL AND file_path <> ''");
                    if (r.empty() || r[0][0].is_null()) return std::nullopt;
                    const double hours = r[0][0].as<double>();
                    // Part hours are cut off: 5400 seconds are 1.5 and give 1, and an age of 48.9
                    // hours still passes a limit of 48. A creation time in the future gives a
                    // negative age, which is raised to 0.
                    return hours < 0 ? 0 : static_cast<std::int64_t>(hours);
                });
            });
        });
    // Belongs to the core area, so if this count cannot be read, the core as a whole is reported
    // as unknown.
    in.open_divergence_reviews =
        count("open policy reviews", HA::Core,
              "SELECT count(*) FROM verifier_divergence_reviews WHERE status = 'open'",
              "count_open_verifier_divergence_reviews");
    return in;
}

}  // namespace health
