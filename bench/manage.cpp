// Times the Manage list's stages and its whole read over the shared synthetic
// estate, with multi-name certificates and certificates held by two Veskos
// added: read from scratch (cold) and from the estate kept in memory (warm,
// after one report changed one host, a search), each drawer, and report
// intake with and without the kept estate's upkeep. Needs
// KORVANE_TEST_PG_ADMIN_URL; run by hand (Release). The peak resident memory
// is printed at the end; the model's own memory, unmixed with the
// from-scratch reads, comes from a child process (BM_ModelMemory).
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "activity/activity.hpp"
#include "api/ui/manage/detail.hpp"
#include "api/ui/manage/drawers.hpp"
#include "api/ui/manage/estate_model.hpp"
#include "api/ui/manage/list.hpp"
#include "api/ui/manage/replicas.hpp"
#include "api/vesko_nats.hpp"
#include "core/encoding.hpp"
#include "core/process.hpp"
#include "db/certificates/lineage.hpp"
#include "db/certificates/name_keys.hpp"
#include "db/inventory/manage_rows.hpp"
#include "db/renewals/renewal_group_index.hpp"
#include "dto/text.hpp"
#include "estate.hpp"
#include "manage_domain/rows.hpp"
#include "nats/client.hpp"
#include "pg_stats.hpp"
#include "reports.hpp"
#include "support/database.hpp"

namespace {

testsupport::TestDatabase& estate(int n) {
    return bench::estate_database(n, bench::kManageExtras);
}

db::Pool& pool_of(const benchmark::State& state) {
    return *estate(static_cast<int>(state.range(0))).pool();
}

std::vector<db::inventory::ManageServiceRow> stated_rows(db::Pool& pool) {
    auto rows = db::inventory::list_manage_service_rows(pool, std::nullopt, std::nullopt);
    db::inventory::apply_group_renewal_state(pool, rows);
    return rows;
}

std::vector<manage_domain::rows::CertRowDisplay> groups_of(
    const std::vector<db::inventory::ManageServiceRow>& rows, core::TimePoint now) {
    std::vector<manage_domain::rows::RowDisplay> shown;
    shown.reserve(rows.size());
    for (const auto& r : rows) shown.push_back(manage_domain::rows::to_row_display(r, now));
    return manage_domain::rows::group_by_cert(std::move(shown), now);
}

void BM_RowRead(benchmark::State& state) {
    auto& pool = pool_of(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            db::inventory::list_manage_service_rows(pool, std::nullopt, std::nullopt));
}

void BM_IndexLoad(benchmark::State& state) {
    auto& pool = pool_of(state);
    for (auto _ : state) benchmark::DoNotOptimize(db::certificates::RenewalGroupIndex::load(pool));
}

void BM_GroupState(benchmark::State& state) {
    auto& pool = pool_of(state);
    auto rows = db::inventory::list_manage_service_rows(pool, std::nullopt, std::nullopt);
    for (auto _ : state) db::inventory::apply_group_renewal_state(pool, rows);
}

void BM_Grouping(benchmark::State& state) {
    const auto rows = stated_rows(pool_of(state));
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(groups_of(rows, now));
}

void BM_ReplicaPass(benchmark::State& state) {
    auto& pool = pool_of(state);
    const auto now = std::chrono::system_clock::now();
    const auto groups = groups_of(stated_rows(pool), now);
    const auto candidates = db::certificates::possibly_replicated_names(pool);
    state.counters["candidates"] = static_cast<double>(candidates.size());
    for (auto _ : state) {
        auto copy = groups;
        benchmark::DoNotOptimize(
            api::ui::manage::apply_replica_overrides(pool, copy, candidates, now));
    }
}

void BM_JsonWrite(benchmark::State& state) {
    const auto page =
        api::ui::manage::build_manage_page(pool_of(state), {}, std::chrono::system_clock::now());
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = api::ui::dto::to_text(page);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_WholeGet(benchmark::State& state) {
    auto& pool = pool_of(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(api::ui::dto::to_text(
            api::ui::manage::build_manage_page(pool, {}, std::chrono::system_clock::now())));
}

void BM_WholeGetSearch(benchmark::State& state) {
    auto& pool = pool_of(state);
    api::ui::manage::ManageQuery q;
    q.q = "zone7.";
    for (auto _ : state)
        benchmark::DoNotOptimize(api::ui::dto::to_text(
            api::ui::manage::build_manage_page(pool, q, std::chrono::system_clock::now())));
}

void BM_Drawers(benchmark::State& state) {
    auto& pool = pool_of(state);
    const auto id = pool.autocommit([](pqxx::nontransaction& tx) {
        return tx
            .exec(
                "SELECT id FROM hostname_records WHERE hostname = 'host2.zone2.example.com'")[0][0]
            .as<std::string>();
    });
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(api::ui::manage::build_renewals_drawer(pool, id, now));
        benchmark::DoNotOptimize(api::ui::manage::build_vesko_ops_drawer(pool, id));
    }
}

// A memory figure of this process ("VmRSS:", "VmHWM:"), in MB.
long status_mb(std::string_view key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size())) / 1024;
    return 0;
}

