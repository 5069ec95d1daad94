// Reports of different agents that wait at the same time share one
// transaction: every row they leave must be the row the same report leaves
// when written alone, a report whose lock names meet another's never joins
// its group, and a refused statement still costs only its own item.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "db/base/write_groups.hpp"
#include "fixture.hpp"
#include "services/intake/report.hpp"
#include "support/database.hpp"
#include "support/log_capture.hpp"

namespace wr = wire::report::v1;
namespace ws = wire::scan::v1;

namespace {

constexpr int kAgents = 16;

// The fleet: fixed agent ids so that both databases hold the same agents.
std::string agent_id(int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", i + 1);
    return buf;
}

using intaketest::disk_cert;
using intaketest::served_scan;

// Agent i's report: certificates on disk, scans, a declaration. Agents 6
// and 7, and 8 and 9, hold the same certificate, so their lock names meet;
// the last agent scans a name the database refuses. In the second round
// b.pem holds a new certificate and a.pem is gone from the swept folder.
wr::AgentReport fleet_report(int i, int round = 0) {
    const std::string n = std::to_string(i);
    wr::AgentReport r;
    r.agent_id = agent_id(i);
    r.hostname = "host" + n + ".group.test";
    r.cert_dirs = {"/etc/app"};
    if (round == 0)
        r.local_certs = std::vector<wr::LocalCert>{
            disk_cert("1" + n, "/etc/app/a.pem", "a" + n + ".group.test"),
            disk_cert("2" + n, "/etc/app/b.pem", "b" + n + ".group.test"),
        };
    else
        r.local_certs = std::vector<wr::LocalCert>{
            disk_cert("5" + n, "/etc/app/b.pem", "b" + n + ".group.test")};
    if (i >= 6 && i < 10) {
        const std::string shared = std::to_string(i / 2);
        r.local_certs->push_back(
            disk_cert("S" + shared, "/etc/app/shared.pem", "shared" + shared + ".group.test"));
    }
    r.scan_results = std::vector<ws::ScanResult>{served_scan("s" + n + ".group.test", "3" + n),
                                                 served_scan("t" + n + ".group.test", "4" + n)};
    if (i == kAgents - 1) r.scan_results->push_back(served_scan("refused.group.test", "99"));
    if (i % 3 == 0) r.declared_targets = std::vector<std::string>{"s" + n + ".group.test:443"};
    return r;
}

// What the run left in every table, without what differs between any two
// runs: generated ids and clock readings.
std::map<std::string, std::vector<std::string>> tables(db::Pool& pool) {
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    static const std::regex time("\\d{4}-\\d\\d-\\d\\d[T ]\\d\\d:\\d\\d:\\d\\d[0-9.:+Z-]*");
    std::set<std::string> agents;
    for (int i = 0; i < kAgents; ++i) agents.insert(agent_id(i));
    const auto mask = [&](std::string text) {
        std::string out;
        auto begin = std::sregex_iterator(text.begin(), text.end(), uuid);
        std::size_t at = 0;
        for (auto it = begin; it != std::sregex_iterator(); ++it) {
            out += text.substr(at, it->position() - at);
            out += agents.count(it->str()) ? it->str() : "<id>";
            at = it->position() + it->length();
        }
        out += text.substr(at);
        return std::regex_replace(out, time, "<time>");
    };
    return testsupport::dump_public_tables(pool, mask);
}

class ReportGroupsTest : public intaketest::FeedDbTest {
  protected:
    static void prepare(db::Pool& pool) {
        pool.autocommit([](pqxx::nontransaction& tx) {
            for (int i = 0; i < kAgents; ++i)
                tx.exec_params(
                    "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn)"
                    " VALUES ($1::uuid, $2, canonical_now(), canonical_now(), 'active', $2)",
                    agent_id(i), "web" + std::to_string(i));
            tx.exec(
                "CREATE FUNCTION refuse_scan() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
                " IF NEW.hostname = 'refused.group.test' THEN RAISE EXCEPTION 'refused'; END IF;"
                " RETURN NEW; END $$");
            tx.exec(
                "CREATE TRIGGER refuse_scan BEFORE INSERT ON scans FOR EACH ROW EXECUTE FUNCTION"
                " refuse_scan()");
        });
    }
};

TEST_F(ReportGroupsTest, GroupedReportsLeaveWhatReportsAloneLeave) {
    // One by one, in a database of their own.
    testsupport::TestDatabase alone_db;
    AppState alone;
    testsupport::with_activity_feed(alone, alone_db.pool());
    prepare(*alone.pool);
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < kAgents; ++i)
            agent::process_agent_report(alone, testsupport::typed_agent(agent_id(i)),
                                        fleet_report(i, round));

