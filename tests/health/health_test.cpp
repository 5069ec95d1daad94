/*
 * Checks the health code at three levels: the readiness and liveness answers, the derivation of
 * area states from plain inputs, and the doctor report. Derivation tests start from good_inputs(),
 * change a field or two and call derive(), so they need no database. Gather tests build an
 * AppState, let gather() collect the inputs from it and pass them on to derive(). The doctor tests
 * run the whole command into a string stream and compare report lines, including their column
 * padding. Tests that need PostgreSQL call KORVANE_REQUIRE_DB() before they create a database.
 */
#include "health/health.hpp"

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include <sstream>

#include "app/doctor.hpp"
#include "crypto/posture.hpp"
#include "support/activity_fixtures.hpp"
#include "db/base/migrate.hpp"
#include "support/database.hpp"

namespace {

using health::HealthArea;
using health::HealthState;

// Builds a posture with each listed component ready; failed turns just the nats one to failed,
// which is enough to fail the crypto_posture check. The version text itself begins with "OpenSSL",
// which is why the readiness detail expected below reads "on OpenSSL OpenSSL 3.0.x".
std::shared_ptr<const crypto::CryptoPosture> posture(bool failed = false) {
    crypto::CryptoPosture p;
    p.openssl_runtime_version = "OpenSSL 3.0.x";
    for (auto c : crypto::kCryptoComponents) p.components[c] = {"", crypto::ComponentState::ready};
    if (failed) p.components[crypto::CryptoComponent::nats].state = crypto::ComponentState::failed;
    return std::make_shared<const crypto::CryptoPosture>(p);
}

TEST(Readyz, HealthyAnswerHasSortedKeysAndOkChecks) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    testactivity::TempDir dir;
    auto state = std::make_shared<AppState>();
    state->pool = tdb.pool();
    state->posture = posture();
    state->ca_dir = dir.path();
    http::Request req;
    auto res = health::readyz_handler(state)(req);
    EXPECT_EQ(res.status, 200u) << res.body;
    // ordered_json keeps the keys in the order of the response text. Plain nlohmann::json sorts
    // them while parsing, so the key comparison below would pass for any order.
    auto body = nlohmann::ordered_json::parse(res.body);
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ca_storage", "crypto_posture", "database",
                                              "migrations", "overall", "probe_sweep"}));
    EXPECT_EQ(body["overall"], "ok");
    // The dump is compared as a whole, which fixes the key order inside a check and the presence
    // of an empty "extra" object.
    EXPECT_EQ(body["database"].dump(),
              "{\"detail\":\"database query succeeded\",\"extra\":{},\"name\":\"database\","
              "\"status\":\"ok\"}");
    EXPECT_EQ(body["migrations"]["status"], "ok");
    EXPECT_EQ(body["crypto_posture"]["detail"],
              "standard mode on OpenSSL OpenSSL 3.0.x (provider_validated=false)");
    EXPECT_EQ(body["probe_sweep"]["status"], "ok");
}

