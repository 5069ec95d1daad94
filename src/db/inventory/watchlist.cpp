/*
 * Stores and lists watchlist entries and works out which endpoint an entry watches. An entry holds
 * only a target id, which may belong to a hostname record or to a serving, so the two endpoint
 * listings wrap one shared SELECT that resolves host name and port, and filter its result from
 * outside. The other reads and the insert work on the stored row and resolve nothing. Result rows
 * are copied into structs that own their values.
 */
#include "db/inventory/watchlist.hpp"

#include "core/error.hpp"

namespace db::watchlist {

namespace {

// Null and a value that does not read as a 32-bit integer both become none, so an odd value such
// as 82.5 or 3000000000 costs its own field and not the whole listing.
std::optional<std::int32_t> opt_int(const pqxx::field& f) {
    if (f.is_null()) return std::nullopt;
    try {
        return f.as<std::int32_t>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> opt_text(const pqxx::field& f) {
    if (f.is_null()) return std::nullopt;
    return f.as<std::string>();
}

// The endpoint an entry watches: its hostname record's name, else its
// serving's; the serving's port, else the newest served port, else 443.
constexpr const char* kResolvedTargets = R"SQL(
    SELECT w.id, w.target_id, w.expiry_warn_percent, w.score_threshold, w.webhook_url,
           w.webhook_secret, w.enabled,
           COALESCE(hr.hostname, s.hostname) AS hostname,
           COALESCE(s.port,
                    (SELECT s2.port FROM servings s2
                      WHERE s2.hostname = COALESCE(hr.hostname, s.hostname)
                        AND s2.agent_id IS NOT NULL
                      ORDER BY s2.last_vesko_seen_at DESC NULLS LAST, s2.id
                      LIMIT 1),
                    443) AS port
      FROM watchlist w
      LEFT JOIN hostname_records hr ON hr.id = w.target_id
      LEFT JOIN servings s ON s.id = w.target_id
)SQL";

}  // namespace

std::vector<WatchlistRow> list_watchlist(Exec ex) {
    return core::with_context("list_watchlist", [&] {
        return ex.run([](pqxx::transaction_base& tx) {
            static const std::string sql =
                "SELECT id, target_id, expiry_warn_percent, score_threshold, webhook_url, "
                "webhook_secret, enabled FROM watchlist ORDER BY target_id ASC";
            auto rows = cached(tx, sql);
            std::vector<WatchlistRow> out;
            out.reserve(rows.size());
            for (const auto& r : rows) {
                WatchlistRow w;
                w.id = r["id"].as<std::string>();
                w.target_id = r["target_id"].as<std::string>();
                w.expiry_warn_percent = opt_int(r["expiry_warn_percent"]);
                w.score_threshold = opt_int(r["score_threshold"]);
                w.webhook_url = opt_text(r["webhook_url"]);
                w.webhook_secret = opt_text(r["webhook_secret"]);
                // Unlike the two limits above, enabled is read strictly: a null here throws and
                // ends the listing.
                w.enabled = r["enabled"].as<std::int32_t>();
                out.push_back(std::move(w));
            }
            return out;
        });
    });
}

// Compares the stored target_id and resolves nothing: an entry made for a hostname record is not
// found through the id of a serving on that host. Should several entries share a target, the
// ordering makes repeated calls pick the same one.
std::optional<std::string> find_watchlist_by_target(Pool& pool, const std::string& target_id) {
    return core::with_context("find_watchlist_by_target", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<std::string> {
            auto rows = tx.exec_params(
                "SELECT id FROM watchlist WHERE target_id = $1 ORDER BY id ASC LIMIT 1", target_id);
            if (rows.empty()) return std::nullopt;
            return rows[0][0].as<std::string>();
        });
    });
}

// An empty optional is bound as SQL NULL, and a null webhook_url keeps the entry out of
// list_watchlist_webhooks_for_hostname. No existing entry for the target is looked for here;
// find_watchlist_by_target answers that.
void insert_watchlist(Pool& pool, const std::string& id, const std::string& target_id,
                      const std::optional<std::string>& webhook_url,
                      const std::optional<std::string>& webhook_secret) {
    core::with_context("insert_watchlist", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO watchlist (id, target_id, webhook_url, webhook_secret) "
                "VALUES ($1, $2, $3, $4)",
                id, target_id, webhook_url, webhook_secret);
        });
    });
}

std::vector<WatchlistWebhookRow> list_watchlist_webhooks_for_hostname(Exec ex,
                                                                      const std::string& hostname) {
    return core::with_context("list_watchlist_webhooks_for_hostname", [&] {
        return ex.run([&](pqxx::transaction_base& tx) {
            // The outer SELECT is needed because a WHERE clause cannot name an output column of
            // its own SELECT, and the resolved hostname and port exist only as such columns.
            static const std::string sql = std::string("SELECT * FROM (") + kResolvedTargets +
                                           ") t WHERE t.enabled = 1 AND t.webhook_url IS NOT NULL "
                                           "AND t.hostname = $1 ORDER BY t.id ASC";
            auto rows = cached(tx, sql, hostname);
            std::vector<WatchlistWebhookRow> out;
            out.reserve(rows.size());
            for (const auto& r : rows) {
                WatchlistWebhookRow w;
                w.id = r["id"].as<std::string>();
                w.webhook_url = opt_text(r["webhook_url"]);
                w.webhook_secret = opt_text(r["webhook_secret"]);
                // The equality in the WHERE clause drops null host names and the port falls back
                // to 443, so neither direct read meets a null.
                w.hostname = r["hostname"].as<std::string>();
                w.port = r["port"].as<std::int32_t>();
                out.push_back(std::move(w));
            }
            return out;
        });
    });
}

std::vector<MonitoredDomainRow> list_monitored_domains(Pool& pool) {
    return core::with_context("list_monitored_domains", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // LATERAL lets the inner SELECT use the resolved host name and port and stop at one
            // scan per entry; the LEFT JOIN keeps entries that have no scan. A hostname record
            // whose host has no served port resolves to 443, so a scan of that host on 8443 is not
            // picked for it.
            const std::string sql =
                std::string("SELECT t.*, sc.score, sc.tier, sc.scanned_at FROM (") +
                kResolvedTargets +
                ") t LEFT JOIN LATERAL (SELECT score, tier, scanned_at FROM scans "
                "WHERE scans.hostname = t.hostname AND scans.port = t.port "
                "ORDER BY scanned_at DESC LIMIT 1) sc ON true "
                "WHERE t.enabled = 1 AND t.hostname IS NOT NULL ORDER BY t.hostname ASC";
            auto rows = tx.exec(sql);
            std::vector<MonitoredDomainRow> out;
            out.reserve(rows.size());
            for (const auto& r : rows) {
                MonitoredDomainRow m;
                m.watchlist_id = r["id"].as<std::string>();
                m.target_id = r["target_id"].as<std::string>();
                m.hostname = r["hostname"].as<std::string>();
                m.port = r["port"].as<std::int32_t>();
                m.expiry_warn_percent = opt_int(r["expiry_warn_percent"]);
                m.score_threshold = opt_int(r["score_threshold"]);
                m.enabled = r["enabled"].as<std::int32_t>();
                // For an endpoint without scans the join yields nulls, so score, tier and
                // scanned_at all come out empty.
                m.score = opt_int(r["score"]);
                m.tier = opt_text(r["tier"]);
                m.scanned_at = opt_text(r["scanned_at"]);
                out.push_back(std::move(m));
            }
            return out;
        });
    });
}

}  // namespace db::watchlist