// Resident memory now, in MB.
long rss_mb() {
    return status_mb("VmRSS:");
}

// Waits for the model's first build and its replica entries.
void wait_built(api::ui::manage::EstateModel& model) {
    while (!model.ready()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 50; ++i) {
        if (auto s = model.current(); s && !s->replicas->empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// One kept estate per size, built once and kept current until the end.
std::map<int, api::ui::manage::EstateModel*>& kept_models() {
    static auto& models = *new std::map<int, api::ui::manage::EstateModel*>;
    return models;
}

api::ui::manage::EstateModel* kept_model(int n) {
    const auto it = kept_models().find(n);
    return it == kept_models().end() ? nullptr : it->second;
}

api::ui::manage::EstateModel& model_of(const benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto& slot = kept_models()[n];
    if (slot) return *slot;
    auto& db = estate(n);
    slot = new api::ui::manage::EstateModel(db.pool(), std::make_shared<core::SystemClock>());
    slot->start();
    wait_built(*slot);
    return *slot;
}

// The answer as the server sends it: the kept groups' texts, not joined.
http::BodyParts page_text(db::Pool& pool, api::ui::manage::EstateModel& model,
                          const api::ui::manage::ManageQuery& q) {
    const auto estate = model.current(std::chrono::seconds(60));
    if (!estate) throw std::runtime_error("kept estate not ready");
    return api::ui::manage::manage_page_parts(pool, q, std::chrono::system_clock::now(),
                                              estate.get());
}

// The model's own memory, in a process that does nothing else (from-scratch
// reads in this one would own the peak): it builds the kept estate of the
// database at `url`, then serves warm GETs, and prints its resident memory
// before the build, with the model built (and after trimming the allocator),
// the peak of the build, the peak of the GETs alone (the peak is reset after
// the build), and then what the rows and the group index weigh alone.
int model_memory_child(const std::string& url) {
    auto pool = db::connect(url);
    const long before = rss_mb();
    long loaded = 0, build_peak = 0, trimmed = 0, get_peak = 0;
    std::size_t bytes = 0;
    {
        api::ui::manage::EstateModel model(pool, std::make_shared<core::SystemClock>());
        model.start();
        wait_built(model);
        loaded = rss_mb();
        build_peak = status_mb("VmHWM:");
        // What of it is memory the allocator holds free.
        ::malloc_trim(0);
        trimmed = rss_mb();
        std::ofstream("/proc/self/clear_refs") << "5";
        for (int i = 0; i < 5; ++i) bytes = page_text(*pool, model, {}).size();
        get_peak = status_mb("VmHWM:");
        model.stop();
    }
    // What its two big parts weigh alone, read afterwards: the rows of the
    // whole read and the renewal-group index the model keeps.
    ::malloc_trim(0);
    const long after = rss_mb();
    auto rows = db::inventory::list_manage_service_rows(*pool, std::nullopt, std::nullopt);
    ::malloc_trim(0);
    const long rows_mb = rss_mb() - after;
    auto index = db::certificates::RenewalGroupIndex::load(*pool);
    ::malloc_trim(0);
    const long index_mb = rss_mb() - after - rows_mb;
    std::printf("%ld %ld %ld %ld %zu %ld %ld %ld\n", before, loaded, build_peak, get_peak, bytes,
                trimmed, rows_mb, index_mb);
    return 0;
}

void BM_ModelMemory(benchmark::State& state) {
    auto& db = estate(static_cast<int>(state.range(0)));
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    long before = 0, loaded = 0, build_peak = 0, get_peak = 0, trimmed = 0, rows = 0, index = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        core::ProcessOptions options;
        options.timeout = std::chrono::minutes(10);
        const auto run = core::run_process({self, "--model-memory", db.url()}, options);
        if (!run.succeeded() ||
            std::sscanf(run.out.c_str(), "%ld %ld %ld %ld %zu %ld %ld %ld", &before, &loaded,
                        &build_peak, &get_peak, &bytes, &trimmed, &rows, &index) != 8) {
            state.SkipWithError(("model memory child failed: " + run.err).c_str());
            return;
        }
    }
    state.counters["rss_before_MB"] = static_cast<double>(before);
    state.counters["rss_model_MB"] = static_cast<double>(loaded);
    state.counters["rss_model_trimmed_MB"] = static_cast<double>(trimmed);
    state.counters["rows_alone_MB"] = static_cast<double>(rows);
    state.counters["index_alone_MB"] = static_cast<double>(index);
    state.counters["peak_build_MB"] = static_cast<double>(build_peak);
    state.counters["peak_gets_MB"] = static_cast<double>(get_peak);
    state.counters["page_bytes"] = static_cast<double>(bytes);
}

void BM_ColdGet(benchmark::State& state) {
    auto& pool = pool_of(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            api::ui::manage::manage_page_parts(pool, {}, std::chrono::system_clock::now()));
}

void BM_WarmGet(benchmark::State& state) {
    auto& pool = pool_of(state);
    auto& model = model_of(state);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = page_text(pool, model, {});
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

// A report of host2's Vesko changes host2's serving and adds a scan; the
// page then waits for the kept estate to read that host's rows again.
void BM_GetAfterOneReport(benchmark::State& state) {
    auto& pool = pool_of(state);
    auto& model = model_of(state);
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++n;
        state.ResumeTiming();
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO scans (id, target_id, agent_id, scan_type, score, cert_info,"
                " scanned_at, hostname, port, vantage) VALUES (gen_random_uuid()::text, 't2', NULL,"
                " 'network_probe', $1, '{\"fingerprint_sha256\":\"' || md5('c2') || '\"}',"
                " canonical_now(), 'host2.zone2.example.com', 443, 'external')",
                60 + n % 30);
            tx.exec(
                "UPDATE servings SET last_vesko_seen_at = canonical_now()"
                " WHERE hostname = 'host2.zone2.example.com'");
        });
        benchmark::DoNotOptimize(page_text(pool, model, {}));
    }
}