TEST(Readyz, EachFailingCheckDegradesWithA503) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    testactivity::TempDir dir;
    const auto file = dir.path() + "/not-a-dir";
    testactivity::write_file(file, "x");
    struct Case {
        std::string name;
        std::function<void(AppState&)> breakit;
        std::string check;
        std::string detail;  // empty: not compared
    };
    // The lambdas hold dir and file by reference, which works because the table is used up before
    // this test returns.
    const std::vector<Case> cases = {
        {"regular file", [&](AppState& s) { s.ca_dir = file; }, "ca_storage",
         "CA path is not a directory"},
        {"missing dir", [&](AppState& s) { s.ca_dir = dir.path() + "/nope"; }, "ca_storage",
         "CA directory unreadable"},
        {"crypto", [](AppState& s) { s.posture = posture(true); }, "crypto_posture", ""},
        {"probe sweep",
         [](AppState& s) {
             // The sweep status is asked for through a callable, so a case can replace the answer
             // without running a sweep. The test above leaves the callable unset and still expects
             // "ok".
             s.probe_sweep_readiness = [] {
                 return health::ProbeSweepStatus{false, "stale", nlohmann::json::object()};
             };
         },
         "probe_sweep", "stale"},
    };
    for (const auto& c : cases) {
        // A new state for each case keeps one breakage from leaking into the next, so the failing
        // check can be put down to c.breakit alone.
        AppState state;
        state.pool = tdb.pool();
        state.posture = posture();
        state.ca_dir = dir.path();
        c.breakit(state);
        // The capture has to exist before check_readiness runs, or the folder path looked for
        // below would not be in it.
        testactivity::LogCapture log;
        auto r = health::check_readiness(state);
        // The answer is for anyone: the folder's path is in the log only.
        if (c.check == "ca_storage") {
            EXPECT_EQ(r.body.dump().find(dir.path()), std::string::npos) << r.body.dump();
            EXPECT_NE(log.text().find(dir.path()), std::string::npos) << log.text();
        }
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.body["overall"], "degraded") << c.name;
        EXPECT_EQ(r.body[c.check]["status"], "fail") << c.name;
        if (!c.detail.empty()) {
            EXPECT_EQ(r.body[c.check]["detail"], c.detail) << c.name;
        }
        // The database stays "ok" in the same answer, so a failing check lowers "overall" without
        // hiding the results of the others.
        EXPECT_EQ(r.body["database"]["status"], "ok") << c.name;
    }
}

TEST(Readyz, PendingMigrationFailsTheMigrationsCheck) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    // Emptying the ledger table leaves the schema itself in place. The check must therefore
    // compare recorded migrations with those in the binary, not look for tables.
    tdb.pool()->autocommit(
        [](pqxx::nontransaction& tx) { tx.exec("DELETE FROM schema_migrations"); });
    AppState state;
    state.pool = tdb.pool();
    state.posture = posture();
    state.ca_dir = "/";
    testactivity::LogCapture log;
    auto r = health::check_readiness(state);
    EXPECT_EQ(r.body["migrations"]["status"], "fail");
    EXPECT_EQ(r.body["migrations"]["detail"], "schema does not match this binary");
    EXPECT_EQ(r.body["migrations"]["extra"], nlohmann::json::object());
    // Which migration is pending is the log's to say.
    EXPECT_EQ(r.body.dump().find("001_baseline"), std::string::npos) << r.body.dump();
    EXPECT_NE(log.text().find("001_baseline"), std::string::npos) << log.text();
}

TEST(Liveness, AnswersOkWithoutTouchingAnything) {
    auto res = health::liveness();
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, "ok");
}

// The baseline of a healthy system; a row in the table below then shows the effect of its own
// change. The backup interval keeps its default, which the "24-hour schedule" text relies on. The
// timestamp is fixed so that the JSON can be compared as text.
health::HealthInputs good_inputs() {
    health::HealthInputs in;
    in.database_reachable = true;
    in.ledger.matched = 1;
    in.ca_dir_ok = true;
    in.vesko_bus_configured = true;
    in.active_veskos = 3;
    in.backup_passphrase_set = true;
    in.backup_schedule_enabled = true;
    in.backup_age_hours = 1;
    in.generated_at = "2024-05-01T12:00:00+00:00";
    return in;
}

