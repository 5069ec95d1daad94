// Reports sent while PostgreSQL is down are written once it is back: the
// real binary on a PostgreSQL cluster of the test's own, stopped and started
// again by its data folder, and a simulated Vesko on a real nats-server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "core/encoding.hpp"
#include "support/agent_simulator.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"
#include "support/spawn.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The trailing slash matters: program names are appended to it directly.
constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin/";

// A cluster in a folder of its own, run as postgres on a loopback port.
class OwnCluster {
  public:
    // The steps depend on their order. Root creates the folder and hands it to postgres, access is
    // cut to the owner, and then initdb runs as postgres inside it. A constructor cannot return a
    // failure, so the outcome is kept in init_ for initialised() and init_output().
    OwnCluster(fs::path data, std::uint16_t port) : data_(std::move(data)), port_(port) {
        fs::create_directories(data_);
        as_postgres({"chown", "postgres:postgres", data_.string()}, false);
        fs::permissions(data_, fs::perms::owner_all);
        init_ = as_postgres({std::string(kPgBin) + "initdb", "-D", data_.string(), "-A", "trust",
                             "-U", "postgres", "-E", "UTF8"});
    }
    // Stops the server also when a failed ASSERT leaves the test early.
    ~OwnCluster() { stop(); }
    bool initialised() const { return init_.code == 0; }
    const std::string& init_output() const { return init_.out; }
    // -w makes pg_ctl wait, up to 60 seconds, until the server is ready, so true means that
    // connections can be made. The socket goes into the data folder, and fsync=off saves disk
    // flushes, which a clean stop does not rely on.
    bool start() {
        return as_postgres({std::string(kPgBin) + "pg_ctl", "-D", data_.string(), "-l",
                            (data_ / "server.log").string(), "-w", "-t", "60", "-o",
                            "-p " + std::to_string(port_) + " -k " + data_.string() +
                                " -c listen_addresses=127.0.0.1 -c fsync=off",
                            "start"})
                   .code == 0;
    }
    // The pid file is there while the server runs, so a second stop, as from the destructor, does
    // nothing. Fast mode disconnects clients; waiting for them could hang, since the binary under
    // test keeps connections open.
    void stop() {
        if (fs::exists(data_ / "postmaster.pid"))
            as_postgres(
                {std::string(kPgBin) + "pg_ctl", "-D", data_.string(), "-m", "fast", "-w", "stop"});
    }
    std::string url() const {
        return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres";
    }

  private:
    // initdb and pg_ctl refuse to run as root, so commands go through runuser by default. The
    // chown in the constructor needs root and passes false.
    static testsupport::Captured as_postgres(std::vector<std::string> argv, bool runuser = true) {
        if (runuser) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
        return testsupport::run_captured(argv);
    }
    fs::path data_;
    std::uint16_t port_;
    testsupport::Captured init_;
};

// Gives the first column of the first row. No row, a NULL and a failed connection all come back as
// an empty string, so callers have to check the effect of a statement separately. Each call opens
// its own connection, which lets it work again after a restart of the cluster.
std::string scalar(const std::string& url, const std::string& sql) {
    try {
        pqxx::connection c(url);
        pqxx::nontransaction tx(c);
        auto r = tx.exec(sql);
        return r.empty() || r[0][0].is_null() ? std::string() : r[0][0].as<std::string>();
    } catch (const std::exception&) {
        return {};
    }
}

