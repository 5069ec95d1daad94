// The `doctor` subcommand of the real binary: its table, summary and exit
// status against an empty, a migrated and an unreachable database.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "support/database.hpp"
#include "support/ostrel_process.hpp"

using namespace std::chrono_literals;

namespace {

struct Line {
    std::string status;
    std::string name;
    std::string detail;
};

// The doctor's report, picked out of the output (log lines interleave).
struct Report {
    bool title = false;
    bool header = false;
    std::vector<Line> lines;
    std::string summary;
    int exit_code = -1;
    std::string out;

    const Line* find(const std::string& name) const {
        for (const auto& l : lines)
            if (l.name == name) return &l;
        return nullptr;
    }
    int count(const std::string& status) const {
        int n = 0;
        for (const auto& l : lines) n += l.status == status;
        return n;
    }
};

std::string trim_right(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

Report run_doctor(const std::vector<std::string>& flags,
                  const std::map<std::string, std::string>& env) {
    std::vector<std::string> args{"doctor"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = testsupport::run_ostrel(args, env, 90s);
    Report rep;
    rep.exit_code = r.exit_code;
    rep.out = r.out;
    std::size_t pos = 0;
    while (pos < r.out.size()) {
        auto end = r.out.find('\n', pos);
        if (end == std::string::npos) end = r.out.size();
        const auto line = r.out.substr(pos, end - pos);
        pos = end + 1;
        if (line == "korvane-ostrel doctor") rep.title = true;
        if (line == "STATUS CHECK                    DETAIL") rep.header = true;
        if (line.rfind("Summary: ", 0) == 0) rep.summary = line;
        for (const char* s : {"PASS   ", "WARN   ", "FAIL   "}) {
            if (line.rfind(s, 0) == 0 && line.size() > 32 && line[31] == ' ')
                rep.lines.push_back(
                    {line.substr(0, 4), trim_right(line.substr(7, 24)), line.substr(32)});
        }
    }
    return rep;
}

std::string summary_for(const Report& r, bool strict) {
    return "Summary: " + std::to_string(r.count("PASS")) + " pass, " +
           std::to_string(r.count("WARN")) + " warn, " + std::to_string(r.count("FAIL")) +
           " fail (strict=" + (strict ? "true" : "false") + ")";
}

// Empties a migrated test database: no tables, no ledger.
void empty_schema(const std::string& url) {
    pqxx::connection c(url);
    pqxx::nontransaction tx(c);
    tx.exec("DROP SCHEMA public CASCADE");
    tx.exec("CREATE SCHEMA public");
}

std::map<std::string, std::string> doctor_env(const std::string& database_url) {
    auto env = testsupport::base_env(database_url);
    // A dashboard that is present, so its warning does not vary by host.
    const auto dist = std::filesystem::path(env.at("KORVANE_CA_DIR")).parent_path() / "dist";
    std::filesystem::create_directories(dist / "assets");
    std::ofstream(dist / "index.html") << "<!doctype html>";
    std::ofstream(dist / "assets" / "app.js") << "console.log(1)";
    env["KORVANE_FRONTEND_DIST"] = dist.string();
    return env;
}

// A function, not a global: the embedded list is read after static start-up.
std::string pending_warn() {
    return testsupport::ledger_all_pending() +
           "; applied automatically at Ostrel startup (or run doctor --apply-migrations)";
}

}  // namespace

TEST(Doctor, EmptyDatabaseWarnsOfThePendingMigrationAndOnlyStrictFails) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    empty_schema(db.url());
    const auto env = doctor_env(db.url());

    struct Case {
        std::vector<std::string> flags;
        int exit_code;
        bool strict;
    };
    for (const Case& c : {Case{{}, 0, false}, Case{{"--strict"}, 1, true}}) {
        const auto r = run_doctor(c.flags, env);
        const auto label = (c.strict ? "--strict\n" : "plain\n") + r.out;
        EXPECT_EQ(r.exit_code, c.exit_code) << label;
        EXPECT_TRUE(r.title) << label;
        EXPECT_TRUE(r.header) << label;
        const auto* ledger = r.find("migration_ledger");
        ASSERT_NE(ledger, nullptr) << label;
        EXPECT_EQ(ledger->status, "WARN") << label;
        EXPECT_EQ(ledger->detail, pending_warn()) << label;
        EXPECT_EQ(r.find("database_migrations"), nullptr) << label;
        EXPECT_EQ(r.count("FAIL"), 0) << label;
        EXPECT_EQ(r.summary, summary_for(r, c.strict)) << label;
        if (c.strict) {
            EXPECT_NE(r.out.find("Error: doctor strict mode failed with " +
                                 std::to_string(r.count("WARN")) + " warnings"),
                      std::string::npos)
                << label;
        }
        // Checks run in their fixed order.
        std::vector<std::string> names;
        for (const auto& l : r.lines) names.push_back(l.name);
        const std::vector<std::string> head{"ca_passphrase",    "ca_dir",
                                            "database_backend", "database_connectivity",
                                            "migration_ledger", "tls_mode"};
        ASSERT_GE(names.size(), head.size()) << label;
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6), head) << label;
        const auto* dash = r.find("operator_dashboard");
        ASSERT_NE(dash, nullptr) << label;
        EXPECT_EQ(dash->status, "PASS") << label;
        EXPECT_EQ(dash->detail, "dashboard assets present at " + env.at("KORVANE_FRONTEND_DIST"));
    }

    // The doctor itself changed nothing: still pending. Then it applies them.
    const auto applied = run_doctor({"--apply-migrations"}, env);
    ASSERT_NE(applied.find("database_migrations"), nullptr) << applied.out;
    EXPECT_EQ(applied.find("database_migrations")->status, "PASS") << applied.out;
    EXPECT_EQ(applied.find("database_migrations")->detail, "Migrations applied successfully");
    ASSERT_NE(applied.find("migration_ledger"), nullptr) << applied.out;
    EXPECT_EQ(applied.find("migration_ledger")->status, "PASS") << applied.out;
    EXPECT_EQ(applied.find("migration_ledger")->detail,
              testsupport::ledger_all_applied());
    const auto after = run_doctor({}, env);
    ASSERT_NE(after.find("migration_ledger"), nullptr) << after.out;
    EXPECT_EQ(after.find("migration_ledger")->status, "PASS") << after.out;
    EXPECT_EQ(after.exit_code, 0) << after.out;
}

