// What one enrolled Vesko's reports can cost everyone else, against the real
// binary: a time the database cannot hold, texts that hold a NUL, and a
// flood of scans of a name another agent holds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_simulator.hpp"
#include "support/binary_nats_test.hpp"
#include "support/http_client.hpp"
#include "support/ostrel_process.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::HttpOptions;
using testsupport::HttpResult;

namespace {

// Shared by the password file that create-admin reads, the login calls and the sign-in body of the
// NUL test. That body therefore carries the right password, so a refusal there cannot be blamed on
// a wrong one.
constexpr const char* kPassword = "long enough password";

// Each test runs a fresh admin, an MCP token and the binary, then speaks to it from two sides:
// simulated agents publish reports over NATS, and HTTP calls read what became of them through the
// UI routes and the MCP tool. Reports are handled asynchronously, so a test publishes, polls the
// database with eventually, and only then asserts what must be absent or unchanged.
class HostileAgentData : public testsupport::BinaryWithNatsTest {
  protected:
    void SetUp() override {
        // StoreTest::SetUp is called directly because the installation file, the environment and
        // the admin must exist before start_binary runs. A skip or an ASSERT inside a helper
        // returns only from that helper, hence the IsSkipped and HasFatalFailure checks after the
        // calls.
        StoreTest::SetUp();
        if (IsSkipped()) return;
        prepare("hostile-agent-data");
        if (HasFatalFailure()) return;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a process is started that could read it. The password file below
        // relies on the same.
        std::ofstream(dir_ / "installation.toml") << "[mcp]\nenabled = true\n";
        env_["KORVANE_INSTALLATION_FILE"] = (dir_ / "installation.toml").string();
        env_["APP_SECRET"] = "hostile agent data app secret";
        std::ofstream(dir_ / "password") << kPassword << "\n";
        const auto made = testsupport::run_ostrel(
            {"create-admin", "--username", "root", "--password-file", (dir_ / "password").string()},
            env_, 60s);
        ASSERT_EQ(made.exit_code, 0) << made.out;
        const auto minted = testsupport::run_ostrel(
            {"mcp-token", "--label", "probe", "--scope", "read"}, env_, 60s);
        ASSERT_EQ(minted.exit_code, 0) << minted.out;
        // The token is the last non-empty line of the output. For "note\nabc\n", end is 7 and
        // start is 4, which gives substr(5, 3), "abc". With a single line rfind returns npos;
        // start + 1 then wraps to 0 and end - start to end + 1, so the whole line is taken.
        const auto end = minted.out.find_last_not_of('\n');
        const auto start = minted.out.rfind('\n', end);
        mcp_token_ = minted.out.substr(start + 1, end - start);
        start_binary();
        if (HasFatalFailure()) return;
        root_ = login("root", kPassword);
    }
    // The simulators were given the URL of nats_, so they are destroyed before the base class
    // tears its part down.
    void TearDown() override {
        veskos_.clear();
        BinaryWithNatsTest::TearDown();
    }

