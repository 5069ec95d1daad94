// The Veskos page's reads and actions as the route and the MCP tools call
// them: the real database, a real nats-server for the command queue.
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>

#include "api/ui/veskos.hpp"
#include "fleet/fixture.hpp"
#include "http/envelope.hpp"
#include "support/scoped_env.hpp"

using namespace fleettest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;
namespace dto = api::ui::dto;
namespace va = api::ui::dto::vesko_action;
using api::ui::veskos::apply_vesko_action;

namespace {

struct Refusal {
    int status = 0;
    std::string message;
};

// The ApiError a call throws; status 0 when it returns.
Refusal refusal_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const http::ApiError& e) {
        return {e.status, e.message};
    }
    return {};
}

class VeskosPage : public FleetTest {
  protected:
    void SetUp() override {
        FleetTest::SetUp();
        if (IsSkipped()) return;
        start_nats();
    }

    void add_command_at(const std::string& agent, const std::string& command,
                        const std::string& status, const std::string& created_at,
                        const std::string& payload = "{}", const Opt& result = std::nullopt) {
        exec(
            "INSERT INTO commands (id, agent_id, command, payload, payload_hash, status,"
            " created_at, expires_at, result) VALUES (gen_random_uuid(), $1::uuid, $2, $3,"
            " md5($3 || $5), $4, $5, '2099-01-01T00:00:00+00:00', $6)",
            agent, command, payload, status, created_at, result);
    }
    std::string commands_of(const std::string& agent) {
        std::string out;
        for (const auto& r : exec("SELECT command || ' ' || payload FROM commands WHERE agent_id ="
                                  " $1::uuid ORDER BY created_at",
                                  agent))
            out += r[0].as<std::string>() + ";";
        return out;
    }
    std::string audit_of(const std::string& event) {
        std::string out;
        for (const auto& r :
             exec("SELECT actor || '|' || target_id || '|' || detail FROM audit_log WHERE"
                  " event_type = $1 ORDER BY created_at",
                  event))
            out += r[0].as<std::string>() + ";";
        return out;
    }
    void act(const std::string& agent, const dto::VeskoAction& a) {
        apply_vesko_action(state(), agent, "user:op", a);
    }
};

TEST_F(VeskosPage, ListCountsServingsAndKeepsEnrolmentOrder) {
    const auto late = add_agent("late.example.test", "active", "2026-03-01T00:00:00+00:00");
    const auto early = add_agent("early.example.test", "suspended", "2026-01-01T00:00:00+00:00");
    const auto idle = add_agent("idle.example.test", "active", "2026-02-01T00:00:00+00:00");
    exec("UPDATE agents SET enrolled_from_ip = '10.0.0.1' WHERE id = $1::uuid", early);
    add_serving("a.example.test", 443, late);
    add_serving("a.example.test", 8443, late, "stale");
    add_serving("b.example.test", 443, early);

    const auto page = api::ui::veskos::read_veskos_page(state());
    EXPECT_EQ(page.total, 3);
    EXPECT_EQ(page.active, 2);
    ASSERT_EQ(page.veskos.size(), 3u);
    EXPECT_EQ(page.veskos[0].id, early);
    EXPECT_EQ(page.veskos[0].status, "suspended");
    EXPECT_EQ(page.veskos[0].enrolled_from_ip, "10.0.0.1");
    EXPECT_EQ(page.veskos[0].endpoint_count, 1);
    EXPECT_EQ(page.veskos[1].id, idle);
    EXPECT_EQ(page.veskos[1].endpoint_count, 0);
    EXPECT_EQ(page.veskos[1].last_seen_from_ip, std::nullopt);
    EXPECT_EQ(page.veskos[2].endpoint_count, 2);

    // A count beyond 32 bits shows 0 rather than a wrapped number.
    auto row = *db::agents::get_agent(pool(), testsupport::typed_agent(late));
    EXPECT_EQ(api::ui::veskos::vesko_summary(row, {{late, std::int64_t{1} << 33}}).endpoint_count,
              0);
}

