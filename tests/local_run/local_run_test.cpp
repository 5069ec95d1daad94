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

#include "support/agent_simulator.hpp"
#include "support/enroll_client.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"
#include "support/spawn.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

// A process that has ended but is not yet reaped counts as gone.
bool alive(pid_t pid) {
    // pid_in() gives 0 when there is no pid file, and kill(0, ...) would address the caller's own
    // process group, so nothing below 1 reaches kill(). Signal 0 delivers nothing; it only tests
    // whether the pid exists, which is still true of a zombie.
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    const auto stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name in /proc/<pid>/stat sits in parentheses and may itself hold spaces or ')',
    // so the last ')' is the one to look for. In "812 (a) b) Z 1" the state letter is two
    // characters after it: Z, ended but not reaped.
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) != "Z";
}

// PostgreSQL's postmaster removes its pid file a moment before it exits.
bool gone_soon(pid_t pid) {
    // Waits up to 50 times 100 ms, about five seconds. The alive() call after the loop decides, so
    // an exit during the last sleep still counts.
    for (int i = 0; i < 50 && alive(pid); ++i) std::this_thread::sleep_for(100ms);
    return !alive(pid);
}

// The first line of a pid file (postmaster.pid holds more).
pid_t pid_in(const fs::path& file) {
    std::ifstream in(file);
    // Stays 0 when the file is missing or does not start with a number, and alive() reports 0 as
    // not running.
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

// One state folder and one env_ serve all script runs of a test, which is how create-admin and the
// second server find what the first run set up. The helpers depend on order: token() needs cookie_
// from the login, enroll() needs chain_ as well, and connect() needs the certificate files
// enroll() wrote.
class LocalRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP leaves SetUp before the folders exist, but TearDown still runs; its checks
        // for empty paths are there for this case.
        if (!testsupport::can_overlay_etc()) GTEST_SKIP() << "needs root for unshare --mount";
        char tmpl[] = "/tmp/korvane-local-run-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template must be a writable array
        // and not a literal. It creates the folder with mode 0700; the test later expects the
        // group execute bit on top, which lets a user pass through without listing the folder.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        state_ = tmpl;
        // A sibling of the state folder, not a part of it, so the password file, agent keys and
        // certificates stay apart from what the script creates. It is also the working directory
        // of script runs.
        work_ = state_.string() + "-client";
        fs::create_directories(work_);
        for (const char* name : {"KORVANE_PG_PORT", "KORVANE_NATS_PORT", "KORVANE_UI_PORT",
                                 "KORVANE_VESKO_REST_PORT", "KORVANE_ENROLL_PORT"})
            env_[name] = std::to_string(testsupport::free_port());
        env_["KORVANE_STATE_DIR"] = state_.string();
        env_["KORVANE_BUILD_DIR"] = fs::path(KORVANE_OSTREL_BIN).parent_path().string();
        env_["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    }
    void TearDown() override {
        // Processes go first and folders last: the pid files and PostgreSQL's data directory must
        // still be there while leftovers are being stopped.
        server_.reset();
        // Whatever is still up after a failed test, by the pids it left.
        for (const auto& f : {state_ / "nats" / "nats.pid", state_ / "ostrel.pid"})
            if (const pid_t p = pid_in(f); alive(p)) ::kill(p, SIGKILL);
        // pg_ctl refuses to run as root, hence runuser. Immediate mode skips the clean shutdown,
        // which costs nothing because the data directory is deleted next.
        if (!state_.empty() && fs::exists(state_ / "pg" / "postmaster.pid"))
            testsupport::run_captured({"runuser", "-u", "postgres", "--",
                                       "/usr/lib/postgresql/15/bin/pg_ctl", "-D",
                                       (state_ / "pg").string(), "-m", "immediate", "stop"});
        // With an error_code, remove_all reports a failure there instead of throwing out of
        // TearDown.
        std::error_code ec;
        if (!state_.empty()) fs::remove_all(state_, ec);
        if (!work_.empty()) fs::remove_all(work_, ec);
    }

    std::unique_ptr<testsupport::OstrelProcess> run_script(std::vector<std::string> args) {
        // The script path must come first: bash takes its first argument as the file to run and
        // hands the rest to it. The call returns with the process started, so callers follow it
        // with wait_http() or wait_exit().
        args.insert(args.begin(), std::string(KORVANE_SOURCE_DIR) + "/scripts/run");
        return std::make_unique<testsupport::OstrelProcess>(testsupport::Program{"/bin/bash"}, args,
                                                            env_, work_.string());
    }
    std::string url(const char* port, const std::string& path) {
        // at() throws once a port has been erased from env_, so this helper cannot be used for the
        // second server run.
        return "http://127.0.0.1:" + env_.at(port) + path;
    }
    testsupport::HttpResult post(const std::string& path, const std::string& body) {
        testsupport::HttpOptions o;
        o.headers = {"Content-Type: application/json", "Cookie: " + cookie_};
        return testsupport::http_request("POST", url("KORVANE_UI_PORT", path), body, o);
    }
    std::string token() {
        auto r = post("/api/ca/token", "");
        // EXPECT and not ASSERT, because a fatal assertion can only return from a void function.
        // The empty string takes its place.
        EXPECT_EQ(r.status, 200) << r.body;
        if (r.status != 200) return "";
        // Kept so that the end of the test can search the script's output for every token handed
        // out.
        tokens_.push_back(nlohmann::json::parse(r.body).at("token").get<std::string>());
        return tokens_.back();
    }
    // Enrolls `host` with a fresh token; the agent's id and certificate files.
    std::pair<std::string, testsupport::AgentCert> enroll(const std::string& host) {
        // The key pair is made on this side and only the signing request is sent; the key file is
        // later paired with the certificate that comes back.
        const auto key = testsupport::make_agent_csr(work_, host, host);
        auto r = testsupport::enroll("https://localhost:" + env_.at("KORVANE_ENROLL_PORT"),
                                     chain_.string(), token(), host, key.csr_pem);
        EXPECT_EQ(r.http.status, 200) << r.http.body << r.http.error;
        // A failed enrollment gives an empty id, which the test checks before it tries to connect.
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
        // The simulator's constructor throws while the connection is refused, so each failure is
        // retried after 100 ms, with about ten seconds of pauses in all. When the tries run out,
        // the last error and the nats-server log go into the failure and the caller gets null.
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
    std::string eventually(const std::string& sql, const std::string& want) {
        pqxx::connection c("postgresql://postgres@127.0.0.1:" + env_.at("KORVANE_PG_PORT") +
                           "/ostrel");
        std::string got;
        for (int i = 0; i < 100 && got != want; ++i) {
            // Opened anew each round: nontransaction runs statements in autocommit, so every poll
            // sees what was committed meanwhile, and a connection allows one transaction object at
            // a time.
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
    // Copied now because the port is erased from env_ before the second run, which must still
    // answer on it.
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
    // The newline pins the whole number: port 4100 must not be satisfied by a line that says
    // 41001.
    EXPECT_THAT(dotenv, HasSubstr("KORVANE_UI_PORT=" + env_.at("KORVANE_UI_PORT") + "\n"));

    // The first operator, made while the server runs.
    const auto pw = work_ / "admin.pw";
    // The file ends in a newline and the login below sends the password without it, so the login
    // works only if create-admin drops the line end.
    testsupport::write_file(pw, "local run admin password\n");
    // The password file is given by its bare name, which resolves because scripts run in work_.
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
    // Keeps only the name=value pair: "sid=abc; Path=/" becomes "sid=abc". Without a ';' find()
    // gives npos and substr() keeps the whole header.
    cookie_ = login.header("set-cookie").substr(0, login.header("set-cookie").find(';'));

    const auto chain = testsupport::http_get(url("KORVANE_VESKO_REST_PORT", "/api/ca/chain"));
    ASSERT_EQ(chain.status, 200) << chain.body;
    chain_ = work_ / "chain.pem";
    testsupport::write_file(chain_, chain.body);

    const auto [a, cert_a] = enroll("web1.internal");
    ASSERT_FALSE(a.empty());
    auto vesko_a = connect(a, cert_a);
    ASSERT_TRUE(vesko_a);

    // The scanned target, shop.internal, is not the reporting host web1.internal; the queries
    // below look for the target. The certificate and the empty findings list are what the expected
    // score of 100 rests on.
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
    // The publish itself is expected to succeed: nats-server reports a permission violation later,
    // on the connection, so the refusal has to be flushed out and waited for.
    EXPECT_EQ(vesko_b->publish_raw("korvane.vesko." + a + ".heartbeat", "{}"), "");
    vesko_b->flush();
    for (int i = 0; i < 100 && vesko_b->permission_errors().empty(); ++i)
        std::this_thread::sleep_for(50ms);
    const auto refused = vesko_b->permission_errors();
    // Fatal, because the next check reads the first entry.
    ASSERT_FALSE(refused.empty());
    EXPECT_THAT(refused[0], HasSubstr("Permissions Violation for Publish to \"korvane.vesko." + a));
    vesko_a.reset();
    vesko_b.reset();

    // Stopping the script stops the Ostrel, nats-server and PostgreSQL.
    const pid_t ostrel = pid_in(state_ / "ostrel.pid");
    const pid_t nats = pid_in(state_ / "nats" / "nats.pid");
    const pid_t postgres = pid_in(state_ / "pg" / "postmaster.pid");
    // Without this, a missing pid file would give pid 0 and the "no longer alive" checks below
    // would pass without testing anything.
    ASSERT_TRUE(alive(ostrel) && alive(nats) && alive(postgres));
    ::kill(server_->pid(), SIGTERM);
    // Only that the script ends within 60 seconds is checked, not its exit code. The Ostrel and
    // nats-server must be gone by then; PostgreSQL gets a few seconds more.
    EXPECT_TRUE(server_->wait_exit(60s).has_value()) << server_->output();
    EXPECT_FALSE(alive(ostrel));
    EXPECT_FALSE(alive(nats));
    EXPECT_TRUE(gone_soon(postgres));
    // Nothing it printed shows a key, a token or a password.
    std::vector<std::string> secrets = {"local run admin password", "PRIVATE KEY"};
    secrets.insert(secrets.end(), tokens_.begin(), tokens_.end());
    std::istringstream lines(dotenv);
    // Takes the value after the name: for "APP_SECRET=abc" the prefix is 11 characters long and
    // "abc" joins the list.
    for (std::string line; std::getline(lines, line);)
        for (const char* name :
             {"KORVANE_CA_KEY_PASSPHRASE=", "APP_SECRET=", "KORVANE_BADGE_HMAC_FALLBACK="})
            if (line.rfind(name, 0) == 0) secrets.push_back(line.substr(std::strlen(name)));
    // Two fixed texts, the tokens and three values from .env: with two enrollments that makes
    // seven. A name absent from .env would otherwise drop out of the search unnoticed.
    ASSERT_EQ(secrets.size(), 2u + tokens_.size() + 3u);
    const auto out = server_->output() + admin->output();
    for (const auto& secret : secrets) EXPECT_THAT(out, Not(HasSubstr(secret)));

    // The next plain run serves on the kept ports with the material it has.
    const auto server_cert = testsupport::read_file(state_ / "nats" / "tls" / "server.crt");
    // The state folder stays in env_ but the ports go, so the script can learn them only from what
    // the first run stored.
    for (const char* name : {"KORVANE_PG_PORT", "KORVANE_NATS_PORT", "KORVANE_UI_PORT",
                             "KORVANE_VESKO_REST_PORT", "KORVANE_ENROLL_PORT"})
        env_.erase(name);
    server_ = run_script({});
    ASSERT_TRUE(server_->wait_http("http://127.0.0.1:" + ui_port + "/health", 120s))
        << server_->output();
    // Identical bytes mean the certificate was reused and not issued again.
    EXPECT_EQ(testsupport::read_file(state_ / "nats" / "tls" / "server.crt"), server_cert);
    ::kill(server_->pid(), SIGTERM);
    EXPECT_TRUE(server_->wait_exit(60s).has_value()) << server_->output();
}
