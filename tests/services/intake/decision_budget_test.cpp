// One agent's verification decisions are held to a budget an interval; the
// others' are not touched by it.
#include "services/intake/decision_budget.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

using namespace std::chrono_literals;

TEST(DecisionBudget, OneAgentsFloodCostsOnlyItself) {
    agent::DecisionBudget budget({3, 3600s});
    testsupport::LogCapture log;
    const auto t0 = std::chrono::system_clock::now();
    int taken = 0;
    for (int i = 0; i < 20000; ++i)
        if (budget.take("flood", t0 + std::chrono::milliseconds(i))) ++taken;
    EXPECT_EQ(taken, 3);
    EXPECT_TRUE(budget.take("quiet", t0 + 1s));
    auto text = log.text();
    std::size_t warns = 0;
    for (auto at = text.find("over their bound"); at != std::string::npos;
         at = text.find("over their bound", at + 1))
        ++warns;
    EXPECT_EQ(warns, 1u) << text;
    EXPECT_NE(text.find("agent_id=flood"), std::string::npos) << text;
    // The next interval takes again, and says how many the last refused.
    EXPECT_TRUE(budget.take("flood", t0 + 3601s));
    text = log.text();
    EXPECT_NE(text.find("verification decisions refused over their bound agent_id=flood "
                        "refused=19997"),
              std::string::npos)
        << text;
}
