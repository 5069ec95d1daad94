// /mcp against the real binary with the reference MCP client (Node), a real
// PostgreSQL and nats-server, and a simulated Vesko that enrols and reports
// so the estate has rows. Tokens come from the mcp-token subcommand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/fleet/enrollment.hpp"
#include "db/settings/settings.hpp"
#include "support/agent_simulator.hpp"
#include "support/binary_nats_test.hpp"
#include "support/enroll_client.hpp"
#include "support/http_client.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"
#include "support/spawn.hpp"
#include "support/store_test.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;

namespace {

// Set both in this process and in the binary's environment, so the two work on the same database
// with the same secret.
constexpr const char* kAppSecret = "mcp e2e app secret";

// Trailing newlines are skipped first, then the text after the previous newline is taken. For
// "scope: read\nabc\n" end is 14 and start is 11, so the result is the 3 characters from 12 on,
// "abc". Text that is empty or holds only newlines gives an empty string.
std::string last_line(const std::string& out) {
    auto end = out.find_last_not_of('\n');
    if (end == std::string::npos) return {};
    // Gives npos when there is just one line, in which case the text is taken from position 0.
    const auto start = out.rfind('\n', end);
    return out.substr(start == std::string::npos ? 0 : start + 1,
                      end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Runs the binary with a chosen MCP posture and offers the steps the tests share: minting tokens,
// enrolling a simulated Vesko, reading the dashboard and running the client. The helpers that
// return a value use EXPECT, because a failing ASSERT returns without one and would not compile
// there.
class McpSdk : public testsupport::BinaryWithNatsTest {
  protected:
    // Calls the store's SetUp directly and then takes the remaining steps itself, because the
    // installation file and the NATS setting have to be in place before the binary starts.
    void SetUp() override {
        StoreTest::SetUp();
        // A skip inside the base SetUp ends only that function, so it has to be checked for here.
        if (IsSkipped()) return;
        if (!std::getenv("KORVANE_MCP_NODE_DIR")) GTEST_SKIP() << "KORVANE_MCP_NODE_DIR is not set";
        ::setenv("APP_SECRET", kAppSecret, 1);
        prepare("mcp-e2e");
        // A failed ASSERT in prepare likewise returns only from prepare. Without this check the
        // setup would carry on with a half-built environment.
        if (HasFatalFailure()) return;
        const auto installation = dir_ / "installation.toml";
        // This posture decides what the tests can expect: nine tools in the listing, "renew"
        // refused as not safe, and enrolment allowed. The stream is a temporary, so the file is
        // closed and complete at the end of the statement.
        std::ofstream(installation)
            << "[mcp]\nenabled = true\nmutations = \"safe\"\nenroll_veskos = true\n";
        // env_ is handed to the subcommands as well, so they run with the same secret and
        // installation file as the server.
        env_["APP_SECRET"] = kAppSecret;
        env_["KORVANE_INSTALLATION_FILE"] = installation.string();
        // The address handed to newly enrolled Veskos. It is not the test's own NATS server, so
        // finding it in the enrolment answer shows that the setting was read.
        db::settings::upsert_setting(*pool_, "vesko_nats_url", "tls://nats.example.com:4222");
        start_binary(false);
    }
    // The simulator was connected to the test's NATS server, so it is dropped before the base
    // class takes the rest down.
    void TearDown() override {
        vesko_.reset();
        BinaryWithNatsTest::TearDown();
    }

    // The raw token the subcommand prints alone on its last line.
    std::string mint(const std::string& label, const std::string& scope) {
        // Runs as a separate process against the same database as the running server, so the
        // server has to accept a token it did not create itself.
        const auto r =
            testsupport::run_ostrel({"mcp-token", "--label", label, "--scope", scope}, env_, 60s);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_THAT(r.out, HasSubstr("scope: " + scope));
        return last_line(r.out);
    }

    // A Vesko enrolled through POST /enroll that reports these endpoints.
    void enrol_and_report(const std::vector<std::string>& hosts) {
        const auto chain = testsupport::http_get(rest("/api/ca/chain"));
        ASSERT_EQ(chain.status, 200) << chain.body;
        const auto ca_file = (dir_ / "chain.pem").string();
        // Written to a file because the enrolment client takes the CA as a path. The temporary
        // stream closes it before it is used.
        std::ofstream(ca_file) << chain.body;
        // Created directly in the database, which saves a dashboard login just to get a token.
        const auto token = ::enrollment::create_standard_enroll_token(*pool_);
        const auto key = testsupport::make_agent_csr(dir_, "sim", "sim-1.example.test");
        const auto enrolled =
            testsupport::enroll("https://localhost:" + env_.at("KORVANE_ENROLL_PORT"), ca_file,
                                token, "sim-1.example.test", key.csr_pem);
        ASSERT_EQ(enrolled.http.status, 200) << enrolled.http.body << ostrel_->output();
        const std::string agent = enrolled.body->at("agent_id");
        // Waits up to 10 seconds (200 times 50 ms) for the binary to log its subscription, so that
        // the report is not published before anyone listens. Running out of time is not an error
        // here; it shows up in the record count below.
        for (int i = 0;
             i < 200 && ostrel_->output().find("vesko_nats: subscribed") == std::string::npos; ++i)
            std::this_thread::sleep_for(50ms);
        vesko_ = std::make_unique<testsupport::AgentSimulator>(
            testsupport::AgentSimulator::Options{nats_->url(), agent, std::nullopt});
        auto& vesko = *vesko_;
        // One result per host with no findings, which is enough to make the host appear in the
        // estate.
        json scans = json::array();
        for (const auto& h : hosts)
            scans.push_back({{"target", h}, {"port", 443}, {"findings", json::array()}});
        ASSERT_EQ(vesko.publish("report", json{{"agent_id", agent},
                                               {"hostname", "sim-1.example.test"},
                                               {"timestamp", "2026-12-19T00:00:00Z"},
                                               {"scan_results", scans}}
                                              .dump()),
                  "");
        // Pushes the report out to the server before the polling starts.
        vesko.flush();
        // The report is handled asynchronously, so the table is polled for up to 10 seconds. The
        // size is cast because count returns a signed number.
        for (int i = 0; i < 200 && count("SELECT COUNT(*) FROM hostname_records") <
                                       static_cast<std::int64_t>(hosts.size());
             ++i)
            std::this_thread::sleep_for(50ms);
        // The loop also ends on a timeout or on too many rows, so the exact number is checked once
        // more, with the binary's log attached.
        ASSERT_EQ(count("SELECT COUNT(*) FROM hostname_records"),
                  static_cast<std::int64_t>(hosts.size()))
            << ostrel_->output();
    }

    // The host names of the Manage list for ?q=, covered members included.
    std::set<std::string> manage_hosts(const std::string& q) {
        const auto password = (dir_ / "password").string();
        // The file ends in a newline but the login below sends the password without it, so the
        // subcommand must not count the newline as part of the password.
        std::ofstream(password) << "long enough password\n";
        const auto made = testsupport::run_ostrel(
            {"create-admin", "--username", "root", "--password-file", password}, env_, 60s);
        EXPECT_EQ(made.exit_code, 0) << made.out;
        testsupport::HttpOptions o;
        o.headers = {"Content-Type: application/json"};
        const auto login = testsupport::http_request(
            "POST", ui("/api/auth/login"),
            json{{"username", "root"}, {"password", "long enough password"}}.dump(), o);
        EXPECT_EQ(login.status, 200) << login.body;
        const auto cookie = login.header("set-cookie");
        // Keeps just the name=value part of Set-Cookie; what follows the first semicolon are
        // attributes for the browser, which a client does not send back. The assignment also
        // replaces the Content-Type header of the login.
        o.headers = {"Cookie: " + cookie.substr(0, cookie.find(';'))};
        const auto page = testsupport::http_request("GET", ui("/api/ui/manage?q=" + q), "", o);
        EXPECT_EQ(page.status, 200) << page.body;
        std::set<std::string> out;
        // Kept in a variable because the loops hold references into it; a temporary inside the for
        // statement would be gone before the first row was read.
        const auto parsed = json::parse(page.body);
        for (const auto& row : parsed["rows"]) {
            out.insert(row["hostname"].get<std::string>());
            // Members covered by another row's certificate are nested under that row. They are
            // flattened into the set so that it can be compared with the estate, which is read as
            // flat rows.
            for (const auto& member : row["covered"])
                out.insert(member["hostname"].get<std::string>());
        }
        return out;
    }

    // The statement must return a number in the first column of its first row. Each call is its
    // own autocommit read, so the polling loops see rows the binary has committed in the meantime.
    std::int64_t count(const std::string& sql) {
        return pool_->autocommit(
            [&](pqxx::nontransaction& tx) { return tx.exec(sql)[0][0].as<std::int64_t>(); });
    }

    // Runs the client script with the two tokens and parses its report.
    json run_client(const std::string& read, const std::string& act) {
        // Cannot be null here, because SetUp skips the test when the variable is missing.
        const std::string node_dir = std::getenv("KORVANE_MCP_NODE_DIR");
        ::setenv("MCP_URL", ui("/mcp").c_str(), 1);
        ::setenv("MCP_READ_TOKEN", read.c_str(), 1);
        ::setenv("MCP_ACT_TOKEN", act.c_str(), 1);
        // The script gets its address and tokens through the environment set just above, not on
        // its command line.
        const auto r = testsupport::run_captured({"node", node_dir + "/client.mjs"});
        EXPECT_EQ(r.code, 0) << r.out << ostrel_->output();
        // Output before the first brace is skipped. If there is no brace at all, an empty object
        // is parsed, so the run fails on its expectations and not on a parse exception.
        const auto start = r.out.find('{');
        return json::parse(start == std::string::npos ? std::string("{}") : r.out.substr(start));
    }

    // Empty until enrol_and_report has an agent id to give it. The commands sent to that agent are
    // later read from here.
    std::unique_ptr<testsupport::AgentSimulator> vesko_;
};

// The client script runs once and collects all its answers in one report. Everything after that
// compares the report with the database, the dashboard and the simulated Vesko, so the row counts
// below cover the whole run.
TEST_F(McpSdk, ReferenceClientReadsTheEstateAndEnrols) {
    // Chosen for the filter "b.ex": it occurs in b.example.com and in web.b.example.net, but not
    // in the other two.
    enrol_and_report({"a.example.com", "b.example.com", "c.example.org", "web.b.example.net"});
    const auto read = mint("e2e read", "read");
    const auto act = mint("e2e act", "act");
    // Stops early if the last line of the output was something other than a token.
    ASSERT_EQ(read.size(), 64u);
    const auto report = run_client(read, act);

    EXPECT_EQ(report["serverVersion"], (json{{"name", "korvane-ostrel"}, {"version", "0.1.0"}}));
    EXPECT_EQ(report["capabilities"], (json{{"tools", json::object()}}));
    EXPECT_TRUE(
        report["instructions"].get<std::string>().ends_with("/concepts/certificate-files/)."));
    // Arrays compare in order: six read tools, the two action tools that "safe" admits, then
    // enrolment.
    EXPECT_EQ(report["tools"],
              (json{"list_veskos", "get_vesko", "get_estate", "get_endpoint", "list_docs",
                    "read_doc", "manage_action", "vesko_action", "enroll_vesko"}));
    // A client without a token must fail at the HTTP level and not with a tool error.
    EXPECT_EQ(report["anonymous"]["isStreamableHTTPError"], true) << report["anonymous"];
    EXPECT_EQ(report["anonymous"]["code"], 401);

    // The estate: the filtered answer holds what the Manage list shows for
    // the same q, with the summary of the whole estate.
    const auto& all = report["estate"]["value"];
    const auto& filtered = report["estate_q"]["value"];
    EXPECT_EQ(all["total"], 4);
    // The filter narrows the rows but not the summary, which goes on describing all four hosts.
    EXPECT_EQ(filtered["summary"], all["summary"]);
    std::set<std::string> hosts;
    for (const auto& row : filtered["rows"]) hosts.insert(row["hostname"]);
    EXPECT_EQ(hosts, (std::set<std::string>{"b.example.com", "web.b.example.net"}))
        << filtered.dump();
    // Asks the dashboard the same question, so the two lists cannot drift apart unnoticed.
    EXPECT_EQ(hosts, manage_hosts("b.ex"));
    for (const auto& row : all["rows"]) {
        // Fixes the number of members in a row, so a new or dropped field has to be changed here
        // as well. The nulls checked next are members that are present with no value, not missing
        // ones.
        EXPECT_EQ(row.size(), 14u);
        EXPECT_TRUE(row["group_primary"].is_null());
        EXPECT_TRUE(row["renewal_profile"].is_null());
    }

    EXPECT_EQ(report["list_docs"]["value"]["docs"].size(), 13u);
    EXPECT_EQ(report["list_docs"]["value"]["docs"][0]["slug"], "concepts/certificate-files");
    EXPECT_TRUE(report["read_doc"]["value"]["markdown"].get<std::string>().starts_with(
        "# Certificate files: naming, discovery and takeover"));

    // A scope refusal comes back as a tool result with isError set, not as a protocol error.
    EXPECT_EQ(report["read_manage"]["isError"], true);
    EXPECT_EQ(report["read_manage"]["value"],
              (json{{"error",
                     "this MCP token has 'read' scope; running an endpoint action "
                     "needs an 'act' token"}}));
    // The act token passes the scope check and is then stopped by the installation's posture. Both
    // have to allow an action.
    EXPECT_EQ(report["act_renew"]["value"]["error"],
              "'renew' is not admitted by mcp.mutations = \"safe\", which allows only "
              "non-issuing, non-destructive verbs. Set \"all\" in installation.toml to allow it.");

    // Enrolment: normalised targets, the pin of the intermediate, one audit row.
    const auto& enroll = report["enroll"];
    // Stops here on an error answer, which would not have the members read below.
    ASSERT_EQ(enroll["isError"], false) << enroll.dump();
    const auto& e = enroll["value"];
    EXPECT_EQ(e["targets"], (json{"web.example.com:443"}));
    EXPECT_EQ(e["expires_in_seconds"], 3600);
    EXPECT_TRUE(e["cert_dirs_note"].is_string());
    // The value stored in SetUp, not the address of the test's own server.
    EXPECT_EQ(e["nats_url"], "tls://nats.example.com:4222");
    // Works out the pin independently with openssl. Its output has the form
    // "Fingerprint=AB:CD:...", so the part after the equals sign is taken, the colons and the
    // newline are dropped and the letters are lowered: AB:CD becomes abcd.
    const auto fp =
        testsupport::run_captured({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                                   env_.at("KORVANE_CA_DIR") + "/intermediate_cert.pem"});
    std::string hex;
    // The cast matters because isxdigit is undefined for negative values, which a plain char can
    // hold.
    for (char c : fp.out.substr(fp.out.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
    EXPECT_EQ(e["ca_fingerprint_flag"], "sha256:" + hex) << fp.out;
    // The doubled quotes are SQL escapes; the stored text has 'web-1' in single quotes. The 3600
    // seconds are the same lifetime the answer reported.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE event_type = 'mcp_vesko_enrolled' AND "
                    "detail = 'MCP enrolled Vesko ''web-1'' (token expires in 3600s)' AND actor "
                    "LIKE 'mcp:%'"),
              1);
    // Missing targets give a tool error that explains what is needed, while a missing name fails
    // as a JSON-RPC error. The code -32602 stands for invalid params.
    EXPECT_TRUE(report["enroll_no_targets"]["value"]["error"].get<std::string>().starts_with(
        "enroll_vesko needs both cert_dirs and targets ("));
    EXPECT_EQ(report["enroll_no_name"]["rpcError"]["code"], -32602);

    // A Vesko action reaches the simulated Vesko, attributed to the token.
    EXPECT_EQ(report["vesko_scan"]["value"]["applied"], true) << report["vesko_scan"].dump();
    // (It may also have been told its scan interval after its report.)
    const auto commands = vesko_->wait_commands(3, 10s);
    // Searches all the commands received, since their order and number are not fixed.
    EXPECT_TRUE(std::any_of(commands.begin(), commands.end(),
                            [](const json& c) { return c["command"] == "scan_now"; }))
        << json(commands).dump() << ostrel_->output();
    // The replayed endpoint scan is stored under another command name, so it does not add to this
    // count.
    EXPECT_EQ(count("SELECT COUNT(*) FROM commands WHERE command = 'scan_now'"), 1);

    // An endpoint's offered scan and probe, replayed verbatim, run through the
    // dashboard's dispatcher attributed to the act token; one key more and the
    // scan is no longer an offer.
    const auto& offered = report["offered"];
    // The replays below are built on these two offers, so the test stops if either one is
    // different.
    ASSERT_EQ(offered["scan"], (json{{"action", "scan_now"}})) << report["endpoint"].dump();
    ASSERT_EQ(offered["probe"], (json{{"action", "probe_now"}})) << report["endpoint"].dump();
    const std::string fleet_id = offered["fleet_id"];
    const auto& scan = report["replay_scan"];
    EXPECT_EQ(scan["isError"], false) << scan.dump() << ostrel_->output();
    EXPECT_EQ(scan["value"]["applied"], true) << scan.dump();
    EXPECT_EQ(scan["value"]["fleet_id"], fleet_id);
    // The drawer's scan reaches the Vesko as a scan of that one endpoint.
    const auto scans_a = [](const json& c) {
        return c["command"] == "scan_target" && c.dump().find("a.example.com") != std::string::npos;
    };
    std::vector<json> received;
    // Each round asks for one command more than it already holds and waits up to a second, until
    // the scan turns up or 10 seconds have passed. The answer replaces the list, so earlier
    // commands are checked again too.
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         std::none_of(received.begin(), received.end(), scans_a) &&
         std::chrono::steady_clock::now() < deadline;)
        received = vesko_->wait_commands(received.size() + 1, 1s);
    EXPECT_TRUE(std::any_of(received.begin(), received.end(), scans_a))
        << json(received).dump() << ostrel_->output();
    // Exactly one, which also shows that the changed replay with the extra key stored no scan
    // command.
    EXPECT_EQ(count("SELECT COUNT(*) FROM commands WHERE command = 'scan_target'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_events WHERE message = 'Scan requested for "
                    "`a.example.com`'"),
              1);
    // The probe of a name that does not resolve is refused, and its audit row
    // names the token as a dashboard user.
    const auto& probe = report["replay_probe"];
    EXPECT_EQ(probe["isError"], true) << probe.dump();
    // The refused member stays false although the audit event is called command_refused, so
    // isError is what marks the failure here.
    EXPECT_EQ(probe["value"]["refused"], false) << probe.dump();
    // The actor is put together in SQL from the id of the token labelled "e2e act", because that
    // id is not known to the test. In LIKE the bracket is an ordinary character, and the % stands
    // for the reason that follows it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE event_type = 'command_refused' AND "
                    "actor = 'user:mcp:' || (SELECT id::text FROM mcp_tokens WHERE label = "
                    "'e2e act') AND detail LIKE 'probe a.example.com:443 refused: [%'"),
              1)
        << probe.dump();
    const auto& extra = report["replay_extra"];
    EXPECT_EQ(extra["isError"], true) << extra.dump();
    // The whole text is compared, including the fleet id, because it tells the client how to go
    // on.
    EXPECT_EQ(extra["value"]["error"],
              "that action is not among the actions this Ostrel is currently offering for " +
                  fleet_id +
                  ". Call get_endpoint and replay an entry from `available_mutations` verbatim - "
                  "actions are never composed, only replayed, so that a hostname or certificate "
                  "name read elsewhere can never become a verb.");

