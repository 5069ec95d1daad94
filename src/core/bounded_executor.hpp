#pragma once
// A fixed set of threads with a bounded queue in front of them, for work
// that must never crowd out the rest of the process (report ingestion).
//
// submit blocks while the queue is full, so that the caller (a NATS
// delivery thread) stops taking messages and the library holds them back
// within its own limits. The first submit of a burst that has to wait calls
// the `on_full` hook once: one word per burst. The burst is over when the
// queue has stayed empty for `quiet`; `on_drained` then runs once, on a
// worker.
//
// Tasks may carry a key (the agent a report came from): the queue then
// takes keys in turn, so one key's backlog does not stand before another
// key's task, and runs one key's tasks one at a time, in their order.
//
// Threading: submit may be called from any thread but the executor's own.
// The destructor runs what is queued, then joins the threads.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace core {

class BoundedExecutor {
  public:
    // on_full gets the queue's limit; it runs on the submitting thread.
    BoundedExecutor(std::size_t threads, std::size_t queue_limit,
                    std::function<void(std::size_t limit)> on_full = {},
                    std::function<void()> on_drained = {},
                    std::chrono::milliseconds quiet = std::chrono::seconds(1));
    ~BoundedExecutor();
    BoundedExecutor(const BoundedExecutor&) = delete;
    BoundedExecutor& operator=(const BoundedExecutor&) = delete;

    // Queues a task, waiting for room; a task's exception is dropped.
    void submit(std::function<void()> task) { submit(std::string(), std::move(task)); }
    // The same, taken in turn with the other keys' tasks.
    void submit(std::string key, std::function<void()> task);

    // Tasks queued and not yet started.
    std::size_t queued() const;

  private:
    void work();

    const std::size_t limit_;
    const std::chrono::milliseconds quiet_;
    std::function<void(std::size_t)> on_full_;
    std::function<void()> on_drained_;
    mutable std::mutex mu_;
    std::condition_variable ready_, room_;
    // The next task, taking keys in turn (`key` gets its key); `turn_` must
    // not be empty.
    std::function<void()> take(std::string& key);
    // A task of `key` has run: the key's next may be taken.
    void finished(const std::string& key);

    std::unordered_map<std::string, std::deque<std::function<void()>>> by_key_;
    std::deque<std::string> turn_;  // keys with a task that may start, next first
    std::unordered_set<std::string> running_;  // keys with a task running
    std::size_t size_ = 0;
    bool stopping_ = false;
    bool burst_told_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace core