TEST(ReportOutage, ReportsSentWhileTheDatabaseIsDownAreWrittenInOrderOnceItIsBack) {
    if (::geteuid() != 0 || !fs::exists(std::string(kPgBin) + "initdb"))
        GTEST_SKIP() << "needs root and PostgreSQL 15 to run a cluster of its own";
    const auto dir = fs::temp_directory_path() / ("report-outage-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    // Declared before the NATS server and the process, so on an early exit it is destroyed after
    // both of them.
    OwnCluster pg(dir / "pg", testsupport::free_port());
    ASSERT_TRUE(pg.initialised()) << pg.init_output();
    ASSERT_TRUE(pg.start());
    testsupport::NatsServer nats(dir / "nats", testsupport::free_port());
    ASSERT_TRUE(nats.ready()) << nats.log();
    auto env = testsupport::base_env(pg.url());
    env["KORVANE_VESKO_NATS_URL"] = nats.url();
    std::unique_ptr<testsupport::OstrelProcess> ostrel;
    ASSERT_TRUE(testsupport::start_ostrel(ostrel, env, [&](testsupport::OstrelProcess& p) {
        return p.wait_http("http://127.0.0.1:" + env.at("KORVANE_UI_PORT") + "/health", 60s);
    })) << ostrel->output();
    const auto subscribed = [&] {
        return ostrel->output().find("vesko_nats: subscribed") != std::string::npos;
    };
    // Waits up to 1200 times 50 ms, one minute. Core NATS hands a message just to those subscribed
    // at that moment, so a report published earlier could be lost.
    for (int i = 0; i < 1200 && !subscribed(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(subscribed()) << ostrel->output();

    const auto agent = core::new_uuid_v4();
    // Has to follow the start of the binary, because the cluster began empty and the agents table
    // is not there before. scalar() hides an error, so the count below is what proves the insert.
    scalar(pg.url(),
           "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES ('" +
               agent + "', 'web1', canonical_now(), canonical_now(), 'active', 'web1')");
    ASSERT_EQ(scalar(pg.url(), "SELECT count(*) FROM agents"), "1");
    testsupport::AgentSimulator vesko({nats.url(), agent, std::nullopt});
    // Each report declares a host of its own: report 3 names h3.outage.test at 00:00:03. The
    // seconds are a zero plus n, so n has to stay a single digit.
    const auto report = [&](int n) {
        const std::string host = "h" + std::to_string(n) + ".outage.test";
        return nlohmann::json{
            {"agent_id", agent},
            {"hostname", "web1"},
            {"timestamp", "2026-12-19T00:00:0" + std::to_string(n) + "Z"},
            {"declared_targets", {host}},
            {"scan_results",
             {{{"target", host}, {"port", 443}, {"findings", nlohmann::json::array()}}}}}
            .dump();
    };

    pg.stop();
    // An empty answer here means that the database cannot be reached; a running one would give
    // "1".
    ASSERT_EQ(scalar(pg.url(), "SELECT 1"), "");
    constexpr int kReports = 6;
    for (int n = 1; n <= kReports; ++n) {
        ASSERT_EQ(vesko.publish("report", report(n)), "");
        std::this_thread::sleep_for(100ms);
    }
    vesko.flush();
    // Waits at most about 5 seconds for the line and does not fail without it. The further 2
    // seconds keep the database down a while longer before it returns.
    for (int i = 0; i < 100 && ostrel->output().find("holding reports") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(pg.start());

    const auto scans = [&] {
        return scalar(pg.url(), "SELECT count(*) FROM scans WHERE hostname LIKE '%.outage.test'");
    };
    // Polls for 15 seconds or more, since each round also runs a query, and ends early once the
    // six scans are there.
    for (int i = 0; i < 300 && scans() != std::to_string(kReports); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(scans(), std::to_string(kReports)) << ostrel->output();
    // Written in the order they came: the last report's declarations stand.
    EXPECT_EQ(scalar(pg.url(), "SELECT string_agg(hostname, ',') FROM agent_declared_targets"),
              "h" + std::to_string(kReports) + ".outage.test");
    EXPECT_NE(ostrel->output().find("vesko_nats: held reports written"), std::string::npos)
        << ostrel->output();
    // The server kept serving through the outage.
    EXPECT_TRUE(
        ostrel->wait_http("http://127.0.0.1:" + env.at("KORVANE_UI_PORT") + "/health", 10s));
    // The process goes first, then the cluster, then their folder. The error_code form keeps a
    // failed removal from throwing.
    ostrel.reset();
    pg.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