void BM_WarmSearch(benchmark::State& state) {
    auto& pool = pool_of(state);
    auto& model = model_of(state);
    api::ui::manage::ManageQuery q;
    q.q = "zone7.";
    for (auto _ : state) benchmark::DoNotOptimize(page_text(pool, model, q));
}

std::string drawer_id(db::Pool& pool) {
    return pool.autocommit([](pqxx::nontransaction& tx) {
        return tx
            .exec(
                "SELECT id FROM hostname_records WHERE hostname = 'host2.zone2.example.com'")[0][0]
            .as<std::string>();
    });
}

// range(1): 0 reads the endpoint's group from scratch, 1 takes it from the
// kept estate; range(2): 0 reads the endpoint's certificates over every
// identity (as before the names index), 1 through the index.
struct NameIndexUse {
    explicit NameIndexUse(const benchmark::State& state) {
        db::name_keys::enabled() = state.range(2) == 1;
    }
    ~NameIndexUse() { db::name_keys::enabled() = true; }
};

// One drawer read, from the kept estate when the run asks for it.
template <class Build>
void drawer_bench(benchmark::State& state, Build build) {
    auto& pool = pool_of(state);
    const auto id = drawer_id(pool);
    auto* model = state.range(1) ? &model_of(state) : nullptr;
    const NameIndexUse index(state);
    for (auto _ : state) {
        const auto estate = model ? model->current() : nullptr;
        benchmark::DoNotOptimize(
            api::ui::dto::to_text(build(pool, id, std::chrono::system_clock::now(), estate.get())));
    }
}

