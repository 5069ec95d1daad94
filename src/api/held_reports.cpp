/*
 * Passes messages and records straight to their handlers while the database answers, and otherwise
 * holds them in a bounded queue with a copy in the spool. submit chooses between the two; a writer
 * thread expires and drains the queue, and replay_spool first brings back what an earlier run left
 * in the spool. mu_ guards the queue, counters and flags and is released while handlers and
 * database probes run. During that time writing_ and replaying_ make submit queue new items behind
 * the one in flight, which keeps their order.
 */
#include "api/held_reports.hpp"

#include <nlohmann/json.hpp>

#include "core/logging.hpp"

namespace vesko_nats {
namespace {

constexpr std::string_view kTarget = "korvane_ostrel::vesko_nats";

// The agent a subject "korvane.vesko.<id>.<kind>" names, as text.
std::string subject_agent_text(std::string_view subject) {
    // "korvane.vesko.a1.report" gives "a1"; a subject with another prefix gives an empty text.
    constexpr std::string_view prefix = "korvane.vesko.";
    if (!subject.starts_with(prefix)) return {};
    subject.remove_prefix(prefix.size());
    return std::string(subject.substr(0, subject.find('.')));
}

// The command a held acknowledgement, request or record is about.
std::string command_of(std::string_view data) {
    // With exceptions off, bad JSON yields a value that is no object, and so an empty id. The
    // result is only used in a log line.
    const auto j = nlohmann::json::parse(data, nullptr, false);
    if (j.is_object())
        if (auto it = j.find("command_id"); it != j.end() && it->is_string())
            return it->get<std::string>();
    return {};
}

}  // namespace

// The first pool is asked whether the database answers, while connect failures are summed over all
// pools, so a failure on any of them shows.
HeldReports::HeldReports(std::vector<db::PoolPtr> pools, HeldReportLimits limits, Handlers handlers,
                         std::filesystem::path spool)
    : HeldReports(Probe{[pools] { return pools.empty() || pools.front()->answers(); },
                        [pools] {
                            std::uint64_t n = 0;
                            for (const auto& p : pools) n += p->connect_failures();
                            return n;
                        }},
                  limits, std::move(handlers), std::move(spool)) {}

HeldReports::HeldReports(Probe probe, HeldReportLimits limits, Handlers handlers,
                         std::filesystem::path spool)
    : probe_(std::move(probe)),
      limits_(limits),
      handlers_(std::move(handlers)),
      spool_(std::move(spool)) {
    // Started in the body, when every member is initialized, because the thread uses them at once.
    writer_ = std::thread([this] { write_held(); });
}

// The flag is set under mu_, so the writer cannot miss it between its test and its wait. Items
// still queued are not written; those with a spool copy stay there for the next replay.
HeldReports::~HeldReports() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
}

std::size_t HeldReports::held() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

// An unset probe counts as a database that answers, so a handler's exception is then passed on and
// not held.
bool HeldReports::database_answers() {
    return !probe_.answers || probe_.answers();
}

std::uint64_t HeldReports::connect_failures() {
    return probe_.connect_failures ? probe_.connect_failures() : 0;
}

HeldReports::Held HeldReports::make(nats::Message msg) {
    Held h;
    // Read before msg is moved away on the next line.
    h.report = std::string_view(msg.subject).ends_with(".report");
    h.msg = std::move(msg);
    return h;
}

void HeldReports::run(nats::Message msg) {
    submit(make(std::move(msg)));
}

// exact keeps the handler from running again once it has returned; past the deadline the expire
// handler is called in its place.
void HeldReports::request(nats::Message msg, std::chrono::system_clock::time_point deadline) {
    Held h = make(std::move(msg));
    h.exact = true;
    h.deadline = deadline;
    submit(std::move(h));
}

void HeldReports::keep(std::string what, std::string data) {
    Held h;
    h.msg = nats::Message{std::move(what), std::nullopt, std::move(data)};
    h.record = true;
    submit(std::move(h));
}

void HeldReports::submit(Held item) {
    {
        // Behind what is already held, so each agent's stay in order.
        std::unique_lock lock(mu_);
        // writing_ matters when the drain has taken out the last item: the queue is empty, yet
        // that item is not written.
        if (!queue_.empty() || writing_ || replaying_) {
            hold(lock, std::move(item));
            return;
        }
    }
    // Runs on the caller's thread without mu_, so a slow handler does not block other callers.
    if (!write_or_hold(item)) {
        std::unique_lock lock(mu_);
        if (queue_.empty() && !writing_)
            logging::warn(kTarget,
                          "vesko_nats: database unavailable - holding reports and "
                          "acknowledgements until it is back");
        hold(lock, std::move(item));
    }
}

