// The local default as a user runs it: `bash scripts/run` on a state folder
// and ports of its own, the first operator made beside the running server,
// an agent enrolled with a token minted through the API, connected to the
// local nats-server over mutual TLS without a manual step, and its report
// landing. Everything the script started is stopped by pid at the end.
//
// Needs root (PostgreSQL runs as postgres, nats-server in its own mount
// namespace); skipped otherwise.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <pqxx/pqxx>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crypto/keys.hpp"
#include "crypto/openssl.hpp"
#include "support/agent_simulator.hpp"
#include "support/binary_nats_test.hpp"
#include "support/csr.hpp"
#include "support/enroll_client.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"
#include "support/scan_pki.hpp"
#include "support/spawn.hpp"
#include "support/swappable_tls.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

// A process that has ended but is not yet reaped counts as gone.
bool alive(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    const auto stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) != "Z";
}

// PostgreSQL's postmaster removes its pid file a moment before it exits.
bool gone_soon(pid_t pid) {
    for (int i = 0; i < 50 && alive(pid); ++i) std::this_thread::sleep_for(100ms);
    return !alive(pid);
}

// The first line of a pid file (postmaster.pid holds more).
pid_t pid_in(const fs::path& file) {
    std::ifstream in(file);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

constexpr const char* kPorts[] = {"KORVANE_PG_PORT",     "KORVANE_NATS_PORT",
                                  "KORVANE_UI_PORT",     "KORVANE_VESKO_REST_PORT",
                                  "KORVANE_ENROLL_PORT", "KORVANE_NATS_MONITOR_PORT"};

class LocalRun : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::can_overlay_etc()) GTEST_SKIP() << "needs root for unshare --mount";
        char tmpl[] = "/tmp/korvane-local-run-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        state_ = tmpl;
        work_ = state_.string() + "-client";
        fs::create_directories(work_);
        for (const char* name : kPorts) env_[name] = std::to_string(testsupport::free_port());
        env_["KORVANE_STATE_DIR"] = state_.string();
        env_["KORVANE_BUILD_DIR"] = fs::path(KORVANE_OSTREL_BIN).parent_path().string();
        env_["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    }
    void TearDown() override {
        server_.reset();
        // Whatever is still up after a failed test, by the pids it left.
        for (const auto& f : {state_ / "nats" / "nats.pid", state_ / "ostrel.pid"})
            if (const pid_t p = pid_in(f); alive(p)) ::kill(p, SIGKILL);
        if (!state_.empty() && fs::exists(state_ / "pg" / "postmaster.pid"))
            testsupport::run_captured({"runuser", "-u", "postgres", "--",
                                       "/usr/lib/postgresql/15/bin/pg_ctl", "-D",
                                       (state_ / "pg").string(), "-m", "immediate", "stop"});
        std::error_code ec;
        if (!state_.empty()) fs::remove_all(state_, ec);
        if (!work_.empty()) fs::remove_all(work_, ec);
    }

    std::unique_ptr<testsupport::OstrelProcess> run_script(std::vector<std::string> args) {
        args.insert(args.begin(), std::string(KORVANE_SOURCE_DIR) + "/scripts/run");
        return std::make_unique<testsupport::OstrelProcess>(testsupport::Program{"/bin/bash"}, args,
                                                            env_, work_.string());
    }
    std::string url(const char* port, const std::string& path) {
        return "http://127.0.0.1:" + env_.at(port) + path;
    }
    testsupport::HttpResult post(const std::string& path, const std::string& body) {
        testsupport::HttpOptions o;
        o.headers = {"Content-Type: application/json", "Cookie: " + cookie_};
        return testsupport::http_request("POST", url("KORVANE_UI_PORT", path), body, o);
    }
    std::string token() {
        auto r = post("/api/ca/token", "");
        EXPECT_EQ(r.status, 200) << r.body;
        if (r.status != 200) return "";
        tokens_.push_back(nlohmann::json::parse(r.body).at("token").get<std::string>());
        return tokens_.back();
    }
    // Enrolls `host` with a fresh token; the agent's id and certificate files.
    std::pair<std::string, testsupport::AgentCert> enroll(const std::string& host) {
        const auto key = testsupport::make_agent_csr(work_, host, host);
        auto r = testsupport::enroll("https://localhost:" + env_.at("KORVANE_ENROLL_PORT"),
                                     chain_.string(), token(), host, key.csr_pem);
        EXPECT_EQ(r.http.status, 200) << r.http.body << r.http.error;
        if (!r.body) return {};
        testsupport::AgentCert cert{work_ / (host + ".crt"), key.key_file,
                                    state_ / "nats" / "tls" / "ca.crt"};
        testsupport::write_file(cert.cert_file, (*r.body)["cert_pem"].get<std::string>());
        return {(*r.body)["agent_id"].get<std::string>(), cert};
    }
    // Connects as soon as nats-server has read the file that admits the agent.
    std::unique_ptr<testsupport::AgentSimulator> connect(const std::string& agent,
                                                         const testsupport::AgentCert& cert) {
        const auto nats = "tls://127.0.0.1:" + env_.at("KORVANE_NATS_PORT");
        std::string last;
        for (int i = 0; i < 100; ++i) {
            try {
                return std::make_unique<testsupport::AgentSimulator>(
                    testsupport::AgentSimulator::Options{nats, agent, cert});
            } catch (const std::exception& e) {
                last = e.what();
            }
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "agent never connected: " << last
                      << testsupport::read_file(state_ / "nats" / "nats.log");
        return nullptr;
    }
    // A value the script keeps in the state folder's .env.
    std::string kept(const std::string& name) {
        std::istringstream in(testsupport::read_file(state_ / ".env"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
        return "";
    }
    // A connection to the cluster's database as `user`, with `password`
    // (none: no password at all).
    std::string pg_url(const std::string& user, const std::string& password,
                       const std::string& database = "ostrel") {
        return "postgresql://" + user + (password.empty() ? "" : ":" + password) +
               "@127.0.0.1:" + env_.at("KORVANE_PG_PORT") + "/" + database;
    }
    std::string admin_url() { return pg_url("postgres", kept("KORVANE_PG_SUPERUSER_PASSWORD")); }
    // Why a connection was refused; empty when it was not.
    static std::string refusal(const std::string& url) {
        try {
            pqxx::connection c(url);
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    std::string eventually(const std::string& sql, const std::string& want) {
        pqxx::connection c(admin_url());
        std::string got;
        // A loaded machine can take many seconds for a report's round trip.
        for (int i = 0; i < 600 && got != want; ++i) {
            pqxx::nontransaction tx(c);
            auto r = tx.exec(sql);
            got = r.empty() || r[0][0].is_null() ? "<none>" : r[0][0].as<std::string>();
            if (got != want) std::this_thread::sleep_for(100ms);
        }
        return got;
    }

    fs::path state_, work_, chain_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<testsupport::OstrelProcess> server_;
    std::string cookie_;
    std::vector<std::string> tokens_;
};

}  // namespace

TEST_F(LocalRun, AnEnrolledAgentConnectsReportsAndStaysInItsLane) {
    const auto ui_port = env_.at("KORVANE_UI_PORT");
    server_ = run_script({});
    ASSERT_TRUE(server_->wait_http(url("KORVANE_UI_PORT", "/health"), 180s)) << server_->output();

    // Secrets stay with root; the cluster's user may only pass through.
    EXPECT_EQ(testsupport::file_mode(state_) & 077, 010u);
    EXPECT_EQ(testsupport::file_mode(state_ / ".env"), 0600u);
    for (const char* key : {"server.key", "ostrel-client.key"})
        EXPECT_EQ(testsupport::file_mode(state_ / "nats" / "tls" / key), 0600u) << key;
    const auto dotenv = testsupport::read_file(state_ / ".env");
    for (const char* line :
         {"KORVANE_VESKO_NATS_URL=tls://127.0.0.1:", "KORVANE_NATS_SERVER_CONF_PATH=",
          "KORVANE_VESKO_NATS_CLIENT_KEY=", "KORVANE_UI_PORT=", "KORVANE_ENROLL_PORT="})
        EXPECT_THAT(dotenv, HasSubstr(line));
    EXPECT_THAT(dotenv, HasSubstr("KORVANE_UI_PORT=" + env_.at("KORVANE_UI_PORT") + "\n"));

    // Every connection to the cluster needs its password, the superuser's
    // and the Ostrel's role's alike, whoever makes it.
    const auto own = kept("KORVANE_PG_PASSWORD");
    const auto super = kept("KORVANE_PG_SUPERUSER_PASSWORD");
    ASSERT_EQ(own.size(), 48u);
    ASSERT_EQ(super.size(), 48u);
    EXPECT_NE(own, super);
    for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
             {"postgres", ""}, {"ostrel", ""}, {"postgres", own}, {"ostrel", super}}) {
        EXPECT_THAT(refusal(pg_url(user, password)), HasSubstr("password"))
            << user << " with " << (password.empty() ? "no password" : "another's password");
    }
    EXPECT_EQ(refusal(pg_url("ostrel", own)), "");
    EXPECT_EQ(refusal(admin_url()), "");
    // The Ostrel itself is given its own role's password, not the superuser's.
    const auto environ = testsupport::read_file(
        "/proc/" + std::to_string(pid_in(state_ / "ostrel.pid")) + "/environ");
    EXPECT_THAT(environ, HasSubstr(own));
    EXPECT_THAT(environ, Not(HasSubstr(super)));
    // Over the cluster's own socket too, as another local user.
    const auto as_nobody = testsupport::run_captured(
        {"runuser", "-u", "nobody", "--", "psql", "-w", "-h", "127.0.0.1", "-p",
         env_.at("KORVANE_PG_PORT"), "-U", "postgres", "-d", "postgres", "-c", "SELECT 1"});
    EXPECT_NE(as_nobody.code, 0) << as_nobody.out;
    const auto socket = testsupport::run_captured(
        {"runuser", "-u", "postgres", "--", "psql", "-w", "-h", (state_ / "pg").string(), "-p",
         env_.at("KORVANE_PG_PORT"), "-U", "postgres", "-d", "postgres", "-c", "SELECT 1"});
    EXPECT_NE(socket.code, 0) << socket.out;
    EXPECT_THAT(socket.out, HasSubstr("password"));

    // The Ostrel's own database role is no superuser, and owns what it made.
    EXPECT_EQ(eventually("SELECT string_agg(DISTINCT a.usename || ':' || r.rolsuper::text, ',')"
                         " FROM pg_stat_activity a JOIN pg_roles r ON r.rolname = a.usename"
                         " WHERE a.datname = 'ostrel' AND a.pid <> pg_backend_pid()",
                         "ostrel:false"),
              "ostrel:false");
    EXPECT_EQ(eventually("SELECT count(*)::text FROM pg_tables WHERE schemaname = 'public'"
                         " AND tableowner <> 'ostrel'",
                         "0"),
              "0");

    // The first operator, made while the server runs.
    const auto pw = work_ / "admin.pw";
    testsupport::write_file(pw, "local run admin password\n");
    auto admin = run_script({"create-admin", "--username", "admin", "--password-file", "admin.pw"});
    ASSERT_EQ(admin->wait_exit(120s), 0) << admin->output();
    EXPECT_THAT(admin->output(), HasSubstr("created super administrator admin"));
    EXPECT_THAT(admin->output(), Not(HasSubstr("local run admin password")));
    ASSERT_TRUE(server_->running());

    testsupport::HttpOptions json;
    json.headers = {"Content-Type: application/json"};
    const auto login = testsupport::http_request(
        "POST", url("KORVANE_UI_PORT", "/api/auth/login"),
        nlohmann::json{{"username", "admin"}, {"password", "local run admin password"}}.dump(),
        json);
    ASSERT_EQ(login.status, 200) << login.body;
    cookie_ = login.header("set-cookie").substr(0, login.header("set-cookie").find(';'));

    const auto chain = testsupport::http_get(url("KORVANE_VESKO_REST_PORT", "/api/ca/chain"));
    ASSERT_EQ(chain.status, 200) << chain.body;
    chain_ = work_ / "chain.pem";
    testsupport::write_file(chain_, chain.body);

    const auto [a, cert_a] = enroll("web1.internal");
    ASSERT_FALSE(a.empty());
    auto vesko_a = connect(a, cert_a);
    ASSERT_TRUE(vesko_a);

    const std::string scan =
        R"({"target":"shop.internal","port":443,"findings":[],"certificate":{"subject":"shop.internal",)"
        R"("issuer":"Test CA","serial":"0A","not_before":"2026-01-01T00:00:00Z",)"
        R"("not_after":"2027-01-01T00:00:00Z","sans":["shop.internal"],"key_type":"ECDSA",)"
        R"("key_size":256,"sig_alg":"ecdsa-with-SHA256","days_to_expiry":100}})";
    EXPECT_EQ(vesko_a->publish("report", R"({"agent_id":")" + a +
                                             R"(","hostname":"web1.internal",)"
                                             R"("timestamp":"2026-12-19T00:00:00Z",)"
                                             R"("scan_results":[)" +
                                             scan + "]}"),
              "");
    EXPECT_EQ(eventually("SELECT agent_id::text FROM scans WHERE hostname = 'shop.internal'", a),
              a);
    EXPECT_EQ(eventually("SELECT message FROM activity_events WHERE category = 'scan'",
                         "Scan completed for `shop.internal` - score 100 (Exceptional)"),
              "Scan completed for `shop.internal` - score 100 (Exceptional)");

    // A second agent may not speak on the first one's subjects.
    const auto [b, cert_b] = enroll("web2.internal");
    ASSERT_FALSE(b.empty());
    auto vesko_b = connect(b, cert_b);
    ASSERT_TRUE(vesko_b);
    EXPECT_EQ(vesko_b->publish_raw("korvane.vesko." + a + ".heartbeat", "{}"), "");
    vesko_b->flush();
    for (int i = 0; i < 100 && vesko_b->permission_errors().empty(); ++i)
        std::this_thread::sleep_for(50ms);
    const auto refused = vesko_b->permission_errors();
    ASSERT_FALSE(refused.empty());
    EXPECT_THAT(refused[0], HasSubstr("Permissions Violation for Publish to \"korvane.vesko." + a));
    // A nats-server that no longer completes a reload (stopped here) is
    // restarted by the script, and the agent enrolled meanwhile gets in.
    const pid_t stuck = pid_in(state_ / "nats" / "nats.pid");
    ASSERT_TRUE(alive(stuck));
    ::kill(stuck, SIGSTOP);
    const auto [c, cert_c] = enroll("web3.internal");
    ASSERT_FALSE(c.empty());
    bool restarted = false;
    for (int i = 0; i < 600 && !restarted; ++i) {
        const pid_t now = pid_in(state_ / "nats" / "nats.pid");
        restarted = now > 0 && now != stuck && alive(now);
        if (!restarted) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(restarted) << server_->output();
    EXPECT_FALSE(alive(stuck));
    EXPECT_THAT(server_->output(), HasSubstr("nats-server did not reload its configuration"));
    auto vesko_c = connect(c, cert_c);
    EXPECT_TRUE(vesko_c);
    vesko_a.reset();
    vesko_b.reset();
    vesko_c.reset();

    // Stopping the script stops the Ostrel, nats-server and PostgreSQL.
    const pid_t ostrel = pid_in(state_ / "ostrel.pid");
    const pid_t nats = pid_in(state_ / "nats" / "nats.pid");
    const pid_t postgres = pid_in(state_ / "pg" / "postmaster.pid");
    ASSERT_TRUE(alive(ostrel) && alive(nats) && alive(postgres));
    ::kill(server_->pid(), SIGTERM);
    EXPECT_TRUE(server_->wait_exit(60s).has_value()) << server_->output();
    EXPECT_FALSE(alive(ostrel));
    EXPECT_FALSE(alive(nats));
    EXPECT_TRUE(gone_soon(postgres));
    // Nothing it printed shows a key, a token or a password.
    std::vector<std::string> secrets = {"local run admin password", "PRIVATE KEY"};
    secrets.insert(secrets.end(), tokens_.begin(), tokens_.end());
    std::istringstream lines(dotenv);
    for (std::string line; std::getline(lines, line);)
        for (const char* name :
             {"KORVANE_CA_KEY_PASSPHRASE=", "APP_SECRET=", "KORVANE_BADGE_HMAC_FALLBACK=",
              "KORVANE_PG_PASSWORD=", "KORVANE_PG_SUPERUSER_PASSWORD="})
            if (line.rfind(name, 0) == 0) secrets.push_back(line.substr(std::strlen(name)));
    ASSERT_EQ(secrets.size(), 2u + tokens_.size() + 5u);
    const auto out = server_->output() + admin->output();
    for (const auto& secret : secrets) EXPECT_THAT(out, Not(HasSubstr(secret)));

    // The next plain run serves on the kept ports with the material it has.
    const auto server_cert = testsupport::read_file(state_ / "nats" / "tls" / "server.crt");
    for (const char* name : kPorts) env_.erase(name);
    server_ = run_script({});
    ASSERT_TRUE(server_->wait_http("http://127.0.0.1:" + ui_port + "/health", 120s))
        << server_->output();
    EXPECT_EQ(testsupport::read_file(state_ / "nats" / "tls" / "server.crt"), server_cert);
    ::kill(server_->pid(), SIGTERM);
    EXPECT_TRUE(server_->wait_exit(60s).has_value()) << server_->output();
}

TEST_F(LocalRun, AStateFolderOfAnEarlierRunTakesPasswordsAndKeepsItsData) {
    // A cluster as earlier runs made it, every local connection trusted,
    // with a row of its own, still running (its Ostrel stopped).
    const auto pg = (state_ / "pg").string();
    const auto as_postgres = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
        return testsupport::run_captured(argv);
    };
    ASSERT_EQ(testsupport::run_captured({"chown", "root:postgres", state_.string()}).code, 0);
    ASSERT_EQ(testsupport::run_captured({"chmod", "710", state_.string()}).code, 0);
    ASSERT_EQ(testsupport::run_captured(
                  {"install", "-d", "-o", "postgres", "-g", "postgres", "-m", "700", pg})
                  .code,
              0);
    const auto init = as_postgres(
        {"/usr/lib/postgresql/15/bin/initdb", "-D", pg, "-A", "trust", "-U", "postgres"});
    ASSERT_EQ(init.code, 0) << init.out;
    const auto start = [&] {
        return as_postgres(
            {"/usr/lib/postgresql/15/bin/pg_ctl", "-D", pg, "-l", pg + "/server.log", "-w", "-o",
             "-p " + env_.at("KORVANE_PG_PORT") + " -k " + pg + " -c listen_addresses=127.0.0.1",
             "start"});
    };
    const auto started = start();
    ASSERT_EQ(started.code, 0) << started.out;
    {
        pqxx::connection c(pg_url("postgres", "", "postgres"));
        pqxx::nontransaction tx(c);
        tx.exec("CREATE ROLE ostrel LOGIN");
        tx.exec("CREATE DATABASE ostrel");
    }
    {
        pqxx::connection c(pg_url("postgres", ""));
        pqxx::nontransaction tx(c);
        tx.exec("CREATE TABLE kept (v text)");
        tx.exec("INSERT INTO kept VALUES ('from an earlier run')");
    }

    // The next run of the script, a subcommand's: the Ostrel's role signs in
    // with its password.
    auto run = run_script({"wait-db", "--timeout-secs", "60"});
    ASSERT_EQ(run->wait_exit(180s), 0) << run->output();
    // It stopped the cluster to move it, and again on its way out.
    const auto restarted = start();
    ASSERT_EQ(restarted.code, 0) << restarted.out;

    EXPECT_EQ(testsupport::file_mode(state_ / ".env"), 0600u);
    const auto own = kept("KORVANE_PG_PASSWORD");
    ASSERT_FALSE(own.empty());
    EXPECT_THAT(testsupport::read_file(state_ / "pg" / "pg_hba.conf"), Not(HasSubstr(" trust")));
    for (const char* user : {"postgres", "ostrel"})
        EXPECT_THAT(refusal(pg_url(user, "")), HasSubstr("password")) << user;
    EXPECT_EQ(refusal(pg_url("ostrel", own)), "");
    EXPECT_EQ(eventually("SELECT string_agg(v, ',') FROM kept", "from an earlier run"),
              "from an earlier run");
    EXPECT_EQ(eventually("SELECT tableowner FROM pg_tables WHERE tablename = 'kept'", "ostrel"),
              "ostrel");
    // A later run signs in with the passwords it kept.
    auto again = run_script({"wait-db", "--timeout-secs", "60"});
    ASSERT_EQ(again->wait_exit(180s), 0) << again->output();
    EXPECT_EQ(kept("KORVANE_PG_PASSWORD"), own);
}

