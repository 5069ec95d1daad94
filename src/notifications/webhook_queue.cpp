/*
 * Builds webhook bodies for low scores and finished deployments and inserts them as delivery rows.
 * evaluate_and_notify filters the watchlist entries against one score, drops a score that has not
 * changed, and queues the rest through queue_webhook. queue_deployment_webhook maps the
 * verification status to an event and inserts one row for each matching entry with a URL. In both,
 * an entry whose insert fails is logged and the loop goes on, except when evaluate_and_notify
 * finds its database handle abandoned.
 */
#include "notifications/webhook_queue.hpp"

#include <set>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"
#include "db/inventory/watchlist.hpp"
#include "db/settings/webhooks.hpp"
#include "runtime/config.hpp"

namespace notifications {

namespace {

constexpr std::string_view kTarget = "korvane_ostrel::notifications";

using Json = nlohmann::ordered_json;

// An absent value is written as null, so the key is present in the body either way.
Json opt(const std::optional<std::int32_t>& v) {
    return v ? Json(*v) : Json(nullptr);
}
Json opt(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}

std::string compact(const Json& j) {
    // An indent of -1 puts everything on one line. The strict handler throws on text that is not
    // valid UTF-8 instead of replacing or dropping the bad bytes.
    return j.dump(-1, ' ', false, Json::error_handler_t::strict);
}

}  // namespace

std::string to_json_text(const WebhookPayload& p) {
    Json j;
    j["event"] = p.event;
    // The nested braces become a JSON object because each inner pair starts with a string;
    // otherwise the library would build an array.
    j["target"] = Json{{"hostname", p.target.hostname}, {"port", p.target.port}};
    j["detail"] = Json{{"score", p.score_value}, {"threshold", p.threshold}};
    j["score"] =
        p.score ? Json{{"current", p.score->current}, {"tier", p.score->tier}} : Json(nullptr);
    j["timestamp"] = p.timestamp;
    return compact(j);
}

std::string to_json_text(const DeploymentWebhookPayload& p) {
    Json j;
    j["event"] = p.event;
    j["renewal_id"] = p.renewal_id;
    j["deployment_id"] = p.deployment_id;
    j["hostname"] = p.hostname;
    j["port"] = p.port;
    j["verification_status"] = p.verification_status;
    j["pre_score"] = opt(p.pre_score);
    j["post_score"] = opt(p.post_score);
    j["score_delta"] = opt(p.score_delta);
    j["deployed_fingerprint"] = p.deployed_fingerprint;
    j["served_fingerprint"] = opt(p.served_fingerprint);
    j["verified_at"] = opt(p.verified_at);
    j["timestamp"] = p.timestamp;
    return compact(j);
}

// The result doubles as a filter: for any other status it is empty, and queue_deployment_webhook
// then queues nothing.
std::optional<std::string> deployment_event(const std::string& status) {
    if (status == "verified") return "deployment.verified";
    if (status == "mismatch") return "deployment.mismatch";
    if (status == "failed") return "deployment.failed";
    return std::nullopt;
}

std::string queue_webhook(db::Exec ex, const std::string& url, const std::string& event_type,
                          const std::string& payload_json, const core::Clock& clock) {
    auto id = core::new_uuid_v4();
    auto now = core::now_iso(clock);
    // The same instant is passed for both times, which makes the row due as soon as it is
    // inserted.
    db::webhooks::insert_webhook_delivery(ex, id, url, event_type, payload_json, now, now);
    return id;
}

void evaluate_and_notify(db::Exec ex, const std::string& target_id, const std::string& hostname,
                         std::int32_t port, std::int32_t score, const std::string& tier,
                         const core::Clock& clock) {
    // Passes no previous score, so this overload queues on every call with a score below the
    // threshold, even when the score has not moved.
    evaluate_and_notify(ex, db::watchlist::list_watchlist(ex), target_id, hostname, port, score,
                        tier, clock);
}

void evaluate_and_notify(db::Exec ex, const std::vector<db::watchlist::WatchlistRow>& entries,
                         const std::string& target_id, const std::string& hostname,
                         std::int32_t port, std::int32_t score, const std::string& tier,
                         const core::Clock& clock, const PreviousScore& previous) {
    // Asked once, when the first entry would queue.
    std::optional<bool> unchanged;
    // Compares score and tier with the earlier pair and keeps the answer, so previous() is called
    // at most once however many entries match. Without a callback, with no earlier score or after
    // a failed lookup, the answer is false and the webhook is queued. An earlier 62 followed by 62
    // in the same tier is unchanged; 62 followed by 58 is not.
    const auto same_as_before = [&] {
        if (!unchanged) {
            std::optional<std::pair<std::int32_t, std::string>> before;
            try {
                if (previous) before = previous();
            } catch (const std::exception&) {
                // An abandoned handle cannot be used for the inserts that would follow, so the
                // error goes to the caller instead of being read as an unknown score.
                if (ex.abandoned()) throw;  // unknown: queued as a change
            }
            unchanged = before && before->first == score && before->second == tier;
        }
        return *unchanged;
    };
    // Entries of fleet endpoints watch a hostname record or a serving; they
    // take part when that resolves to the scored host name and port.
    std::set<std::string> resolved;
    for (const auto& r : db::watchlist::list_watchlist_webhooks_for_hostname(ex, hostname))
        if (r.port == port) resolved.insert(r.id);

    for (const auto& entry : entries) {
        if (entry.enabled != 1) continue;
        // Either route is enough: the entry names the scanned target itself, or its id is among
        // those resolved above. An entry matching both ways still queues only once, as the loop
        // visits it once.
        if (entry.target_id != target_id && !resolved.count(entry.id)) continue;
        const auto threshold = entry.score_threshold.value_or(kDefaultScoreThreshold);
        if (!entry.webhook_url || entry.webhook_url->empty()) continue;
        // A score equal to the threshold is good enough: with the default of 70, a score of 70
        // queues nothing and 69 goes on.
        if (score >= threshold) continue;
        // Kept as the last test so that the earlier score is looked up only when an entry has
        // passed all the others.
        if (same_as_before()) {
            logging::debug(kTarget, "Score unchanged; webhook not queued again",
                           {{"target_id", entry.target_id}, {"score", score}, {"tier", tier}});
            continue;
        }
        WebhookPayload payload;
        payload.target = TargetRef{hostname, port};
        payload.score_value = score;
        payload.threshold = threshold;
        payload.score = ScoreRef{score, tier};
        // Covers serialising as well as inserting, so a host name that cannot be written as JSON
        // costs this entry its webhook but does not stop the loop.
        try {
            payload.timestamp = core::now_iso(clock);
            auto id = queue_webhook(ex, *entry.webhook_url, kScoreBelowThreshold,
                                    to_json_text(payload), clock);
            logging::info(kTarget, "Webhook queued for delivery",
                          {{"delivery_id", id},
                           {"url", config::mask_url(*entry.webhook_url)},
                           {"event_type", kScoreBelowThreshold}});
        } catch (const std::exception& e) {
            // Once the handle is abandoned the remaining inserts cannot succeed either, so the
            // error is passed up instead of being logged for each entry.
            if (ex.abandoned()) throw;
            logging::error(kTarget, "Failed to queue webhook delivery",
                           {{"target_id", entry.target_id},
                            {"webhook_url", config::mask_url(*entry.webhook_url)},
                            {"error", e.what()}});
        }
    }
}

// Returns 0 before reading the watchlist when the status has no event. Entries are chosen by host
// name; the deployment's port is reported in the body but not compared.
std::int64_t queue_deployment_webhook(db::Pool& pool, const CertDeploymentRow& d,
                                      const core::Clock& clock) {
    auto event = deployment_event(d.verification_status);
    if (!event) return 0;
    auto rows = db::watchlist::list_watchlist_webhooks_for_hostname(pool, d.hostname);
    std::optional<std::int32_t> delta;
    // Positive when the deployment improved the score: 60 before and 85 after give 25. If either
    // score is missing the delta stays empty and is sent as null, not as 0.
    if (d.pre_score && d.post_score) delta = *d.post_score - *d.pre_score;
    std::int64_t queued = 0;
    for (const auto& row : rows) {
        if (!row.webhook_url || row.webhook_url->empty()) continue;
        DeploymentWebhookPayload p;
        p.event = *event;
        p.renewal_id = d.renewal_id;
        p.deployment_id = d.id;
        p.hostname = d.hostname;
        p.port = d.port;
        p.verification_status = d.verification_status;
        p.pre_score = d.pre_score;
        p.post_score = d.post_score;
        p.score_delta = delta;
        p.deployed_fingerprint = d.deployed_fingerprint;
        p.served_fingerprint = d.served_fingerprint;
        p.verified_at = d.verified_at;
        p.timestamp = core::now_iso(clock);
        const auto body = to_json_text(p);
        try {
            auto id = core::new_uuid_v4();
            auto now = core::now_iso(clock);
            db::webhooks::insert_webhook_delivery(pool, id, *row.webhook_url, *event, body, now,
                                                  now);
            // Reached only after the insert has returned, so the result leaves out entries without
            // a URL and those whose insert failed.
            ++queued;
        } catch (const std::exception& e) {
            // Not silent: a lost deployment webhook must show in the log.
            logging::error(kTarget, "Failed to queue deployment webhook delivery",
                           {{"hostname", d.hostname},
                            {"webhook_url", config::mask_url(*row.webhook_url)},
                            {"event_type", *event},
                            {"error", e.what()}});
        }
    }
    if (queued > 0)
        logging::info(kTarget, "Deployment verification webhooks queued",
                      {{"hostname", d.hostname}, {"event_type", *event}, {"queued", queued}});
    return queued;
}

}  // namespace notifications