TEST(HealthDerive, AreaRowsTopToBottom) {
    struct Case {
        std::string name;
        std::function<void(health::HealthInputs&)> change;
        HealthArea area;
        HealthState state;
        std::string reason;
    };
    // Reasons are compared as prefixes, so a row may stop before text it does not want to pin, as
    // the pending-migration row does before the file name.
    const std::vector<Case> cases = {
        {"healthy", [](auto&) {}, HealthArea::Core, HealthState::Healthy,
         "Database, schema, CA storage and cryptography are all current."},
        {"pending beats ca dir",
         [](auto& in) {
             // Two faults at once show the precedence within an area: the schema is reported, not
             // the CA folder.
             in.ledger.pending = {"001_baseline.sql"};
             in.ca_dir_ok = false;
         },
         HealthArea::Core, HealthState::Unavailable, "The database schema is behind: "},
        {"one review", [](auto& in) { in.open_divergence_reviews = 1; }, HealthArea::Core,
         HealthState::ActionRequired,
         "1 Vesko verification decision disagreed with the acceptance policy."},
        {"two reviews", [](auto& in) { in.open_divergence_reviews = 2; }, HealthArea::Core,
         HealthState::ActionRequired,
         "2 Vesko verification decisions disagreed with the acceptance policy."},
        {"crypto",
         [](auto& in) {
             // The names appear in the reason in the order given here, joined with a comma and a
             // space.
             in.crypto_failures = {"Nats", "Acme"};
         },
         HealthArea::Core, HealthState::Unavailable,
         "Cryptography failed to initialise for: Nats, Acme."},
        {"all stale", [](auto& in) { in.stale_veskos = 3; }, HealthArea::Fleet,
         HealthState::ActionRequired, "None of the 3 enrolled Veskos have reported recently."},
        {"one stale", [](auto& in) { in.stale_veskos = 1; }, HealthArea::Fleet,
         HealthState::Degraded, "1 of 3 Veskos have not reported recently."},
        {"no bus", [](auto& in) { in.vesko_bus_configured = false; }, HealthArea::Fleet,
         HealthState::Degraded,
         "No Vesko bus is configured, so no Vesko can report or receive work."},
        {"48h of 24", [](auto& in) { in.backup_age_hours = 48; }, HealthArea::Backup,
         HealthState::Healthy, "Last successful backup 48 hours ago."},
        {"49h of 24", [](auto& in) { in.backup_age_hours = 49; }, HealthArea::Backup,
         HealthState::ActionRequired,
         "The last successful backup was 49 hours ago, well past the 24-hour schedule."},
        {"interval 0",
         [](auto& in) {
             // The two rows above put the limit at twice the interval: 48 hours against 24 still
             // passes and 49 does not. With an interval of 0 the limit is 0 as well, so a backup 3
             // hours old is already late.
             in.backup_interval_hours = 0;
             in.backup_age_hours = 3;
         },
         HealthArea::Backup, HealthState::ActionRequired,
         "The last successful backup was 3 hours ago, well past the 0-hour schedule."},
        {"backup error", [](auto& in) { in.last_backup_error = "disk full"; }, HealthArea::Backup,
         HealthState::ActionRequired, "The last backup failed: disk full"},
        {"failures",
         [](auto& in) {
             // The headline number is the sum, 2 + 1 = 3, and the brackets give the parts.
             in.failed_commands = 2;
             in.failed_renewals = 1;
         },
         HealthArea::Pipeline, HealthState::ActionRequired,
         "3 recent operations failed (2 commands, 1 renewals)."},
        {"one vantage",
         [](auto& in) {
             in.managed_endpoints = 4;
             in.endpoints_one_vantage = 1;
         },
         HealthArea::Coverage, HealthState::Degraded,
         "1 of 4 endpoints are validated from one vantage only, so nothing independently "
         "corroborates what they serve."},
        {"coverage unreadable",
         [](auto& in) {
             // An unreadable source is filed under the area that depends on it. Two sources for
             // one area share a single reason, and the good values in the other inputs do not keep
             // the area from becoming Unavailable.
             in.unreadable = {{"fleet coverage", HealthArea::Coverage},
                              {"the last served observation", HealthArea::Coverage}};
         },
         HealthArea::Coverage, HealthState::Unavailable,
         "Status unknown - the Ostrel could not read fleet coverage, the last served "
         "observation."},
    };
    for (const auto& c : cases) {
        auto in = good_inputs();
        c.change(in);
        auto report = health::derive(in);
        // A fatal assertion, because the next line indexes the vector without a bounds check.
        ASSERT_EQ(report.areas.size(), 5u);
        // The position in areas must equal the numeric value of the enum. Reordering either one
        // alone breaks this lookup, which the comparison of a.area below catches.
        const auto& a = report.areas[static_cast<std::size_t>(c.area)];
        EXPECT_EQ(a.area, c.area) << c.name;
        EXPECT_EQ(a.state, c.state) << c.name;
        EXPECT_EQ(a.reason.substr(0, c.reason.size()), c.reason) << c.name << ": " << a.reason;
    }
}