void BM_EndpointDrawer(benchmark::State& state) {
    drawer_bench(state, [](auto&&... a) { return api::ui::manage::build_row_detail(a...); });
}

void BM_FindingsDrawer(benchmark::State& state) {
    drawer_bench(state, [](auto&&... a) { return api::ui::manage::build_findings_drawer(a...); });
}

void BM_RenewalsDrawer(benchmark::State& state) {
    auto& pool = pool_of(state);
    const auto id = drawer_id(pool);
    for (auto _ : state)
        benchmark::DoNotOptimize(api::ui::dto::to_text(
            api::ui::manage::build_renewals_drawer(pool, id, std::chrono::system_clock::now())));
}

void BM_VeskoOpsDrawer(benchmark::State& state) {
    auto& pool = pool_of(state);
    const auto id = drawer_id(pool);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            api::ui::dto::to_text(api::ui::manage::build_vesko_ops_drawer(pool, id)));
}

// CPU seconds used so far by this process and by the database server's
// processes: what the reports cost wherever their work runs, less swayed
// than the clock by the machine's other tenants.
double cpu_seconds(db::Pool& pool) {
    return bench::self_cpu() + bench::cluster_cpu(pool);
}

// Switches the kept estate's triggers on every table the Manage view reads.
void estate_triggers(db::Pool& pool, bool on) {
    static const char* tables[] = {"hostname_records",
                                   "servings",
                                   "scans",
                                   "renewals",
                                   "agent_declared_targets",
                                   "agents",
                                   "commands",
                                   "certificate_observations",
                                   "cert_identities",
                                   "cert_deployments",
                                   "renewal_profiles",
                                   "inventory_assets"};
    pool.autocommit([&](pqxx::nontransaction& tx) {
        for (const char* t : tables)
            for (const char* trig : {"manage_estate_insert", "manage_estate_update",
                                     "manage_estate_delete", "manage_estate_truncate"})
                tx.exec(std::string("ALTER TABLE ") + t + (on ? " ENABLE" : " DISABLE") +
                        " TRIGGER " + trig);
    });
}

// Report intake into the estate, four reports at a time (ten certificates
// and two scans each, of 20 Veskos in turn). range(1), the kind of round:
//   0  without the triggers, no kept estate (today's intake)
//   2  with the triggers alone (the database's share of the upkeep)
//   3  without the triggers, the kept estate listening (it has nothing to do)
//   1  with the triggers and the kept estate keeping up
// Rounds run in pairs, 0 and 2 while no estate is kept, 3 and 1 once one
// is: each pair's two rounds meet the machine's load alike, and main prints
// the median of the pairs' ratios. The kept estate's re-reads run meanwhile,
// as they would in the server; their CPU is counted with the reports that
// caused them.
struct IntakeRun {
    double rate, cpu_ms;
};
// As the server takes reports: several at once, on threads of their own.
constexpr int kIntakeThreads = 4;
constexpr int kRoundReports = 3000;
std::map<long, std::vector<IntakeRun>>& intake_runs() {
    static std::map<long, std::vector<IntakeRun>> runs;
    return runs;
}