TEST_F(VeskosPage, DetailShowsTheNewestFiftyCommandsHooksAndEndpoints) {
    const auto a = add_agent("web01.example.test");
    for (int i = 0; i < 51; ++i) {
        char at[40];
        std::snprintf(at, sizeof at, "2026-01-01T00:%02d:00+00:00", i);
        add_command_at(a, "scan_now", i == 50 ? "superseded" : "completed", at,
                       "{\"n\":" + std::to_string(i) + "}");
    }
    add_serving("z.example.test", 443, a);
    add_serving("m.example.test", 8443, a);
    add_serving("m.example.test", 443, a);
    exec(
        "UPDATE agents SET reported_hooks = $2::jsonb, scan_interval = '30m',"
        " cert_fingerprint = "
        "'AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:"
        "AB:AB:AB' WHERE id = $1::uuid",
        a,
        R"([{"event":"deploy","path":"/x","sha256":"00","mode":"0755","executable":true,)"
        R"("unsafe":"yes"}, 7])");

    const auto d = api::ui::veskos::read_vesko_detail(state(), a);
    ASSERT_EQ(d.recent_commands.size(), 50u);
    EXPECT_EQ(d.recent_commands.front().created_at, "2026-01-01T00:50:00+00:00");
    EXPECT_EQ(d.recent_commands.front().status, "superseded");
    EXPECT_EQ(d.recent_commands.back().created_at, "2026-01-01T00:01:00+00:00");
    EXPECT_EQ(d.recent_commands.front().target, std::nullopt);
    EXPECT_EQ(d.endpoints, (std::vector<std::string>{"m.example.test:443", "m.example.test:8443",
                                                     "z.example.test:443"}));
    EXPECT_EQ(d.vesko.endpoint_count, 3);
    ASSERT_EQ(d.hooks.size(), 2u);
    EXPECT_EQ(d.hooks[0].path, "/x");
    EXPECT_TRUE(d.hooks[0].executable);
    EXPECT_FALSE(d.hooks[0].unsafe_permissions);  // not a boolean
    EXPECT_EQ(d.hooks[1].event, "");              // not an object
    EXPECT_EQ(d.certificate_fingerprint,
              "AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:"
              "AB:AB:AB:AB");
    EXPECT_EQ(d.scan_interval, "30m");
    EXPECT_EQ(d.scan_interval_running, std::nullopt);
    EXPECT_FALSE(d.scan_interval_converged);

    add_command_at(a, "deploy_cert", "failed", "2026-01-01T01:00:00+00:00",
                   R"({"hostname":"web01","port":8443,"renewal_id":"r-1"})", "disk full");
    const auto newest = api::ui::veskos::read_vesko_detail(state(), a).recent_commands.front();
    EXPECT_EQ(newest.target, "web01:8443");
    EXPECT_EQ(newest.renewal_id, "r-1");
    EXPECT_EQ(newest.detail, "disk full");

    exec(
        "UPDATE agents SET reported_hooks = '{\"event\":\"x\"}'::jsonb,"
        " scan_interval_running_seconds = 1800 WHERE id = $1::uuid",
        a);
    const auto again = api::ui::veskos::read_vesko_detail(state(), a);
    EXPECT_TRUE(again.hooks.empty());
    EXPECT_EQ(again.scan_interval_running, "30m");
    EXPECT_TRUE(again.scan_interval_converged);
}

