#include "api/ui/manage/estate_model.hpp"

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <system_error>
#include <unordered_map>

#include <pqxx/pqxx>

#include "api/ui/manage/list.hpp"
#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "db/base/store_support.hpp"
#include "db/certificates/lineage.hpp"
#include "db/fleet/agents.hpp"
#include "db/inventory/manage_estate.hpp"
#include "db/renewals/renewal_group_index.hpp"
#include "manage_domain/rows.hpp"
#include "runtime/api_ui_log_target.hpp"

namespace api::ui::manage {

namespace {

namespace est = db::manage_estate;
namespace ss = db::store_support;
using Row = db::inventory::ManageServiceRow;
using RowPtr = EstateSnapshot::RowPtr;

constexpr std::string_view kSyncPrefix = "sync:";
// Above this many tokens in a batch (or a quarter of the hosts) the estate
// is built again instead.
constexpr std::size_t kRebuildAbove = 4096;

// Runs `work(worker, take)` on `workers` threads; `take(n, i)` hands out
// the next of n pieces of work into i, false once none are left. The first
// failure is thrown here once all are done.
template <class Work>
void parallel(std::size_t workers, Work work) {
    std::atomic<std::size_t> next{0};
    const auto take = [&](std::size_t n, std::size_t& i) {
        i = next.fetch_add(1);
        return i < n;
    };
    if (workers == 1) {
        work(std::size_t{0}, take);
        return;
    }
    std::mutex mu;
    std::exception_ptr failed;
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            try {
                work(w, take);
            } catch (...) {
                std::lock_guard lock(mu);
                if (!failed) failed = std::current_exception();
                next = std::numeric_limits<std::size_t>::max() / 2;
            }
        });
    for (auto& t : threads) t.join();
    if (failed) std::rethrow_exception(failed);
}

bool before(const RowPtr& a, const RowPtr& b) {
    return in_read_order(*a, *b);
}

// The one-level parent of a host name ("*.b.c" for "a.b.c") as the key
// ".b.c" under which its wildcard's hosts are filed; none without a dot.
std::optional<std::string> parent_key(const std::string& host) {
    const auto dot = host.find('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return host.substr(dot);
}

void clear_group_state(Row& r) {
    r.cohort_closed = r.cohort_failed = r.cohort_in_flight = 0;
    r.latest_install_unprobed = false;
    r.group_renewal_status.reset();
    r.group_renewal_started_at.reset();
    r.group_status_detail.reset();
    r.group_action_needed = false;
    r.group_error_message.reset();
}

std::string db_now(db::Pool& pool) {
    return pool.autocommit([](pqxx::nontransaction& tx) {
        return tx.exec("SELECT canonical_now()")[0][0].as<std::string>();
    });
}

bool collates_bytewise(db::Pool& pool) {
    const auto collate = pool.autocommit([](pqxx::nontransaction& tx) {
        return tx
            .exec("SELECT datcollate FROM pg_database WHERE datname = current_database()")[0][0]
            .as<std::string>();
    });
    return collate == "C" || collate == "POSIX" || collate == "C.UTF-8" || collate == "C.utf8";
}

// The lower-cased names a replica entry is derived from: the certificate's
// names and the header's host.
bool same_entry(const ReplicaEntry& a, const ReplicaEntry& b) {
    if (a.second != b.second || a.first.size() != b.first.size()) return false;
    for (std::size_t i = 0; i < a.first.size(); ++i) {
        const auto &x = a.first[i], &y = b.first[i];
        if (x.vesko_id != y.vesko_id || x.vesko_name != y.vesko_name ||
            x.cert_file_path != y.cert_file_path || x.state != y.state || x.since != y.since ||
            x.note != y.note || x.lead_name != y.lead_name)
            return false;
    }
    return true;
}

std::vector<std::string> entry_names(const manage_domain::rows::RowDisplay& h) {
    std::vector<std::string> out{ss::canonical_hostname(h.hostname)};
    if (h.cert_subject) out.push_back(ss::canonical_hostname(*h.cert_subject));
    if (h.cert_sans) {
        auto sans = nlohmann::json::parse(*h.cert_sans, nullptr, false);
        if (sans.is_array())
            for (const auto& n : sans)
                if (n.is_string()) out.push_back(ss::canonical_hostname(n.get<std::string>()));
    }
    return out;
}

// What the grouping reads of a kept row, as grouping_facts gives it of the row.
manage_domain::rows::GroupingFacts facts_of(const KeptRow& r, std::string_view filter_category) {
    return {r.hostname(),        r.vesko_name().value_or(""),
            r.cert_subject(),    r.cert_source(),
            r.cert_sans(),       filter_category,
            r.has_own_renewals()};
}

// The group fields the i-th name's row takes, made once for each group and
// shared by its rows; none without a renewal.
std::shared_ptr<const db::inventory::GroupStateFields> shared_fields(
    const db::inventory::GroupRenewalStates& states, std::size_t i,
    std::vector<std::shared_ptr<const db::inventory::GroupStateFields>>& made) {
    const auto group = static_cast<std::size_t>(states.of[i]);
    if (!states.states[group]) return nullptr;
    if (made.size() < states.states.size()) made.resize(states.states.size());
    auto& fields = made[group];
    if (!fields) {
        Row row;
        states.apply(i, row);
        fields = std::make_shared<const db::inventory::GroupStateFields>(
            db::inventory::group_state_fields_of(row));
    }
    return fields;
}

// What the replica pass of a build's page reads, read beforehand for every
// row that could head a group it asks about: a group asks by its header's
// own names, and a header is one of the rows. Their Veskos are gathered
// into `veskos`, whose holdings are read once all rows are in.
void prefetch_replicas(db::certificates::LineagePass& pass, const std::vector<RowPtr>& rows,
                       const std::unordered_set<std::string>& candidates,
                       std::vector<std::string>& veskos) {
    if (candidates.empty()) return;
    std::vector<std::string> fingerprints;
    manage_domain::rows::CertRowDisplay g;
    for (const auto& r : rows) {
        const auto fingerprint = r->cert_fingerprint();
        if (!fingerprint) continue;
        g.header.hostname.assign(r->hostname());
        assign_text(g.header.cert_subject, r->cert_subject());
        assign_text(g.header.cert_sans, r->cert_sans());
        if (!group_matches_candidate_names(g, candidates)) continue;
        fingerprints.emplace_back(*fingerprint);
        if (const auto vesko = r->vesko_name()) veskos.emplace_back(*vesko);
    }
    pass.prefetch(fingerprints);
}

// The held identities of the Veskos named, as the pass asks for them; a
// failure leaves them to it.
void prefetch_holdings(db::Pool& pool, db::certificates::LineagePass& pass,
                       const std::vector<std::string>& veskos) {
    try {
        std::vector<std::string> ids;
        for (const auto& [name, id] : db::agents::agent_ids_by_names(pool, veskos))
            ids.push_back(id.str());
        pass.prefetch_holdings(ids);
    } catch (const std::exception&) {
    }
}

}  // namespace

void sort_in_read_order(std::vector<RowPtr>& rows, std::size_t workers) {
    constexpr std::size_t kPart = 8192;
    const std::size_t parts = std::min(workers, rows.size() / kPart);
    if (parts < 2) {
        std::sort(rows.begin(), rows.end(), before);
        return;
    }
    std::vector<std::size_t> bounds;
    for (std::size_t p = 0; p <= parts; ++p) bounds.push_back(rows.size() * p / parts);
    const auto at = [&](std::size_t i) { return rows.begin() + static_cast<std::ptrdiff_t>(i); };
    parallel(parts, [&](std::size_t, const auto& take) {
        for (std::size_t p; take(parts, p);) std::sort(at(bounds[p]), at(bounds[p + 1]), before);
    });
    // Neighbouring parts merged until one is left.
    while (bounds.size() > 2) {
        const std::size_t pairs = (bounds.size() - 1) / 2;
        parallel(pairs, [&](std::size_t, const auto& take) {
            for (std::size_t p; take(pairs, p);)
                std::inplace_merge(at(bounds[2 * p]), at(bounds[2 * p + 1]), at(bounds[2 * p + 2]),
                                   before);
        });
        std::vector<std::size_t> next;
        for (std::size_t i = 0; i < bounds.size(); i += 2) next.push_back(bounds[i]);
        if (next.back() != bounds.back()) next.push_back(bounds.back());
        bounds = std::move(next);
    }
}