    HttpResult call(const std::string& method, const std::string& url, const std::string& body,
                    std::vector<std::string> headers = {}) const {
        HttpOptions o;
        o.headers = std::move(headers);
        // The content type is sent only with a body, so a plain GET carries nothing but the
        // caller's headers.
        if (!body.empty()) o.headers.push_back("Content-Type: application/json");
        return testsupport::http_request(method, url, body, o);
    }
    // Reads as root with the cookie held in root_, so it works only after login has filled it. A
    // test that restarts the binary logs in again before calling this.
    HttpResult get(const std::string& path) const {
        return call("GET", ui(path), "", {"Cookie: " + root_});
    }
    std::string login(const std::string& user, const std::string& password) {
        const auto r = call("POST", ui("/api/auth/login"),
                            json{{"username", user}, {"password", password}}.dump());
        EXPECT_EQ(r.status, 200) << r.body << r.error;
        // Only the name=value pair goes back in a Cookie header, so everything from the first ';'
        // is cut: "sid=abc; Path=/" becomes "sid=abc". Without a ';' find gives npos and the whole
        // value is kept.
        const auto set = r.header("set-cookie");
        return set.substr(0, set.find(';'));
    }
    HttpResult mcp(const std::string& body) const {
        return call(
            "POST", ui("/mcp"), body,
            {"Authorization: Bearer " + mcp_token_, "Accept: application/json, text/event-stream"});
    }
    // A tool's answer, parsed from its event stream.
    json tool(const std::string& name, const json& arguments) const {
        const auto r = mcp(json{{"jsonrpc", "2.0"},
                                {"id", 1},
                                {"method", "tools/call"},
                                {"params", {{"name", name}, {"arguments", arguments}}}}
                               .dump());
        EXPECT_EQ(r.status, 200) << r.body;
        const auto data = r.body.find("data: ");
        // An answer with no data line gives null, and text that does not parse gives a discarded
        // value instead of an exception. The parse runs from the first "data: " to the end of the
        // body, so it expects a single event; trailing newlines are harmless whitespace.
        if (data == std::string::npos) return json();
        return json::parse(r.body.substr(data + 6), nullptr, false);
    }
    // Enrols an agent and connects a simulator under its id. The vector holds pointers, so the
    // returned reference stays valid when a later call makes the vector grow; tests keep using the
    // first agent after adding a second.
    testsupport::AgentSimulator& vesko(const std::string& name) {
        const auto id = add_agent(name);
        veskos_.push_back(std::make_unique<testsupport::AgentSimulator>(
            testsupport::AgentSimulator::Options{nats_->url(), id, std::nullopt}));
        return *veskos_.back();
    }
    void publish(testsupport::AgentSimulator& v, const json& rest) {
        json report = {
            {"agent_id", v.agent_id()}, {"hostname", "box"}, {"timestamp", "2026-12-19T00:00:00Z"}};
        // update replaces whole top-level keys, so a test can add sections or override the
        // defaults above, but nested values are not merged.
        report.update(rest);
        // An empty string from the simulator means the publish succeeded. The flush then pushes
        // the report out before the test starts polling; it says nothing about the report having
        // been processed.
        ASSERT_EQ(v.publish("report", report.dump()), "");
        v.flush();
    }
    // Polls up to 300 times, 50 ms apart, so about 15 seconds plus the time the checks themselves
    // take. The last call after the loop covers a condition that came true during the final sleep.
    template <class F>
    bool eventually(F&& holds) {
        for (int i = 0; i < 300; ++i) {
            if (holds()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return holds();
    }
    void restart() {
        // The old process object is destroyed before the new one starts, so the two do not run
        // side by side. Afterwards ostrel_ is the new process, and a caller should check
        // HasFatalFailure before using it.
        ostrel_.reset();
        start_binary();
    }

    // Only the fingerprint and the expiry vary. days_to_expiry stays at 200 whatever not_after
    // says, so a test that moves the date changes the date alone.
    static json certificate(const std::string& fp, const std::string& not_after) {
        return {{"subject", "shop.corp.test"},
                {"issuer", "CN=Corp CA"},
                {"serial", "0A0B0C"},
                {"not_before", "2026-01-01T00:00:00Z"},
                {"not_after", not_after},
                {"sans", {"shop.corp.test"}},
                {"key_type", "ECDSA"},
                {"key_size", 256},
                {"sig_alg", "ecdsa-with-SHA256"},
                {"days_to_expiry", 200},
                {"fingerprint_sha256", fp}};
    }
    static json local_cert(const std::string& name, const std::string& fp,
                           const std::string& not_after) {
        // The path is built from the name, so two certificates in one report do not share a file.
        // As above, is_expired and days_to_expiry are fixed and do not follow not_after.
        const std::string path = "/etc/ssl/" + name + "/cert.pem";
        return {{"path", path},
                {"subject", name},
                {"issuer", "CN=Corp CA"},
                {"serial", "0D0E0F"},
                {"not_before", "2020-01-01T00:00:00Z"},
                {"not_after", not_after},
                {"sans", {name}},
                {"sig_alg", "ecdsa-with-SHA256"},
                {"fingerprint_sha256", fp},
                {"is_expired", false},
                {"days_to_expiry", 300},
                {"files", {{{"path", path}, {"shape", "leaf_only"}, {"cert_count", 1}}}}};
    }

    std::string root_, mcp_token_;
    std::vector<std::unique_ptr<testsupport::AgentSimulator>> veskos_;
};

// One report mixes good and bad certificates: 'a' and 'd' are kept, 'b' and 'c' lie in year 0000,
// and 'e' falls in year 10000 once converted to UTC. The second half then plants a year-0000 date
// in a stored row and checks that the pages and the MCP tool still answer.
TEST_F(HostileAgentData, ATimeOutsideTheDatabasesYearsCostsOnlyItsOwnCertificate) {
    auto& shop = vesko("shop.corp.test");
    publish(shop,
            {{"declared_targets", {"shop.corp.test:443"}},
             {"scan_results",
              {{{"target", "shop.corp.test"},
                {"port", 443},
                {"certificate", certificate(std::string(64, 'a'), "2027-06-01T00:00:00Z")}},
               {{"target", "year0.corp.test"},
                {"port", 443},
                {"certificate", certificate(std::string(64, 'b'), "0000-06-01T00:00:00Z")}},
               // An offset carries the last minutes of 9999 into the year 10000.
               {{"target", "year10000.corp.test"},
                {"port", 443},
                {"certificate", certificate(std::string(64, 'e'), "9999-12-31T23:30:00-01:00")}}}},
             {"local_certs",
              {local_cert("year0.corp.test", std::string(64, 'c'), "0000-12-31T23:59:59Z"),
               local_cert("kept.corp.test", std::string(64, 'd'), "2028-01-01T00:00:00Z")}}});
    // The two waits cover both sections of the report, local certificates and scan results. The
    // zero counts below mean something only once both have been stored; before that they would
    // hold on an empty table.
    ASSERT_TRUE(eventually([&] {
        return value("SELECT count(*) FROM cert_identities WHERE subject = 'kept.corp.test'") ==
               "1";
    })) << ostrel_->output();
    ASSERT_TRUE(eventually([&] {
        return value("SELECT count(*) FROM hostname_records WHERE hostname = 'shop.corp.test'") ==
               "1";
    })) << ostrel_->output();
    // Both year-0000 certificates are dropped where they enter, each with a WARN;
    // the rest of the report is kept.
    EXPECT_EQ(value("SELECT count(*) FROM cert_identities WHERE not_after < '0001'"), "0");
    // Reports send the bare hex digits while the table stores them behind "sha256:", so the prefix
    // is added for the lookup. Searching by fingerprint also catches a dropped certificate that
    // had been stored with an altered date.
    EXPECT_EQ(value("SELECT count(*) FROM cert_identities WHERE fingerprint_sha256 IN ($1, $2)",
                    "sha256:" + std::string(64, 'b'), "sha256:" + std::string(64, 'c')),
              "0");
    const auto out = ostrel_->output();
    EXPECT_NE(out.find("agent local certificate dropped"), std::string::npos) << out;
    EXPECT_NE(out.find("not_after 0000-12-31T23:59:59Z is outside the years 0001 to 9999"),
              std::string::npos);
    EXPECT_NE(out.find("agent scan certificate dropped"), std::string::npos) << out;
    // Both ends of the calendar get the same warning.
    for (const std::string error :
         {"not_after 0000-06-01T00:00:00Z is outside the years 0001 to 9999",
          "not_after 10000-01-01T00:30:00Z is outside the years 0001 "
          "to 9999"})
        EXPECT_NE(out.find("error=\"" + error + "\""), std::string::npos) << error << "\n" << out;
    EXPECT_EQ(value("SELECT count(*) FROM cert_identities WHERE fingerprint_sha256 = $1",
                    "sha256:" + std::string(64, 'e')),
              "0");

    // One stored by an earlier binary still costs the lists nothing.
    exec(
        "UPDATE cert_identities SET not_after = '0000-12-31T23:59:59.000000+00:00'"
        " WHERE fingerprint_sha256 = $1",
        "sha256:" + std::string(64, 'a'));
    // Runs the same reads before and after the restart, with SCOPED_TRACE telling which pass
    // failed. Plain list, search and expiry sort are all asked, and each must still show the host
    // whose certificate now has the impossible date, not merely return 200.
    const auto answers = [&](const std::string& when) {
        SCOPED_TRACE(when);
        for (const std::string path :
             {"/api/ui/manage", "/api/ui/manage?q=shop", "/api/ui/manage?sort=expiry"}) {
            const auto r = get(path);
            EXPECT_EQ(r.status, 200) << path << ": " << r.body;
            EXPECT_NE(r.body.find("shop.corp.test"), std::string::npos) << path << ": " << r.body;
        }
        // Deliberately not const: operator[] on a mutable object adds a missing key as null, so an
        // answer without result or isError fails the comparison instead of being an invalid
        // access.
        auto estate = tool("get_estate", json::object());
        EXPECT_EQ(estate["result"]["isError"], false) << estate.dump();
        EXPECT_NE(estate.dump().find("shop.corp.test"), std::string::npos) << estate.dump();
    };
    answers("before a restart");
    restart();
    ASSERT_FALSE(HasFatalFailure());
    // The cookie is renewed from the restarted process before the second round of reads.
    root_ = login("root", kPassword);
    answers("after a restart");
    // This is the message PostgreSQL gives when text is cast to a time it cannot hold. ostrel_ is
    // the second process here, so its output covers the start-up and the reads made on the planted
    // row.
    EXPECT_EQ(ostrel_->output().find("date/time field value out of range"), std::string::npos)
        << ostrel_->output();
}

// Each body is valid up to an escaped NUL inside one string. The parser must refuse it with a 400,
// so that no handler gets to see a shortened value.
TEST_F(HostileAgentData, ATextHoldingANulIsRefusedAtTheDoor) {
    // Six ordinary characters, the JSON escape for NUL, not a NUL byte. The body therefore travels
    // as plain text and only a JSON parser turns the escape into the character.
    const std::string nul("\\u0000");
    struct Case {
        std::string what, path, body;
    };
    // Cut at the NUL, the values would be plausible: the sign-in would name the real admin with
    // the right password, and the certificate id would be a well-formed UUID. A shortened value
    // would thus reach real work instead of failing for another reason.
    const std::vector<Case> cases = {
        {"sign-in", "/api/auth/login",
         R"({"username":"root)" + nul + R"(x","password":")" + kPassword + R"("})"},
        {"new user", "/api/ui/access/action",
         R"({"action":"create_user","username":"nul)" + nul +
             R"(user","password":"another long password","role":"auditor"})"},
        {"revoke", "/api/ui/manage/5d0c7b2e-8f4a-4c55-9b47-3f1e2a6d9c10/action",
         R"({"action":"revoke","cert_id":"d2bf7e48-5c3a-4f51-9a0e-f8beddd5db67)" + nul +
             R"(junk","reason":"key_compromise"})"},
    };
    for (const auto& c : cases) {
        const auto r =
            call("POST", ui(c.path), c.body,
                 c.path == "/api/auth/login" ? std::vector<std::string>{}
                                             : std::vector<std::string>{"Cookie: " + root_});
        EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
        // The column is the 1-based position of the last digit of the escape. In the sign-in body
        // the escape starts at index 17, and 17 + 6 = 23, while its characters fill columns 18 to
        // 23.
        EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""),
                  "Failed to parse the request body as JSON: NUL character (\\u0000) found while "
                  "parsing a string at line 1 column " +
                      std::to_string(c.body.find(nul) + nul.size()))
            << c.what << ": " << r.body;
        EXPECT_EQ(r.header("set-cookie"), "") << c.what;
    }
    // Neither the full name nor one cut at the NUL may have become a user.
    EXPECT_EQ(value("SELECT count(*) FROM users WHERE username LIKE 'nul%'"), "0");

    // An MCP call whose id holds one is a parse error, not another endpoint's drawer.
    const auto fleet_id = add_hostname_record("forever.example.test");
    // Cut at the escape, the argument would be exactly fleet_id, which belongs to an existing
    // record. Its hostname in the answer would show that the shortened id had been looked up;
    // -32700 is the JSON-RPC code for a parse error.
    const auto r = mcp(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)"
                       R"("get_endpoint","arguments":{"fleet_id":")" +
                       fleet_id + nul + R"(junk"}}})");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("-32700"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("forever.example.test"), std::string::npos) << r.body;
}

