#include "api/ui/manage/estate_model.hpp"

#include <malloc.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include <pqxx/pqxx>

#include "runtime/api_ui_log_target.hpp"
#include "api/ui/manage/list.hpp"
#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "db/certificates/lineage.hpp"
#include "db/inventory/manage_estate.hpp"
#include "db/renewals/renewal_group_index.hpp"
#include "db/base/store_support.hpp"
#include "manage_domain/rows.hpp"

namespace api::ui::manage {

namespace {

namespace est = db::manage_estate;
namespace ss = db::store_support;
using Row = db::inventory::ManageServiceRow;
using RowPtr = std::shared_ptr<const Row>;

constexpr std::string_view kSyncPrefix = "sync:";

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

}  // namespace

bool in_read_order(const Row& a, const Row& b) {
    if (a.fleet_state != b.fleet_state) return a.fleet_state > b.fleet_state;
    return a.hostname < b.hostname;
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
    using RowMap = std::unordered_map<std::string, RowPtr>;
    using GroupMap = std::unordered_map<std::string, GroupPtr>;
    // By canonical host name: the rows and their renewal group names. Shared
    // with the published snapshot, so a change copies them first while one
    // still holds them (a request gains them only from a snapshot).
    std::shared_ptr<RowMap> rows_ = std::make_shared<RowMap>();
    std::shared_ptr<GroupMap> group_of_ = std::make_shared<GroupMap>();
    const RowMap& rows() const { return *rows_; }
    RowMap& rows_mut() { return unshared(rows_); }
    GroupMap& group_of_mut() { return unshared(group_of_); }
    std::unordered_map<std::string, std::unordered_set<std::string>> children;  // by parent_key
    std::unordered_map<std::string, std::unordered_set<std::string>> in_groups;  // name -> hosts
    std::unique_ptr<db::certificates::RenewalGroupIndex> index;
    std::shared_ptr<const std::unordered_set<std::string>> candidates;
    // Shared with the published snapshot as the maps above are.
    std::shared_ptr<ReplicaCache> replicas_ = std::make_shared<ReplicaCache>();
    ReplicaCache& replicas_mut() { return unshared(replicas_); }
    std::unordered_map<std::string, std::vector<std::string>> replica_names;
    core::TimePoint replicas_from{};
    std::string last_time;
    std::optional<std::string> next_event;
    core::TimePoint valid_until = core::TimePoint::max();
    // Each row shown on the last page and for how long its display stands,
    // keyed by the row itself, which the entry holds on to. The display is
    // worked out again for each page rather than kept: at 50,000 rows the
    // kept displays were a fifth of the model.
    struct Shown {
        RowPtr row;
        core::TimePoint from, until;
        std::uint64_t pass = 0;  // the last page that showed it
    };
    std::unordered_map<const Row*, Shown> shown;
    std::uint64_t shown_pass = 0;
    // The last whole list, its groups by their rows' fleet ids with each
    // one's replica entry: a group whose rows and entry stand keeps its JSON.
    std::shared_ptr<const EstatePage> page;
    std::unordered_map<std::string, std::size_t> page_groups;
    std::vector<ReplicaEntry> page_entries;
    // Collected by the receiver between batches.
    std::vector<std::string> tokens;
    std::uint64_t synced = 0;

    void forget(const std::string& host) {
        if (auto it = group_of_->find(host); it != group_of_->end()) {
            for (const auto& n : *it->second)
                if (auto g = in_groups.find(n); g != in_groups.end()) g->second.erase(host);
            group_of_mut().erase(host);
        }
        if (auto p = parent_key(host))
            if (auto c = children.find(*p); c != children.end()) c->second.erase(host);
        if (rows_->count(host)) rows_mut().erase(host);
    }
    void keep(const std::string& host, RowPtr row, GroupPtr group) {
        if (auto p = parent_key(host)) children[*p].insert(host);
        for (const auto& n : *group) in_groups[n].insert(host);
        group_of_mut()[host] = std::move(group);
        rows_mut()[host] = std::move(row);
    }

  private:
    template <class Map>
    static Map& unshared(std::shared_ptr<Map>& kept) {
        if (kept.use_count() > 1) kept = std::make_shared<Map>(*kept);
        // The snapshot's last holder let go: its reads come before our writes.
        std::atomic_thread_fence(std::memory_order_acquire);
        return *kept;
    }
};

EstateModel::EstateModel(std::shared_ptr<db::Pool> pool, std::shared_ptr<core::Clock> clock)
    : pool_(std::move(pool)), clock_(std::move(clock)), id_(ss::new_uuid()) {}

EstateModel::~EstateModel() {
    stop();
}

void EstateModel::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void EstateModel::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    ready_ = false;
    applied_cv_.notify_all();
}

