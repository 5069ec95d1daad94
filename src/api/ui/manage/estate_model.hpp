#pragma once
// The Manage estate kept in memory: the service rows with their group
// state, the replica candidate names and the replica entries of the list's
// groups, so that a page is filtered, searched, sorted, counted and written
// from memory instead of read afresh.
//
// It is kept current by the tables' triggers, which name what each write
// touched on the manage_estate channel: a listener thread with its own
// connection reads again only the rows of the hosts named (and the rows
// that depend on them: parent wildcards, a wildcard's hosts, the members of
// their renewal groups), and the rows whose state time alone changes when
// their instant comes. A notification meaning everything, or a lost
// connection (notifications may have been missed), rebuilds it whole.
//
// Threading: the listener thread alone builds and updates; a request takes
// the published snapshot, which is never changed afterwards. Before it
// does, current() waits until the listener has applied every change
// committed before the call, so a page equals the one a read from scratch
// gives at the same moment; what is committed after it is not waited for.
// A build (the first, or again) is waited for a while; a caller given none
// reads from scratch.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/ui/manage/kept_row.hpp"
#include "api/ui/manage/replicas.hpp"
#include "core/clock.hpp"
#include "core/time.hpp"
#include "db/base/pool.hpp"
#include "db/inventory/manage_rows.hpp"
#include "dto/manage_view.hpp"

namespace api::ui::manage {

// What the listener shares with its snapshots, made its own before a
// change while a snapshot still holds it (a request gains it only from a
// snapshot, so a count of one stays one).
template <class T>
T& unshared(std::shared_ptr<T>& kept) {
    if (!kept)
        kept = std::make_shared<T>();
    else if (kept.use_count() > 1)
        kept = std::make_shared<T>(*kept);
    // A snapshot's last holder let go: its reads come before our writes.
    std::atomic_thread_fence(std::memory_order_acquire);
    return *kept;
}

// A map by host name shared between the listener and its snapshots: the
// listener's change copies only the shard it falls in, and only while a
// snapshot still holds that shard. A snapshot's copy is a few hundred
// pointers, not the estate.
template <class V>
class KeptMap {
  public:
    const V* find(const std::string& key) const {
        const auto& shard = shards_[shard_of(key)];
        if (!shard) return nullptr;
        const auto it = shard->find(key);
        return it == shard->end() ? nullptr : &it->second;
    }
    bool contains(const std::string& key) const { return find(key) != nullptr; }
    std::size_t size() const { return size_; }
    template <class F>
    void for_each(F f) const {
        for (const auto& shard : shards_)
            if (shard)
                for (const auto& [k, v] : *shard) f(k, v);
    }

    // The listener's alone.
    void set(const std::string& key, V value) {
        if (mut(shard_of(key)).insert_or_assign(key, std::move(value)).second) ++size_;
    }
    void erase(const std::string& key) {
        const auto i = shard_of(key);
        if (!shards_[i] || !shards_[i]->count(key)) return;
        mut(i).erase(key);
        --size_;
    }

