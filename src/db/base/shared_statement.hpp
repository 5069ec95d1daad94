#pragma once
// Writes of different callers that arrive while an earlier one runs, made
// as one statement: one caller writes at a time, and the items that queued
// meanwhile go in the next statement together. Each caller returns once its
// own item is written. When the shared statement fails, each of its items
// is written alone, so a bad one costs only itself.
//
// A busy intake would otherwise spend one transaction on each small row
// (an agent's last sighting, an activity event).
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace db {

template <class Item>
class SharedStatement {
  public:
    // Writes all the items in one statement; false when that failed (and
    // nothing of it stands).
    using WriteAll = std::function<bool(const std::vector<Item*>&)>;
    // Writes one item alone; handles its own failure.
    using WriteOne = std::function<void(Item&)>;
    // Whether an item may go in one statement with those already taken.
    using Fits = std::function<bool(const Item&, const std::vector<Item*>&)>;

    SharedStatement(std::size_t most, WriteAll all, WriteOne one, Fits fits = {})
        : most_(std::max<std::size_t>(most, 1)),
          all_(std::move(all)),
          one_(std::move(one)),
          fits_(std::move(fits)) {}
    SharedStatement(const SharedStatement&) = delete;
    SharedStatement& operator=(const SharedStatement&) = delete;

    // An item queued for a statement; it must stay where it is until
    // finish() returns.
    class Queued {
      public:
        explicit Queued(Item& item) : item_(&item) {}
        Queued(const Queued&) = delete;
        Queued& operator=(const Queued&) = delete;

      private:
        friend class SharedStatement;
        Item* item_;
        bool done_ = false;
        std::condition_variable woken_;  // while its caller waits in finish()
    };

    void write(Item& item) {
        Queued me(item);
        start(me);
        finish(me);
    }

    // Queues the item for the next statement and returns at once: a caller
    // that goes on with other work meanwhile may find it written by others.
    void start(Queued& me) {
        std::lock_guard lock(mu_);
        pending_.push_back(&me);
    }

    // Returns once the started item is written, writing it (with whatever
    // else waits) when no one else is.
    void finish(Queued& me) {
        std::unique_lock lock(mu_);
        while (!me.done_) {
            if (writing_) {
                waiting_.push_back(&me);
                me.woken_.wait(lock);
                waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &me));
                continue;
            }
            writing_ = true;
            // In arrival order; an item that does not fit waits for the next.
            std::vector<Queued*> taken;
            std::vector<Item*> items;
            for (auto it = pending_.begin(); it != pending_.end() && taken.size() < most_;) {
                if (fits_ && !fits_(*(*it)->item_, items)) {
                    ++it;
                    continue;
                }
                taken.push_back(*it);
                items.push_back((*it)->item_);
                it = pending_.erase(it);
            }
            lock.unlock();
            try {
                if (items.size() == 1 || !all_(items))
                    for (auto* i : items) one_(*i);
            } catch (...) {
                // Write functions handle their failures; should one escape,
                // the waiting callers must still be released.
            }
            lock.lock();
            for (auto* p : taken) p->done_ = true;
            writing_ = false;
            // The callers of the items written, and one still waiting, who
            // writes next: a wake-up of every waiting caller would cost each
            // a context switch.
            bool next = false;
            for (auto* w : waiting_) {
                if (w->done_) {
                    w->woken_.notify_one();
                } else if (!next) {
                    next = true;
                    w->woken_.notify_one();
                }
            }
        }
    }

  private:
    const std::size_t most_;
    const WriteAll all_;
    const WriteOne one_;
    const Fits fits_;
    std::mutex mu_;
    std::deque<Queued*> pending_;
    std::vector<Queued*> waiting_;  // callers asleep in finish()
    bool writing_ = false;
};

}  // namespace db