namespace {

// The README's road: each block under a "<!-- road: NAME -->" marker is an
// indented code block of shell commands, taken as it stands.
std::map<std::string, std::string> readme_road() {
    std::istringstream in(testsupport::read_file(fs::path(KORVANE_SOURCE_DIR) / "README.md"));
    std::map<std::string, std::string> blocks;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::string marker = "<!-- road: ";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto at = lines[i].find(marker);
        if (at == std::string::npos) continue;
        const auto name =
            lines[i].substr(at + marker.size(), lines[i].find(" -->") - at - marker.size());
        std::size_t j = i + 1;
        while (j < lines.size() && lines[j].find_first_not_of(' ') == std::string::npos) ++j;
        const auto indent = lines[j].find_first_not_of(' ');
        std::string block;
        for (; j < lines.size(); ++j) {
            const auto first = lines[j].find_first_not_of(' ');
            if (first != std::string::npos && first < indent) break;
            block += (first == std::string::npos ? "" : lines[j].substr(indent)) + "\n";
        }
        blocks[name] = block;
    }
    return blocks;
}

// An endpoint's own values in place of the README's example ones; a
// missing example is a README that drifted from this test.
std::string with(std::string block, const std::vector<std::pair<std::string, std::string>>& subs) {
    for (const auto& [from, to] : subs) {
        const auto at = block.find(from);
        EXPECT_NE(at, std::string::npos) << "the README's block no longer holds " << from << ":\n"
                                         << block;
        if (at != std::string::npos) block.replace(at, from.size(), to);
    }
    return block;
}