TEST_F(HostileAgentData, AnotherAgentsScansOfANameCostItsHolderNothing) {
    auto& shop = vesko("shop.corp.test");
    publish(shop,
            {{"declared_targets", {"shop.corp.test:443"}},
             {"scan_results",
              {{{"target", "shop.corp.test"},
                {"port", 443},
                {"certificate", certificate(std::string(64, 'a'), "2027-06-01T00:00:00Z")}}}}});
    // The holder's record and serving must both exist before the second agent speaks, since the
    // test compares what the drawers show before and after.
    ASSERT_TRUE(eventually([&] {
        return !value("SELECT id FROM hostname_records WHERE hostname = 'shop.corp.test'")
                    .empty() &&
               value("SELECT count(*) FROM servings WHERE hostname = 'shop.corp.test'") == "1";
    })) << ostrel_->output();
    const auto fleet_id =
        value("SELECT id FROM hostname_records WHERE hostname = 'shop.corp.test'");
    constexpr int kKeep = 5;
    // The limit is lowered before the flood, so a handful of rows proves it. The holder has a
    // single scan on the name, well inside the limit.
    exec("UPDATE retention_config SET scans_keep_per_vantage = $1 WHERE id = 1", kKeep);
    // Returns both drawers as parsed JSON, so the later comparison covers every field in them and
    // not only the score.
    const auto drawers = [&] {
        const auto detail = get("/api/ui/manage/" + fleet_id);
        const auto findings = get("/api/ui/manage/" + fleet_id + "/findings");
        EXPECT_EQ(detail.status, 200) << detail.body;
        EXPECT_EQ(findings.status, 200) << findings.body;
        return std::pair{json::parse(detail.body, nullptr, false),
                         json::parse(findings.body, nullptr, false)};
    };
    const auto before = drawers();

    // Another agent, which neither holds nor declares the name, scans it over
    // and over, certificate-less and badly scored, on its port and on others.
    auto& cache = vesko("cache1.corp.test");
    const json failing = {{{"category", "protocol"},
                           {"check", "weak"},
                           {"status", "fail"},
                           {"severity", "critical"},
                           {"deduction", 60},
                           {"description", "weak"}}};
    for (int round = 0; round < 3; ++round) {
        json scans = json::array();
        for (int i = 0; i < 200; ++i)
            scans.push_back({{"target", "shop.corp.test"},
                             {"port", i % 2 == 0 ? 443 : 20000 + round * 200 + i},
                             {"findings", failing}});
        // A marker at the very end of the last report. Once its row appears, the flood sent ahead
        // of it is taken as handled, and the counts below can be read.
        if (round == 2) scans.push_back({{"target", "done.corp.test"}, {"port", 443}});
        publish(cache, {{"declared_targets", {"cache.corp.test:443"}}, {"scan_results", scans}});
    }
    ASSERT_TRUE(eventually([&] {
        return value("SELECT count(*) FROM scans WHERE hostname = 'done.corp.test'") == "1";
    })) << ostrel_->output();

    // Its scans are kept to the keep count for the name and kept apart...
    EXPECT_EQ(
        value(
            "SELECT count(*) FROM scans WHERE hostname = 'shop.corp.test' AND agent_id = $1::uuid",
            cache.agent_id()),
        std::to_string(kKeep));
    // bool_and is true only if every row is marked. With no rows it is NULL, so the check cannot
    // pass on an empty set.
    EXPECT_EQ(value("SELECT bool_and(bystander) FROM scans WHERE agent_id = $1::uuid"
                    " AND hostname = 'shop.corp.test'",
                    cache.agent_id()),
              "t");
    // ...the holder's own history is untouched...
    EXPECT_EQ(
        value("SELECT count(*) FROM scans WHERE hostname = 'shop.corp.test' AND agent_id = $1::uuid"
              " AND NOT bystander",
              shop.agent_id()),
        "1");
    // ...and the drawers answer as before.
    const auto after = drawers();
    EXPECT_EQ(after.first, before.first);
    EXPECT_EQ(after.second, before.second);
}

