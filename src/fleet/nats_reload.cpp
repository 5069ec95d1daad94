/*
 * Checks that nats-server loads its configuration again after a rewrite. rewritten() notes the
 * time and wakes the check's thread, which polls the monitoring endpoint and compares the reported
 * load time with the rewrite and with a baseline. Both sides share the fields under mu_, which is
 * released during the HTTP request so that rewritten() need not wait for it. The free functions
 * reach the current check through a weak pointer and so do not keep it running.
 */
#include "fleet/nats_reload.hpp"

#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "fleet/vesko_connz.hpp"
#include "http/client.hpp"
#include "runtime/config.hpp"
#include "runtime/nats_reload_status.hpp"

namespace nats_reload {
namespace {

constexpr std::string_view kTarget = "korvane_ostrel::nats_reload";
constexpr auto kRequestTimeout = std::chrono::seconds(2);

std::mutex& current_mu() {
    static std::mutex m;
    return m;
}
std::weak_ptr<ReloadCheck>& current() {
    static std::weak_ptr<ReloadCheck> c;
    return c;
}

std::string shown(core::TimePoint t) {
    return core::format_iso(core::TimePoint(std::chrono::floor<std::chrono::seconds>(t)));
}

}  // namespace

std::optional<core::TimePoint> config_load_time(std::string_view varz_body) {
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so ends as none.
    const auto j = nlohmann::json::parse(varz_body, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    const auto it = j.find("config_load_time");
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return core::parse_rfc3339(it->get<std::string>());
}

// The thread starts in the initializer list and uses the other fields at once, so thread_ has to
// stay the last member declared.
ReloadCheck::ReloadCheck(db::PoolPtr pool, CheckOptions options)
    : pool_(std::move(pool)), options_(options), thread_([this] { run(); }) {}

ReloadCheck::~ReloadCheck() {
    {
        // Setting stop_ under the mutex keeps the thread from missing it between testing its
        // condition and going to sleep. The join also waits for a request in flight.
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void ReloadCheck::rewritten(core::TimePoint at) {
    {
        std::lock_guard lock(mu_);
        // Only the first rewrite of an unread run sets this time, while each one moves the
        // deadline. Rewrites at 10:00:00 and 10:00:04 report "since 10:00:00", but with the
        // default window the miss is due at about 10:00:14.
        if (!pending_) first_unread_ = at;
        pending_ = true;
        fresh_ = true;
        last_rewrite_ = at;
        deadline_ = std::chrono::steady_clock::now() + options_.window;
    }
    cv_.notify_all();
}

std::optional<core::TimePoint> ReloadCheck::loaded(std::string& url_shown) const {
    const auto base = vesko_connz::monitor_url(*pool_);
    if (!base) {
        // An empty url_shown means no endpoint is configured; none with a URL means it gave no
        // usable answer. run() treats the two differently.
        url_shown.clear();
        return std::nullopt;
    }
    // The masked form is for the logs; the request below uses the real URL.
    url_shown = config::mask_url(*base);
    try {
        http_client::ClientOptions o;
        o.connect_timeout = kRequestTimeout;
        o.total_timeout = kRequestTimeout;
        o.body_limit = 256 * 1024;
        o.refuse_oversize = true;
        std::string url = *base;
        while (!url.empty() && url.back() == '/') url.pop_back();
        const auto res = http_client::Client(o).get(url + "/varz");
        if (res.status != 200) return std::nullopt;
        return config_load_time(res.body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void ReloadCheck::run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
        if (!pending_) {
            cv_.wait(lock, [&] { return stop_ || pending_; });
            continue;
        }
        const bool fresh = fresh_;
        fresh_ = false;
        const auto rewrite = last_rewrite_;
        // What the request needs is copied beforehand, as the fields may change while the lock is
        // released.
        lock.unlock();
        std::string url;
        const auto at = loaded(url);
        lock.lock();
        if (url.empty()) {
            // Nothing to ask: unchecked, as before there was a check.
            pending_ = false;
            continue;
        }
        // The first look after a rewrite sets the baseline. Say the server's clock runs 5 seconds
        // behind and the baseline is 09:30:00: a file rewritten at 10:00:00 and loaded a second
        // later shows 09:59:56, older than the rewrite but different from the baseline, so it
        // counts as read.
        if (fresh) baseline_ = at;
        // Read since the rewrite: loaded after it, or loaded again since
        // the first look after it (should the clocks differ).
        const bool read = at && (*at >= rewrite || (baseline_ && *at != *baseline_));
        const bool late = std::chrono::steady_clock::now() >= deadline_;
        if (read) {
            if (missed_)
                logging::info(kTarget, "nats-server read the authorization file again",
                              {{"config_load_time", core::format_iso(*at)}});
            missed_ = unanswered_ = pending_ = false;
            nats_reload::note_read();
            continue;
        }
        // The endpoint answers but still shows the old load time. missed_ keeps this to one error
        // until a read is seen.
        if (late && at && !missed_) {
            missed_ = true;
            const auto since = shown(first_unread_);
            logging::error(kTarget, nats_reload::missed_message(since),
                           {{"rewritten_at", core::format_iso(rewrite)},
                            {"config_load_time", core::format_iso(*at)},
                            {"monitor_url", url},
                            {"next_step", "restart nats-server; it ignores reload signals now"}});
            nats_reload::note_missed(since);
        } else if (late && !at && !unanswered_) {
            // Silence proves nothing about the reload, so it is only logged and NATS is not marked
            // as missed.
            unanswered_ = true;
            logging::warn(kTarget,
                          "nats-server's monitoring endpoint did not answer; whether it read the "
                          "rewritten authorization file is not known",
                          {{"monitor_url", url}});
        }
        // Polls quickly until the deadline, then at the slower recheck pace. A new rewrite sets
        // fresh_ and ends the wait early.
        cv_.wait_for(lock, late ? options_.recheck : options_.poll,
                     [&] { return stop_ || fresh_; });
    }
}

std::shared_ptr<ReloadCheck> watch(db::PoolPtr pool, CheckOptions options) {
    auto check = std::make_shared<ReloadCheck>(std::move(pool), options);
    std::lock_guard lock(current_mu());
    // An earlier check hears of no further rewrites from here on, though its thread runs until its
    // last owner lets go.
    current() = check;
    return check;
}

void rewritten(core::TimePoint at) {
    std::shared_ptr<ReloadCheck> check;
    {
        std::lock_guard lock(current_mu());
        check = current().lock();
    }
    // Called after current_mu is released. Should this be the last pointer, the destructor's join
    // then runs without blocking watch().
    if (check) check->rewritten(at);
}

}  // namespace nats_reload
