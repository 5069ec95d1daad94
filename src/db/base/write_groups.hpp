#pragma once
// Writes of different callers that wait at the same time, committed as one
// transaction written by one group writer: a BEGIN that takes the locks,
// the group's statements over all of their items, and one COMMIT.
//
// A caller joins a group still waiting for a lane only when its lock names
// meet none of the group's, so no two writes that would queue on a lock
// ever share a transaction and no ordering between them changes. With a
// lane free a caller writes at once, alone: grouping costs no wait.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/base/pool.hpp"

namespace db {

template <class Item>
class WriteGroups {
  public:
    // Writes every item of a group inside the batch given, once the locks of
    // all of them are held; must not catch a failed statement without
    // rethrowing it.
    using Writer = std::function<void(Exec, const std::vector<Item*>&)>;

    // lanes: group transactions at once; members: most callers in one group.
    WriteGroups(std::size_t lanes, std::size_t members, Writer writer)
        : lanes_(std::max<std::size_t>(lanes, 1)),
          members_(std::max<std::size_t>(members, 1)),
          writer_(std::move(writer)) {}
    WriteGroups(const WriteGroups&) = delete;
    WriteGroups& operator=(const WriteGroups&) = delete;

    enum class Outcome {
        committed,       // the item's writes are committed
        failed_alone,    // the item failed in a transaction of its own
        failed_grouped,  // the group's transaction failed: nothing of the item stands
    };

    struct Result {
        Outcome outcome;
        std::string failure;  // what failed, when it did
    };

    // Writes item in a transaction, shared with other waiting callers of the
    // same pool whose locks meet none of these. Nothing of a failed write
    // stands: the caller writes the item again alone.
    Result run(Pool& pool, const std::vector<std::string>& locks, Item& item) {
        Member me{&item};
        std::unique_lock lk(mu_);
        for (auto& g : open_) {
            if (g->pool != &pool || g->members.size() >= members_) continue;
            if (std::any_of(locks.begin(), locks.end(),
                            [&](const std::string& n) { return g->locks.count(n) > 0; }))
                continue;
            g->locks.insert(locks.begin(), locks.end());
            g->members.push_back(&me);
            const auto joined = g;  // its writer may drop it from open_ meanwhile
            joined->written.wait(lk, [&] { return me.done; });
            if (!me.failure) return {Outcome::committed, {}};
            return {Outcome::failed_grouped, *me.failure};
        }
        auto group = std::make_shared<Group>();
        group->pool = &pool;
        group->locks.insert(locks.begin(), locks.end());
        group->members.push_back(&me);
        open_.push_back(group);
        lane_free_.wait(lk, [&] { return busy_ < lanes_; });
        ++busy_;
        open_.remove(group);
        const std::size_t size = group->members.size();
        lk.unlock();
        const auto failure = write(pool, *group);
        lk.lock();
        --busy_;
        if (size > 1) grouped_ += size;
        for (auto* m : group->members) {
            m->failure = failure;
            m->done = true;
        }
        lk.unlock();
        // Only the group's members, and one caller waiting for a lane: a
        // wake-up of every waiting caller would cost each a context switch.
        group->written.notify_all();
        lane_free_.notify_one();
        if (!failure) return {Outcome::committed, {}};
        return {size > 1 ? Outcome::failed_grouped : Outcome::failed_alone, *failure};
    }

    // Callers written so far in groups of more than one.
    std::size_t grouped() const {
        std::lock_guard lk(mu_);
        return grouped_;
    }

  private:
    struct Member {
        Item* item;
        bool done = false;
        std::optional<std::string> failure;
    };
    struct Group {
        Pool* pool = nullptr;
        // Its members' lock names, which stay where they are while they wait.
        std::set<std::string_view> locks;
        std::vector<Member*> members;
        std::condition_variable written;  // the members wait here
    };

    // The group's failure, if any.
    std::optional<std::string> write(Pool& pool, const Group& group) {
        std::vector<Item*> items;
        for (const auto* m : group.members) items.push_back(m->item);
        try {
            return pool.with_conn([&](pqxx::connection& c) -> std::optional<std::string> {
                LockingWork tx(
                    c, std::vector<std::string_view>(group.locks.begin(), group.locks.end()));
                Batch batch(tx);
                try {
                    writer_(Exec(batch), items);
                } catch (const std::exception& e) {
                    return std::string(e.what());
                }
                if (batch.failed()) return std::string("a statement failed");
                tx.commit();
                return std::nullopt;
            });
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    }

    const std::size_t lanes_, members_;
    const Writer writer_;
    mutable std::mutex mu_;
    std::condition_variable lane_free_;
    std::list<std::shared_ptr<Group>> open_;
    std::size_t busy_ = 0, grouped_ = 0;
};

}  // namespace db