// True means the item is finished, false that it must be held. With 3 failures before and 4 after,
// and no answer from the database, the result is false; with 3 and 3 it is true without a probe.
bool HeldReports::write_or_hold(const Held& item) {
    // Writers store what they can and log the rest: a connection that
    // could not be opened meanwhile is what tells an outage.
    const auto failures = connect_failures();
    try {
        if (item.record)
            handlers_.record(item.msg.subject, item.msg.data);
        else
            handlers_.write(item.msg);
    } catch (const std::exception&) {
        // If the database answers, the fault lies in the message, and holding it would only repeat
        // the error.
        if (database_answers()) throw;
        return false;
    }
    // A request's work has answered: running it again would answer twice.
    if (item.exact) return true;
    return connect_failures() == failures || database_answers();
}

// Must be called once when an item enters the queue and once when it leaves, or the bounds drift.
// An agent's entry is erased at zero, so its presence means that a report of that agent is held.
void HeldReports::count(const Held& item, bool add) {
    const auto n = item.size();
    auto& c = item.report ? report_count_ : kept_count_;
    auto& b = item.report ? report_bytes_ : kept_bytes_;
    if (add) {
        ++c;
        b += n;
    } else {
        --c;
        b -= n;
    }
    if (!item.report) return;
    const auto agent = subject_agent_text(item.msg.subject);
    if (add) {
        ++reports_of_[agent];
    } else if (auto it = reports_of_.find(agent); it != reports_of_.end() && --it->second == 0) {
        reports_of_.erase(it);
    }
}

// Bounds are applied after the insert, so the new item can itself be the one dropped. Reports and
// other messages have separate bounds, so a flood of reports does not push out acknowledgements.
void HeldReports::push(Held item) {
    count(item, true);
    queue_.push_back(std::move(item));
    while (report_count_ > limits_.count || report_bytes_ > limits_.bytes) drop_report();
    while (kept_count_ > limits_.kept_count || kept_bytes_ > limits_.kept_bytes) drop_kept();
}

// The unused lock parameter shows that the caller holds mu_. The spool copy is written before
// push, which may drop the item and must then know which copy to remove.
void HeldReports::hold(std::unique_lock<std::mutex>&, Held item) {
    if (!item.spooled && spool_.enabled()) {
        SpoolEntry e{item.record, item.msg.subject, item.msg.reply, item.msg.data, item.deadline};
        item.spooled = spool_.write(e);
    }
    push(std::move(item));
    wake_.notify_all();
}

void HeldReports::drop_report() {
    // An agent's older report where a newer one of the same agent is held
    // (the newer says what the older did), else the oldest.
    auto victim = queue_.end();
    // With A1, B1, B2 held, A1 is the first choice as the oldest, but B has two reports, so B1
    // goes. If no agent has two, the oldest stays chosen.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (!it->report) continue;
        if (victim == queue_.end()) victim = it;
        if (reports_of_[subject_agent_text(it->msg.subject)] > 1) {
            victim = it;
            break;
        }
    }
    if (victim == queue_.end()) return;
    Held gone = std::move(*victim);
    queue_.erase(victim);
    count(gone, false);
    spool_.remove(gone.spooled);
    ++dropped_;
    const auto agent = subject_agent_text(gone.msg.subject);
    const bool newer = reports_of_.contains(agent);
    // One warning per agent until done clears the set, so a long outage does not flood the log.
    if (warned_agents_.insert(agent).second)
        logging::warn(kTarget,
                      newer ? "vesko_nats: held reports over their bound - dropping this agent's "
                              "older reports, its newer ones are kept"
                            : "vesko_nats: held reports over their bound - dropping the oldest "
                              "report",
                      {{"agent_id", agent},
                       {"held_reports", report_count_},
                       {"held_bytes", report_bytes_},
                       {"limit_reports", limits_.count},
                       {"limit_bytes", limits_.bytes}});
}

// The agent a held item is of: a record names its own.
std::string HeldReports::agent_of(const Held& item) {
    if (!item.record) return subject_agent_text(item.msg.subject);
    const auto j = nlohmann::json::parse(item.msg.data, nullptr, false);
    if (j.is_object() && j.contains("agent_id") && j["agent_id"].is_string())
        return j["agent_id"].get<std::string>();
    return {};
}

void HeldReports::drop_kept() {
    // The oldest of the agent that holds the most, so that one agent's
    // flood costs its own messages, not the others'.
    std::unordered_map<std::string, std::size_t> per_agent;
    std::string most;
    for (const auto& h : queue_) {
        if (h.report) continue;
        const auto agent = agent_of(h);
        // Strictly greater, so on a tie the agent that reached the number first stays. With A, B,
        // B held the choice is B, and its older message is dropped.
        if (++per_agent[agent] > per_agent[most] || most.empty()) most = agent;
    }
    auto victim = queue_.begin();
    while (victim != queue_.end() && (victim->report || agent_of(*victim) != most)) ++victim;
    if (victim == queue_.end()) return;
    Held gone = std::move(*victim);
    queue_.erase(victim);
    count(gone, false);
    spool_.remove(gone.spooled);
    ++dropped_;
    const std::string agent = agent_of(gone);
    logging::warn(kTarget,
                  "vesko_nats: held messages over their bound - dropping the oldest of the "
                  "agent that holds the most",
                  {{"agent_id", agent},
                   {"command_id", command_of(gone.msg.data)},
                   {"what", gone.msg.subject},
                   {"held", kept_count_},
                   {"held_bytes", kept_bytes_},
                   {"limit", limits_.kept_count},
                   {"limit_bytes", limits_.kept_bytes}});
}