std::shared_ptr<const EstateSnapshot> EstateModel::current(std::chrono::milliseconds wait) {
    if (!ready_) return nullptr;
    std::uint64_t n = 0;
    {
        std::lock_guard lock(mu_);
        n = ++asked_;
    }
    // Notifications arrive in commit order: once the listener sees this one,
    // it has seen every change committed before it.
    try {
        pool_->autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params("SELECT pg_notify($1, $2)", std::string(est::kChannel),
                           std::string(kSyncPrefix) + id_ + ":" + std::to_string(n));
        });
    } catch (const std::exception&) {
        return nullptr;
    }
    std::unique_lock lock(mu_);
    if (!applied_cv_.wait_for(lock, wait, [&] { return applied_ >= n || !ready_; })) return nullptr;
    if (!ready_) return nullptr;
    return snapshot_;
}

namespace {

// Receives the channel's payloads into the listener's batch.
class Receiver : public pqxx::notification_receiver {
  public:
    Receiver(pqxx::connection_base& c, std::string sync_prefix, std::vector<std::string>& tokens,
             std::uint64_t& synced)
        : pqxx::notification_receiver(c, est::kChannel),
          sync_prefix_(std::move(sync_prefix)),
          tokens_(tokens),
          synced_(synced) {}
    void operator()(const std::string& payload, int) override {
        if (payload.starts_with(kSyncPrefix)) {
            if (payload.starts_with(sync_prefix_)) {
                std::uint64_t n = 0;
                for (char c : payload.substr(sync_prefix_.size()))
                    if (c >= '0' && c <= '9') n = n * 10 + static_cast<std::uint64_t>(c - '0');
                synced_ = std::max(synced_, n);
            }
            return;
        }
        std::size_t start = 0;
        while (start <= payload.size()) {
            auto end = payload.find('\n', start);
            if (end == std::string::npos) end = payload.size();
            if (end > start) tokens_.push_back(payload.substr(start, end - start));
            start = end + 1;
        }
    }

  private:
    std::string sync_prefix_;
    std::vector<std::string>& tokens_;
    std::uint64_t& synced_;
};

}  // namespace

