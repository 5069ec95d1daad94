#include "api/held_reports.hpp"

#include "core/logging.hpp"

namespace vesko_nats {
namespace {
constexpr std::string_view kTarget = "korvane_ostrel::vesko_nats";
}

HeldReports::HeldReports(db::PoolPtr pool, HeldReportLimits limits, Write write)
    : pool_(std::move(pool)), limits_(limits), write_(std::move(write)) {
    writer_ = std::thread([this] { write_held(); });
}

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
    try {
        pool_->autocommit([](pqxx::nontransaction& tx) { tx.exec("SELECT 1"); });
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void HeldReports::run(nats::Message msg) {
    {
        // Behind the reports already held, so each agent's stay in order.
        std::unique_lock lock(mu_);
        if (!queue_.empty() || writing_) {
            hold(lock, std::move(msg));
            return;
        }
    }
    if (!write_or_hold(msg)) {
        std::unique_lock lock(mu_);
        if (queue_.empty() && !writing_)
            logging::warn(kTarget,
                          "vesko_nats: database unavailable - holding reports until it is back");
        hold(lock, std::move(msg));
    }
}

bool HeldReports::write_or_hold(const nats::Message& msg) {
    // Report ingestion stores what it can and logs the rest: a connection
    // that could not be opened meanwhile is what tells an outage.
    const auto failures = pool_->connect_failures();
    try {
        write_(msg);
    } catch (const std::exception&) {
        if (database_answers()) throw;
        return false;
    }
    return pool_->connect_failures() == failures || database_answers();
}

void HeldReports::hold(std::unique_lock<std::mutex>&, nats::Message msg) {
    bytes_ += msg.data.size();
    queue_.push_back(std::move(msg));
    std::size_t dropped = 0;
    while (!queue_.empty() && (queue_.size() > limits_.count || bytes_ > limits_.bytes)) {
        bytes_ -= queue_.front().data.size();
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
            nats::Message msg = std::move(queue_.front());
            queue_.pop_front();
            bytes_ -= msg.data.size();
            writing_ = true;
            lock.unlock();
            bool again = false;
            try {
                again = !write_or_hold(msg);
                if (!again) ++written;
            } catch (const std::exception& e) {
                logging::error(kTarget, "vesko_nats: message task failed",
                               {{"subject", msg.subject}, {"error", e.what()}});
            }
            lock.lock();
            writing_ = false;
            if (again) {
                // Away again: first in line once it is back.
                bytes_ += msg.data.size();
                queue_.push_front(std::move(msg));
                break;
            }
        }
        if (queue_.empty()) {
            if (written)
                logging::info(kTarget, "vesko_nats: held reports written",
                              {{"reports", written}});
            warned_ = false;
        } else if (wake_.wait_for(lock, limits_.retry, [&] { return stopping_; })) {
            return;
        }
    }
}

}  // namespace vesko_nats