TEST(HealthDerive, OverallWorkloadAndJson) {
    auto in = good_inputs();
    // The sum is 3000000000, above the 32-bit signed maximum, so the workload must stop at
    // 2147483647 instead of wrapping to a negative number.
    in.inflight_commands = 2000000000;
    in.inflight_renewals = 1000000000;
    in.last_vesko_seen = "2024-05-01T11:00:00+00:00";
    auto report = health::derive(in);
    EXPECT_EQ(report.active_workload, 2147483647);
    EXPECT_EQ(report.state, HealthState::Healthy);
    auto j = report.to_json();
    // 61 characters cover exactly the first two members, up to the closing quote of the timestamp,
    // so the test pins their order without depending on what follows.
    EXPECT_EQ(j.dump().substr(0, 61),
              "{\"state\":\"healthy\",\"generated_at\":\"2024-05-01T12:00:00+00:00\"");
    // Index 1 is the fleet area. Its last_good carries the last_vesko_seen value set above, and an
    // area with nothing to do has a null action instead of lacking the key.
    EXPECT_EQ(
        j["areas"][1].dump(),
        "{\"area\":\"fleet\",\"state\":\"healthy\",\"last_good\":\"2024-05-01T11:00:00+00:00\","
        "\"reason\":\"All 3 Veskos are reporting.\",\"action\":null}");
}

// ---- doctor ----

struct EmptyDatabase {
    // The process id keeps test processes running side by side apart. Two objects alive in one
    // process would share the name, and the second constructor would try to drop the first one's
    // database, so their lifetimes must not overlap.
    std::string name = "doctor_empty_" + std::to_string(::getpid());
    std::string url;
    EmptyDatabase() {
        pqxx::connection admin(std::getenv("KORVANE_TEST_PG_ADMIN_URL"));
        // PostgreSQL refuses CREATE DATABASE and DROP DATABASE inside a transaction block, hence
        // the nontransaction. The drop clears a leftover from an earlier run that had the same
        // process id.
        pqxx::nontransaction tx(admin);
        tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(name));
        tx.exec("CREATE DATABASE " + tx.quote_name(name));
        std::string admin_url = std::getenv("KORVANE_TEST_PG_ADMIN_URL");
        url = admin_url.substr(0, admin_url.rfind('/') + 1) + name;
    }
    ~EmptyDatabase() {
        // FORCE ends sessions that are still open, such as those of a pool that outlives this
        // object; a plain drop would be refused. Errors are swallowed because an exception leaving
        // a destructor terminates the process.
        try {
            pqxx::connection admin(std::getenv("KORVANE_TEST_PG_ADMIN_URL"));
            pqxx::nontransaction(admin).exec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
        } catch (const std::exception&) {
        }
    }
};

TEST(HealthGather, DatabaseDownReportsUnknownInsteadOfMissingConfiguration) {
    KORVANE_REQUIRE_DB();
    AppState state;
    {
        EmptyDatabase edb;
        state.pool = db::connect(edb.url);
    }  // dropped with its connections: the pool now reaches nothing
    state.posture = posture();
    state.ca_dir = "/";
    // gather() must return normally here and record the outage as data, since derive() turns it
    // into the report.
    auto in = health::gather(state);
    EXPECT_FALSE(in.database_reachable);
    auto report = health::derive(in);
    EXPECT_EQ(report.state, HealthState::Unavailable);
    EXPECT_EQ(report.areas[0].reason, "The Ostrel cannot reach its database.");
    // Area 0 names the cause. The other four must say that their status is unknown, because zero
    // counts from an unread database would look like an unconfigured system.
    for (std::size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(report.areas[i].state, HealthState::Unavailable);
        EXPECT_EQ(report.areas[i].reason,
                  "Status unknown - the Ostrel could not read the database.");
    }
}