// One report of far more scans of one name than its bound, right after a
// heap of older scans the keep rule trimmed: the report's share is written,
// the keep count leaves its newest, and the warning counts what was written.
TEST_F(HostileAgentData, AFloodedReportStoresTheShareItsWarningNames) {
    auto& flood = vesko("flood.agent.test");
    auto& other = vesko("other.agent.test");
    // Older scans of other names, 100 a name: the keep rule trims each to 20.
    exec(
        "INSERT INTO scans (id, target_id, agent_id, scan_type, score, tier, findings, protocols,"
        " ciphers, cert_info, scanned_at, hostname, port, vantage)"
        " SELECT 'old-' || g, 'old' || (g % 600), $1::uuid, 'agent_report', 100, 'Exceptional',"
        " '[]', '[]', '[]', '{}', to_char(now() - make_interval(days => 3, secs => g),"
        " 'YYYY-MM-DD\"T\"HH24:MI:SS.US') || '+00:00', 'old' || (g % 600) || '.corp.test', 443,"
        " 'internal' FROM generate_series(1, 60000) g",
        flood.agent_id());
    // 600 names times 20 kept scans is 12000. The count is read straight after the INSERT without
    // polling, so the trimming has to be complete by the time that statement returns.
    ASSERT_EQ(value("SELECT count(*) FROM scans WHERE id LIKE 'old-%'"), "12000");

    json scans = json::array();
    for (int i = 0; i < 10000; ++i) scans.push_back({{"target", "flood.corp.test"}, {"port", 443}});
    publish(flood, {{"scan_results", scans}});
    json few = json::array();
    for (int i = 0; i < 20; ++i)
        few.push_back({{"target", "few" + std::to_string(i) + ".corp.test"}, {"port", 443}});
    // A small report from a second agent, 20 names with one scan each. It is waited for first,
    // within the usual 15 seconds or so, while the flood gets a longer limit of its own.
    publish(other, {{"declared_targets", {"few0.corp.test:443"}}, {"scan_results", few}});

    const auto flooded = [&] {
        return value(
            "SELECT count(*) FROM scans WHERE hostname = 'flood.corp.test' AND agent_id = $1::uuid",
            flood.agent_id());
    };
    ASSERT_TRUE(eventually([&] {
        return value("SELECT count(*) FROM scans WHERE hostname LIKE 'few%'") == "20";
    })) << ostrel_->output();
    // Two thousand scans of one name take their time to write.
    for (int i = 0; i < 2400 && flooded() != "20"; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(flooded(), "20") << ostrel_->output();
    EXPECT_TRUE(eventually([&] {
        return value("SELECT count(*) FROM hostname_records WHERE hostname = 'flood.corp.test'") ==
               "1";
    })) << ostrel_->output();
    const auto out = ostrel_->output();
    const auto warn = out.find("agent scans over their bound");
    ASSERT_NE(warn, std::string::npos) << out;
    // Cuts the warning from its text to the end of the line, so the numbers must stand in the same
    // entry. The space after kept=20 in the search keeps a value such as kept=200 from matching.
    const auto line = out.substr(warn, out.find('\n', warn) - warn);
    EXPECT_NE(line.find("scans=10000 stored=2000 kept=20 "), std::string::npos) << line;
}

// An agent that declares the holder's name in its own report is still no
// holder: its certificate-less, badly scored scan scores nothing there.
TEST_F(HostileAgentData, ADeclarersScanOfTheHoldersNameScoresNothing) {
    auto& shop = vesko("shop.corp.test");
    publish(shop,
            {{"declared_targets", {"shop.corp.test:443"}},
             {"scan_results",
              {{{"target", "shop.corp.test"},
                {"port", 443},
                {"certificate", certificate(std::string(64, 'b'), "2027-06-01T00:00:00Z")}}}}});
    ASSERT_TRUE(eventually([&] {
        return value("SELECT count(*) FROM servings WHERE hostname = 'shop.corp.test'") == "1";
    })) << ostrel_->output();
    const auto fleet_id =
        value("SELECT id FROM hostname_records WHERE hostname = 'shop.corp.test'");
    // Reads the score in both places it is shown, the drawer and the list row. If the host is not
    // listed, row stays null and the is_object check reports it.
    const auto read = [&] {
        const auto detail = get("/api/ui/manage/" + fleet_id);
        const auto list = get("/api/ui/manage?q=shop.corp.test");
        EXPECT_EQ(detail.status, 200) << detail.body;
        EXPECT_EQ(list.status, 200) << list.body;
        json row;
        const auto page = json::parse(list.body, nullptr, false);
        for (const auto& r : page["rows"])
            if (r["hostname"] == "shop.corp.test") row = r;
        EXPECT_TRUE(row.is_object()) << list.body;
        const auto drawer = json::parse(detail.body, nullptr, false);
        return std::pair{drawer["score"], row["score"]};
    };
    const auto before = read();
    // Without a real score to begin with, two nulls would compare equal at the end and prove
    // nothing.
    ASSERT_FALSE(before.first.is_null()) << ostrel_->output();

    auto& other = vesko("new1.corp.test");
    const json failing = {{{"category", "protocol"},
                           {"check", "weak"},
                           {"status", "fail"},
                           {"severity", "critical"},
                           {"deduction", 60},
                           {"description", "weak"}}};
    publish(other, {{"declared_targets", {"new1.corp.test:443", "shop.corp.test:443"}},
                    {"scan_results",
                     {{{"target", "shop.corp.test"}, {"port", 443}, {"findings", failing}}}}});
    // The scan must be in the table before the scores are read again; otherwise they would be
    // unchanged simply because nothing had arrived.
    ASSERT_TRUE(eventually([&] {
        return value(
                   "SELECT count(*) FROM scans WHERE hostname = 'shop.corp.test'"
                   " AND agent_id = $1::uuid",
                   other.agent_id()) == "1";
    })) << ostrel_->output();
    // Declaring the name does not alter the mark: the scan is stored, but as a bystander's. The
    // cast to text yields "true", where a plain boolean column reads back as "t".
    EXPECT_EQ(value("SELECT bystander::text FROM scans WHERE hostname = 'shop.corp.test'"
                    " AND agent_id = $1::uuid",
                    other.agent_id()),
              "true");
    EXPECT_EQ(read(), before);
}

}  // namespace