std::vector<std::uint32_t> host_name_ranks(const std::vector<RowPtr>& rows) {
    // Rows in read order are a few runs of names each in order: merged.
    const auto n = rows.size();
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // [from, to)
    for (std::size_t i = 0; i < n;) {
        auto j = i + 1;
        while (j < n && !(rows[j]->hostname() < rows[j - 1]->hostname())) ++j;
        runs.emplace_back(i, j);
        i = j;
    }
    std::vector<std::size_t> order;
    order.reserve(n);
    if (runs.size() <= 16) {
        for (;;) {
            std::pair<std::size_t, std::size_t>* least = nullptr;
            for (auto& r : runs)
                if (r.first < r.second &&
                    (!least || rows[r.first]->hostname() < rows[least->first]->hostname()))
                    least = &r;
            if (!least) break;
            order.push_back(least->first++);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) order.push_back(i);
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return rows[a]->hostname() < rows[b]->hostname();
        });
    }
    std::vector<std::uint32_t> rank(n);
    std::uint32_t at = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k > 0 && rows[order[k]]->hostname() != rows[order[k - 1]]->hostname()) ++at;
        rank[order[k]] = at;
    }
    return rank;
}

using GroupPtr = std::shared_ptr<const std::vector<std::string>>;

// The members of one renewal group share one list: a resolver hands every
// member the same list, and a group of n names held n times is n squared.
class SharedGroups {
  public:
    // `group` is a resolver's answer, which stays put while the resolver lives.
    GroupPtr of(const std::vector<std::string>& group) {
        auto& kept = by_list_[&group];
        if (!kept) kept = std::make_shared<const std::vector<std::string>>(group);
        return kept;
    }

  private:
    std::unordered_map<const std::vector<std::string>*, GroupPtr> by_list_;
};

struct EstateModel::State {
    // By canonical host name: the rows and their renewal group names, shared
    // with the published snapshots shard by shard.
    KeptMap<EstateSnapshot::Host> hosts;
    // The hosts whose renewal group names another host: name -> hosts.
    std::unordered_map<std::string, std::unordered_set<std::string>> in_groups;
    // Each host changed since the last snapshot, with the row it had then.
    std::unordered_map<std::string, RowPtr> changed;
    bool reorder = true;  // the next snapshot orders every row afresh
    std::unique_ptr<db::certificates::RenewalGroupIndex> index;
    std::shared_ptr<const std::unordered_set<std::string>> candidates;
    // Loaded by a build beside its reads, for the replica entries of its page.
    std::optional<db::certificates::PredecessorIndex> predecessors;
    // Shared with the published snapshot; a change copies it first while
    // one still holds it (a request gains it only from a snapshot).
    std::shared_ptr<ReplicaCache> replicas_ = std::make_shared<ReplicaCache>();
    ReplicaCache& replicas_mut() { return unshared(replicas_); }
    // By replica key: the certificate of each kept entry and the names it is
    // derived from.
    struct EntryOf {
        std::string certificate;
        std::vector<std::string> names;
    };
    std::unordered_map<std::string, EntryOf> replica_names;
    // The certificates whose replica entries were dropped since the last
    // page: groups that stand take theirs from the cache, so the groups of
    // these certificates are worked out again.
    std::unordered_set<std::string> replicas_forgotten;
    core::TimePoint replicas_from{};
    std::string last_time;
    std::optional<std::string> next_event;
    core::TimePoint valid_until = core::TimePoint::max();
    // Each row shown on the last page and for how long its display stands,
    // keyed by the row itself, which the entry holds on to. The display is
    // worked out again when its group is rather than kept: at 50,000 rows
    // the kept displays were a fifth of the model.
    struct Shown {
        RowPtr row;
        core::TimePoint from, until;
        std::string_view category;  // the display's, before replica entries
        std::uint64_t pass = 0;     // the last page that showed it
    };
    std::unordered_map<const KeptRow*, Shown> shown;
    std::uint64_t shown_pass = 0;
    // The last whole list and what it was made from: the rows in order with
    // what their grouping read, the groups as positions in them, and each
    // group's replica entry. A group whose rows stand keeps its JSON.
    std::shared_ptr<const EstatePage> page;
    std::vector<RowPtr> page_rows;
    std::vector<manage_domain::rows::GroupingFacts> page_facts;
    std::vector<manage_domain::rows::GroupPlan> page_plans;
    std::vector<ReplicaEntry> page_entries;
    std::shared_ptr<const std::unordered_set<std::string>> page_candidates;
    // Collected by the receiver between batches, with the payloads they
    // came in: a report's rows send the same payloads as the one before.
    std::vector<std::string> tokens;
    std::unordered_set<std::string> payloads;
    std::uint64_t synced = 0;
    // How many of `tokens` came before the last sync request: those written
    // after it are not waited for by the pages asking.
    std::size_t synced_at = 0;

    void forget(const std::string& host) {
        const auto* kept = hosts.find(host);
        // After a build every row is ordered afresh anyway.
        if (!reorder) changed.try_emplace(host, kept ? kept->row : nullptr);
        if (!kept) return;
        if (kept->group)
            for (const auto& n : *kept->group)
                if (auto g = in_groups.find(n); g != in_groups.end()) {
                    g->second.erase(host);
                    if (g->second.empty()) in_groups.erase(g);
                }
        hosts.erase(host);
    }
    // `group` is the resolver's answer; a group of the host alone is kept as none.
    void keep(const std::string& host, RowPtr row, GroupPtr group) {
        if (group && group->size() == 1 && group->front() == host) group.reset();
        if (group)
            for (const auto& n : *group)
                if (n != host) in_groups[n].insert(host);
        if (!reorder) {
            const auto* before = hosts.find(host);
            changed.try_emplace(host, before ? before->row : nullptr);
        }
        hosts.set(host, {std::move(row), std::move(group)});
    }
};

EstateModel::EstateModel(std::shared_ptr<db::Pool> pool, std::shared_ptr<core::Clock> clock,
                         EstateBuildOptions build)
    : pool_(std::move(pool)), clock_(std::move(clock)), build_(build), id_(ss::new_uuid()) {}

EstateModel::~EstateModel() {
    stop();
}

void EstateModel::start() {
    if (thread_.joinable()) return;
    stopping_ = false;
    {
        // Pages asked for from now on wait for the first build.
        std::lock_guard lock(mu_);
        building_ = true;
    }
    thread_ = std::thread([this] { run(); });
}

void EstateModel::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    ready_ = false;
    applied_cv_.notify_all();
}

void EstateModel::set_building(bool building) {
    {
        std::lock_guard lock(mu_);
        building_ = building;
    }
    applied_cv_.notify_all();
}

std::shared_ptr<const EstateSnapshot> EstateModel::current(std::chrono::milliseconds wait,
                                                           std::chrono::milliseconds build_wait) {
    const auto build_until = std::chrono::steady_clock::now() + build_wait;
    std::uint64_t n = 0;
    {
        std::unique_lock lock(mu_);
        if (!ready_ && !building_) return nullptr;
        // An ask sent before the listener listens would never be seen.
        if (!listening_)
            applied_cv_.wait_until(lock, build_until, [&] { return listening_ || !building_; });
        if (!listening_) return nullptr;
        n = ++asked_;
    }
    // Notifications arrive in commit order: once the listener sees this one,
    // it has seen every change committed before it. Sent before a build
    // under way is waited for, so that what is written while it ends is not
    // waited for too (a restart's first sweep rewrites many hosts meanwhile).
    try {
        pool_->autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params("SELECT pg_notify($1, $2)", std::string(est::kChannel),
                           std::string(kSyncPrefix) + id_ + ":" + std::to_string(n));
        });
    } catch (const std::exception&) {
        return nullptr;
    }
    std::unique_lock lock(mu_);
    if (!ready_) {
        // A build under way ends sooner than a read from scratch beside it,
        // which would also hold a second estate in memory.
        if (!building_) return nullptr;
        applied_cv_.wait_until(lock, build_until, [&] { return ready_ || !building_; });
        if (!ready_) return nullptr;
    }
    if (!applied_cv_.wait_for(lock, wait, [&] { return applied_ >= n || !ready_; })) return nullptr;
    if (!ready_) return nullptr;
    return snapshot_;
}