void BM_Intake(benchmark::State& state) {
    auto& db = estate(static_cast<int>(state.range(0)));
    auto& pool = *db.pool();
    const long kind = state.range(1);
    const bool triggers = kind == 1 || kind == 2;
    const bool kept = kind == 1 || kind == 3;
    if (kept) {
        auto& model = model_of(state);
        if (!model.ready()) {
            model.start();
            wait_built(model);
        }
    } else if (auto* model = kept_model(static_cast<int>(state.range(0)))) {
        model->stop();
    }
    estate_triggers(pool, triggers);
    static std::vector<std::string> ids;
    static std::shared_ptr<AppState> app;
    if (!app) {
        app = std::make_shared<AppState>();
        app->pool = db.pool();
        app->clock = std::make_shared<core::SystemClock>();
        app->dashboard = events::make_dashboard_channel();
        app->activity = activity::ActivityHub::create(app->pool, *app->dashboard);
        pool.autocommit([&](pqxx::nontransaction& tx) {
            for (int a = 0; a < 20; ++a) {
                ids.push_back(core::new_uuid_v4());
                tx.exec_params(
                    "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn,"
                    " scan_interval_running_seconds) VALUES ($1::uuid, $2, canonical_now(),"
                    " canonical_now(), 'active', $2, 21600)",
                    ids.back(), "a" + std::to_string(a) + ".bench.test");
            }
        });
    }
    // Each intake thread reports for its own Veskos, in turn.
    const auto report = [&](int agent) {
        vesko_nats::handle_report_msg(*app, {"korvane.vesko." + ids[agent] + ".report",
                                             std::nullopt, bench::report(ids[agent], agent)});
    };
    const auto intake = [&](int per_thread) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kIntakeThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i)
                    report(t + kIntakeThreads * (i % (20 / kIntakeThreads)));
            });
        for (auto& t : threads) t.join();
    };
    // Every round adds to the tables it writes: each starts on them vacuumed
    // and analysed, or the later round of a pair meets more dead rows and
    // older statistics than the earlier one.
    pool.autocommit([](pqxx::nontransaction& tx) { tx.exec("VACUUM (ANALYZE)"); });
    // A round of each Vesko unmeasured first: the statements are planned
    // again after the triggers were switched, and a kept estate caught up.
    intake(20 / kIntakeThreads);
    if (kept) model_of(state).current(std::chrono::seconds(30));
    const double cpu_before = cpu_seconds(pool);
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) intake(kRoundReports / kIntakeThreads);
    const auto ended = std::chrono::steady_clock::now();
    // The kept estate re-reads what the reports touched a little later:
    // wait for it, so its work is counted with the reports that caused it.
    if (kept) model_of(state).current(std::chrono::seconds(30));
    const double cpu = cpu_seconds(pool) - cpu_before;
    const double reports = static_cast<double>(state.iterations()) * kRoundReports;
    const double rate = reports / std::chrono::duration<double>(ended - started).count();
    state.counters["reports/s"] = rate;
    state.counters["cpu ms/report"] = 1000.0 * cpu / reports;
    intake_runs()[kind].push_back({rate, 1000.0 * cpu / reports});
    estate_triggers(pool, true);
}

#define MANAGE_BENCH(fn) \
    BENCHMARK(fn)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3)

MANAGE_BENCH(BM_RowRead);
MANAGE_BENCH(BM_IndexLoad);
MANAGE_BENCH(BM_GroupState);
MANAGE_BENCH(BM_Grouping);
MANAGE_BENCH(BM_ReplicaPass);
MANAGE_BENCH(BM_JsonWrite);
MANAGE_BENCH(BM_WholeGet);
MANAGE_BENCH(BM_WholeGetSearch);
MANAGE_BENCH(BM_Drawers);
MANAGE_BENCH(BM_ColdGet);
#define MODEL_BENCH(fn) \
    BENCHMARK(fn)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(10)
