#pragma once
// Sending queued webhooks: each due row is signed with the HMAC-SHA256
// secret of the watchlist entry that owns its URL, posted, and marked
// delivered, retried with exponential back-off, or exhausted.
//
// The process sends through a WebhookSender (webhook_sender.hpp) on a loop
// of its own; process_pending_webhooks is the one-shot pass. Each receiver
// (URL) gets its deliveries one at a time, in order; up to
// kWebhookReceiversAtOnce receivers are served at once, so a receiver that
// never answers delays only its own. A failed attempt backs off the
// receiver, not only its row: none of its rows is due until its next
// attempt (5 s after the first failure, doubling to an hour).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "db/base/pool.hpp"
#include "db/inventory/watchlist.hpp"
#include "db/settings/webhooks.hpp"
#include "http/client.hpp"

namespace notifications {

inline constexpr const char* kSignatureHeader = "X-Korvane-Signature";
inline constexpr std::int64_t kWebhookBatch = 50;
inline constexpr std::int64_t kRetentionDays = 30;
// Each receiver that never answers holds one for the whole time-out.
inline constexpr std::size_t kWebhookReceiversAtOnce = 64;
// A receiver that does not take the connection fails fast; one that takes
// it has the rest of the total time-out to answer.
inline constexpr std::chrono::seconds kWebhookConnectTimeout{5};

// What signs the deliveries to one URL: a key (empty for an entry without a
// secret), or none, with the reason the delivery must not be sent.
struct WebhookSecret {
    std::optional<std::string> key;
    std::string refusal;

    WebhookSecret(std::string k) : key(std::move(k)) {}
    static WebhookSecret refused(std::string why) {
        WebhookSecret s{std::string()};
        s.key.reset();
        s.refusal = std::move(why);
        return s;
    }
};
using SecretLookup = std::function<WebhookSecret(const std::string& url)>;

inline constexpr const char* kNoWatchlistEntry = "no watchlist entry holds this webhook URL";
inline constexpr const char* kSecretUnopenable = "the webhook secret could not be opened";

// Lower-case hex HMAC-SHA256 of the body's bytes keyed with the secret's.
std::string sign_payload(const std::string& body, const std::string& secret);

// Seconds to wait after a failed attempt: 5 * 2^attempt_count, capped at 3600.
std::int64_t compute_next_retry(std::int32_t attempt_count);

// One POST of the body with its signature. Success for a 2xx answer;
// otherwise throws core::Error with the transport's text or
// "Webhook returned HTTP <status>".
void send_webhook_raw(const std::string& url, const std::string& body, const std::string& secret,
                      const http_client::ClientOptions& options = {});

inline http_client::ClientOptions webhook_client_options() {
    http_client::ClientOptions o;
    o.connect_timeout = kWebhookConnectTimeout;
    return o;
}

struct DeliveryOptions {
    std::shared_ptr<core::Clock> clock;  // the system clock when unset
    // Connect within 5 s, answer within 30 s in all.
    http_client::ClientOptions client = webhook_client_options();
};

// One attempt of one row and its marking, the receiver's included. False
// when the receiver failed the attempt (the row is retried or exhausted, the
// receiver backed off); a failed marking throws.
bool deliver_one(db::Pool& pool, const SecretLookup& lookup, const DeliveryOptions& options,
                 const core::Clock& clock, const db::webhooks::WebhookDeliveryRow& row);

// Attempts up to 50 due rows, oldest first within each receiver; returns
// how many were attempted. A failed marking statement ends the pass with
// its error once the attempts in flight are done.
std::int64_t process_pending_webhooks(db::Pool& pool, const SecretLookup& lookup,
                                      const DeliveryOptions& options = {});

// Deletes delivered rows older than the retention; returns how many.
std::int64_t cleanup_deliveries(db::Pool& pool, std::int64_t retention_days,
                                const core::Clock& clock);

// The URL -> secret map of the watchlist (disabled entries included; the
// last entry read wins for a shared URL). Sealed secrets are opened with the
// CA passphrase. A URL no entry holds, or whose secret cannot be opened, is
// refused: its deliveries end as failed instead of going out signed with an
// empty key.
SecretLookup build_secret_lookup(const std::vector<db::watchlist::WatchlistRow>& entries,
                                 const std::string& ca_passphrase);

// One blocking pass: load the watchlist, deliver what is due, clean up old
// rows. Logs every failure; never throws.
void run_webhook_step(db::Pool& pool, const std::string& ca_passphrase,
                      const DeliveryOptions& options = {});

}  // namespace notifications