TEST(Doctor, EmptyDatabaseWarnsAboutTheLedgerAndPassesUnlessStrict) {
    KORVANE_REQUIRE_DB();
    EmptyDatabase edb;
    testactivity::TempDir dir;
    testactivity::ScopedEnv acme("ACME_EMAIL", nullptr);
    testactivity::ScopedEnv tls("KORVANE_TLS_CLIENT_AUTH", nullptr);
    cli::Args args;
    args.database_url = edb.url;
    args.ca_passphrase = "a-real-passphrase";
    // Nothing in the test creates this folder. The is_empty check further down throws on a missing
    // path, so it also proves that doctor created it.
    args.ca_dir = dir.path() + "/ca";

    std::ostringstream out;
    EXPECT_NO_THROW(doctor::run_doctor(args, false, false, out));
    const auto text = out.str();
    // The first line is 21 characters plus its newline at index 21. Searching from 22 finds the
    // end of the second line, so the slice holds the title and the column header.
    EXPECT_EQ(text.substr(0, text.find('\n', 22) + 1),
              "korvane-ostrel doctor\nSTATUS CHECK                    DETAIL\n");
    EXPECT_NE(text.find("WARN   migration_ledger         " + testsupport::ledger_all_pending() +
                        "; applied automatically at Ostrel startup (or run doctor "
                        "--apply-migrations)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("PASS   ca_passphrase            KORVANE_CA_KEY_PASSPHRASE provided.\n"),
              std::string::npos);
    EXPECT_NE(text.find("PASS   tls_mode                 Proxy TLS mode"), std::string::npos);
    EXPECT_EQ(text.find("acme_dns_provider"), std::string::npos);
    EXPECT_EQ(text.find("auth_source_priority"), std::string::npos);
    EXPECT_NE(text.find("\nSummary: "), std::string::npos);
    EXPECT_NE(text.find(" fail (strict=false)\n"), std::string::npos);
    // The probe file is gone again.
    EXPECT_TRUE(std::filesystem::is_empty(args.ca_dir));

    std::ostringstream strict_out;
    // A try block instead of EXPECT_THROW gives access to the message. rfind with position 0
    // matches only at the start, so it works as a prefix test and leaves the number of warnings
    // open.
    try {
        doctor::run_doctor(args, true, false, strict_out);
        ADD_FAILURE() << "strict doctor should fail on warnings";
    } catch (const core::Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("doctor strict mode failed with ", 0), 0u)
            << e.what();
    }
    // The report is still complete when strict mode throws, as the summary has already been
    // written to the stream.
    EXPECT_NE(strict_out.str().find("(strict=true)"), std::string::npos);

    std::ostringstream applied;
    // This run must come last: it applies the migrations, and the two runs before it count on a
    // pending ledger for their warning.
    EXPECT_NO_THROW(doctor::run_doctor(args, false, true, applied));
    EXPECT_NE(applied.str().find("PASS   database_migrations      Migrations applied successfully"),
              std::string::npos);
    EXPECT_NE(applied.str().find("PASS   migration_ledger         " +
                                 testsupport::ledger_all_applied()),
              std::string::npos)
        << applied.str();
}