// Names a report gives that are no host names never become rows, on the
// Manage page or for an MCP client: they leave the report, the rest of it
// stored, with one WARN naming the agent; "SHOP.corp.test." is
// shop.corp.test, and a DN subject names its CN.
TEST_F(HostileAgentData, NamesThatAreNoHostNamesLeaveTheReport) {
    auto& shop = vesko("shop1");
    const std::string fp(64, 'c');
    auto disk = local_cert("disk.corp.test", std::string(64, 'd'), "2030-01-01T00:00:00Z");
    disk["subject"] = "O=Corp,CN=disk.corp.test";
    // Six declared targets should end as two: "SHOP.corp.test." folds into the shop.corp.test:443
    // already listed, and three are no host names. Of the four scans two are kept, both for the
    // shop host, and the disk host comes from the local certificate.
    publish(shop, {{"declared_targets",
                    {"shop.corp.test:443", "disk.corp.test:443", "SHOP.corp.test.:443",
                     "<b>.corp.test:443", "a b.corp.test:443", "x/y.corp.test"}},
                   {"scan_results",
                    {{{"target", "shop.corp.test"},
                      {"port", 443},
                      {"certificate", certificate(fp, "2030-01-01T00:00:00Z")}},
                     {{"target", "SHOP.corp.test."}, {"port", 443}},
                     {{"target", "x(y).corp.test"}, {"port", 443}},
                     {{"target", "<img src=x>"}, {"port", 443}}}},
                   {"local_certs", {disk}}});
    // lower() is needed because a scan row may keep the letter case it was reported with. Two rows
    // mean that both spellings were stored as scans of the same host.
    ASSERT_TRUE(eventually([&] {
        return value(
                   "SELECT count(*) FROM hostname_records WHERE hostname IN "
                   "('shop.corp.test', 'disk.corp.test')") == "2" &&
               value("SELECT count(*) FROM scans WHERE lower(hostname) = 'shop.corp.test'") == "2";
    })) << ostrel_->output();
    // Records must be lower case, while the scans query below also admits capitals. Both allow '*'
    // for wildcard names and refuse a trailing dot.
    EXPECT_EQ(value("SELECT count(*) FROM hostname_records WHERE hostname ~ '[^a-z0-9.*-]' OR "
                    "hostname LIKE '%.'"),
              "0");
    EXPECT_EQ(value("SELECT count(*) FROM scans WHERE hostname ~ '[^A-Za-z0-9.*-]' OR hostname "
                    "LIKE '%.'"),
              "0");
    EXPECT_EQ(value("SELECT string_agg(hostname || ':' || port, ',' ORDER BY hostname) FROM "
                    "agent_declared_targets"),
              "disk.corp.test:443,shop.corp.test:443");
    const auto estate = tool("get_estate", json::object());
    // estate is const here, and operator[] on a const object must not be given a missing key, so
    // the presence of result is asserted before it is used.
    ASSERT_TRUE(estate.contains("result")) << estate.dump();
    std::vector<std::string> hosts;
    for (const auto& row : estate["result"]["structuredContent"]["rows"])
        hosts.push_back(row.value("hostname", ""));
    // The '=' and ',' in the set catch a raw distinguished name such as "O=Corp,CN=disk.corp.test"
    // shown in place of its CN.
    for (const auto& h : hosts) EXPECT_EQ(h.find_first_of("<>() /=,"), std::string::npos) << h;
    std::size_t warns = 0;
    const auto out = ostrel_->output();
    // Counts every occurrence by searching again one character further on, and requires the
    // agent's id later on the same line. Five bad names, three declared and two scanned, must
    // still add up to a single warning.
    for (auto at = out.find("are no host names"); at != std::string::npos;
         at = out.find("are no host names", at + 1)) {
        ++warns;
        EXPECT_NE(out.substr(at, out.find('\n', at) - at).find("agent_id=" + shop.agent_id()),
                  std::string::npos);
    }
    EXPECT_EQ(warns, 1u) << out;
}