TEST(Doctor, UnreachableDatabaseFailsOnceAndSkipsTheLedger) {
    const auto env =
        doctor_env("postgresql://ostrel:s3cret-pw@127.0.0.1:1/ostrel?connect_timeout=2");
    const auto r = run_doctor({}, env);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    const auto* conn = r.find("database_connectivity");
    ASSERT_NE(conn, nullptr) << r.out;
    EXPECT_EQ(conn->status, "FAIL");
    EXPECT_EQ(conn->detail.rfind("Failed to connect: ", 0), 0u) << conn->detail;
    // libpq's hint on its second line stays on the table line.
    EXPECT_NE(conn->detail.find("failed: Connection refused Is the server running"),
              std::string::npos)
        << r.out;
    // Run before first boot, the doctor creates the CA key directory private.
    EXPECT_EQ(std::filesystem::status(env.at("KORVANE_CA_DIR")).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(r.find("migration_ledger"), nullptr) << r.out;
    EXPECT_EQ(r.find("database_migrations"), nullptr) << r.out;
    EXPECT_EQ(r.summary, summary_for(r, false)) << r.out;
    EXPECT_NE(r.out.find("Error: doctor failed with " + std::to_string(r.count("FAIL")) +
                         " failing checks"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("s3cret-pw"), std::string::npos) << r.out;
}

TEST(Doctor, EnvironmentDependentLines) {
    // No database is needed for these lines; the connection failure is one FAIL.
    const std::string down = "postgresql://postgres@127.0.0.1:1/x?connect_timeout=2";
    struct Case {
        const char* name;
        std::map<std::string, std::string> extra;
        const char* check;
        const char* status;  // nullptr: the line must be absent
        std::string detail;
    };
    const auto missing_dist = std::filesystem::temp_directory_path() / "no-such-dashboard-dir";
    const Case cases[] = {
        {"no passphrase",
         {{"KORVANE_CA_KEY_PASSPHRASE", "   "}},
         "ca_passphrase",
         "WARN",
         "CA passphrase missing or default; set KORVANE_CA_KEY_PASSPHRASE for production"},
        {"passphrase", {}, "ca_passphrase", "PASS", "KORVANE_CA_KEY_PASSPHRASE provided."},
        {"proxy mode",
         {},
         "tls_mode",
         "PASS",
         "Proxy TLS mode (Ostrel not terminating TLS directly)"},
        {"bad mode",
         {{"KORVANE_TLS_CLIENT_AUTH", "sometimes"}},
         "tls_mode",
         "FAIL",
         "Invalid KORVANE_TLS_CLIENT_AUTH value: sometimes"},
        {"required without files",
         {{"KORVANE_TLS_CLIENT_AUTH", "Required"}},
         "direct_mtls_files",
         "FAIL",
         "KORVANE_TLS_CA_CERT: not set; KORVANE_TLS_CERT: not set; KORVANE_TLS_KEY: not set"},
        {"both sources",
         {{"KORVANE_TLS_CLIENT_AUTH", "optional"}, {"TRUST_PROXY_CERT_HEADER", "true"}},
         "auth_source_priority",
         "WARN",
         "Both direct mTLS and TRUST_PROXY_CERT_HEADER are enabled; direct certificate takes "
         "precedence"},
        {"proxy header alone",
         {{"TRUST_PROXY_CERT_HEADER", "true"}},
         "auth_source_priority",
         nullptr,
         ""},
        {"no acme", {}, "acme_config", "WARN", "ACME is not configured (ACME_EMAIL missing)"},
        {"acme without dns",
         {{"ACME_EMAIL", "ops@example.com"}},
         "acme_dns_provider",
         "FAIL",
         "ACME is enabled but no DNS provider is configured"},
        {"no dashboard",
         {{"KORVANE_FRONTEND_DIST", missing_dist.string()}},
         "operator_dashboard",
         "WARN",
         (missing_dist / "index.html").string() +
             " does not exist; the Ostrel will serve no operator dashboard. Set "
             "KORVANE_FRONTEND_DIST to the packaged assets (/opt/korvane/frontend/dist in a "
             "package install)"},
    };
    for (const auto& c : cases) {
        auto env = doctor_env(down);
        for (const auto& [k, v] : c.extra) env[k] = v;
        const auto r = run_doctor({}, env);
        EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.out;
        EXPECT_EQ(r.summary, summary_for(r, false)) << c.name << "\n" << r.out;
        const auto* line = r.find(c.check);
        if (!c.status) {
            EXPECT_EQ(line, nullptr) << c.name << "\n" << r.out;
            continue;
        }
        ASSERT_NE(line, nullptr) << c.name << "\n" << r.out;
        EXPECT_EQ(line->status, c.status) << c.name;
        EXPECT_EQ(line->detail, c.detail) << c.name;
    }
}