    // All at once, while a held table lock keeps every lane busy with the
    // first reports so that the later ones, the refused one among them, wait
    // and form groups.
    prepare(pool());
    const auto before = agent::reports_written_in_groups();
    testsupport::LogCapture logs;
    for (int round = 0; round < 2; ++round) {
        pqxx::connection hold(url());
        pqxx::work lock(hold);
        lock.exec("LOCK TABLE scans IN EXCLUSIVE MODE");
        std::vector<std::thread> threads;
        for (int i = 0; i < kAgents; ++i) {
            threads.emplace_back([&, i, round] {
                agent::process_agent_report(state_, testsupport::typed_agent(agent_id(i)),
                                            fleet_report(i, round));
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        lock.commit();
        for (auto& t : threads) t.join();
    }
    EXPECT_GT(agent::reports_written_in_groups(), before);
    // The refused report failed a group: it and its group mates were
    // written again alone.
    const std::string fallback = "report written alone after its group failed";
    const auto text = logs.text();
    std::size_t fell_back = 0;
    for (auto at = text.find(fallback); at != std::string::npos; at = text.find(fallback, at + 1))
        ++fell_back;
    EXPECT_GE(fell_back, 2u);

    const auto grouped = tables(pool());
    const auto one_by_one = tables(*alone.pool);
    std::set<std::string> names;
    for (const auto& [name, rows] : grouped) names.insert(name);
    for (const auto& [name, rows] : one_by_one) names.insert(name);
    for (const auto& name : names) {
        const auto g = grouped.count(name) ? grouped.at(name) : std::vector<std::string>{};
        const auto a = one_by_one.count(name) ? one_by_one.at(name) : std::vector<std::string>{};
        if (g == a) continue;
        // The first row that differs, not the whole table.
        const auto [gi, ai] = std::mismatch(g.begin(), g.end(), a.begin(), a.end());
        ADD_FAILURE() << name << ": " << g.size() << " rows grouped, " << a.size()
                      << " alone\n grouped: " << (gi == g.end() ? "-" : *gi)
                      << "\n alone:   " << (ai == a.end() ? "-" : *ai);
    }
    // What the comparison covers: the refused scan alone is missing.
    ASSERT_TRUE(grouped.count("scans"));
    EXPECT_EQ(grouped.at("scans").size(), 4u * kAgents);
    EXPECT_TRUE(grouped.count("activity_events"));
    EXPECT_TRUE(grouped.count("certificate_observations"));
    // The second round retired two paths per agent: the overwritten b.pem
    // and the vanished a.pem.
    EXPECT_EQ(value("SELECT count(*) FROM certificate_observations"
                    " WHERE cert_file_path IS NULL AND cert_file_path_retired_at IS NOT NULL"),
              std::to_string(2 * kAgents));
}

// Agent rows and activity events of reports that arrive while an earlier
// one is being written go in one statement: the rows are those reports
// written one at a time leave, an agent's two reports at once included.
TEST_F(ReportGroupsTest, SharedAgentAndActivityStatementsLeaveWhatReportsAloneLeave) {
    const auto report = [](int i) {
        auto r = fleet_report(i);
        if (i % 2) r.scan_interval_seconds = 3600 + i;
        return r;
    };
    testsupport::TestDatabase alone_db;
    AppState alone;
    testsupport::with_activity_feed(alone, alone_db.pool());
    prepare(*alone.pool);
    agent::process_agent_report(alone, testsupport::typed_agent(agent_id(0)), report(0));
    for (int i = 0; i < kAgents; ++i)
        agent::process_agent_report(alone, testsupport::typed_agent(agent_id(i)), report(i));
    const auto one_by_one = tables(*alone.pool);

    for (const std::string held : {"agents", "activity_events"}) {
        SCOPED_TRACE(held);
        testsupport::TestDatabase db;
        AppState state;
        testsupport::with_activity_feed(state, db.pool());
        prepare(*state.pool);
        {
            // The first writer waits on the lock; the others queue behind it.
            pqxx::connection hold(db.url());
            pqxx::work lock(hold);
            lock.exec("LOCK TABLE " + held + " IN EXCLUSIVE MODE");
            std::vector<std::thread> threads;
            threads.emplace_back([&] {
                agent::process_agent_report(state, testsupport::typed_agent(agent_id(0)),
                                            report(0));
            });
            for (int i = 0; i < kAgents; ++i) {
                threads.emplace_back([&, i] {
                    agent::process_agent_report(state, testsupport::typed_agent(agent_id(i)),
                                                report(i));
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            lock.commit();
            for (auto& t : threads) t.join();
        }
        const auto together = tables(*state.pool);
        for (const auto& [name, rows] : one_by_one)
            EXPECT_EQ(together.count(name) ? together.at(name) : std::vector<std::string>{}, rows)
                << name;
        for (const auto& [name, rows] : together) EXPECT_TRUE(one_by_one.count(name)) << name;
    }
    EXPECT_EQ(one_by_one.at("activity_events").size(), kAgents + 1u);
}

// Which callers share a transaction: while the one lane is busy, callers
// with no lock in common join one waiting group, a caller whose locks meet
// it waits in another, and a failed group makes each caller's outcome say so.
TEST_F(ReportGroupsTest, OnlyDisjointLockSetsShareAGroup) {
    using Fn = std::function<void(db::Exec)>;
    db::WriteGroups<Fn> groups(1, 8, [](db::Exec ex, const std::vector<Fn*>& fns) {
        for (auto* fn : fns) (*fn)(ex);
    });
    std::mutex mu;
    std::map<std::string, std::string> txid;  // caller -> its transaction
    std::map<std::string, db::WriteGroups<Fn>::Outcome> outcome;
    const auto caller = [&](const std::string& name, bool fail) {
        return [&, name, fail](db::Exec ex) {
            ex.run([&](pqxx::transaction_base& tx) {
                const auto id = tx.exec("SELECT txid_current()::text")[0][0].as<std::string>();
                std::lock_guard lk(mu);
                txid[name] = id;
            });
            if (fail) ex.run([](pqxx::transaction_base& tx) { tx.exec("SELECT 1/0"); });
        };
    };
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    // The first caller holds the lane until released.
    Fn hold = [&](db::Exec) {
        entered.set_value();
        released.wait();
    };
    std::thread first([&] { groups.run(pool(), {"hold"}, hold); });
    entered.get_future().wait();
    // (caller, its locks, whether it fails)
    const struct {
        const char* name;
        std::vector<std::string> locks;
        bool fail;
    } callers[] = {
        {"a", {"x", "y"}, false}, {"b", {"z"}, false},
        {"c", {"y"}, false},                           // meets a: another group
        {"d", {"w"}, false},      {"e", {"v"}, true},  // fails its group
    };
    std::vector<std::thread> threads;
    std::vector<Fn> fns;
    for (const auto& c : callers) fns.push_back(caller(c.name, c.fail));
    for (std::size_t i = 0; i < std::size(callers); ++i) {
        threads.emplace_back([&, i] {
            const auto r = groups.run(pool(), callers[i].locks, fns[i]);
            std::lock_guard lk(mu);
            outcome[callers[i].name] = r.outcome;
        });
        // One at a time, so that each finds the groups the earlier ones made.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    release.set_value();
    first.join();
    for (auto& t : threads) t.join();

    using O = db::WriteGroups<Fn>::Outcome;
    // a, b and d joined the first waiting group, which e's failure spoiled;
    // c waited in a group of its own.
    EXPECT_EQ(txid["a"], txid["b"]);
    EXPECT_EQ(txid["a"], txid["d"]);
    EXPECT_EQ(txid["a"], txid["e"]);
    EXPECT_NE(txid["a"], txid["c"]);
    EXPECT_EQ(outcome["a"], O::failed_grouped);
    EXPECT_EQ(outcome["e"], O::failed_grouped);
    EXPECT_EQ(outcome["c"], O::committed);
    // Alone, a failure is the caller's own.
    EXPECT_EQ(groups.run(pool(), {"v"}, fns[4]).outcome, O::failed_alone);
    EXPECT_EQ(groups.run(pool(), {"v"}, fns[0]).outcome, O::committed);
}

// Many callers at once over two lanes: each caller's item is written in
// exactly one transaction, with no lock name shared inside it, its outcome
// says whether that transaction stood, and every caller comes back (one
// left asleep hangs the test).
TEST_F(ReportGroupsTest, EveryCallerComesBackOnceItsGroupIsWritten) {
    struct Call {
        int id;
        std::vector<std::string> locks;
        bool fail;
    };
    std::mutex mu;
    std::map<int, int> group_of;  // call -> the group transaction that wrote it
    std::map<int, std::size_t> group_size;
    std::map<int, bool> group_failed;
    int groups_written = 0;
    bool shared_lock = false;
    db::WriteGroups<Call> groups(2, 4, [&](db::Exec ex, const std::vector<Call*>& calls) {
        std::set<std::string> held;
        bool fail = false;
        {
            std::lock_guard lk(mu);
            const int g = groups_written++;
            for (const auto* c : calls) {
                group_of[c->id] = g;
                for (const auto& l : std::set<std::string>(c->locks.begin(), c->locks.end()))
                    if (!held.insert(l).second) shared_lock = true;
                fail = fail || c->fail;
            }
            group_size[g] = calls.size();
            group_failed[g] = fail;
        }
        ex.run([](pqxx::transaction_base& tx) { tx.exec("SELECT 1"); });
        if (fail) ex.run([](pqxx::transaction_base& tx) { tx.exec("SELECT 1/0"); });
    });
    constexpr int kThreads = 12, kEach = 40;
    std::map<int, db::WriteGroups<Call>::Outcome> outcome;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const int id = t * kEach + i;
                // Two of six names, so that many callers meet another's.
                Call c{id,
                       {"n" + std::to_string(id % 6), "n" + std::to_string((id / 6) % 6)},
                       id % 17 == 0};
                const auto r = groups.run(pool(), c.locks, c);
                std::lock_guard lk(mu);
                outcome[id] = r.outcome;
            }
        });
    for (auto& t : threads) t.join();

    using O = db::WriteGroups<Call>::Outcome;
    EXPECT_FALSE(shared_lock);
    ASSERT_EQ(outcome.size(), static_cast<std::size_t>(kThreads * kEach));
    for (const auto& [id, got] : outcome) {
        ASSERT_TRUE(group_of.count(id)) << id;
        const int g = group_of.at(id);
        const auto want = !group_failed.at(g)     ? O::committed
                          : group_size.at(g) == 1 ? O::failed_alone
                                                  : O::failed_grouped;
        EXPECT_EQ(got, want) << id;
    }
}

}  // namespace