void EstateModel::run() {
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
            applied_cv_.notify_all();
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
    Updater(db::Pool& pool, core::Clock& clock, EstateModel::State& st)
        : pool_(pool), clock_(clock), st_(st) {}

    void build() {
        st_.rows_ = std::make_shared<EstateModel::State::RowMap>();
        st_.children.clear();
        st_.group_of_ = std::make_shared<EstateModel::State::GroupMap>();
        st_.in_groups.clear();
        st_.replicas_ = std::make_shared<ReplicaCache>();
        st_.replica_names.clear();
        st_.replicas_from = {};
        st_.shown.clear();
        st_.page.reset();
        st_.page_groups.clear();
        st_.page_entries.clear();
        st_.last_time = db_now(pool_);
        auto rows = db::inventory::list_manage_service_rows(pool_, std::nullopt, std::nullopt);
        st_.index = std::make_unique<db::certificates::RenewalGroupIndex>(
            db::certificates::RenewalGroupIndex::load(pool_));
        db::inventory::apply_group_renewal_state(pool_, rows, *st_.index);
        db::certificates::GroupResolver resolver(*st_.index);
        SharedGroups shared;
        for (auto& r : rows) {
            auto host = ss::canonical_hostname(r.hostname);
            auto group = shared.of(resolver.group_for(r.hostname));
            st_.keep(host, std::make_shared<const Row>(std::move(r)), std::move(group));
        }
        st_.candidates = std::make_shared<const std::unordered_set<std::string>>(
            db::certificates::possibly_replicated_names(pool_));
        ++version_;
        after_changes();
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
            tracked_changed =
                tracked_changed || (fresh.count(h) != 0) != (st_.rows().count(h) != 0);
        if (tracked_changed || !st_.index) {
            st_.index = std::make_unique<db::certificates::RenewalGroupIndex>(
                db::certificates::RenewalGroupIndex::load(pool_));
        } else if (identities) {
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
                auto old = st_.rows().find(h);
                if (old == st_.rows().end()) continue;
                rows.push_back(*old->second);
                clear_group_state(rows.back());
            } else {
                continue;
            }
            keys.push_back(h);
        }
        db::inventory::apply_group_renewal_state(pool_, rows, *st_.index);
        ++version_;
        for (const auto& h : reread) st_.forget(h);
        SharedGroups shared;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            auto group = shared.of(resolver.group_for(rows[i].hostname));
            st_.forget(keys[i]);
            st_.keep(keys[i], std::make_shared<const Row>(std::move(rows[i])), std::move(group));
        }
        if (holders)
            st_.candidates = std::make_shared<const std::unordered_set<std::string>>(
                db::certificates::possibly_replicated_names(pool_));
        forget_replicas(restate);
        after_changes(passed ? nullptr : &tokens);
        return Outcome::changed;
    }

    // The published form; the replica entries as worked out so far. The rows
    // are ordered and copied again only when they changed since the last.
    std::shared_ptr<EstateSnapshot> snapshot() {
        auto s = std::make_shared<EstateSnapshot>();
        if (last_ && published_version_ == version_) {
            s->rows = last_->rows;
            s->by_host = last_->by_host;
            s->groups = last_->groups;
        } else {
            s->rows.reserve(st_.rows().size());
            for (const auto& [_, r] : st_.rows()) s->rows.push_back(r);
            std::sort(s->rows.begin(), s->rows.end(), before);
            s->by_host = st_.rows_;
            s->groups = st_.group_of_;
        }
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
    // whole list, into `s`. Groups of rows shown as before with the same
    // replica entry keep their JSON.
    void fill_page(EstateSnapshot& s) {
        namespace mr = manage_domain::rows;
        const auto now = clock_.now();
        std::vector<mr::RowDisplay> shown;
        shown.reserve(s.rows.size());
        std::unordered_set<std::string> redone;  // fleet ids shown anew
        auto until = core::TimePoint::max();
        const auto pass = ++st_.shown_pass;
        for (const auto& r : s.rows) {
            auto& kept = st_.shown[r.get()];
            if (kept.row != r || now < kept.from || now >= kept.until) {
                kept = {r, now, mr::display_stable_until(*r, now)};
                redone.insert(r->id);
            }
            kept.pass = pass;
            until = std::min(until, kept.until);
            shown.push_back(mr::to_row_display(*r, now));
        }
        if (st_.shown.size() > s.rows.size())
            std::erase_if(st_.shown, [&](const auto& kv) { return kv.second.pass != pass; });
        auto groups = mr::group_by_cert(std::move(shown), now);
        ReplicaCache read;
        auto overrides =
            apply_replica_overrides(pool_, groups, *st_.candidates, now, st_.replicas_.get(), &read);
        if (!read.empty() || now < st_.replicas_from) {
            for (const auto& g : groups) {
                if (!g.header.cert_fingerprint) continue;
                auto key = replica_key(*g.header.cert_fingerprint, g.header.vesko_name);
                if (auto it = read.find(key); it != read.end()) {
                    st_.replicas_mut()[key] = std::move(it->second);
                    st_.replica_names[key] = entry_names(g.header);
                    read.erase(it);
                }
            }
            st_.replicas_from = now;
        }

        auto page = std::make_shared<EstatePage>();
        page->groups.reserve(groups.size());
        std::unordered_map<std::string, std::size_t> at_key;
        std::vector<ReplicaEntry> entries;
        entries.reserve(groups.size());
        for (const auto& g : groups) {
            std::string key = g.header.fleet_id;
            bool stands = !redone.count(g.header.fleet_id);
            for (const auto& m : g.members) {
                key += '\n';
                key += m.fleet_id;
                stands = stands && !redone.count(m.fleet_id);
            }
            auto entry = overrides.at(g.header.fleet_id);
            std::shared_ptr<const EstatePage::Group> out;
            if (auto before = st_.page_groups.find(key);
                stands && before != st_.page_groups.end() &&
                same_entry(st_.page_entries[before->second], entry)) {
                out = st_.page->groups[before->second];
            } else {
                out = std::make_shared<const EstatePage::Group>(
                    EstatePage::Group{group_json(g, overrides),
                                      std::string(g.header.filter_category), group_keys(g)});
            }
            at_key.emplace(std::move(key), page->groups.size());
            entries.push_back(std::move(entry));
            page->groups.push_back(std::move(out));
        }
        page->summary = summarise_groups(groups);
        page->from = std::max(now, st_.replicas_from);
        page->until = std::min(until, st_.valid_until);
        st_.page = page;
        st_.page_groups = std::move(at_key);
        st_.page_entries = std::move(entries);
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

  private:
    // The hosts whose rows the named ones change: the wildcard records above
    // them (a wildcard is judged by the names below it) and, for a wildcard,
    // the hosts directly below it (they take its delivery and issuance).
    std::unordered_set<std::string> closure(const std::vector<std::string>& names) const {
        std::unordered_set<std::string> out;
        for (const auto& n : names) {
            out.insert(n);
            for (auto dot = n.find('.'); dot != std::string::npos; dot = n.find('.', dot + 1)) {
                auto parent = "*" + n.substr(dot);
                if (parent != n && st_.rows().count(parent)) out.insert(parent);
            }
            if (n.starts_with("*."))
                if (auto c = st_.children.find(n.substr(1)); c != st_.children.end())
                    out.insert(c->second.begin(), c->second.end());
        }
        return out;
    }

    void forget_replicas(const std::unordered_set<std::string>& hosts) {
        std::unordered_set<std::string> touched;
        for (const auto& h : hosts) {
            touched.insert(h);
            if (auto p = parent_key(h)) touched.insert("*" + *p);
        }
        for (auto it = st_.replica_names.begin(); it != st_.replica_names.end();) {
            const bool hit = std::any_of(it->second.begin(), it->second.end(),
                                         [&](const std::string& n) { return touched.count(n); });
            if (hit) {
                if (st_.replicas_->count(it->first)) st_.replicas_mut().erase(it->first);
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
        st_.valid_until = core::TimePoint::max();
        if (st_.next_event)
            if (auto t = ss::parse_rfc3339(*st_.next_event)) st_.valid_until = *t;
    }

    db::Pool& pool_;
    core::Clock& clock_;
    EstateModel::State& st_;
    std::uint64_t version_ = 0;  // counts changes of the rows
    std::uint64_t published_version_ = 0;
    std::shared_ptr<const EstateSnapshot> last_;
};

}  // namespace

void EstateModel::serve(State& st) {
    pqxx::connection conn(pool_->url());
    Receiver receiver(conn, std::string(kSyncPrefix) + id_ + ":", st.tokens, st.synced);
    Updater up(*pool_, *clock_, st);
    // Listening before the build: what is written meanwhile waits in the
    // connection and is applied after it.
    const auto publish = [&](std::shared_ptr<const EstateSnapshot> snap, std::uint64_t synced) {
        {
            std::lock_guard lock(mu_);
            snapshot_ = std::move(snap);
            applied_ = std::max(applied_, synced);
        }
        ready_ = true;
        applied_cv_.notify_all();
    };
    const auto build = [&](std::uint64_t synced) {
        ready_ = false;
        applied_cv_.notify_all();
        up.build();
        ++builds_;
        // Pages are read from the rows while the replica entries of the
        // whole estate are worked out.
        auto snap = up.snapshot();
        publish(snap, synced);
        auto full = std::make_shared<EstateSnapshot>(*snap);
        up.fill_page(*full);
        publish(std::move(full), synced);
        // The whole read's results are gone: hand their pages back.
        malloc_trim(0);
    };
    build(0);
    // Writes nobody asks about yet are gathered for a while: an intake of
    // many reports is applied in a few batches, not one per report.
    constexpr auto kGather = std::chrono::seconds(2);
    std::optional<std::chrono::steady_clock::time_point> pending_since;
    std::uint64_t handled = 0;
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
        auto tokens = std::move(st.tokens);
        st.tokens.clear();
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
                break;
            }
        }
    }
}

}  // namespace api::ui::manage
