// A report that repeats its agent's previous one, while nothing its writes
// depend on changed since, only stamps its rows again: every table must be
// left as the full write leaves it, time stamps moved alike. A report that
// differs, or rows another writer changed in between, take the full write.
//
// Each case runs in two databases: in one the repeat may be stamped again,
// in the other it is written through a pool that remembers no write.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "db/inventory/scans.hpp"
#include "fixture.hpp"
#include "services/intake/report.hpp"
#include "support/database.hpp"
#include "tables.hpp"

namespace wr = wire::report::v1;
namespace ws = wire::scan::v1;

namespace {

constexpr int kAgents = 4;  // of the cases
constexpr int kFleet = 16;  // of the repeats written together

using intaketest::agent_id;

std::string host(const std::string& label, int i) {
    return label + std::to_string(i) + ".repeat.test";
}

// Agent i's report: two certificates on disk in a swept folder, a scan of
// the first one's name and a scan of a name of its own; odd agents declare
// that name.
wr::AgentReport fleet_report(int i) {
    const std::string n = std::to_string(i);
    wr::AgentReport r;
    r.agent_id = agent_id(i);
    r.hostname = host("host", i);
    r.cert_dirs = {"/etc/app"};
    r.local_certs =
        std::vector<wr::LocalCert>{intaketest::disk_cert("1" + n, "/etc/app/a.pem", host("a", i)),
                                   intaketest::disk_cert("2" + n, "/etc/app/b.pem", host("b", i))};
    r.scan_results = std::vector<ws::ScanResult>{intaketest::served_scan(host("a", i), "3" + n),
                                                 intaketest::served_scan(host("s", i), "4" + n)};
    r.scan_interval_seconds = 21600;
    if (i % 2) r.declared_targets = std::vector<std::string>{host("s", i) + ":443"};
    return r;
}

using intaketest::Tables;

Tables tables(db::Pool& pool, const std::string& since) {
    return intaketest::tables(pool, since, kFleet);
}

void expect_same_tables(const Tables& got, const Tables& want) {
    intaketest::expect_same_tables(got, want, "after the full write");
}

// A fleet's estate in a database of its own, written through the intake.
class Estate {
  public:
    explicit Estate(int agents = kAgents) : agents_(agents) {
        testsupport::with_activity_feed(state_, db_.pool());
        exec(
            "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn)"
            " SELECT ('00000000-0000-4000-8000-' || lpad(g::text, 12, '0'))::uuid,"
            " 'web' || g, canonical_now(), canonical_now(), 'active', 'web' || g"
            " FROM generate_series(1, " +
            std::to_string(agents) + ") g");
    }
    void exec(const std::string& sql) {
        state_.pool->autocommit([&](pqxx::nontransaction& tx) { tx.exec(sql); });
    }
    void report(const wr::AgentReport& r) {
        agent::process_agent_report(state_, testsupport::typed_agent(r.agent_id), r);
    }
    void report_fleet() {
        for (int i = 0; i < agents_; ++i) report(fleet_report(i));
    }
    // All at once, while a held table lock keeps the lanes busy with the
    // first reports, so that the later ones wait and are written together.
    void report_fleet_together() {
        pqxx::connection hold(db_.url());
        pqxx::work lock(hold);
        lock.exec("LOCK TABLE certificate_observations IN EXCLUSIVE MODE");
        std::vector<std::thread> threads;
        for (int i = 0; i < agents_; ++i) {
            threads.emplace_back([this, i] { report(fleet_report(i)); });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        lock.commit();
        for (auto& t : threads) t.join();
    }
    // Through a pool of its own, which remembers no earlier write, as after
    // a restart: the full write.
    void report_afresh(const wr::AgentReport& r) {
        auto& state = afresh_.emplace_back();
        testsupport::with_activity_feed(state, db::Pool::connect(db_.url(), 4));
        agent::process_agent_report(state, testsupport::typed_agent(r.agent_id), r);
    }
    void report_fleet_afresh() {
        for (int i = 0; i < agents_; ++i) report_afresh(fleet_report(i));
    }
    std::string now() { return intaketest::database_now(*state_.pool); }
    db::Pool& pool() { return *state_.pool; }

  private:
    int agents_;
    testsupport::TestDatabase db_;
    AppState state_;
    std::deque<AppState> afresh_;  // kept, so that no later pool takes a remembered one's place
};

class RepeatReportTest : public intaketest::DbTest {};

TEST_F(RepeatReportTest, RepeatedReportsLeaveWhatFullWritesLeave) {
    Estate fast(kFleet), full(kFleet);
    // The first reports create the rows, the second ones confirm their
    // assets' blast radius; the third ones only stamp them and are remembered.
    for (auto* e : {&fast, &full})
        for (int i = 0; i < 3; ++i) e->report_fleet();
    // One by one, then together.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto since_fast = fast.now(), since_full = full.now();
        const auto before = agent::reports_stamped_again();
        const auto grouped = agent::reports_written_in_groups();
        if (round == 0) {
            fast.report_fleet();
        } else {
            fast.report_fleet_together();
            EXPECT_GT(agent::reports_written_in_groups(), grouped);
        }
        const auto stamped = agent::reports_stamped_again();
        full.report_fleet_afresh();
        EXPECT_EQ(stamped - before, std::size_t{kFleet});
        EXPECT_EQ(agent::reports_stamped_again(), stamped);
        const auto got = tables(fast.pool(), since_fast);
        expect_same_tables(got, tables(full.pool(), since_full));
        // What the comparison covers: the repeat moved the agent's and the
        // servings' last seen, and kept the first seen.
        ASSERT_TRUE(got.count("servings"));
        for (const auto& row : got.at("servings")) {
            EXPECT_NE(row.find("\"last_vesko_seen_at\": \"<moved>\""), std::string::npos) << row;
            EXPECT_NE(row.find("\"created_at\": \"<kept>\""), std::string::npos) << row;
        }
        for (const auto& row : got.at("agents"))
            EXPECT_NE(row.find("\"last_seen\": \"<moved>\""), std::string::npos) << row;
    }
}

// What happens between agent 0's remembered report and its next one.
struct Case {
    const char* name;
    std::string sql;  // another writer's change, if any
    std::function<wr::AgentReport()> report = [] { return fleet_report(0); };
    bool stamped_again = false;  // the repeat may still be only stamped
};

TEST_F(RepeatReportTest, ChangesSinceTheRememberedWriteTakeTheFullWrite) {
    const std::string a0 = agent_id(0);
    const std::string s0_target = db::scans::synthetic_target_id(host("s", 0), 443);
    const std::vector<Case> cases = {
        {"a serving deleted", "DELETE FROM servings WHERE hostname = '" + host("s", 0) + "'"},
        {"a serving unhealthy",
         "UPDATE servings SET agent_status = 'unhealthy' WHERE hostname = '" + host("a", 0) + "'"},
        {"a file path retired",
         "UPDATE certificate_observations SET cert_file_path = NULL,"
         " cert_file_path_retired_at = canonical_now() WHERE cert_file_path = '/etc/app/a.pem'"
         " AND vesko_id = '" +
             a0 + "'"},
        {"an observation deleted",
         "DELETE FROM certificate_observations WHERE cert_file_path = '/etc/app/b.pem'"
         " AND vesko_id = '" +
             a0 + "'"},
        {"a record and its serving deleted",
         "DELETE FROM servings WHERE hostname = '" + host("b", 0) +
             "'; DELETE FROM hostname_records WHERE hostname = '" + host("b", 0) + "'"},
        {"a record's proof reset",
         "UPDATE hostname_records SET proof_state = 'candidate', last_served_observed_at = NULL"
         " WHERE hostname = '" +
             host("s", 0) + "'"},
        {"an asset deleted",
         "DELETE FROM inventory_assets WHERE asset_key = '" + host("b", 0) + ":443'"},
        {"an identity's subject changed",
         "UPDATE cert_identities SET subject = 'elsewhere.repeat.test' WHERE subject = '" +
             host("s", 0) + "'"},
        {"another agent declares the name",
         "INSERT INTO agent_declared_targets (agent_id, hostname, port) VALUES ('" + agent_id(2) +
             "', '" + host("s", 0) + "', 443)"},
        {"a renewal open for a scanned target",
         "INSERT INTO renewals (id, target_id, method, status, started_at) VALUES"
         " ('00000000-0000-4000-8000-0000000000aa', '" +
             s0_target + "', 'acme', 'pending', canonical_now())"},
        {"a watchlist entry with a webhook",
         "INSERT INTO watchlist (id, target_id, score_threshold, webhook_url) VALUES"
         " ('watch-repeat', '" +
             s0_target + "', 99, 'https://hooks.repeat.test/x')"},
        {"a new certificate in a file", "",
         [] {
             auto r = fleet_report(0);
             (*r.local_certs)[1] = intaketest::disk_cert("90", "/etc/app/b.pem", host("b", 0));
             return r;
         }},
        {"a file gone from the swept folder", "",
         [] {
             auto r = fleet_report(0);
             r.local_certs->erase(r.local_certs->begin());
             return r;
         }},
        {"a scan of a new name", "",
         [] {
             auto r = fleet_report(0);
             r.scan_results->push_back(intaketest::served_scan(host("n", 0), "91"));
             return r;
         }},
        {"a scan that scores differently", "",
         [] {
             auto r = fleet_report(0);
             (*r.scan_results)[1].certificate->days_to_expiry = 200;
             return r;
         }},
        // Another agent's rows are not what this report's writes read.
        {"another agent's serving deleted",
         "DELETE FROM servings WHERE hostname = '" + host("s", 1) + "'",
         [] { return fleet_report(0); }, true},
        {"a renewal open for another agent's target",
         "INSERT INTO renewals (id, target_id, method, status, started_at) VALUES"
         " ('00000000-0000-4000-8000-0000000000ab', '" +
             db::scans::synthetic_target_id(host("s", 1), 443) +
             "', 'acme', 'pending', canonical_now())",
         [] { return fleet_report(0); }, true},
        // Stamps another writer moves leave nothing for a full write to mend.
        {"stamps moved back by another writer",
         "UPDATE servings SET last_vesko_seen_at = '2026-01-01T00:00:00+00:00',"
         " updated_at = '2026-01-01T00:00:00+00:00' WHERE agent_id = '" +
             a0 +
             "'; UPDATE certificate_observations SET last_observed_at = '2026-01-01T00:00:00+00:00'"
             " WHERE vesko_id = '" +
             a0 + "'",
         [] { return fleet_report(0); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Estate fast, full;
        for (auto* e : {&fast, &full}) {
            for (int i = 0; i < 3; ++i) e->report_fleet();
            if (!c.sql.empty()) e->exec(c.sql);
        }
        const auto since_fast = fast.now(), since_full = full.now();
        const auto before = agent::reports_stamped_again();
        fast.report(c.report());
        EXPECT_EQ(agent::reports_stamped_again() - before, c.stamped_again ? 1u : 0u);
        full.report_afresh(c.report());
        expect_same_tables(tables(fast.pool(), since_fast), tables(full.pool(), since_full));
    }
}

}  // namespace

namespace {

// A column a repeat's conditions leave out would be a change no repeat
// sees: each table's condition names every column but the stamps.
TEST_F(RepeatReportTest, StampConditionsNameEveryOtherColumn) {
    const std::map<std::string, std::set<std::string>> stamps = {
        {"agents", {"last_seen", "last_seen_from_ip"}},
        {"cert_identities", {"updated_at"}},
        {"certificate_observations", {"last_observed_at"}},
        {"hostname_records", {"last_served_observed_at", "updated_at"}},
        {"servings", {"last_vesko_seen_at", "updated_at"}},
        {"inventory_assets",
         {"risk_score", "last_probe_score", "last_probe_scan_id", "last_probe_at", "updated_at"}},
    };
    for (const auto& [table, moved] : stamps) {
        SCOPED_TRACE(table);
        const std::string condition =
            one("SELECT pg_get_triggerdef(oid) FROM pg_trigger WHERE tgname ="
                " 'report_repeat_update' AND tgrelid = $1::regclass",
                table);
        for (const auto& row : exec("SELECT column_name::text FROM information_schema.columns"
                                    " WHERE table_schema = 'public' AND table_name = $1",
                                    table)) {
            const std::string column = row[0].as<std::string>();
            if (moved.count(column)) continue;
            for (const std::string version : {"old.", "new."})
                EXPECT_TRUE(std::regex_search(
                    condition, std::regex("[^a-z_]" + version + column + "[^a-z0-9_]")))
                    << version << column;
        }
    }
}

}  // namespace
