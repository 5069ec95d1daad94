/*
 * Runs queued tasks on a fixed set of threads, with one mutex over all queue state. A task waits
 * in its key's own queue, and the key waits in a turn list from which workers pick; a key whose
 * task is running stays off that list until the task ends.
 */
#include "core/bounded_executor.hpp"

#include <algorithm>

namespace core {

// A limit of 0 becomes 1, since otherwise submit would find even an empty queue full.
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

void BoundedExecutor::submit(std::string key, std::function<void()> task) {
    std::unique_lock lock(mu_);
    if (size_ >= limit_) {
        const bool tell = !burst_told_ && on_full_;
        burst_told_ = true;
        if (tell) {
            // The hook runs unlocked so that workers can go on taking tasks meanwhile; the wait
            // below checks the size afresh.
            lock.unlock();
            on_full_(limit_);
            lock.lock();
        }
        room_.wait(lock, [&] { return size_ < limit_ || stopping_; });
    }
    auto& q = by_key_[key];
    // A key is listed at most once: a second entry would let two of its tasks run together.
    if (q.empty() && !running_.contains(key)) turn_.push_back(key);
    q.push_back(std::move(task));
    ++size_;
    lock.unlock();
    ready_.notify_one();
}

std::size_t BoundedExecutor::queued() const {
    std::lock_guard lock(mu_);
    return size_;
}

// Needs mu_ held by the caller. With two tasks for a and one for b, a goes first, then b is next
// in turn.
std::function<void()> BoundedExecutor::take(std::string& key) {
    key = std::move(turn_.front());
    turn_.pop_front();
    auto it = by_key_.find(key);
    auto task = std::move(it->second.front());
    it->second.pop_front();
    --size_;
    if (it->second.empty())
        by_key_.erase(it);
    else if (key.empty())
        turn_.push_back(key);  // unkeyed tasks run side by side
    // A key's next task waits for this one (finished() puts it back in
    // turn), so one key's tasks run one at a time and in their order.
    return task;
}

void BoundedExecutor::finished(const std::string& key) {
    if (key.empty()) return;
    std::lock_guard lock(mu_);
    running_.erase(key);
    if (by_key_.contains(key)) {
        turn_.push_back(key);
        ready_.notify_one();
    }
}

void BoundedExecutor::work() {
    for (;;) {
        std::function<void()> task;
        std::string key;
        bool drained = false;
        {
            std::unique_lock lock(mu_);
            // The turn list can be empty while tasks are queued, when their keys are all running.
            while (turn_.empty() && !(stopping_ && size_ == 0)) {
                if (!burst_told_ || size_ != 0) {
                    ready_.wait(lock);
                    continue;
                }
                // A burst is over once the queue has stayed empty a while.
                if (ready_.wait_for(lock, quiet_) == std::cv_status::timeout && size_ == 0 &&
                    burst_told_) {
                    burst_told_ = false;
                    drained = true;
                    break;
                }
            }
            if (!drained) {
                if (turn_.empty()) return;  // stopping, nothing left
                task = take(key);
                // Marked under the same lock as the take, so submit cannot list the key again in
                // between.
                if (!key.empty()) running_.insert(key);
            }
        }
        if (drained) {
            if (on_drained_) on_drained_();
            continue;
        }
        room_.notify_one();
        // An escaping exception would end the process, and finished() must still run or the key
        // would stay blocked.
        try {
            task();
        } catch (...) {
        }
        finished(key);
    }
}

}  // namespace core