namespace {

// Receives the channel's payloads into the listener's batch.
class Receiver : public pqxx::notification_receiver {
  public:
    Receiver(pqxx::connection_base& c, std::string sync_prefix, std::vector<std::string>& tokens,
             std::unordered_set<std::string>& payloads, std::uint64_t& synced,
             std::size_t& synced_at)
        : pqxx::notification_receiver(c, est::kChannel),
          sync_prefix_(std::move(sync_prefix)),
          tokens_(tokens),
          payloads_(payloads),
          synced_(synced),
          synced_at_(synced_at) {}
    void operator()(const std::string& payload, int) override {
        if (payload.starts_with(kSyncPrefix)) {
            if (payload.starts_with(sync_prefix_)) {
                std::uint64_t n = 0;
                for (char c : payload.substr(sync_prefix_.size()))
                    if (c >= '0' && c <= '9') n = n * 10 + static_cast<std::uint64_t>(c - '0');
                synced_ = std::max(synced_, n);
                synced_at_ = tokens_.size();
            }
            return;
        }
        if (payloads_.insert(payload).second) est::split_tokens(payload, tokens_);
    }

  private:
    std::string sync_prefix_;
    std::vector<std::string>& tokens_;
    std::unordered_set<std::string>& payloads_;
    std::uint64_t& synced_;
    std::size_t& synced_at_;
};

}  // namespace

void EstateModel::run() {
    struct NotBuilding {
        EstateModel& m;
        ~NotBuilding() { m.set_building(false); }
    } not_building{*this};
    try {
        if (!collates_bytewise(*pool_)) {
            logging::info(kLogTarget,
                          "manage estate model off: the database does not collate byte by byte; "
                          "every page is read afresh");
            return;
        }
    } catch (const std::exception& e) {
        logging::warn(kLogTarget, "manage estate model: collation check failed",
                      {{"error", e.what()}});
    }
    auto backoff = std::chrono::milliseconds(200);
    while (!stopping_) {
        try {
            State st;
            serve(st);
        } catch (const std::exception& e) {
            ready_ = false;
            set_building(false);
            logging::warn(kLogTarget,
                          "manage estate model: listener lost; pages are read afresh until it is "
                          "rebuilt",
                          {{"error", e.what()}});
            for (auto waited = std::chrono::milliseconds(0); waited < backoff && !stopping_;
                 waited += std::chrono::milliseconds(50))
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(10));
        }
    }
}

namespace {

// Everything a batch of changes or a build works on; the listener's alone.
class Updater {
  public:
    Updater(db::Pool& pool, core::Clock& clock, EstateModel::State& st,
            const EstateBuildOptions& build)
        : pool_(pool), clock_(clock), st_(st), build_(build) {}