MODEL_BENCH(BM_WarmGet);
MODEL_BENCH(BM_GetAfterOneReport);
MODEL_BENCH(BM_WarmSearch);
#define DRAWER_BENCH(fn)                \
    BENCHMARK(fn)                       \
        ->Args({10000, 0, 0})           \
        ->Args({10000, 0, 1})           \
        ->Args({10000, 1, 0})           \
        ->Args({10000, 1, 1})           \
        ->Args({50000, 0, 0})           \
        ->Args({50000, 0, 1})           \
        ->Args({50000, 1, 0})           \
        ->Args({50000, 1, 1})           \
        ->Unit(benchmark::kMillisecond) \
        ->Iterations(5)
DRAWER_BENCH(BM_EndpointDrawer);
DRAWER_BENCH(BM_FindingsDrawer);
MODEL_BENCH(BM_RenewalsDrawer);
MODEL_BENCH(BM_VeskoOpsDrawer);
// First of its sizes in a run it may be, so its child reads a warm database
// cache like the other model figures do.
BENCHMARK(BM_ModelMemory)->Arg(10000)->Arg(50000)->Unit(benchmark::kSecond)->Iterations(1);
// The pairs of rounds, eight of each, against the machine's noise; a round
// outlasts the kept estate's gathering of writes, so its re-reads run while
// reports come in, as in the server. By the clock: the database's share of a
// report, and the re-reads competing with it, are no time of this process's.
std::vector<int64_t> intake_rounds() {
    std::vector<int64_t> kinds;
    // Each pair in the other order than the one before, so that a drift of
    // the machine or the database over the run favours neither kind.
    for (const auto& [without, with] : {std::pair{0, 2}, std::pair{3, 1}})
        for (int i = 0; i < 8; ++i)
            kinds.insert(kinds.end(), i % 2 ? std::initializer_list<int64_t>{with, without}
                                            : std::initializer_list<int64_t>{without, with});
    return kinds;
}
BENCHMARK(BM_Intake)
    ->ArgsProduct({{10000}, intake_rounds()})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print_intake() {
    const auto& runs = intake_runs();
    const auto field = [&](long kind, double IntakeRun::*f) {
        std::vector<double> v;
        if (runs.count(kind))
            for (const auto& r : runs.at(kind)) v.push_back(r.*f);
        return v;
    };
    const auto rates = [&](long kind) { return field(kind, &IntakeRun::rate); };
    const auto cpus = [&](long kind) { return field(kind, &IntakeRun::cpu_ms); };
    // The pairs' ratios, in per cent: their median and quartiles.
    const auto paired = [](const std::vector<double>& without, const std::vector<double>& with) {
        std::vector<double> r;
        for (std::size_t i = 0; i < std::min(without.size(), with.size()); ++i)
            r.push_back(100.0 * (with[i] / without[i] - 1));
        std::sort(r.begin(), r.end());
        char text[80] = "";
        if (!r.empty())
            std::snprintf(text, sizeof text, "%+.1f %% (quartiles %+.1f, %+.1f)", median(r),
                          r[r.size() / 4], r[(3 * r.size()) / 4]);
        return std::string(text);
    };
    if (!runs.count(0) && !runs.count(3)) return;
    auto without = rates(0), without_cpu = cpus(0);
    for (double r : rates(3)) without.push_back(r);
    for (double c : cpus(3)) without_cpu.push_back(c);
    std::printf("intake without upkeep      median %.1f reports/s, %.2f ms CPU/report\n",
                median(without), median(without_cpu));
    for (const auto& [kind, base, label] : std::vector<std::tuple<long, long, const char*>>{
             {1, 3, "with upkeep"}, {2, 0, "with triggers alone"}}) {
        if (!runs.count(kind)) continue;
        std::printf(
            "intake %-19s median %.1f reports/s, %.2f ms CPU/report; paired with the rounds "
            "without: rate %s, CPU %s\n",
            label, median(rates(kind)), median(cpus(kind)),
            paired(rates(base), rates(kind)).c_str(), paired(cpus(base), cpus(kind)).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--model-memory")
        return model_memory_child(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_intake();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("peak RSS: %ld MB\n", usage.ru_maxrss / 1024);
    return 0;
}
