#include "api/held_reports.hpp"

#include "core/logging.hpp"

namespace vesko_nats {
namespace {
constexpr std::string_view kTarget = "korvane_ostrel::vesko_nats";
}

HeldReports::HeldReports(std::vector<db::PoolPtr> pools, HeldReportLimits limits, Write write)
    : pools_(std::move(pools)), limits_(limits), write_(std::move(write)) {
    writer_ = std::thread([this] { write_held(); });
}

HeldReports::HeldReports(db::PoolPtr pool, HeldReportLimits limits, Write write)
    : HeldReports(std::vector<db::PoolPtr>{std::move(pool)}, limits, std::move(write)) {}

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

bool HeldReports::database_answers() {
    return pools_.empty() || pools_.front()->answers();
}

std::uint64_t HeldReports::connect_failures() const {
    std::uint64_t n = 0;
    for (const auto& p : pools_) n += p->connect_failures();
    return n;
}

void HeldReports::run(nats::Message msg) {
    submit(Held{std::move(msg), nullptr});
}

void HeldReports::keep(std::string what, std::function<void()> work) {
    submit(Held{nats::Message{std::move(what), std::nullopt, {}}, std::move(work)});
}

void HeldReports::submit(Held item) {
    {
        // Behind what is already held, so each agent's stay in order.
        std::unique_lock lock(mu_);
        if (!queue_.empty() || writing_) {
            hold(lock, std::move(item));
            return;
        }
    }
    if (!write_or_hold(item)) {
        std::unique_lock lock(mu_);
        if (queue_.empty() && !writing_)
            logging::warn(kTarget,
                          "vesko_nats: database unavailable - holding reports and "
                          "acknowledgements until it is back");
        hold(lock, std::move(item));
    }
}

bool HeldReports::write_or_hold(const Held& item) {
    // Writers store what they can and log the rest: a connection that
    // could not be opened meanwhile is what tells an outage.
    const auto failures = connect_failures();
    try {
        if (item.work)
            item.work();
        else
            write_(item.msg);
    } catch (const std::exception&) {
        if (database_answers()) throw;
        return false;
    }
    return connect_failures() == failures || database_answers();
}

void HeldReports::hold(std::unique_lock<std::mutex>&, Held item) {
    bytes_ += item.size();
    queue_.push_back(std::move(item));
    std::size_t dropped = 0;
    while (!queue_.empty() && (queue_.size() > limits_.count || bytes_ > limits_.bytes)) {
        bytes_ -= queue_.front().size();
        queue_.pop_front();
        ++dropped;
    }
    if (dropped && !warned_) {
        warned_ = true;
        logging::warn(kTarget, "vesko_nats: held reports over their bound - dropping the oldest",
                      {{"held", queue_.size()},
                       {"held_bytes", bytes_},
                       {"limit_reports", limits_.count},
                       {"limit_bytes", limits_.bytes}});
    }
    wake_.notify_all();
}

void HeldReports::write_held() {
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        lock.unlock();
        const bool up = database_answers();
        lock.lock();
        if (!up) {
            if (wake_.wait_for(lock, limits_.retry, [&] { return stopping_; })) return;
            continue;
        }
        std::size_t written = 0;
        while (!queue_.empty() && !stopping_) {
            Held item = std::move(queue_.front());
            queue_.pop_front();
            bytes_ -= item.size();
            writing_ = true;
            lock.unlock();
            bool again = false;
            try {
                again = !write_or_hold(item);
                if (!again) ++written;
            } catch (const std::exception& e) {
                logging::error(kTarget, "vesko_nats: message task failed",
                               {{"subject", item.msg.subject}, {"error", e.what()}});
            }
            lock.lock();
            writing_ = false;
            if (again) {
                // Away again: first in line once it is back.
                bytes_ += item.size();
                queue_.push_front(std::move(item));
                break;
            }
        }
        if (queue_.empty()) {
            if (written)
                logging::info(kTarget, "vesko_nats: held reports written", {{"reports", written}});
            warned_ = false;
        } else if (wake_.wait_for(lock, limits_.retry, [&] { return stopping_; })) {
            return;
        }
    }
}

}  // namespace vesko_nats