    // Each token's first request raised one "MCP client connected" event.
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_events WHERE message LIKE 'MCP client "
                    "connected: e2e act (token %'"),
              1);
    // The read token sent several requests, so a count of one shows that later ones raise no
    // further event. The % covers the token id, which differs from run to run.
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_events WHERE message LIKE 'MCP client "
                    "connected: e2e read (token %'"),
              1);
}

// The subcommand: list, revoke, and the refusals.
TEST_F(McpSdk, TokenSubcommand) {
    const auto token = mint("cli token", "act");
    const auto listed = testsupport::run_ostrel({"mcp-token", "--list"}, env_, 60s);
    ASSERT_EQ(listed.exit_code, 0) << listed.out;
    // The listing is separated by tabs with the label as the last field of the line, so the
    // newline belongs to the expected text.
    EXPECT_THAT(listed.out, HasSubstr("\tact\texpires="));
    EXPECT_THAT(listed.out, HasSubstr("\tcli token\n"));
    const auto id = pool_->autocommit([](pqxx::nontransaction& tx) {
        return tx.exec("SELECT id::text FROM mcp_tokens")[0][0].as<std::string>();
    });
    // The detail ends in % because the expiry depends on when the test runs.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM audit_log WHERE event_type = 'mcp_token_minted' AND actor "
              "= 'cli:mcp-token' AND detail LIKE 'MCP token minted from the CLI: label=cli "
              "token scope=act expires=%'"),
        1);
    // Revokes by id, which is why it was read from the table: mint returns just the raw token.
    const auto revoked = testsupport::run_ostrel({"mcp-token", "--revoke", id}, env_, 60s);
    EXPECT_EQ(revoked.exit_code, 0) << revoked.out;
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE event_type = 'mcp_token_revoked' AND "
                    "detail = 'MCP token " +
                    id + " revoked from the CLI'"),
              1);
    // A revoked, never-used token: 401 and no stamp.
    testsupport::HttpOptions o;
    // Both media types are accepted, as the streamable HTTP transport asks of its clients, so the
    // token is the one thing left to refuse.
    o.headers = {"Authorization: Bearer " + token, "Content-Type: application/json",
                 "Accept: application/json, text/event-stream"};
    const auto r = testsupport::http_request("POST", ui("/mcp"),
                                             R"({"jsonrpc":"2.0","id":1,"method":"ping"})", o);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "mcp token required");
    // Shows two things at once: the revoked token's row is kept, and the refused request did not
    // mark it as used.
    EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_tokens WHERE last_used_at IS NULL"), 1);

    // A well-formed id that matches no token, so the refusal comes from the lookup and not from
    // reading the id.
    const auto unknown = testsupport::run_ostrel(
        {"mcp-token", "--revoke", "00000000-0000-4000-8000-000000000000"}, env_, 60s);
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_THAT(unknown.out, HasSubstr("no such MCP token"));
    // A label of one blank counts as empty. The scope is written with a capital as well, but the
    // message checked for is the one about the label.
    const auto bad =
        testsupport::run_ostrel({"mcp-token", "--label", " ", "--scope", "Read"}, env_, 60s);
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_THAT(bad.out, HasSubstr("label must not be empty"));
}

}  // namespace
