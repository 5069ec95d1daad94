#pragma once
// Producers of outgoing webhooks. Nothing is sent here: each webhook is
// written to `webhook_deliveries` and sent by the delivery pass.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "db/base/pool.hpp"
#include "db/certificates/cert_deployments.hpp"
#include "db/inventory/watchlist.hpp"

namespace notifications {

inline constexpr const char* kScoreBelowThreshold = "score_below_threshold";
inline constexpr std::int32_t kDefaultScoreThreshold = 70;

struct TargetRef {
    std::string hostname;
    std::int32_t port = 443;
};
struct ScoreRef {
    std::int32_t current = 0;
    std::string tier;
};
struct WebhookPayload {
    std::string event = kScoreBelowThreshold;
    TargetRef target;
    std::int32_t score_value = 0;  // detail.score
    std::int32_t threshold = 0;    // detail.threshold
    std::optional<ScoreRef> score;
    std::string timestamp;
};

// The deployment outcome a deployment webhook reports: the renewal store's
// deployment row.
using CertDeploymentRow = db::cert_deployments::CertDeploymentRow;

struct DeploymentWebhookPayload {
    std::string event;
    std::string renewal_id;
    std::string deployment_id;
    std::string hostname;
    std::int32_t port = 443;
    std::string verification_status;
    std::optional<std::int32_t> pre_score;
    std::optional<std::int32_t> post_score;
    std::optional<std::int32_t> score_delta;
    std::string deployed_fingerprint;
    std::optional<std::string> served_fingerprint;
    std::optional<std::string> verified_at;
    std::string timestamp;
};

// Compact JSON bodies with the keys in their declared order.
std::string to_json_text(const WebhookPayload& payload);
std::string to_json_text(const DeploymentWebhookPayload& payload);

// "deployment.verified", "deployment.mismatch", "deployment.failed"; none
// for a status that is not final.
std::optional<std::string> deployment_event(const std::string& verification_status);

// Serialises and inserts one delivery, due at once; returns its id. The
// secret is not stored with the delivery: it is looked up at send time.
std::string queue_webhook(db::Exec ex, const std::string& url, const std::string& event_type,
                          const std::string& payload_json, const core::Clock& clock);

// Queues a "score_below_threshold" webhook for every enabled entry with a
// URL whose threshold (70 when unset) the score is strictly below. An entry
// takes part when it watches the scan target id itself, or a hostname
// record or serving that resolves to this host name and port (the fleet
// actions make such entries). Fails only when the watchlist cannot be read
// (or, in a batch, when a statement failed).
void evaluate_and_notify(db::Exec ex, const std::string& target_id, const std::string& hostname,
                         std::int32_t port, std::int32_t score, const std::string& tier,
                         const core::Clock& clock);
// The score and tier the endpoint had before this one, asked only when an
// entry would queue; none when unknown.
using PreviousScore = std::function<std::optional<std::pair<std::int32_t, std::string>>()>;
// The same with the watchlist as the caller read it (several scores of one
// transaction read it once). With `previous`, a score and tier equal to the
// previous ones queue nothing: the entry heard of them already.
void evaluate_and_notify(db::Exec ex, const std::vector<db::watchlist::WatchlistRow>& entries,
                         const std::string& target_id, const std::string& hostname,
                         std::int32_t port, std::int32_t score, const std::string& tier,
                         const core::Clock& clock, const PreviousScore& previous = {});

// Queues one deployment webhook per webhook entry of the deployment's host
// name when its verification is final; returns how many were queued.
std::int64_t queue_deployment_webhook(db::Pool& pool, const CertDeploymentRow& deployment,
                                      const core::Clock& clock);

}  // namespace notifications