TEST_F(VeskosPage, UnknownAndMalformedIdsForEveryAction) {
    const auto nobody = core::new_uuid_v4();
    const std::vector<dto::VeskoAction> all = {va::Rename{"x"},
                                               va::ScanNow{},
                                               va::Delete{},
                                               va::SetScanInterval{"1h"},
                                               va::DeclareServing{"a.example.test", 443},
                                               va::RetractServing{"a.example.test", 443}};
    // The path's id is parsed where it enters, with the one message every
    // edge gives for a malformed agent id.
    const std::vector<std::pair<std::string, std::string>> malformed = {
        {"abc", "invalid uuid length 3 (expected 32 or 36 characters)"},
        {"", "invalid uuid length 0 (expected 32 or 36 characters)"},
        {nobody.substr(0, 35) + "g", "invalid character in uuid"},
        {"{" + nobody, "unbalanced braces"},
    };
    for (const auto& a : all) {
        const auto missing = refusal_of([&] { act(nobody, a); });
        EXPECT_EQ(missing.status, 404) << a.index();
        EXPECT_EQ(missing.message, "Vesko not found") << a.index();
        for (const auto& [id, reason] : malformed) {
            const auto bad = refusal_of([&] { act(id, a); });
            EXPECT_EQ(bad.status, 400) << a.index() << " " << id;
            EXPECT_EQ(bad.message, "invalid agent id (not a uuid): " + id + ": " + reason)
                << a.index();
        }
    }
    const auto read = refusal_of([&] { api::ui::veskos::read_vesko_detail(state(), nobody); });
    EXPECT_EQ(read.status, 404);
    EXPECT_EQ(read.message, "Vesko not found");
    for (const auto& [id, reason] : malformed) {
        const auto bad = refusal_of([&] { api::ui::veskos::read_vesko_detail(state(), id); });
        EXPECT_EQ(bad.status, 400) << id;
        EXPECT_EQ(bad.message, "invalid agent id (not a uuid): " + id + ": " + reason);
    }
    EXPECT_EQ(value("SELECT count(*) FROM commands"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM audit_log"), "0");
}

TEST_F(VeskosPage, RenameTrimsAndChecksOnlyANewName) {
    const auto a = add_agent("old name with blanks", "suspended");
    struct Case {
        std::string name;
        int status;
    };
    for (const auto& c : std::vector<Case>{{std::string(65, 'a'), 400},
                                           {"", 400},
                                           {"   ", 400},
                                           {"caf\xc3\xa9", 400},
                                           {"a b", 400}}) {
        const auto r = refusal_of([&] { act(a, va::Rename{c.name}); });
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.message, db::agents::kInvalidNameMessage) << c.name;
    }
    EXPECT_EQ(audit_of("vesko_renamed"), "");
    // The current name breaks the rule but may be submitted again.
    act(a, va::Rename{"old name with blanks"});
    act(a, va::Rename{"  edge-01.x_y  "});
    EXPECT_EQ(value("SELECT name FROM agents WHERE id = $1::uuid", a), "edge-01.x_y");
    EXPECT_EQ(audit_of("vesko_renamed"), "user:op|" + a +
                                             "|Vesko renamed to 'old name with blanks';" +
                                             "user:op|" + a + "|Vesko renamed to 'edge-01.x_y';");
}

TEST_F(VeskosPage, ScanIntervalBoundsDefaultAndFollowUp) {
    const auto a = add_agent("scan.example.test");
    struct Case {
        std::string interval;
        std::string message;
    };
    const std::string bounds = "Scan interval must be between 15m and 168h (7 days)";
    const std::string form = "Scan interval must be a duration such as 30m, 6h or 24h";
    for (const auto& c : std::vector<Case>{
             {"14m", bounds}, {"169h", bounds}, {"abc", form}, {"10", form}, {"0.5s", form}}) {
        const auto r = refusal_of([&] { act(a, va::SetScanInterval{c.interval}); });
        EXPECT_EQ(r.status, 400) << c.interval;
        EXPECT_EQ(r.message, c.message) << c.interval;
    }
    EXPECT_EQ(audit_of("vesko_scan_interval_changed"), "");

    // The agent reports none running: the first change queues one command, later ones
    // find it open.
    act(a, va::SetScanInterval{" 1h30m "});
    EXPECT_EQ(value("SELECT scan_interval FROM agents WHERE id = $1::uuid", a), "1h30m");
    act(a, va::SetScanInterval{"15m"});
    act(a, va::SetScanInterval{"168h"});
    EXPECT_EQ(commands_of(a), "set_scan_interval {\"seconds\":5400};");
    act(a, va::SetScanInterval{"   "});
    EXPECT_EQ(value("SELECT scan_interval IS NULL FROM agents WHERE id = $1::uuid", a), "t");
    EXPECT_THAT(audit_of("vesko_scan_interval_changed"), HasSubstr("|Scan interval set to 1h30m;"));
    EXPECT_THAT(audit_of("vesko_scan_interval_changed"),
                HasSubstr("|Scan interval set to the 6h default;"));

    // Already running what is wanted: nothing is queued.
    const auto b = add_agent("converged.example.test");
    exec("UPDATE agents SET scan_interval_running_seconds = 1800 WHERE id = $1::uuid", b);
    act(b, va::SetScanInterval{"30m"});
    EXPECT_EQ(commands_of(b), "");
}

TEST_F(VeskosPage, DeclareAndRetractServings) {
    const auto a = add_agent("serve.example.test", "suspended");
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string message;
    };
    const std::string host_msg =
        "hostname must be a valid DNS name (ASCII letters, digits and hyphens, labels <= 63)";
    for (const auto& c : std::vector<Case>{{"a..b", 443, host_msg},
                                           {std::string(64, 'l') + ".example.test", 443, host_msg},
                                           {"bad host", 0, host_msg},
                                           {"ok.example.test", 0, "port must be 1-65535"}}) {
        const auto r = refusal_of([&] { act(a, va::DeclareServing{c.host, c.port}); });
        EXPECT_EQ(r.status, 400) << c.host;
        EXPECT_EQ(r.message, c.message) << c.host;
    }
    act(a, va::DeclareServing{"  Example.COM ", 443});
    act(a, va::DeclareServing{"*.example.com", 8443});
    act(a, va::RetractServing{"example.com", 443});
    EXPECT_EQ(commands_of(a),
              "declare_serving {\"hostname\":\"example.com\",\"port\":443};"
              "declare_serving {\"hostname\":\"*.example.com\",\"port\":8443};"
              "retract_serving {\"hostname\":\"example.com\",\"port\":443};");
    EXPECT_EQ(audit_of("vesko_serving_declared"), "user:op|" + a + "|declared example.com:443;" +
                                                      "user:op|" + a +
                                                      "|declared *.example.com:8443;");
    EXPECT_EQ(audit_of("vesko_serving_retracted"), "user:op|" + a + "|retracted example.com:443;");

    // Scan now: a command and no audit row.
    const auto before = value("SELECT count(*) FROM audit_log");
    act(a, va::ScanNow{});
    EXPECT_THAT(commands_of(a), HasSubstr("scan_now {};"));
    EXPECT_EQ(value("SELECT count(*) FROM audit_log"), before);
}