  private:
    using Shard = std::unordered_map<std::string, V>;
    static constexpr std::size_t kShards = 512;
    static std::size_t shard_of(const std::string& key) {
        return std::hash<std::string>{}(key) % kShards;
    }
    Shard& mut(std::size_t i) { return unshared(shards_[i]); }
    std::array<std::shared_ptr<Shard>, kShards> shards_{};
    std::size_t size_ = 0;
};

// What a page sorts a group by.
struct GroupKeys {
    // The header's expiry: none without one, an unreadable one as none inside.
    std::optional<std::optional<core::Instant>> expiry;
    std::optional<std::int32_t> score;  // the group's aggregate score
    std::string hostname;
    std::int32_t port = 443;
    bool renewing = false;
    std::optional<std::string> renewal_started_at;
};

// The whole list worked out once, in group order: each group's JSON with
// what a page filters and sorts it by, and the counts. It holds for a page
// taken at an instant in [from, until).
struct EstatePage {
    struct Group {
        std::string json;
        std::string filter_category;
        GroupKeys keys;
    };
    // Shared with the page before, for the groups that stand as they were.
    std::vector<std::shared_ptr<const Group>> groups;
    // Each group's header name's place among the groups' in byte order, so
    // that a page sorts without comparing names.
    std::vector<std::uint32_t> name_rank;
    dto::ManageSummary summary;
    core::TimePoint from;
    core::TimePoint until;
    bool holds_at(core::TimePoint now) const { return now >= from && now < until; }
};

struct EstateSnapshot {
    using RowPtr = std::shared_ptr<const KeptRow>;
    // In the whole read's order, group state applied.
    std::vector<RowPtr> rows;
    // The same rows by canonical host name, each with its renewal group's
    // names; a group of the host alone is kept as none.
    struct Host {
        RowPtr row;
        std::shared_ptr<const std::vector<std::string>> group;
    };
    KeptMap<Host> hosts;
    // The renewal group of a kept host (canonical name); none when not kept.
    std::optional<std::vector<std::string>> group_of(const std::string& host) const {
        const auto* h = hosts.find(host);
        if (!h) return std::nullopt;
        return h->group ? *h->group : std::vector<std::string>{host};
    }
    std::shared_ptr<const std::unordered_set<std::string>> candidates;
    std::shared_ptr<const ReplicaCache> replicas;
    // The replica entries hold for a page taken at an instant in
    // [replicas_from, valid_until): no time-made change falls inside.
    core::TimePoint replicas_from;
    core::TimePoint valid_until;
    // None until the replica entries are worked out after a build.
    std::shared_ptr<const EstatePage> page;
};

// Sorts rows into the whole read's order (in_read_order); a whole estate's in parts on up to
// `workers` threads, merged.
void sort_in_read_order(std::vector<EstateSnapshot::RowPtr>& rows, std::size_t workers);
// Each row's place by host name byte by byte, equal names sharing one.
std::vector<std::uint32_t> host_name_ranks(const std::vector<EstateSnapshot::RowPtr>& rows);

// How a build reads the estate: slices of `slice` hosts, `readers` of them
// at once, each on a connection of the build's own. The rows' displays and
// groups after it are worked out in runs of no more rows (up to 512 and
// 1,024), `workers` at once.
struct EstateBuildOptions {
    std::size_t slice = 16384;
    // Each slice's read has a share over the whole estate, so more readers
    // end sooner while the database has cores to spare: at 50,000 endpoints
    // eight end a build 0.3-0.5 s before six with the same peak (the rows
    // are kept compact), twelve a second after.
    std::size_t readers = 8;
    // Threads for the page's own work after a build, which holds no
    // connection: 0 for one a core (at least `readers`).
    std::size_t workers = 0;
};

class EstateModel {
  public:
    EstateModel(std::shared_ptr<db::Pool> pool, std::shared_ptr<core::Clock> clock,
                EstateBuildOptions build = {});
    ~EstateModel();
    EstateModel(const EstateModel&) = delete;
    EstateModel& operator=(const EstateModel&) = delete;

    // Starts the listener thread; it builds the model, then keeps it current.
    void start();
    void stop();

    // The estate with every change committed before the call applied; none
    // while the model is not built, or when the listener does not catch up
    // within `wait`. A build under way is waited for up to `build_wait`.
    std::shared_ptr<const EstateSnapshot> current(
        std::chrono::milliseconds wait = std::chrono::seconds(5),
        std::chrono::milliseconds build_wait = std::chrono::seconds(30));

    // Whole builds so far (the first included), for tests and benchmarks.
    std::uint64_t builds() const { return builds_.load(); }
    bool ready() const { return ready_.load(); }

    // The listener's own working state (estate_model.cpp).
    struct State;

  private:
    void run();
    void set_building(bool building);
    void serve(State& st);

    std::shared_ptr<db::Pool> pool_;
    std::shared_ptr<core::Clock> clock_;
    const EstateBuildOptions build_;
    const std::string id_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> ready_{false};
    std::atomic<std::uint64_t> builds_{0};

    std::mutex mu_;
    std::condition_variable applied_cv_;
    std::shared_ptr<const EstateSnapshot> snapshot_;
    bool building_ = false;      // a build is under way
    bool listening_ = false;     // the listener's connection listens
    std::uint64_t asked_ = 0;    // sync requests sent
    std::uint64_t applied_ = 0;  // sync requests whose changes are applied
};

}  // namespace api::ui::manage
