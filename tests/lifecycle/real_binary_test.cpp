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
    auto started = out.find("Lifecycle manager started");
    auto complete = out.find("lifecycle sweep complete");
    ASSERT_NE(started, std::string::npos) << out;
    ASSERT_NE(complete, std::string::npos) << out;
    EXPECT_LT(started, complete);
    EXPECT_NE(out.find("endpoints_considered=0 units=0 dispatched=0", complete), std::string::npos)
        << out;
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
