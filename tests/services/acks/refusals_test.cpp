// Refused acknowledgements are logged once an episode per agent, with the
// count of the episode that ended.
#include "services/acks/refusals.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

using namespace std::chrono_literals;

namespace {

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(AckRefusals, OneLineAnEpisodeAndItsCountWhenTheNextOpens) {
    acks::AckRefusals refusals(60s);
    testsupport::LogCapture log;
    const auto t0 = std::chrono::steady_clock::now();
    // 10,000 unknown ids from one agent within a minute of each other.
    for (int i = 0; i < 10000; ++i)
        refusals.note("agent-a", "WS command_ack: command not found", "id-" + std::to_string(i),
                      t0 + std::chrono::milliseconds(i));
    // Another agent's refusal is its own episode.
    refusals.note("agent-b", "WS command_ack: command belongs to another agent", "x", t0);
    auto text = log.text();
    EXPECT_EQ(count(text, "WS command_ack: command not found"), 1u) << text;
    EXPECT_NE(text.find("agent_id=agent-a command_id=id-0"), std::string::npos) << text;
    EXPECT_EQ(count(text, "command belongs to another agent"), 1u) << text;
    EXPECT_EQ(count(text, "refused in the agent's last episode"), 0u) << text;

    // A minute of quiet ends it: the next refusal opens another and tells
    // the count of the last.
    refusals.note("agent-a", "WS command_ack: malformed command_id", std::nullopt, t0 + 10s + 61s);
    text = log.text();
    EXPECT_NE(text.find("refused in the agent's last episode agent_id=agent-a refused=10000"),
              std::string::npos)
        << text;
    EXPECT_EQ(count(text, "WS command_ack: malformed command_id"), 1u) << text;
}