class ReadmeRoad : public LocalRun {
  protected:
    // The state folder named as the set-up lets one be named: relative, so
    // taken from the checkout's root, while every command runs elsewhere.
    void SetUp() override {
        LocalRun::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fs::remove_all(state_);
        auto tmpl = (fs::path(env_.at("KORVANE_BUILD_DIR")) / "road-state-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        state_ = tmpl;
        env_["KORVANE_STATE_DIR"] = fs::relative(state_, KORVANE_SOURCE_DIR).string();
        ASSERT_NE(env_["KORVANE_STATE_DIR"].front(), '/');
    }
    // Runs a block after the variables of step 0, in the walk folder, with
    // no more environment than an operator's shell (no ports: the block
    // reads them from the state folder's .env).
    testsupport::Captured step(const std::string& name,
                               const std::vector<std::pair<std::string, std::string>>& subs = {}) {
        EXPECT_TRUE(road_.count(name)) << "the README has no road block " << name;
        // The walk folder is not in the checkout here: its ".." is.
        const auto script =
            "set -euo pipefail\ncd " + core::shell_quote(work_.string()) + "\n" +
            with(road_["env"], {{"cd ..", "cd " + core::shell_quote(KORVANE_SOURCE_DIR)}}) +
            with(road_[name], subs);
        auto r = testsupport::run_captured({"env", "-i", "PATH=" + env_.at("PATH"), "HOME=/root",
                                            "KORVANE_STATE_DIR=" + env_.at("KORVANE_STATE_DIR"),
                                            "KORVANE_BUILD_DIR=" + env_.at("KORVANE_BUILD_DIR"),
                                            "bash", "-c", script});
        return r;
    }
    std::string run_step(const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& subs = {}) {
        const auto r = step(name, subs);
        EXPECT_EQ(r.code, 0) << "README step " << name << ":\n"
                             << r.out << "\n"
                             << (server_ ? server_->output().substr(server_->output().size() > 6000
                                                                        ? server_->output().size() -
                                                                              6000
                                                                        : 0)
                                         : "");
        return r.out;
    }
    // The last line a step printed.
    std::string last_line(std::string text) {
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text.substr(text.rfind('\n') + 1);
    }

    std::map<std::string, std::string> road_ = readme_road();
};

const std::string kRun = "../scripts/run";

// The result the README's step-4 table tells an agent to answer `verb`
// with: its `{"type": …, "member", …}` shape, each member filled from the
// command's payload, or as the row says for the two a payload lacks.
nlohmann::json readme_answer(const std::string& verb, const nlohmann::json& payload) {
    const auto doc = testsupport::read_file(fs::path(KORVANE_SOURCE_DIR) / "README.md");
    const auto row_at = doc.find("| `" + verb + "` |");
    EXPECT_NE(row_at, std::string::npos) << "the README's table has no row for " << verb;
    if (row_at == std::string::npos) return nullptr;
    const auto row = doc.substr(row_at, doc.find('\n', row_at) - row_at);
    const auto shape_at = row.find("`{");
    EXPECT_NE(shape_at, std::string::npos) << row;
    if (shape_at == std::string::npos) return nullptr;
    const auto shape = row.substr(shape_at + 1, row.find('`', shape_at + 1) - shape_at - 1);
    // A shape written as a JSON object is taken as it stands.
    if (auto whole = nlohmann::json::parse(shape, nullptr, false); whole.is_object()) return whole;
    std::vector<std::string> names;
    for (std::size_t at = shape.find('"'); at != std::string::npos;) {
        const auto end = shape.find('"', at + 1);
        names.push_back(shape.substr(at + 1, end - at - 1));
        at = shape.find('"', end + 1);
    }
    nlohmann::json out = nlohmann::json::object();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& name = names[i];
        if (name == "type" && i + 1 < names.size()) {
            out["type"] = names[++i];
        } else if (payload.contains(name)) {
            out[name] = payload[name];
        } else if (name == "key_destroyed") {
            out[name] = payload.value("destroy_key", false);
        } else if (name == "acme_revoked") {
            out[name] = false;
        } else {
            ADD_FAILURE() << "the README's " << verb << " answer names " << name
                          << ", which the test cannot fill";
        }
    }
    return out;
}

}  // namespace

