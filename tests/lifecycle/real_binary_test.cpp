// The lifecycle manager in the real binary: started with the server, its
// first sweep at once, and the start-up refusal of unsafe staleness values.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "db/base/pool.hpp"
#include "support/database.hpp"
#include "support/ostrel_process.hpp"

using namespace std::chrono_literals;
using testsupport::base_env;
using testsupport::OstrelProcess;
using testsupport::run_ostrel;

namespace {

// The server's output once its first sweep closed (or it stopped), at most
// thirty seconds on.
std::string output_after_first_sweep(OstrelProcess& p) {
    std::string out;
    for (int i = 0; i < 300; ++i) {
        out = p.output();
        if (out.find("lifecycle sweep complete") != std::string::npos || !p.running()) break;
        std::this_thread::sleep_for(100ms);
    }
    return out;
}

}  // namespace

TEST(LifecycleBinary, StartsAndRunsTheFirstSweepAtOnce) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    OstrelProcess p({}, base_env(db.url()));
    const std::string out = output_after_first_sweep(p);
    // The start lines in order, each once, then the closing line.
    std::size_t at = 0;
    for (const char* line :
         {"Lifecycle manager started", "Deployment verification worker started",
          "Agent cert expiry warning worker started", "lifecycle sweep complete"}) {
        const auto found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " after offset " << at << "\n" << out;
        EXPECT_EQ(out.find(line, found + 1), std::string::npos) << line << " twice\n" << out;
        at = found;
    }
    // Its eight fields in order.
    const auto closing = out.substr(at, out.find('\n', at) - at);
    std::size_t field = 0;
    for (const char* name : {" endpoints_considered=0", " units=0", " dispatched=0",
                             " skipped_no_agent_units=0", " wildcard_skipped=0",
                             " no_anchor_certificate=0", " preflight_refused=0", " duration_ms="}) {
        const auto found = closing.find(name, field);
        ASSERT_NE(found, std::string::npos) << name << "\n" << closing;
        field = found;
    }
}

// The first sweep of the server reads certificates of any year: one valid
// until 9999 anchors its name and is not due, one that ended in 1700 is due
// (and waits for a Vesko, none serving it).
TEST(LifecycleBinary, TheFirstSweepDecidesCertificatesOfAnyYear) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto pool = db.pool();
    auto exec = [&](const std::string& sql, auto&&... args) {
        pool->autocommit([&](pqxx::nontransaction& tx) { tx.exec_params(sql, args...); });
    };
    const std::pair<std::string, std::pair<const char*, const char*>> certs[] = {
        {"far.example", {"2025-01-01T00:00:00+00:00", "9999-12-31T23:59:59+00:00"}},
        {"old.example", {"1600-01-01T00:00:00+00:00", "1700-01-01T00:00:00+00:00"}},
    };
    for (const auto& [host, validity] : certs) {
        exec(
            "INSERT INTO hostname_records (id, hostname, fleet_state, autopilot_enabled)"
            " VALUES (gen_random_uuid()::text, $1, 'fleet_autopilot', 1)",
            host);
        exec(
            "INSERT INTO cert_identities (identity_key, fingerprint, serial, subject, issuer,"
            " not_before, not_after) VALUES ('k-' || $1::text, 'fp-' || $1::text, '0A', $1, "
            "'CN=CA', $2, $3)",
            host, std::string(validity.first), std::string(validity.second));
        exec(
            "INSERT INTO certificate_observations (id, target_id, source, discovered_at,"
            " identity_key) VALUES (gen_random_uuid()::text, 't-' || $1::text, 'renewal_ack',"
            " '2026-01-01T00:00:00+00:00', 'k-' || $1::text)",
            host);
    }
    OstrelProcess p({}, base_env(db.url()));
    const std::string out = output_after_first_sweep(p);
    const auto at = out.find("lifecycle sweep complete");
    ASSERT_NE(at, std::string::npos) << out;
    const auto closing = out.substr(at, out.find('\n', at) - at);
    for (const char* field : {" units=2", " skipped_no_agent_units=1", " no_anchor_certificate=0"})
        EXPECT_NE(closing.find(field), std::string::npos) << field << "\n" << closing;
    const auto before = out.substr(0, at);
    const std::string waiting = "no active vesko serves this endpoint hostname=";
    EXPECT_NE(before.find(waiting + "old.example"), std::string::npos) << out;
    EXPECT_EQ(before.find(waiting + "far.example"), std::string::npos) << out;
}

TEST(LifecycleBinary, RefusesAStalenessThresholdThatWouldDisableEveryVesko) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    for (const char* value : {"0", "99999999999999"}) {
        auto env = base_env(db.url());
        env["AGENT_STALENESS_HOURS"] = value;
        auto r = run_ostrel({}, env, 30s);
        EXPECT_EQ(r.exit_code, 1) << value << "\n" << r.out;
        EXPECT_NE(r.out.find("AGENT_STALENESS_HOURS"), std::string::npos) << value << "\n" << r.out;
        EXPECT_EQ(r.out.find("lifecycle sweep complete"), std::string::npos) << r.out;
    }
}