TEST_F(VeskosPage, DeclareGoesOnWhenItsAuditRowCannotBeWritten) {
    const auto a = add_agent("noaudit.example.test");
    // The audit table refuses the row; the command is queued all the same.
    exec(
        "ALTER TABLE audit_log ADD CONSTRAINT refuse_declared CHECK (event_type <>"
        " 'vesko_serving_declared')");
    act(a, va::DeclareServing{"example.com", 443});
    EXPECT_EQ(commands_of(a), "declare_serving {\"hostname\":\"example.com\",\"port\":443};");
    EXPECT_EQ(audit_of("vesko_serving_declared"), "");
}

TEST_F(VeskosPage, DeleteWithdrawsTheAuthorizationThenTheRows) {
    const auto dir = fs::temp_directory_path() / ("veskos-del-" + tdb_->name());
    fs::create_directories(dir);
    const auto conf = dir / "nats-server.conf";
    state_->nats_server_conf_path = conf.string();
    const auto gone = add_agent("gone.example.test");
    const auto stay = add_agent("stay.example.test");
    add_serving("g.example.test", 443, gone);
    add_command_at(gone, "scan_now", "pending", "2026-01-01T00:00:00+00:00");

    act(gone, va::Delete{});
    std::stringstream file;
    file << std::ifstream(conf).rdbuf();
    EXPECT_THAT(file.str(), Not(HasSubstr("gone.example.test")));
    EXPECT_THAT(file.str(), HasSubstr("stay.example.test"));
    EXPECT_EQ(value("SELECT count(*) FROM agents WHERE id = $1::uuid", gone), "0");
    EXPECT_EQ(value("SELECT count(*) FROM servings"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM commands"), "0");
    EXPECT_EQ(audit_of("vesko_deleted"), "user:op|" + gone + "|Vesko 'gone.example.test' deleted;");

    // Without the file but with a NATS URL in the environment: refused, nothing changes.
    state_->nats_server_conf_path.reset();
    state_->nats.reset();
    testsupport::ScopedEnv url("KORVANE_VESKO_NATS_URL", "nats://nats.example.test:4222");
    const auto r = refusal_of([&] { act(stay, va::Delete{}); });
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.message,
              "decommission refused: Vesko NATS is configured but KORVANE_NATS_SERVER_CONF_PATH "
              "is unset");
    EXPECT_EQ(value("SELECT count(*) FROM agents"), "1");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