TEST(Doctor, PassphraseAndTlsModeChecks) {
    testactivity::TempDir dir;
    struct Case {
        std::optional<std::string> passphrase;
        std::optional<std::string> tls;
        std::string expect;
    };
    // Blank text counts as no passphrase, and the development one is warned about. With spaces
    // around it the same value passes, so the comparison with the development passphrase is exact
    // and not trimmed. "Required" is accepted despite its capital letter and leads on to the check
    // of the three TLS files, while "bogus" already fails as a mode.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "WARN   ca_passphrase"},
        {"   ", std::nullopt, "WARN   ca_passphrase"},
        {cli::development_ca_passphrase(), std::nullopt, "WARN   ca_passphrase"},
        {" " + cli::development_ca_passphrase() + " ", std::nullopt, "PASS   ca_passphrase"},
        {"x", "bogus",
         "FAIL   tls_mode                 Invalid KORVANE_TLS_CLIENT_AUTH value: bogus"},
        {"x", "Required",
         "FAIL   direct_mtls_files        KORVANE_TLS_CA_CERT: not set; "
         "KORVANE_TLS_CERT: not set; KORVANE_TLS_KEY: not set"},
    };
    for (const auto& c : cases) {
        testactivity::ScopedEnv tls("KORVANE_TLS_CLIENT_AUTH", c.tls ? c.tls->c_str() : nullptr);
        cli::Args args;
        args.database_url = "postgresql://nobody:pw@127.0.0.1:1/none";
        args.ca_passphrase = c.passphrase;
        args.ca_dir = dir.path();
        std::ostringstream out;
        // The unreachable database makes each run throw, yet the lines checked below are in the
        // stream by then. They also show that the URL's password is kept out and that no ledger
        // line is written without a connection.
        EXPECT_THROW(doctor::run_doctor(args, false, false, out), core::Error);  // no database
        EXPECT_NE(out.str().find(c.expect), std::string::npos) << out.str();
        EXPECT_EQ(out.str().find("pw@"), std::string::npos);
        EXPECT_EQ(out.str().find("migration_ledger"), std::string::npos);
    }
}

TEST(Doctor, StderrLineAndFindings) {
    core::ProcessResult r;
    r.exit_code = 125;
    // The expected result is the first line without its leading spaces and carriage return. Empty
    // error output falls back to the exit code.
    r.err = "  Error: no such container\r\nmore\n";
    EXPECT_EQ(doctor::stderr_line(r), "Error: no such container");
    r.err = "";
    EXPECT_EQ(doctor::stderr_line(r), "exit status 125");
    // A failed exec is worth a warning, whereas a daemon that cannot be reached is graded as a
    // pass.
    EXPECT_EQ(doctor::grade(doctor::ExecFailed{"pg", "x"}), doctor::Status::Warn);
    EXPECT_EQ(doctor::grade(doctor::DaemonUnreachable{"timed out after 10s"}),
              doctor::Status::Pass);
    EXPECT_EQ(doctor::detail(doctor::ExecWorks{"db-postgres-1"}),
              "docker exec into db-postgres-1 works");
}

}  // namespace

namespace {

TEST(HealthGather, FreshSchemaGradesEveryArea) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    // With a bus configured, the fleet reason gets as far as the missing enrollments; without one
    // it would be about the bus, as in the table above.
    testactivity::ScopedEnv bus("KORVANE_VESKO_NATS_URL", "nats://127.0.0.1:4222");
    AppState state;
    state.pool = tdb.pool();
    state.posture = posture();
    state.ca_dir = "/";
    auto in = health::gather(state);
    // front() on an empty vector would be undefined, but gtest evaluates the streamed text just
    // when the expectation fails, and then the vector has an element.
    EXPECT_TRUE(in.unreadable.empty()) << in.unreadable.front().first;
    auto report = health::derive(in);
    EXPECT_EQ(report.areas[0].state, HealthState::Healthy) << report.areas[0].reason;
    EXPECT_EQ(report.areas[1].reason, "No Veskos are enrolled.");
    EXPECT_EQ(report.areas[2].reason, "No endpoints are under management yet.");
    EXPECT_EQ(report.areas[3].state, HealthState::Healthy);
    EXPECT_EQ(report.areas[4].state, HealthState::ActionRequired);
    // One area needing action decides the overall state, even though areas 0 and 3 are healthy.
    EXPECT_EQ(report.state, HealthState::ActionRequired);
}

}  // namespace