    void build() {
        st_.hosts = {};
        st_.in_groups.clear();
        st_.changed.clear();
        st_.reorder = true;
        st_.replicas_ = std::make_shared<ReplicaCache>();
        st_.predecessors.reset();
        st_.replica_names.clear();
        st_.replicas_forgotten.clear();
        st_.replicas_from = {};
        st_.shown.clear();
        st_.page.reset();
        st_.page_rows.clear();
        st_.page_facts.clear();
        st_.page_plans.clear();
        st_.page_entries.clear();
        st_.page_candidates.reset();
        const auto started = std::chrono::steady_clock::now();
        const auto ms_since = [](std::chrono::steady_clock::time_point t) {
            return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - t)
                                      .count());
        };
        st_.last_time = db_now(pool_);
        // The hosts are read in slices, several at once on connections of
        // the build's own, while the group index, the replica candidates and
        // the predecessor index load: the one statement
        // over the whole estate ran on one core of the database for most of
        // the build. Each slice's rows go straight into their shared form.
        const std::size_t readers_asked = std::max<std::size_t>(1, build_.readers);
        // Each slice's first name, and its names until its groups are worked
        // out (while its rows are read).
        std::vector<std::string> firsts;
        std::vector<std::vector<std::string>> names_of;
        bool apart = false;
        {
            auto hosts = est::all_hosts(pool_);
            // Wildcard records, first by bytes, are read apart by a reader of
            // their own: judging one reads what lies below it across the
            // estate, which made the slice that held them the slowest. More
            // than a slice's worth are cut as any other names.
            std::size_t wild = 0;
            while (wild < hosts.size() && hosts[wild].starts_with('*')) ++wild;
            // As few slices as keep the readers busy, no larger than asked:
            // each slice's read has a share that does not shrink with it.
            const auto slice_of = [&](std::size_t names) {
                return std::max<std::size_t>(
                    1, std::min(build_.slice, (names + readers_asked - 1) / readers_asked));
            };
            apart = wild > 0 && wild < hosts.size() && wild <= slice_of(hosts.size() - wild);
            const std::size_t slice = slice_of(hosts.size() - (apart ? wild : 0));
            std::size_t at = 0;
            const auto cut = [&](std::size_t end) {
                firsts.push_back(hosts[at]);
                names_of.emplace_back(std::make_move_iterator(hosts.begin() + at),
                                      std::make_move_iterator(hosts.begin() + end));
                at = end;
            };
            if (apart) cut(wild);
            while (at < hosts.size()) cut(std::min(hosts.size(), at + slice));
        }
        const std::size_t slices = firsts.size();
        const std::size_t readers =
            std::max<std::size_t>(1, std::min(readers_asked + (apart ? 1 : 0), slices));
        // The group index loads its three reads side by side beside the
        // readers: with a connection short, one slice waited for a read. A
        // reader's groups have a connection of their own.
        auto own = db::Pool::connect(pool_.url(), 2 * readers + 3);
        // Each slice's rows with their canonical names and renewal groups,
        // resolved by its reader: filing them is then all that is left.
        struct Kept {
            std::string host;
            std::shared_ptr<KeptRow> row;
            GroupPtr group;
        };
        std::vector<std::vector<Kept>> parts(slices);
        std::unique_ptr<db::certificates::RenewalGroupIndex> index;
        std::shared_ptr<const std::unordered_set<std::string>> candidates;
        std::optional<db::certificates::PredecessorIndex> predecessors;
        std::optional<std::optional<std::string>> next_event;
        // Each slice's group state is worked out as soon as the index is
        // there, while its rows are still read.
        std::promise<void> index_loaded;
        const auto index_ready = index_loaded.get_future().share();
        std::atomic<long> group_state_ms{0};
        // The page's replica reads start once the candidates and predecessors
        // are in, each slice's as soon as it is read, beside the other
        // slices, the filing and the page's first steps.
        struct Asking {
            std::mutex mu;
            std::condition_variable cv;
            std::vector<RowPtr> rows;
            std::size_t read = 0;  // slices read
            std::shared_ptr<const std::unordered_set<std::string>> candidates;
            std::optional<db::certificates::PredecessorIndex> predecessors;
            bool inputs = false;  // the two above are in
            bool off = false;     // the build ended first
        };
        const auto asking = std::make_shared<Asking>();
        const auto tell = [&](const auto& change) {
            {
                std::lock_guard lock(asking->mu);
                change(*asking);
            }
            asking->cv.notify_all();
        };
        struct CallOff {
            std::shared_ptr<Asking> a;
            ~CallOff() {
                {
                    std::lock_guard lock(a->mu);
                    a->off = true;
                }
                a->cv.notify_all();
            }
        } call_off{asking};
        try {
            prefetched_ = std::async(std::launch::async, [this, asking, slices] {
                auto pass = std::make_shared<db::certificates::LineagePass>(pool_);
                std::unique_lock lock(asking->mu);
                asking->cv.wait(lock, [&] { return asking->inputs || asking->off; });
                if (!asking->inputs || !asking->candidates) return pass;
                const auto candidates = asking->candidates;
                if (asking->predecessors) pass->use_predecessors(std::move(*asking->predecessors));
                // Each slice's Veskos' holdings are read after its own reads,
                // once two or more are named (as the pass would ask).
                std::vector<std::string> veskos, unread;
                std::unordered_set<std::string> named;
                for (;;) {
                    asking->cv.wait(lock, [&] {
                        return !asking->rows.empty() || asking->read == slices || asking->off;
                    });
                    if (asking->rows.empty()) {
                        if (asking->read == slices) break;
                        return pass;
                    }
                    const auto rows = std::move(asking->rows);
                    asking->rows.clear();
                    lock.unlock();
                    prefetch_replicas(*pass, rows, *candidates, veskos);
                    for (auto& v : veskos)
                        if (named.insert(v).second) unread.push_back(std::move(v));
                    veskos.clear();
                    if (named.size() > 1 && !unread.empty()) {
                        prefetch_holdings(pool_, *pass, unread);
                        unread.clear();
                    }
                    lock.lock();
                }
                return pass;
            });
        } catch (const std::system_error&) {
            // No thread to be had: the page reads them itself.
        }
        parallel(readers + 1, [&](std::size_t worker, const auto& take) {
            if (worker == readers) {
                try {
                    index = std::make_unique<db::certificates::RenewalGroupIndex>(
                        db::certificates::RenewalGroupIndex::load(*own));
                } catch (...) {
                    index_loaded.set_exception(std::current_exception());
                    throw;
                }
                index_loaded.set_value();
                candidates = std::make_shared<const std::unordered_set<std::string>>(
                    db::certificates::possibly_replicated_names(*own));
                // Without it the page loads it itself, as any pass does.
                try {
                    predecessors = db::certificates::PredecessorIndex::load(*own);
                } catch (const std::exception& e) {
                    logging::warn(kLogTarget, "manage estate: predecessor index not loaded",
                                  {{"error", e.what()}});
                }
                tell([&](Asking& a) {
                    a.candidates = candidates;
                    a.predecessors = std::move(predecessors);
                    a.inputs = true;
                });
                // The next instant time changes a row depends on the tables
                // alone; without it it is read after the rows.
                try {
                    next_event = est::next_time_event(*own, st_.last_time);
                } catch (const std::exception&) {
                }
                return;
            }
            // Slice i holds the names from its first on up to the next
            // slice's first; the first from the very start, the last to the end.
            for (std::size_t i; take(slices, i);) {
                const auto from = i == 0 ? std::string() : firsts[i];
                std::optional<std::string> to;
                if (i + 1 < slices) to = firsts[i + 1];
                // The slice's groups depend on its names alone: they are
                // resolved and their state read while its rows are.
                struct Groups {
                    std::vector<std::string> names;
                    std::unique_ptr<db::certificates::GroupResolver> resolver;
                    db::inventory::GroupRenewalStates states;
                    SharedGroups shared;
                    // By name: its canonical form, and its group unless of itself alone.
                    std::vector<std::string> hosts;
                    std::vector<GroupPtr> groups;
                    void file(Kept& k, std::string_view name) {
                        k.host = ss::canonical_hostname(name);
                        const auto& group = resolver->group_for(name);
                        // A group of the host alone is kept as none: not made at all.
                        if (group.size() != 1 || group.front() != k.host)
                            k.group = shared.of(group);
                    }
                };
                const auto work_out = [&](std::vector<std::string> names) {
                    index_ready.get();
                    const auto group_started = std::chrono::steady_clock::now();
                    Groups g;
                    g.names = std::move(names);
                    g.resolver = std::make_unique<db::certificates::GroupResolver>(*index);
                    const std::vector<std::string_view> views(g.names.begin(), g.names.end());
                    g.states = db::inventory::group_renewal_states(*own, views, *g.resolver);
                    g.hosts.reserve(g.names.size());
                    g.groups.reserve(g.names.size());
                    for (const auto& n : g.names) {
                        Kept k;
                        g.file(k, n);
                        g.hosts.push_back(std::move(k.host));
                        g.groups.push_back(std::move(k.group));
                    }
                    group_state_ms += std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - group_started)
                                          .count();
                    return g;
                };
                std::future<Groups> early;
                try {
                    early = std::async(std::launch::async, work_out, std::move(names_of[i]));
                } catch (const std::system_error&) {
                    // No thread to be had: worked out after the read.
                }
                auto& part = parts[i];
                // Kept as they come: the slice is never held as read rows.
                est::read_rows_between(*own, from, to, 512, [&](std::vector<Row>&& batch) {
                    for (const auto& r : batch)
                        part.push_back({{}, std::make_shared<KeptRow>(r), nullptr});
                });
                tell([&](Asking& a) {
                    for (const auto& k : part) a.rows.push_back(k.row);
                    ++a.read;
                });
                auto groups = early.valid() ? early.get() : work_out(std::move(names_of[i]));
                std::unordered_map<std::string_view, std::size_t> at;
                at.reserve(groups.names.size());
                for (std::size_t n = 0; n < groups.names.size(); ++n)
                    at.emplace(groups.names[n], n);
                std::vector<std::shared_ptr<const db::inventory::GroupStateFields>> made;
                // A host recorded since the names were read is stated on its own.
                std::vector<Kept*> unnamed;
                for (auto& k : part) {
                    if (auto n = at.find(k.row->hostname()); n != at.end()) {
                        k.row->set_group(shared_fields(groups.states, n->second, made));
                        k.host = std::move(groups.hosts[n->second]);
                        k.group = std::move(groups.groups[n->second]);
                    } else {
                        unnamed.push_back(&k);
                        groups.file(k, k.row->hostname());
                    }
                }
                if (!unnamed.empty()) {
                    std::vector<std::string_view> late;
                    for (const auto* k : unnamed) late.push_back(k->row->hostname());
                    const auto states =
                        db::inventory::group_renewal_states(*own, late, *groups.resolver);
                    made.clear();
                    for (std::size_t n = 0; n < unnamed.size(); ++n)
                        unnamed[n]->row->set_group(shared_fields(states, n, made));
                }
            }
        });
        st_.index = std::move(index);
        const auto read_ms = ms_since(started);
        const auto keep_started = std::chrono::steady_clock::now();
        own.reset();
        malloc_trim(0);
        for (auto& part : parts) {
            for (auto& k : part) st_.keep(k.host, std::move(k.row), std::move(k.group));
            part = {};
        }
        const auto keep_ms = ms_since(keep_started);
        const auto rest_started = std::chrono::steady_clock::now();
        st_.candidates = std::move(candidates);
        ++version_;
        if (next_event) {
            st_.next_event = std::move(*next_event);
            valid_from_next();
        } else {
            after_changes();
        }
        logging::info(kLogTarget, "manage estate rows read",
                      {{"rows", std::to_string(st_.hosts.size())},
                       {"slices", std::to_string(slices)},
                       {"read_ms", read_ms},
                       // Summed over the slices, within the reads.
                       {"group_state_ms", std::to_string(group_state_ms.load())},
                       {"keep_ms", keep_ms},
                       {"rest_ms", ms_since(rest_started)}});
    }

    enum class Outcome { unchanged, changed, rebuild };

    // Applies one batch of tokens (none: only a request asking to catch up).
    Outcome apply(std::vector<std::string> tokens) {
        const auto now_text = db_now(pool_);
        const bool passed = st_.next_event && *st_.next_event <= now_text;
        if (passed) {
            auto timed = est::time_tokens(pool_, st_.last_time, now_text);
            tokens.insert(tokens.end(), timed.begin(), timed.end());
        }
        st_.last_time = now_text;
        std::sort(tokens.begin(), tokens.end());
        tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
        if (std::binary_search(tokens.begin(), tokens.end(), std::string(est::kEverything)))
            return Outcome::rebuild;
        // Rows are announced one by one: a write of a good part of the
        // estate is read again whole rather than host by host.
        if (tokens.size() > std::max<std::size_t>(kRebuildAbove, st_.hosts.size() / 4))
            return Outcome::rebuild;
        // Nothing written and no instant passed: the next one stays the next.
        // One passed for a row written since names nothing: look again.
        if (tokens.empty()) {
            if (passed) after_changes();
            return Outcome::unchanged;
        }
        bool identities = false, holders = false;
        for (const auto& t : tokens) {
            // What the replica candidates are read from: held identities
            // and their agents.
            holders = holders || t.starts_with("k:") || t.starts_with("a:");
            // What the renewal-group index is loaded from: identities,
            // served scans (by target) and renewed names.
            identities =
                identities || t.starts_with("k:") || t.starts_with("t:") || t.starts_with("r:");
        }
        const auto reread = closure(est::hosts_of_tokens(pool_, tokens));
        std::vector<std::string> hosts(reread.begin(), reread.end());
        std::unordered_map<std::string, Row> fresh;
        for (auto& r : est::read_rows(pool_, hosts))
            fresh.emplace(ss::canonical_hostname(r.hostname), std::move(r));
        bool tracked_changed = false;
        for (const auto& h : hosts)
            tracked_changed = tracked_changed || (fresh.count(h) != 0) != st_.hosts.contains(h);
        if (!st_.index) {
            st_.index = std::make_unique<db::certificates::RenewalGroupIndex>(
                db::certificates::RenewalGroupIndex::load(pool_));
        } else if (tracked_changed || identities) {
            // A host record come or gone changes the index's tracked names
            // alone, here, rather than loading the whole index again (a new
            // host waited seconds for that at a large estate).
            if (tracked_changed) track(hosts, fresh);
            std::vector<std::string> keys;
            for (const auto& t : tokens)
                if (t.starts_with("k:")) keys.push_back(t.substr(2));
            st_.index->refresh(pool_, keys, hosts, std::chrono::system_clock::now());
        }

        // Rows whose group state may have moved: those read again, those
        // whose renewal group names one of them, and the new groups' members.
        db::certificates::GroupResolver resolver(*st_.index);
        std::unordered_set<std::string> restate(reread.begin(), reread.end());
        for (const auto& h : reread) {
            if (auto g = st_.in_groups.find(h); g != st_.in_groups.end())
                restate.insert(g->second.begin(), g->second.end());
            for (const auto& n : resolver.group_for(h)) restate.insert(ss::canonical_hostname(n));
        }
        std::vector<Row> rows;
        std::vector<std::string> keys;
        for (const auto& h : restate) {
            if (auto f = fresh.find(h); f != fresh.end()) {
                rows.push_back(std::move(f->second));
            } else if (reread.count(h) == 0) {
                const auto* old = st_.hosts.find(h);
                if (!old) continue;
                rows.push_back(old->row->row());
                clear_group_state(rows.back());
            } else {
                continue;
            }
            keys.push_back(h);
        }
        db::inventory::apply_group_renewal_state(pool_, rows, *st_.index, true);
        ++version_;
        for (const auto& h : reread) st_.forget(h);
        SharedGroups shared;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            auto group = shared.of(resolver.group_for(rows[i].hostname));
            st_.forget(keys[i]);
            st_.keep(keys[i], std::make_shared<const KeptRow>(rows[i]), std::move(group));
        }
        if (holders) refresh_candidates(tokens);
        forget_replicas(restate);
        after_changes(passed ? nullptr : &tokens);
        return Outcome::changed;
    }

    // The published form; the replica entries as worked out so far. The
    // rows are ordered afresh after a build; after a change the last order
    // loses the changed hosts' old rows and takes their new ones in.
    std::shared_ptr<EstateSnapshot> snapshot() {
        auto s = std::make_shared<EstateSnapshot>();
        if (last_ && published_version_ == version_) {
            s->rows = last_->rows;
        } else if (st_.reorder || !last_) {
            s->rows.reserve(st_.hosts.size());
            st_.hosts.for_each([&](const std::string&, const EstateSnapshot::Host& h) {
                s->rows.push_back(h.row);
            });
            sort_in_read_order(s->rows, page_workers());
        } else {
            std::unordered_set<const KeptRow*> gone;
            std::vector<RowPtr> added;
            for (const auto& [host, old] : st_.changed) {
                if (old) gone.insert(old.get());
                if (const auto* now = st_.hosts.find(host)) added.push_back(now->row);
            }
            std::sort(added.begin(), added.end(), before);
            s->rows.reserve(last_->rows.size() + added.size());
            auto next = added.begin();
            for (const auto& r : last_->rows) {
                if (gone.count(r.get())) continue;
                for (; next != added.end() && before(*next, r); ++next) s->rows.push_back(*next);
                s->rows.push_back(r);
            }
            s->rows.insert(s->rows.end(), next, added.end());
        }
        st_.changed.clear();
        st_.reorder = false;
        s->hosts = st_.hosts;
        s->candidates = st_.candidates;
        s->replicas = st_.replicas_;
        s->replicas_from = st_.replicas_from;
        s->valid_until = st_.valid_until;
        s->page = st_.page;
        last_ = s;
        published_version_ = version_;
        return s;
    }

    // Works out the replica entries the groups ask for and lacks, and the
    // whole list, into `s`. Only the groups a changed row or a dropped
    // replica entry touches are put together, given their replica entries
    // and written again; the others stand as the last page had them.
    void fill_page(EstateSnapshot& s) {
        namespace mr = manage_domain::rows;
        const auto now = clock_.now();
        const auto& rows = s.rows;
        const auto n = rows.size();
        std::vector<mr::GroupingFacts> facts;
        facts.reserve(n);
        std::vector<char> redone(n, 0);
        // Displays worked out for their category, kept for their groups
        // while few (after a build every row is redone).
        std::unordered_map<std::size_t, mr::RowDisplay> made;
        const bool keep_made = st_.page != nullptr;
        auto until = core::TimePoint::max();
        const auto pass = ++st_.shown_pass;
        std::vector<EstateModel::State::Shown*> kept(n);
        std::vector<std::size_t> stale;
        for (std::size_t i = 0; i < n; ++i) {
            const auto& r = rows[i];
            auto& k = st_.shown[r.get()];
            if (k.row != r || now < k.from || now >= k.until) {
                redone[i] = 1;
                stale.push_back(i);
            }
            kept[i] = &k;
        }
        // The displays out of date are worked out side by side when many
        // (after a build, every row's); the first few are kept.
        const std::size_t keep_count = keep_made ? std::min<std::size_t>(stale.size(), 4096) : 0;
        std::vector<std::optional<mr::RowDisplay>> displays(keep_count);
        const auto redo = [&](std::size_t j) {
            const auto& r = rows[stale[j]];
            // Each thread makes the rows it reads in one row of its own.
            thread_local Row row;
            r->fill(row);
            auto d = mr::to_row_display(row, now);
            *kept[stale[j]] = {r, now, mr::display_stable_until(row, now), d.filter_category, pass};
            if (j < keep_count) displays[j] = std::move(d);
        };
        in_runs(stale.size(), redo);
        for (std::size_t j = 0; j < keep_count; ++j)
            made.emplace(stale[j], std::move(*displays[j]));
        for (std::size_t i = 0; i < n; ++i) {
            kept[i]->pass = pass;
            until = std::min(until, kept[i]->until);
            facts.push_back(facts_of(*rows[i], kept[i]->category));
        }
        if (st_.shown.size() > n)
            std::erase_if(st_.shown, [&](const auto& kv) { return kv.second.pass != pass; });

        // Every group is looked at again without a page before, when the
        // clock went back past the replica entries, or when the replica
        // candidates are other names.
        const bool all =
            !st_.page || now < st_.replicas_from ||
            (st_.page_candidates != st_.candidates &&
             (!st_.page_candidates || !st_.candidates || *st_.page_candidates != *st_.candidates));
        bool same_plan = !all && st_.page_rows.size() == n;
        for (std::size_t i = 0; same_plan && i < n; ++i)
            if (redone[i] || rows[i] != st_.page_rows[i]) same_plan = facts[i] == st_.page_facts[i];
        std::vector<mr::GroupPlan> plans;
        if (same_plan) {
            plans = std::move(st_.page_plans);
        } else {
            // Each row's names are its own: worked out side by side, then grouped.
            auto names = std::make_shared<std::vector<mr::GroupingNames>>(n);
            in_runs(n, [&](std::size_t i) { (*names)[i] = mr::grouping_names(facts[i]); });
            plans = mr::plan_groups(facts, *names);
            spent_.push_back(std::move(names));
        }

        // The group of the last page each group stands for, when it holds
        // the same rows in the same order.
        std::vector<std::optional<std::size_t>> before_at(plans.size());
        if (same_plan) {
            for (std::size_t j = 0; j < plans.size(); ++j) before_at[j] = j;
        } else if (st_.page) {
            std::unordered_map<const KeptRow*, std::size_t> by_header;
            by_header.reserve(st_.page_plans.size());
            for (std::size_t j = 0; j < st_.page_plans.size(); ++j)
                by_header.emplace(st_.page_rows[st_.page_plans[j].rows.front()].get(), j);
            for (std::size_t j = 0; j < plans.size(); ++j) {
                const auto it = by_header.find(rows[plans[j].rows.front()].get());
                if (it == by_header.end()) continue;
                const auto& old = st_.page_plans[it->second];
                bool same =
                    old.wildcard == plans[j].wildcard && old.rows.size() == plans[j].rows.size();
                for (std::size_t k = 0; same && k < old.rows.size(); ++k)
                    same = st_.page_rows[old.rows[k]] == rows[plans[j].rows[k]];
                if (same) before_at[j] = it->second;
            }
        }
        const auto rows_stand = [&](std::size_t j) {
            if (!before_at[j]) return false;
            for (auto i : plans[j].rows)
                if (redone[i]) return false;
            return true;
        };
        const auto entry_dropped = [&](std::size_t j) {
            if (st_.replicas_forgotten.empty()) return false;
            const auto fp = rows[plans[j].rows.front()]->cert_fingerprint();
            return fp && st_.replicas_forgotten.count(std::string(*fp));
        };

        auto page = std::make_shared<EstatePage>();
        page->groups.resize(plans.size());
        {
            const auto rank = host_name_ranks(rows);
            page->name_rank.reserve(plans.size());
            for (const auto& plan : plans) page->name_rank.push_back(rank[plan.rows.front()]);
        }
        std::vector<ReplicaEntry> entries(plans.size());
        std::vector<std::size_t> todo;
        for (std::size_t j = 0; j < plans.size(); ++j) {
            if (!all && rows_stand(j) && !entry_dropped(j)) {
                page->groups[j] = st_.page->groups[*before_at[j]];
                entries[j] = st_.page_entries[*before_at[j]];
            } else {
                todo.push_back(j);
            }
        }
        // Put together in slices: the whole estate's displays at once were
        // the peak of a build. The slices are worked on several at a time,
        // from the kept replica entries alone; the groups asked about that
        // lack one are set aside, and one pass reads theirs beside the
        // slices, taking together whatever has been set aside meanwhile.
        const std::size_t kSlice = std::clamp<std::size_t>(build_.slice, 1, 1024);
        const std::size_t slices = (todo.size() + kSlice - 1) / kSlice;
        const std::size_t workers = std::max<std::size_t>(1, std::min(page_workers(), slices));
        const auto written = [&](std::size_t j, const mr::CertRowDisplay& g,
                                 const ReplicaOverrides& overrides) {
            auto entry = overrides.at(g.header.fleet_id);
            if (rows_stand(j) && same_entry(st_.page_entries[*before_at[j]], entry)) {
                page->groups[j] = st_.page->groups[*before_at[j]];
            } else {
                // Kept while the group stands: without the writer's spare room
                // (about a third of the text over a whole estate).
                auto json = group_json(g, overrides);
                json.shrink_to_fit();
                page->groups[j] = std::make_shared<const EstatePage::Group>(EstatePage::Group{
                    std::move(json), std::string(g.header.filter_category), group_keys(g)});
            }
            entries[j] = std::move(entry);
        };
        // The groups set aside, by their place in `todo`, until the pass takes them.
        struct Aside {
            std::mutex mu;
            std::condition_variable cv;
            std::vector<std::pair<std::size_t, mr::CertRowDisplay>> ready;
            bool closed = false;
        } aside;
        // What the pass read, and of each group it read for its place in
        // `todo`, its entry's key and what that entry is derived from.
        ReplicaCache read;
        struct Head {
            std::size_t t;
            std::string key;
            EstateModel::State::EntryOf entry;
        };
        std::vector<Head> heads;
        // The groups it read for, written once it is done, side by side.
        struct Read {
            std::size_t t;
            mr::CertRowDisplay group;
            std::shared_ptr<const ReplicaOverrides> overrides;
        };
        std::vector<Read> to_write;
        std::shared_ptr<db::certificates::LineagePass> lineage;
        auto predecessors = std::move(st_.predecessors);
        st_.predecessors.reset();
        const auto read_aside = [&] {
            for (;;) {
                std::vector<std::pair<std::size_t, mr::CertRowDisplay>> taken;
                {
                    std::unique_lock lock(aside.mu);
                    aside.cv.wait(lock, [&] { return !aside.ready.empty() || aside.closed; });
                    if (aside.ready.empty()) return;
                    taken.swap(aside.ready);
                }
                if (!lineage) {
                    // The predecessors a build loaded beside its reads, once.
                    // The pass is let go after the page is published: freeing
                    // what it read takes a while at a large estate.
                    if (prefetched_.valid()) lineage = prefetched_.get();
                    if (!lineage) lineage = std::make_shared<db::certificates::LineagePass>(pool_);
                    if (predecessors) {
                        lineage->use_predecessors(std::move(*predecessors));
                        predecessors.reset();
                    }
                }
                std::vector<mr::CertRowDisplay> groups;
                groups.reserve(taken.size());
                for (auto& t : taken) groups.push_back(std::move(t.second));
                ReplicaCache batch;
                const auto overrides = std::make_shared<const ReplicaOverrides>(
                    apply_replica_overrides(pool_, groups, *st_.candidates, now,
                                            st_.replicas_.get(), &batch, lineage.get()));
                for (std::size_t i = 0; i < groups.size(); ++i) {
                    const auto& h = groups[i].header;
                    if (h.cert_fingerprint)
                        heads.push_back({taken[i].first,
                                         replica_key(*h.cert_fingerprint, h.vesko_name),
                                         {*h.cert_fingerprint, entry_names(h)}});
                    to_write.push_back({taken[i].first, std::move(groups[i]), overrides});
                }
                // Two batches that read one key read the same entry.
                read.merge(batch);
            }
        };
        std::exception_ptr pass_failed;
        std::thread reader;
        const auto close_aside = [&] {
            {
                std::lock_guard lock(aside.mu);
                aside.closed = true;
            }
            aside.cv.notify_all();
        };
        if (slices > 1) {
            try {
                reader = std::thread([&] {
                    try {
                        read_aside();
                    } catch (...) {
                        pass_failed = std::current_exception();
                    }
                });
            } catch (const std::system_error&) {
                // No thread to be had: read after the slices.
            }
        }
        std::exception_ptr slices_failed;
        try {
            parallel(workers, [&](std::size_t, const auto& take) {
                Row row;
                for (std::size_t k; take(slices, k);) {
                    const auto from = k * kSlice;
                    const auto to = std::min(todo.size(), from + kSlice);
                    std::vector<mr::CertRowDisplay> groups;
                    groups.reserve(to - from);
                    for (std::size_t t = from; t < to; ++t) {
                        const auto& plan = plans[todo[t]];
                        std::vector<mr::RowDisplay> in;
                        in.reserve(plan.rows.size());
                        for (auto i : plan.rows) {
                            if (auto m = made.find(i); m != made.end())
                                in.push_back(std::move(m->second));
                            else {
                                rows[i]->fill(row);
                                in.push_back(mr::to_row_display(row, now));
                            }
                        }
                        groups.push_back(mr::assemble_group(plan.wildcard, std::move(in), now));
                    }
                    std::vector<std::size_t> unread;
                    const auto overrides =
                        apply_replica_overrides(pool_, groups, *st_.candidates, now,
                                                st_.replicas_.get(), nullptr, nullptr, &unread);
                    std::vector<std::pair<std::size_t, mr::CertRowDisplay>> set_aside;
                    std::size_t u = 0;
                    for (std::size_t t = from; t < to; ++t) {
                        if (u < unread.size() && unread[u] == t - from) {
                            set_aside.emplace_back(t, std::move(groups[t - from]));
                            ++u;
                            continue;
                        }
                        written(todo[t], groups[t - from], overrides);
                    }
                    if (set_aside.empty()) continue;
                    {
                        std::lock_guard lock(aside.mu);
                        for (auto& g : set_aside) aside.ready.push_back(std::move(g));
                    }
                    aside.cv.notify_all();
                }
            });
        } catch (...) {
            slices_failed = std::current_exception();
        }
        close_aside();
        if (reader.joinable()) reader.join();
        if (slices_failed) std::rethrow_exception(slices_failed);
        if (pass_failed) std::rethrow_exception(pass_failed);
        // Without a thread of its own, or what it left.
        read_aside();
        in_runs(to_write.size(), [&](std::size_t i) {
            written(todo[to_write[i].t], to_write[i].group, *to_write[i].overrides);
        });
        to_write.clear();
        if (todo.size() > kSlice) malloc_trim(0);
        if (lineage) spent_.push_back(lineage);
        // Each entry read is kept under the first group, in page order, that read it.
        bool read_any = false;
        std::sort(heads.begin(), heads.end(),
                  [](const Head& a, const Head& b) { return a.t < b.t; });
        for (auto& h : heads) {
            if (read.empty()) break;
            if (auto it = read.find(h.key); it != read.end()) {
                read_any = true;
                st_.replicas_mut()[h.key] = std::move(it->second);
                st_.replica_names[h.key] = std::move(h.entry);
                read.erase(it);
            }
        }
        heads.clear();
        if (read_any || now < st_.replicas_from) st_.replicas_from = now;
        st_.replicas_forgotten.clear();
        // Not kept for a later page: by then it may be behind the certificates.
        st_.predecessors.reset();
        if (prefetched_.valid())
            spent_.push_back(std::make_shared<decltype(prefetched_)>(std::move(prefetched_)));

        for (const auto& g : page->groups) count_group(page->summary, g->filter_category);
        page->from = std::max(now, st_.replicas_from);
        page->until = std::min(until, st_.valid_until);
        st_.page = page;
        st_.page_rows = rows;
        st_.page_facts = std::move(facts);
        st_.page_plans = std::move(plans);
        st_.page_entries = std::move(entries);
        st_.page_candidates = st_.candidates;
        s.replicas = st_.replicas_;
        s.replicas_from = st_.replicas_from;
        s.page = std::move(page);
    }

    // The kept list no longer holds by the model's clock. Near a boundary a
    // fresh list holds for no time at all: it is worked out again at most
    // once a second, and pages are read from the rows meanwhile.
    bool page_due() const {
        const auto now = clock_.now();
        return st_.page && now >= st_.page->until &&
               (now < st_.page->from || now - st_.page->from >= std::chrono::seconds(1));
    }

    // Time changes rows by the database's clock, which is the real one.
    bool time_due() const { return std::chrono::system_clock::now() >= st_.valid_until; }

    // Frees what the last build or page held on to only for the freeing,
    // once its snapshot is out. A build's takes a while at a large estate
    // (its replica pass above all), so it is freed and the memory handed
    // back on a thread of its own, and the listener answers meanwhile.
    void release_spent(bool built = false) {
        if (built && !spent_.empty()) {
            if (freeing_.joinable()) freeing_.join();
            try {
                freeing_ = std::thread([spent = std::move(spent_)]() mutable {
                    spent.clear();
                    malloc_trim(0);
                });
            } catch (const std::system_error&) {
                malloc_trim(0);
            }
        } else if (built) {
            malloc_trim(0);
        }
        spent_.clear();
    }

    ~Updater() {
        if (freeing_.joinable()) freeing_.join();
    }

  private:
    // Runs `f(i)` for each i below `count`, in runs side by side when there
    // are many (after a build, one for every row).
    template <class F>
    void in_runs(std::size_t count, const F& f) {
        const std::size_t run = std::clamp<std::size_t>(build_.slice, 1, 512);
        if (count < 4 * run) {
            for (std::size_t i = 0; i < count; ++i) f(i);
            return;
        }
        const std::size_t runs = (count + run - 1) / run;
        parallel(std::min(page_workers(), runs), [&](std::size_t, const auto& take) {
            for (std::size_t k; take(runs, k);)
                for (auto i = k * run; i < std::min(count, (k + 1) * run); ++i) f(i);
        });
    }

    std::size_t page_workers() const {
        if (build_.workers) return build_.workers;
        return std::max<std::size_t>({1, build_.readers, std::thread::hardware_concurrency()});
    }

    // The index's tracked names as a load would read them now: those of the
    // hosts that gained a record join, those whose record is gone leave.
    void track(const std::vector<std::string>& hosts,
               const std::unordered_map<std::string, Row>& fresh) {
        auto& tracked = st_.index->tracked_hostnames;
        std::unordered_set<std::string> gone;
        for (const auto& h : hosts) {
            const auto f = fresh.find(h);
            const auto* kept = st_.hosts.find(h);
            if (f != fresh.end() && !kept) tracked.push_back(ss::lower(f->second.hostname));
            if (f == fresh.end() && kept) gone.insert(ss::lower(kept->row->hostname()));
        }
        if (!gone.empty()) std::erase_if(tracked, [&](const auto& t) { return gone.count(t); });
        st_.index->build_lookups();
    }

    // The replica candidates again for the names the writes can have moved:
    // the touched identities' names, those held by touched agents, and the
    // names touched identities lost. The whole set is read when a name
    // cannot be looked up by name.
    void refresh_candidates(const std::vector<std::string>& tokens) {
        std::vector<std::string> keys, agents, names;
        for (const auto& t : tokens) {
            if (t.starts_with("k:")) keys.push_back(t.substr(2));
            if (t.starts_with("a:"))
                if (auto id = core::parse_uuid_any(t.substr(2))) agents.push_back(std::move(*id));
            if (t.starts_with("h:") || t.starts_with("n:")) names.push_back(t.substr(2));
        }
        auto near = db::certificates::replicated_names_near(pool_, keys, agents, names);
        if (!near) {
            st_.candidates = std::make_shared<const std::unordered_set<std::string>>(
                db::certificates::possibly_replicated_names(pool_));
            return;
        }
        const auto& now = *st_.candidates;
        const bool moved = std::any_of(near->asked.begin(), near->asked.end(), [&](const auto& n) {
            return now.count(n) != near->replicated.count(n);
        });
        if (!moved) return;
        auto next = std::make_shared<std::unordered_set<std::string>>(now);
        for (const auto& n : near->asked) {
            if (near->replicated.count(n))
                next->insert(n);
            else
                next->erase(n);
        }
        st_.candidates = std::move(next);
    }

    // The hosts whose rows the named ones change: the wildcard records above
    // them (a wildcard is judged by the names below it) and, for a wildcard,
    // the hosts directly below it (they take its delivery and issuance).
    std::unordered_set<std::string> closure(const std::vector<std::string>& names) const {
        std::unordered_set<std::string> out;
        std::unordered_set<std::string> zones;  // ".b.c" of each "*.b.c" named
        for (const auto& n : names) {
            out.insert(n);
            for (auto dot = n.find('.'); dot != std::string::npos; dot = n.find('.', dot + 1)) {
                auto parent = "*" + n.substr(dot);
                if (parent != n && st_.hosts.contains(parent)) out.insert(parent);
            }
            if (n.starts_with("*.")) zones.insert(n.substr(1));
        }
        // Wildcards change seldom: their hosts are looked for among all
        // rather than filed by parent for every row.
        if (!zones.empty())
            st_.hosts.for_each([&](const std::string& h, const EstateSnapshot::Host&) {
                if (auto p = parent_key(h); p && zones.count(*p)) out.insert(h);
            });
        return out;
    }

    void forget_replicas(const std::unordered_set<std::string>& hosts) {
        std::unordered_set<std::string> touched;
        for (const auto& h : hosts) {
            touched.insert(h);
            if (auto p = parent_key(h)) touched.insert("*" + *p);
        }
        for (auto it = st_.replica_names.begin(); it != st_.replica_names.end();) {
            const auto& names = it->second.names;
            const bool hit = std::any_of(names.begin(), names.end(),
                                         [&](const std::string& n) { return touched.count(n); });
            if (hit) {
                if (st_.replicas_->count(it->first)) st_.replicas_mut().erase(it->first);
                st_.replicas_forgotten.insert(it->second.certificate);
                it = st_.replica_names.erase(it);
            } else {
                ++it;
            }
        }
    }

    // `changed`: the tokens of the writes since the next instant was worked
    // out, which only the rows they name can bring forward; none: afresh.
    void after_changes(const std::vector<std::string>* changed = nullptr) {
        if (!changed) {
            st_.next_event = est::next_time_event(pool_, st_.last_time);
        } else if (auto sooner = est::next_time_event(pool_, st_.last_time, *changed);
                   sooner && (!st_.next_event || *sooner < *st_.next_event)) {
            st_.next_event = std::move(sooner);
        }
        valid_from_next();
    }
    void valid_from_next() {
        st_.valid_until = core::TimePoint::max();
        if (st_.next_event)
            if (auto t = ss::parse_rfc3339(*st_.next_event)) st_.valid_until = *t;
    }

    db::Pool& pool_;
    core::Clock& clock_;
    EstateModel::State& st_;
    const EstateBuildOptions& build_;
    std::uint64_t version_ = 0;  // counts changes of the rows
    std::uint64_t published_version_ = 0;
    std::shared_ptr<const EstateSnapshot> last_;
    std::vector<std::shared_ptr<void>> spent_;
    std::thread freeing_;
    // The build's replica pass, reading beside the page's first steps.
    std::future<std::shared_ptr<db::certificates::LineagePass>> prefetched_;
};

}  // namespace

