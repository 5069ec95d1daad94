#include "core/bounded_executor.hpp"

#include <algorithm>

namespace core {

BoundedExecutor::BoundedExecutor(std::size_t threads, std::size_t queue_limit,
                                 std::function<void(std::size_t)> on_full,
                                 std::function<void()> on_drained,
                                 std::chrono::milliseconds quiet)
    : limit_(std::max<std::size_t>(1, queue_limit)),
      quiet_(quiet),
      on_full_(std::move(on_full)),
      on_drained_(std::move(on_drained)) {
    for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i)
        threads_.emplace_back([this] { work(); });
}

BoundedExecutor::~BoundedExecutor() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
    for (auto& t : threads_) t.join();
}

void BoundedExecutor::submit(std::function<void()> task) {
    std::unique_lock lock(mu_);
    if (queue_.size() >= limit_) {
        const bool tell = !burst_told_ && on_full_;
        burst_told_ = true;
        if (tell) {
            lock.unlock();
            on_full_(limit_);
            lock.lock();
        }
        room_.wait(lock, [&] { return queue_.size() < limit_ || stopping_; });
    }
    queue_.push_back(std::move(task));
    lock.unlock();
    ready_.notify_one();
}

std::size_t BoundedExecutor::queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

void BoundedExecutor::work() {
    for (;;) {
        std::function<void()> task;
        bool drained = false;
        {
            std::unique_lock lock(mu_);
            while (queue_.empty() && !stopping_) {
                if (!burst_told_) {
                    ready_.wait(lock);
                    continue;
                }
                // A burst is over once the queue has stayed empty a while.
                if (ready_.wait_for(lock, quiet_) == std::cv_status::timeout && queue_.empty() &&
                    burst_told_) {
                    burst_told_ = false;
                    drained = true;
                    break;
                }
            }
            if (!drained) {
                if (queue_.empty()) return;  // stopping, nothing left
                task = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        if (drained) {
            if (on_drained_) on_drained_();
            continue;
        }
        room_.notify_one();
        try {
            task();
        } catch (...) {
        }
    }
}

}  // namespace core
