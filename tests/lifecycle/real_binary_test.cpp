// The lifecycle manager in the real binary: started with the server, its
// first sweep at once, and the start-up refusal of unsafe staleness values.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/database.hpp"
#include "support/ostrel_process.hpp"

using namespace std::chrono_literals;
using testsupport::base_env;
using testsupport::OstrelProcess;
using testsupport::run_ostrel;

TEST(LifecycleBinary, StartsAndRunsTheFirstSweepAtOnce) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    OstrelProcess p({}, base_env(db.url()));
    std::string out;
    for (int i = 0; i < 300; ++i) {
        out = p.output();
        if (out.find("lifecycle sweep complete") != std::string::npos || !p.running()) break;
        std::this_thread::sleep_for(100ms);
    }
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
