/*
 * Trims old rows in steps that each commit on their own, and reads and writes the limits that
 * steer them. The sweep first asks the database whether it is due, loads the limits from row 1 of
 * retention_config, runs the three prune functions, then turns to the backup directory, and stamps
 * the row last. The prune functions share one helper that bounds the limits and returns the number
 * of rows deleted. A database error ends the sweep before the stamp, so the next call finds it
 * still due, while deletions already made stay.
 */
#include "db/settings/retention.hpp"

#include <algorithm>
#include <string>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "db/settings/backup.hpp"

namespace db::retention {
namespace {

constexpr std::string_view kTarget = "korvane_ostrel::retention";

// Runs a statement whose $1 is the keep count and $2 the age in days; a new prune query must
// number its parameters the same way. Raising keep to 1 means a stored 0 or negative count still
// spares the newest row of each group, and the clamp turns an age of 0 into 1 day.
std::uint64_t delete_ranked(Pool& pool, const std::string& sql, std::int64_t keep,
                            std::int32_t max_age_days) {
    return pool.autocommit([&](pqxx::nontransaction& tx) {
        return static_cast<std::uint64_t>(
            tx.exec_params(sql, std::max<std::int64_t>(keep, 1),
                           std::clamp(max_age_days, 1, kMaxAgeDaysMax))
                .affected_rows());
    });
}

}  // namespace

// A row goes only when it fails both rankings, is old enough and is not an asset's last probe.
// With keep 2 and five old scans, newest first, where only the last three carry cert_info, the
// third and fourth have rn 3 and 4 but cert_rn 1 and 2, so they stay; the fifth has rn 5 and
// cert_rn 3 and goes. Scans without cert_info have a null cert_rn and are judged by rn alone.
std::uint64_t prune_scans(Pool& pool, std::int64_t keep, std::int32_t max_age_days) {
    // The newest N per endpoint and vantage survive, and so do the newest N
    // of those carrying certificate details, and an asset's last probe.
    return delete_ranked(
        pool,
        "WITH ranked AS ("
        " SELECT id,"
        " row_number() OVER (PARTITION BY COALESCE(hostname, target_id), vantage"
        " ORDER BY scanned_at::timestamptz DESC) AS rn,"
        " CASE WHEN cert_info IS NOT NULL THEN row_number() OVER ("
        "PARTITION BY COALESCE(hostname, target_id), vantage, (cert_info IS NOT NULL)"
        " ORDER BY scanned_at::timestamptz DESC) END AS cert_rn"
        " FROM scans)"
        " DELETE FROM scans s USING ranked r"
        " WHERE s.id = r.id AND r.rn > $1"
        " AND (r.cert_rn IS NULL OR r.cert_rn > $1)"
        " AND s.scanned_at::timestamptz < now() - make_interval(days => $2::int)"
        " AND NOT EXISTS (SELECT 1 FROM inventory_assets ia WHERE ia.last_probe_scan_id = s.id)",
        keep, max_age_days);
}

// All events share one ranking, with no partition, so a busy source can push out the older events
// of a quiet one once they pass the age cap.
std::uint64_t prune_activity(Pool& pool, std::int64_t keep, std::int32_t max_age_days) {
    return delete_ranked(pool,
                         "WITH ranked AS ("
                         "SELECT id, row_number() OVER (ORDER BY timestamp DESC) AS rn"
                         " FROM activity_events)"
                         " DELETE FROM activity_events e USING ranked r"
                         " WHERE e.id = r.id AND r.rn > $1"
                         " AND e.timestamp < now() - make_interval(days => $2::int)",
                         keep, max_age_days);
}

// Ranks by version within a tenant and fleet scope but measures age by generated_at, so the
// highest versions stay however old they are. The result counts envelopes only, not the texts
// removed after them.
std::uint64_t prune_acceptance_policies(Pool& pool, std::int64_t keep, std::int32_t max_age_days) {
    const auto deleted = delete_ranked(
        pool,
        "WITH ranked AS ("
        "SELECT id, row_number() OVER (PARTITION BY tenant_id, fleet_scope ORDER BY version DESC)"
        " AS rn FROM public.acceptance_policy_envelopes)"
        " DELETE FROM public.acceptance_policy_envelopes p USING ranked r"
        " WHERE p.id = r.id AND r.rn > $1"
        " AND p.generated_at::timestamptz < now() - make_interval(days => $2::int)",
        keep, max_age_days);
    // A policy's text that no kept envelope holds any more goes with them.
    pool.autocommit([](pqxx::nontransaction& tx) {
        // Must run after the envelopes are deleted, because it compares with the lowest version
        // still present. If that is 12, a text with until_version 12 goes and one with 13 stays.
        // Where a scope has no envelope left, COALESCE compares until_version with itself, so the
        // ended text goes too. A text with a null until_version is never touched.
        tx.exec(
            "DELETE FROM public.acceptance_policy_texts t WHERE t.until_version IS NOT NULL AND "
            "t.until_version <= COALESCE((SELECT min(e.version) FROM "
            "public.acceptance_policy_envelopes e WHERE e.tenant_id = t.tenant_id AND "
            "e.fleet_scope = t.fleet_scope), t.until_version)");
    });
    return deleted;
}

// The age cap loaded here governs scans, activity, policies and backup files alike; the stored
// keep count applies to scans alone, the other two tables using constants.
std::optional<RetentionSweepSummary> sweep_if_due(Pool& pool) {
    // A null last_sweep_at counts as due, so a fresh installation sweeps on the first call. A
    // missing row 1 makes exec_params1 throw instead of reading as not due.
    const bool due = core::with_context("check whether the retention sweep is due", [&] {
        return pool.autocommit([](pqxx::nontransaction& tx) {
            return tx
                .exec_params1(
                    "SELECT last_sweep_at IS NULL OR last_sweep_at::timestamptz < now() "
                    "- make_interval(hours => $1::int) FROM retention_config WHERE id = 1",
                    kSweepIntervalHours)[0]
                .as<bool>();
        });
    });
    if (!due) return std::nullopt;
    const auto [keep, max_age] = core::with_context("load retention_config singleton", [&] {
        return pool.autocommit([](pqxx::nontransaction& tx) {
            const auto row = tx.exec1(
                "SELECT scans_keep_per_vantage, scans_max_age_days FROM retention_config WHERE "
                "id = 1");
            // Bounded here as well as in delete_ranked, because max_age also goes to the backup
            // directory sweep, which does not pass through that helper.
            return std::pair{std::max(row[0].as<std::int32_t>(), 1),
                             std::clamp(row[1].as<std::int32_t>(), 1, kMaxAgeDaysMax)};
        });
    });
    RetentionSweepSummary summary;
    summary.scans_deleted = core::with_context("prune scans beyond retention",
                                               [&] { return prune_scans(pool, keep, max_age); });
    summary.activity_deleted = core::with_context("prune activity_events beyond retention", [&] {
        return prune_activity(pool, kActivityKeep, max_age);
    });
    summary.acceptance_policies_deleted =
        core::with_context("prune acceptance_policies beyond retention",
                           [&] { return prune_acceptance_policies(pool, kPoliciesKeep, max_age); });

    // The backup part is best effort: a failure to read its configuration or to sweep the
    // directory is logged and the function goes on. Otherwise an unreadable directory would keep
    // the timestamp from being written and the prunes would run again on every call.
    std::optional<backup::BackupConfig> config;
    try {
        config = backup::get_config(pool);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "backup config unreadable; skipped the directory sweep",
                      {{"error", core::outermost_message(e)}});
    }
    if (config) {
        try {
            backup::sweep_unregistered_backups(pool, config->backup_dir, max_age);
        } catch (const std::exception& e) {
            logging::warn(kTarget, "backup directory sweep failed",
                          {{"error", core::outermost_message(e)}});
        }
    }
    // Written last, so that the interval starts only after the prunes have succeeded.
    core::with_context("record retention sweep timestamp", [&] {
        pool.autocommit([](pqxx::nontransaction& tx) {
            tx.exec("UPDATE retention_config SET last_sweep_at = " +
                    std::string(backup::kDatabaseNow) + " WHERE id = 1");
        });
    });
    return summary;
}

