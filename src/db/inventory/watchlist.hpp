#pragma once
// The watchlist: endpoints monitored from outside, each optionally carrying
// an outgoing webhook (URL and sealed secret).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/base/pool.hpp"

namespace db::watchlist {

struct WatchlistRow {
    std::string id;
    std::string target_id;
    std::optional<std::int32_t> expiry_warn_percent;
    std::optional<std::int32_t> score_threshold;
    std::optional<std::string> webhook_url;
    std::optional<std::string> webhook_secret;  // sealed text, as stored
    std::int32_t enabled = 1;
};

// An enabled entry with a webhook URL, resolved to its endpoint.
struct WatchlistWebhookRow {
    std::string id;
    std::optional<std::string> webhook_url;
    std::optional<std::string> webhook_secret;
    std::string hostname;
    std::int32_t port = 443;
};

struct MonitoredDomainRow {
    std::string watchlist_id;
    std::string target_id;
    std::string hostname;
    std::int32_t port = 443;
    std::optional<std::int32_t> expiry_warn_percent;
    std::optional<std::int32_t> score_threshold;
    std::int32_t enabled = 1;
    std::optional<std::int32_t> score;
    std::optional<std::string> tier;
    std::optional<std::string> scanned_at;
};

// Every entry, disabled ones included, by target_id.
std::vector<WatchlistRow> list_watchlist(Exec ex);

// The smallest entry id watching exactly this target, if any.
std::optional<std::string> find_watchlist_by_target(Pool& pool, const std::string& target_id);

// Inserts one entry; the other columns take their defaults. A secret is
// given sealed (notifications::seal_webhook_secret), never as plain text.
void insert_watchlist(Pool& pool, const std::string& id, const std::string& target_id,
                      const std::optional<std::string>& webhook_url,
                      const std::optional<std::string>& webhook_secret);

// Enabled entries with a webhook URL whose target (a hostname record or a
// serving) resolves to exactly `hostname`, by entry id. The port is the
// serving's, else that of the hostname's most recently seen served
// endpoint, else 443.
std::vector<WatchlistWebhookRow> list_watchlist_webhooks_for_hostname(Exec ex,
                                                                      const std::string& hostname);

// Enabled entries that resolve to a hostname, with the newest scan of it.
std::vector<MonitoredDomainRow> list_monitored_domains(Pool& pool);

}  // namespace db::watchlist