TEST_F(ReadmeRoad, FromEnrollmentToARenewedProbedVerifiedAndRevokedCertificate) {
    // The stand-in scanner sends every *.localhost name to 127.0.0.1.
    env_["KORVANE_INTERNAL_DOMAINS"] = "localhost";
    server_ = run_script({});
    ASSERT_TRUE(server_->wait_http(url("KORVANE_UI_PORT", "/health"), 180s)) << server_->output();
    const auto script = std::string(KORVANE_SOURCE_DIR) + "/scripts/run";
    // The local default names the scanner and nats-server's monitoring port.
    EXPECT_THAT(server_->output(), Not(HasSubstr("Vesko binary not found")));
    // The internal names given once are kept for the runs that follow.
    EXPECT_EQ(kept("KORVANE_INTERNAL_DOMAINS"), "localhost");
    env_.erase("KORVANE_INTERNAL_DOMAINS");

    run_step("login", {{kRun, script}});
    run_step("ca");
    const auto a = last_line(run_step("enroll"));
    const auto b = last_line(run_step("enroll", {{"AGENT=web1.internal", "AGENT=web2.internal"}}));
    ASSERT_EQ(a.size(), 36u) << a;
    ASSERT_EQ(b.size(), 36u) << b;
    const auto cert_of = [&](const std::string& host) {
        return testsupport::AgentCert{work_ / (host + ".crt"), work_ / (host + ".key"),
                                      work_ / "chain.pem"};
    };
    auto vesko_a = connect(a, cert_of("web1.internal"));
    auto vesko_b = connect(b, cert_of("web2.internal"));
    ASSERT_TRUE(vesko_a && vesko_b);
    // The pre-flight asks the serving agent about the endpoint's files.
    vesko_a->on_command([](const nlohmann::json& c) -> std::optional<std::string> {
        if (c.value("command", "") != "renewal_preflight") return std::nullopt;
        return testsupport::AgentSimulator::ack(
            c["id"].get<std::string>(), "completed",
            nlohmann::json{{"type", "preflight"},
                           {"served_reachable", true},
                           {"cert_dirs", {"/etc/tls"}},
                           {"served_cert_files", {"/etc/tls/shop/fullchain.pem"}},
                           {"deploy_hook_present", true}});
    });

    // The endpoint agent A serves, with a certificate of its own.
    testsupport::ScanPki pki;
    testsupport::ScanLeafSpec spec;
    spec.common_name = "shop.localhost";
    spec.dns_names = {"shop.localhost"};
    spec.issuer = testsupport::ScanLeafSpec::Issuer::self;
    const auto first = pki.leaf(spec);
    testsupport::SwappableTlsEndpoint endpoint(first);
    const auto endpoint_text = "shop.localhost:" + std::to_string(endpoint.port());
    const nlohmann::json report = {
        {"agent_id", a},
        {"hostname", "web1.internal"},
        {"timestamp", core::now_canonical()},
        {"scan_results",
         {{{"target", "shop.localhost"},
           {"port", endpoint.port()},
           {"findings", nlohmann::json::array()},
           {"certificate",
            {{"subject", "shop.localhost"},
             {"issuer", "shop.localhost"},
             {"serial", "64"},
             {"not_before", core::format_iso(std::chrono::system_clock::now() - 1h)},
             {"not_after", core::format_iso(std::chrono::system_clock::now() + 24h * 90)},
             {"sans", {"shop.localhost"}},
             {"key_type", "ECDSA"},
             {"key_size", 256},
             {"sig_alg", "ecdsa-with-SHA256"},
             {"fingerprint_sha256", first.fingerprint_hex},
             {"days_to_expiry", 89}}}}}}};
    ASSERT_EQ(vesko_a->publish("report", report.dump()), "");
    std::string listed;
    for (int i = 0; i < 100 && listed.find("shop.localhost") == std::string::npos; ++i) {
        listed = run_step("list");
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_THAT(listed, HasSubstr("shop.localhost " + std::to_string(endpoint.port())));
    const std::vector<std::pair<std::string, std::string>> here = {
        {"ENDPOINT=shop.localhost:8444", "ENDPOINT=" + endpoint_text}};
    run_step("pick", here);
    const auto fleet_id = last_line(testsupport::read_file(work_ / "fleet_id"));
    ASSERT_FALSE(fleet_id.empty());

    // Before an operator chose its holder, Renew Now is refused: the agent's
    // report is a claim.
    const auto early = step("renew");
    EXPECT_NE(early.code, 0) << early.out;
    EXPECT_THAT(early.out, HasSubstr("no_holder"));

    // Autopilot too, until the endpoint is adopted with a profile.
    const auto early_autopilot = step("autopilot");
    EXPECT_NE(early_autopilot.code, 0) << early_autopilot.out;
    EXPECT_THAT(early_autopilot.out, HasSubstr("renewal policy must be configured"));
    EXPECT_THAT(server_->output(), HasSubstr("autopilot refused: no renewal profile"));

    run_step("profile");
    run_step("adopt");
    run_step("renew");

    // Agent A answers the built-in CA's command: a CSR, the certificate
    // installed where the endpoint serves it, the acknowledgement.
    nlohmann::json order;
    for (int i = 0; i < 300 && order.is_null(); ++i) {
        for (const auto& c : vesko_a->wait_commands(1, 100ms))
            if (c.value("command", "") == "internal_ca") order = c;
        if (order.is_null()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(order.is_null()) << server_->output();
    const std::string command_id = order["id"];
    auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    const auto csr_pem = testsupport::make_csr(key.get(), "shop.localhost", {"shop.localhost"});
    const auto der = crypto::x509_req_to_der(crypto::x509_req_from_pem(csr_pem).get());
    const auto raw = vesko_a->request(
        "csr",
        nlohmann::json{{"command_id", command_id}, {"csr_der_base64", core::base64_encode(der)}}
            .dump());
    ASSERT_TRUE(raw) << server_->output();
    const auto issued = nlohmann::json::parse(*raw);
    ASSERT_TRUE(issued.contains("cert_pem")) << issued.dump();
    const auto installed = work_ / "installed";
    fs::create_directories(installed);
    testsupport::write_file(installed / "cert.pem", issued["cert_pem"].get<std::string>());
    testsupport::write_file(installed / "chain.pem", issued["ca_pem"].get<std::string>());
    testsupport::write_file(installed / "fullchain.pem", issued["cert_pem"].get<std::string>() +
                                                             issued["ca_pem"].get<std::string>());
    testsupport::write_file(installed / "privkey.pem", crypto::private_key_to_pem(key.get()));
    const auto hex = testsupport::cert_fingerprint_hex(installed / "cert.pem");
    endpoint.serve({(installed / "cert.pem").string(), (installed / "privkey.pem").string(),
                    (installed / "chain.pem").string(), hex, issued["cert_pem"]});
    const nlohmann::json result{
        {"type", "issuance"},
        {"serial", issued["serial"]},
        {"domain", "shop.localhost"},
        {"install_path", installed.string()},
        {"not_before", core::now_canonical()},
        {"not_after", core::format_iso(std::chrono::system_clock::now() + 24h * 90)},
        {"subject", "CN=shop.localhost"},
        {"sans", {"shop.localhost"}},
        {"fingerprint_sha256", "SHA256:" + hex}};
    ASSERT_EQ(
        vesko_a->publish("ack", testsupport::AgentSimulator::ack(command_id, "completed", result)),
        "");

    // The Ostrel's own probe with the scanner stand-in sees the new
    // certificate served and closes the deployment as verified.
    std::string verified;
    for (int i = 0; i < 18 && verified != "verified"; ++i) {
        verified = eventually(
            "SELECT verification_status FROM cert_deployments WHERE deployed_fingerprint = "
            "'sha256:" +
                hex + "'",
            "verified");
    }
    EXPECT_EQ(verified, "verified") << server_->output();
    // The renewal closes once the verified deployment is recorded.
    std::string watched;
    for (int i = 0; i < 60 && watched.find(R"("status":"closed")") == std::string::npos; ++i) {
        if (i) std::this_thread::sleep_for(1s);
        watched = run_step("watch");
    }
    EXPECT_THAT(watched, HasSubstr(R"("status":"closed")"));

    run_step("autopilot");
    // Revoked with its key destroyed; the agent answers as the README's
    // table says, and the destruction is confirmed.
    run_step("revoke", {{R"(\"destroy_key\": false)", R"(\"destroy_key\": true)"}});
    nlohmann::json revoke;
    for (int i = 0; i < 300 && revoke.is_null(); ++i)
        for (const auto& c : vesko_a->wait_commands(1, 100ms))
            if (c.value("command", "") == "revoke_cert") revoke = c;
    ASSERT_FALSE(revoke.is_null()) << server_->output();
    EXPECT_FALSE(revoke["payload"].value("key_path", "").empty()) << revoke.dump();
    const auto answer = readme_answer("revoke_cert", revoke["payload"]);
    ASSERT_EQ(vesko_a->publish("ack", testsupport::AgentSimulator::ack(
                                          revoke["id"].get<std::string>(), "completed", answer)),
              "");
    const auto serial = revoke["payload"]["cert_serial"].get<std::string>();
    EXPECT_EQ(eventually("SELECT key_destruction_status FROM ca_certs WHERE "
                         "canonical_serial(serial) = canonical_serial('" +
                             serial + "')",
                         "confirmed"),
              "confirmed")
        << answer.dump() << server_->output();
    EXPECT_EQ(eventually("SELECT status FROM commands WHERE id = '" +
                             revoke["id"].get<std::string>() + "'",
                         "completed"),
              "completed");
    EXPECT_EQ(eventually("SELECT count(*)::text FROM activity_events WHERE severity = 'error'"
                         " AND message LIKE '%revocation%'",
                         "0"),
              "0");
    const std::vector<std::pair<std::string, std::string>> cert = {
        {"CERT=/etc/tls/shop/fullchain.pem", "CERT=" + (installed / "fullchain.pem").string()}};
    EXPECT_THAT(run_step("ocsp", cert), HasSubstr(": revoked"));

    // nats-server's monitoring port gives the agents' source address.
    EXPECT_EQ(
        eventually("SELECT last_seen_from_ip FROM agents WHERE id = '" + a + "'", "127.0.0.1"),
        "127.0.0.1");

    // Stopped and started again: the revocation stands, both agents are back.
    ::kill(server_->pid(), SIGTERM);
    ASSERT_TRUE(server_->wait_exit(60s).has_value()) << server_->output();
    server_ = run_script({});
    ASSERT_TRUE(server_->wait_http(url("KORVANE_UI_PORT", "/health"), 120s)) << server_->output();
    EXPECT_THAT(run_step("ocsp", cert), HasSubstr(": revoked"));
    // A Vesko dials again after a restart; nats-server still admits both.
    vesko_a.reset();
    vesko_b.reset();
    vesko_a = connect(a, cert_of("web1.internal"));
    vesko_b = connect(b, cert_of("web2.internal"));
    ASSERT_TRUE(vesko_a && vesko_b);
    for (auto* v : {vesko_a.get(), vesko_b.get()}) {
        EXPECT_TRUE(v->flush()) << v->agent_id();
        EXPECT_TRUE(v->connected()) << v->agent_id();
    }

    // Disable drops agent A and revokes its certificate; Enable says it
    // must re-enroll, and the Re-enroll offer answers the install command.
    run_step("disable");
    EXPECT_TRUE(vesko_a->wait_disconnected(30s))
        << testsupport::read_file(state_ / "nats" / "nats-server.conf");
    const auto cycle = run_step("enable");
    EXPECT_THAT(server_->output(), HasSubstr("vesko enabled; its certificate stays revoked"));
    EXPECT_THAT(server_->output(), HasSubstr("reenroll_vesko"));
    EXPECT_THAT(cycle, HasSubstr(R"("result":"enrollment")"));
    EXPECT_THAT(cycle, HasSubstr("vesko agent"));
    // Its revoked certificate no longer gets it in.
    vesko_a.reset();
    EXPECT_ANY_THROW(testsupport::AgentSimulator(testsupport::AgentSimulator::Options{
        "tls://127.0.0.1:" + env_.at("KORVANE_NATS_PORT"), a, cert_of("web1.internal")}));

    // The second agent removed for good: nats-server drops it, the page forgets it.
    run_step("remove");
    EXPECT_TRUE(vesko_b->wait_disconnected(30s))
        << testsupport::read_file(state_ / "nats" / "nats-server.conf");
    EXPECT_EQ(eventually("SELECT count(*)::text FROM agents WHERE id = '" + b + "'", "0"), "0");

    // A rotation with an approval written outside the Ostrel; the fetched
    // chain names the new intermediate.
    const auto old_chain = testsupport::read_file(work_ / "chain.pem");
    EXPECT_THAT(run_step("rotate"), HasSubstr(R"("status":"rotated")"));
    EXPECT_NE(testsupport::read_file(work_ / "chain.pem"), old_chain);

    // MCP, with the installation file in this state folder (not ../state):
    // after a restart the minted token opens /mcp.
    const auto token = last_line(run_step("mcp", {{kRun, script}}));
    ASSERT_FALSE(token.empty());
    ::kill(server_->pid(), SIGTERM);
    ASSERT_TRUE(server_->wait_exit(60s).has_value()) << server_->output();
    server_ = run_script({});
    ASSERT_TRUE(server_->wait_http(url("KORVANE_UI_PORT", "/health"), 120s)) << server_->output();
    testsupport::HttpOptions bearer;
    bearer.headers = {"Content-Type: application/json",
                      "Accept: application/json, text/event-stream",
                      "Authorization: Bearer " + token};
    const auto init = testsupport::http_request(
        "POST", url("KORVANE_UI_PORT", "/mcp"),
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"road","version":"1"}}})",
        bearer);
    EXPECT_EQ(init.status, 200) << init.body << server_->output();
    ::kill(server_->pid(), SIGTERM);
    EXPECT_TRUE(server_->wait_exit(60s).has_value()) << server_->output();
}
