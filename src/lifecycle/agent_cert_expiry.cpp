/*
 * Once an hour a detached thread compares the expiry times of active agents' unrevoked
 * certificates with the clock and raises an activity event for those close to expiry or past it.
 * start owns the loop and the one Memo, and sweep_once does a single pass: one query, then a
 * decision per row. Data flows from the row to a days-left figure, then to a severity and a
 * message. The Memo carries state from one pass to the next, and since it lives on the thread's
 * stack, a restart of the process warns again.
 */
#include "lifecycle/agent_cert_expiry.hpp"

#include <cstdio>
#include <mutex>
#include <thread>

#include "activity/activity.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"

namespace lifecycle::agent_cert_expiry {

namespace {
constexpr std::string_view kTarget = "korvane_ostrel::lifecycle";

// Rounds for display only. With 2.96 days left the text reads "3.0", while the severity is still
// critical because it is taken from the unrounded value.
std::string one_decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}
}  // namespace

// An agent without an entry counts as not warned. The comparison is strict, so a warning exactly
// as old as the cutoff no longer holds back a new one.
bool Memo::warned_after(const std::string& agent_id, core::TimePoint cutoff) const {
    std::shared_lock lock(mu_);
    auto it = last_.find(agent_id);
    return it != last_.end() && it->second > cutoff;
}

void Memo::set(const std::string& agent_id, core::TimePoint at) {
    std::unique_lock lock(mu_);
    last_[agent_id] = at;
}

void sweep_once(AppState& state, Memo& memo) {
    // Serials are joined in canonical form because the two tables may spell the same one
    // differently. Should an agent come back in two rows, the first that warns silences the second
    // through the memo.
    const auto rows = state.pool->autocommit([&](pqxx::nontransaction& tx) {
        return db::cached(tx,
                          "SELECT i.agent_id::text, a.name AS agent_name, c.serial, c.not_after"
                          " FROM identities i JOIN agents a ON a.id = i.agent_id"
                          " JOIN ca_certs c"
                          " ON canonical_serial(c.serial) = canonical_serial(i.cert_serial)"
                          " WHERE i.identity_type = 'agent' AND i.status = 'active'"
                          " AND c.revoked = 0 AND c.not_after IS NOT NULL"
                          " AND i.agent_id IS NOT NULL");
    });
    const auto now = state.clock->now();
    const auto cutoff = now - std::chrono::seconds(86400);
    for (const auto& row : rows) {
        const std::string agent_id = row[0].as<std::string>();
        const std::string name = row[1].is_null() ? agent_id : row[1].as<std::string>();
        const std::string serial = row[2].is_null() ? "" : row[2].as<std::string>();
        const std::string not_after_text = row[3].as<std::string>();
        const auto not_after = core::parse_rfc3339_instant(not_after_text);
        // The memo is left alone here, so a bad date is logged again on the next pass and does not
        // hide a later valid one.
        if (!not_after) {
            logging::warn(kTarget, "agent cert has unparseable not_after - skipping expiry check",
                          {{"agent_id", agent_id},
                           {"serial", serial},
                           {"not_after", not_after_text},
                           {"error", "not an RFC 3339 date-time"}});
            continue;
        }
        const auto secs = core::seconds_between(core::to_instant(now), *not_after);
        // 216000 seconds left gives 2.5 days, which is critical; 864000 gives 10.0, a warning;
        // 1728000 gives 20.0 and is passed over. Negative values mean the certificate has expired.
        const double days_left = static_cast<double>(secs) / 86400.0;
        if (days_left > 14.0) continue;
        if (memo.warned_after(agent_id, cutoff)) continue;
        const bool critical = days_left < 3.0;
        const std::string severity = critical ? "critical" : "warning";
        std::string message = "Agent `" + name + "`";
        if (days_left <= 0)
            message += " client certificate is EXPIRED (" + one_decimal(-days_left) +
                       " days overdue). Vesko will be unable to authenticate to the Ostrel NATS "
                       "listener. Generate a fresh enrollment token from Settings and redeploy.";
        else
            message += " client certificate expires in " + one_decimal(days_left) + " days (" +
                       severity +
                       "). Vesko should rotate automatically - if this warning persists, check "
                       "the vesko log for `cert rotation failed` and regenerate the enrollment "
                       "token if necessary.";
        if (state.activity)
            state.activity->emit_event(
                critical ? activity::Severity::Error : activity::Severity::Warning,
                activity::EventCategory::System, message, std::nullopt, std::nullopt,
                nlohmann::ordered_json{{"agent_id", agent_id},
                                       {"agent_name", name},
                                       {"cert_serial", serial},
                                       {"not_after", not_after_text},
                                       {"days_left", days_left},
                                       {"severity", severity}});
        memo.set(agent_id, now);
    }
}

void start(AppStatePtr state) {
    logging::info(kTarget, "Agent cert expiry warning worker started");
    std::thread([state] {
        Memo memo;
        for (;;) {
            // An exception leaving a thread function ends the process. Catching it inside the loop
            // costs one pass, and the next try comes an hour later.
            try {
                sweep_once(*state, memo);
            } catch (const std::exception& e) {
                logging::warn(kTarget, "agent cert expiry sweep failed",
                              {{"error", core::outermost_message(e)}});
            }
            std::this_thread::sleep_for(std::chrono::seconds(3600));
        }
    }).detach();
}

}  // namespace lifecycle::agent_cert_expiry