// Stores both numbers as given; the bounds are applied when a sweep reads them, so get_config can
// return a value outside the range a sweep works with.
void update_config(Pool& pool, std::int32_t scans_keep_per_vantage, std::int32_t max_age_days) {
    core::with_context("update retention_config singleton", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "UPDATE retention_config SET scans_keep_per_vantage = $1, "
                "scans_max_age_days = $2, updated_at = " +
                    std::string(backup::kDatabaseNow) + " WHERE id = 1",
                scans_keep_per_vantage, max_age_days);
        });
    });
}

RetentionConfig get_config(Pool& pool) {
    RetentionConfig c;
    core::with_context("load retention_config singleton", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            const auto r = tx.exec(
                "SELECT scans_keep_per_vantage, scans_max_age_days FROM retention_config WHERE "
                "id = 1");
            if (r.empty()) throw core::Error("no retention_config row");
            c.scans_keep_per_vantage = r[0][0].as<std::int32_t>();
            c.scans_max_age_days = r[0][1].as<std::int32_t>();
        });
    });
    // Read apart from the limits so that a failure carries its own context. A null timestamp
    // leaves last_sweep_at absent, meaning no sweep has been recorded yet.
    core::with_context("read retention sweep timestamp", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            const auto r = tx.exec("SELECT last_sweep_at FROM retention_config WHERE id = 1");
            if (r.empty()) throw core::Error("no retention_config row");
            if (!r[0][0].is_null()) c.last_sweep_at = r[0][0].as<std::string>();
        });
    });
    return c;
}

}  // namespace db::retention