void EstateModel::serve(State& st) {
    pqxx::connection conn(pool_->url());
    Receiver receiver(conn, std::string(kSyncPrefix) + id_ + ":", st.tokens, st.payloads, st.synced,
                      st.synced_at);
    struct Listening {
        EstateModel& m;
        explicit Listening(EstateModel& m) : m(m) { set(true); }
        ~Listening() { set(false); }
        void set(bool on) {
            {
                std::lock_guard lock(m.mu_);
                m.listening_ = on;
            }
            m.applied_cv_.notify_all();
        }
    } listening{*this};
    Updater up(*pool_, *clock_, st, build_);
    // Listening before the build: what is written meanwhile waits in the
    // connection and is applied after it.
    const auto publish = [&](std::shared_ptr<const EstateSnapshot> snap, std::uint64_t synced,
                             bool built = false) {
        {
            std::lock_guard lock(mu_);
            snapshot_ = std::move(snap);
            applied_ = std::max(applied_, synced);
            ready_ = true;
        }
        applied_cv_.notify_all();
        up.release_spent(built);
    };
    const auto build = [&](std::uint64_t synced) {
        {
            std::lock_guard lock(mu_);
            ready_ = false;
            building_ = true;
        }
        applied_cv_.notify_all();
        struct Built {
            EstateModel& m;
            ~Built() { m.set_building(false); }
        } built{*this};
        up.build();
        ++builds_;
        // Published with the whole list and the replica entries of every
        // group: a page asked for meanwhile waits for them, which is sooner
        // than it would work them out from the rows itself.
        const auto page_started = std::chrono::steady_clock::now();
        auto snap = up.snapshot();
        up.fill_page(*snap);
        // The build's reads are gone: their pages are handed back once
        // what the page held is freed.
        publish(std::move(snap), synced, true);
        logging::info(
            kLogTarget, "manage estate built",
            {{"page_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - page_started)
                                            .count())}});
    };
    build(0);
    // Writes nobody asks about yet are gathered for a while: an intake of
    // many reports is applied in a few batches, not one per report. A page
    // asked for applies what is gathered at once, so the wait is no one's;
    // and a steady intake re-reads the same hosts' rows in each batch, at
    // a cost (some 75 ms of database time at 10,000 endpoints) a longer
    // wait spreads over more reports.
    constexpr auto kGather = std::chrono::seconds(4);
    std::optional<std::chrono::steady_clock::time_point> pending_since;
    std::uint64_t handled = 0;
    constexpr auto kTrimEvery = std::chrono::seconds(1);
    auto trimmed = std::chrono::steady_clock::now();
    while (!stopping_) {
        conn.await_notification(0, 100000);
        while (conn.get_notifs() > 0) {
        }
        if (!st.tokens.empty() && !pending_since) pending_since = std::chrono::steady_clock::now();
        const bool asked = st.synced > handled;
        const bool gathered =
            pending_since && std::chrono::steady_clock::now() - *pending_since >= kGather;
        if (!asked && !gathered && !up.time_due()) {
            if (up.page_due()) {
                auto snap = up.snapshot();
                up.fill_page(*snap);
                publish(std::move(snap), handled);
            }
            continue;
        }
        pending_since.reset();
        std::vector<std::string> tokens;
        if (asked && st.synced_at < st.tokens.size()) {
            // Written after the pages asking now asked: gathered as any
            // later change, not waited for by them.
            tokens.assign(std::make_move_iterator(st.tokens.begin()),
                          std::make_move_iterator(st.tokens.begin() + st.synced_at));
            st.tokens.erase(st.tokens.begin(), st.tokens.begin() + st.synced_at);
            pending_since = std::chrono::steady_clock::now();
        } else {
            tokens = std::move(st.tokens);
            st.tokens.clear();
        }
        st.synced_at = 0;
        // A payload seen again is split again; a batch drops repeated tokens.
        st.payloads.clear();
        const auto synced = st.synced;
        handled = synced;
        switch (up.apply(std::move(tokens))) {
            case Updater::Outcome::rebuild:
                build(synced);
                break;
            case Updater::Outcome::unchanged:
                if (up.page_due()) {
                    auto snap = up.snapshot();
                    up.fill_page(*snap);
                    publish(std::move(snap), synced);
                    break;
                }
                {
                    std::lock_guard lock(mu_);
                    applied_ = std::max(applied_, synced);
                }
                applied_cv_.notify_all();
                break;
            case Updater::Outcome::changed: {
                // The page and the touched groups' replica entries come
                // with the rows: a page asked for meanwhile waits for both.
                auto snap = up.snapshot();
                up.fill_page(*snap);
                publish(std::move(snap), synced);
                // A new list frees the one before and its working state, and
                // the pages written from it their buffers: handed back, at
                // most once a second, or the freed memory stays resident.
                if (const auto t = std::chrono::steady_clock::now(); t - trimmed >= kTrimEvery) {
                    malloc_trim(0);
                    trimmed = t;
                }
                break;
            }
        }
    }
}

}  // namespace api::ui::manage