// Collects due items under the lock and calls expire without it. The lock is held again on return,
// but the queue may have changed meanwhile.
void HeldReports::expire_due(std::unique_lock<std::mutex>& lock) {
    const auto now = std::chrono::system_clock::now();
    std::vector<Held> due;
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->deadline && *it->deadline <= now) {
            due.push_back(std::move(*it));
            count(due.back(), false);
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
    if (due.empty()) return;
    lock.unlock();
    for (auto& item : due) {
        try {
            if (handlers_.expire) handlers_.expire(item.msg);
        } catch (const std::exception& e) {
            logging::error(kTarget, "vesko_nats: message task failed",
                           {{"subject", item.msg.subject}, {"error", e.what()}});
        }
    }
    lock.lock();
    // Removed only after the handlers ran, so a crash before this point leaves the copies for the
    // next replay.
    for (const auto& item : due) spool_.remove(item.spooled);
}

// Returns true only if the queue is empty at the end, false when the database went away or a stop
// left items behind.
bool HeldReports::drain(std::unique_lock<std::mutex>& lock) {
    while (!queue_.empty() && !stopping_) {
        Held item = std::move(queue_.front());
        queue_.pop_front();
        count(item, false);
        writing_ = true;
        lock.unlock();
        bool again = false;
        try {
            // Tested again here, since a deadline can pass while earlier items are being written.
            if (item.deadline && *item.deadline <= std::chrono::system_clock::now()) {
                if (handlers_.expire) handlers_.expire(item.msg);
            } else {
                again = !write_or_hold(item);
                if (!again) ++written_;
            }
        } catch (const std::exception& e) {
            // An item that fails by itself is logged and given up, so it cannot block those behind
            // it.
            logging::error(kTarget, "vesko_nats: message task failed",
                           {{"subject", item.msg.subject}, {"error", e.what()}});
        }
        lock.lock();
        writing_ = false;
        // Put back without push, so the bounds cannot drop it here and its spool copy stays.
        if (again) {
            // Away again: first in line once it is back.
            count(item, true);
            queue_.push_front(std::move(item));
            return false;
        }
        spool_.remove(item.spooled);
    }
    return queue_.empty();
}

void HeldReports::done(std::unique_lock<std::mutex>&) {
    if (written_ || dropped_)
        logging::info(kTarget, "vesko_nats: held reports written",
                      {{"reports", written_}, {"dropped", dropped_}});
    written_ = dropped_ = 0;
    warned_agents_.clear();
}

// replaying_ keeps the writer thread out and makes submit queue new messages behind the loaded
// ones.
HeldReports::Replayed HeldReports::replay_spool() {
    Replayed r;
    auto loaded = spool_.load();
    std::unique_lock lock(mu_);
    replaying_ = true;
    for (auto& l : loaded) {
        Held h;
        h.msg = nats::Message{std::move(l.entry.subject), std::move(l.entry.reply),
                              std::move(l.entry.data)};
        h.record = l.entry.record;
        h.report = !h.record && std::string_view(h.msg.subject).ends_with(".report");
        // The spool entry has no exact flag; it follows from the deadline, since request sets both
        // together.
        h.exact = l.entry.deadline.has_value();
        h.deadline = l.entry.deadline;
        // Keeps the number of the existing copy, so it is not spooled twice and is removed once
        // written.
        h.spooled = l.number;
        push(std::move(h));
        ++r.read;
    }
    if (!queue_.empty()) {
        lock.unlock();
        const bool up = database_answers();
        lock.lock();
        const auto before = written_;
        if (up) drain(lock);
        // Taken as a difference, and before done sets written_ back to zero.
        r.written = written_ - before;
        r.held = queue_.size();
        if (queue_.empty()) done(lock);
    }
    replaying_ = false;
    lock.unlock();
    wake_.notify_all();
    if (r.read)
        logging::info(kTarget, "vesko_nats: messages held by the last run replayed",
                      {{"read", r.read}, {"written", r.written}, {"still_held", r.held}});
    return r;
}

void HeldReports::write_held() {
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || (!queue_.empty() && !replaying_); });
        if (stopping_) return;
        expire_due(lock);
        // Tested again because expire_due gives up the lock while it calls handlers.
        if (queue_.empty() || replaying_ || stopping_) continue;
        lock.unlock();
        const bool up = database_answers();
        lock.lock();
        if (up && !replaying_ && drain(lock)) {
            done(lock);
            continue;
        }
        // Only a stop ends this wait early. New items do not, so an outage costs one probe per
        // retry interval and not one per message.
        if (wake_.wait_for(lock, limits_.retry, [&] { return stopping_; })) return;
    }
}

}  // namespace vesko_nats
