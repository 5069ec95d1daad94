#include <gtest/gtest.h>

#include "services/scan_interval.hpp"

using scan_interval::go_duration_seconds;

TEST(ScanInterval, GoDurationsParseAndRender) {
    const std::pair<const char*, std::optional<std::uint64_t>> parse[] = {
        {"90s", 90},          {"1h30m", 5400}, {"1.5h", 5400},     {"2h45m30.5s", 9930},
        {"1000ms", 1},        {"1500ms", 1},   {"999ms", std::nullopt}, {"30", std::nullopt},
        {"-1h", std::nullopt}, {"1h ", std::nullopt}, {"1d", std::nullopt}, {"15m", 900},
        {"0.5h0.5h", 3600},   {"1h1h", 7200},  {"1m5", std::nullopt}, {"", std::nullopt},
        {"1\u00b5s", std::nullopt}, {"2000000\u00b5s", 2}, {"2000000\u03bcs", std::nullopt},
        {".5m", 30},          {"5.m", 300},    {"1.2.3s", std::nullopt}, {".s", std::nullopt}};
    for (auto [text, want] : parse) EXPECT_EQ(go_duration_seconds(text), want) << text;
    const std::pair<std::int64_t, const char*> render[] = {
        {21600, "6h"}, {5400, "1h30m"}, {3661, "1h1m1s"}, {3601, "1h1s"}, {90, "1m30s"},
        {900, "15m"},  {0, "0s"},       {-5, "0s"},       {604800, "168h"}, {59, "59s"},
        {60, "1m"},    {86400, "24h"}};
    for (auto [s, want] : render) EXPECT_EQ(scan_interval::render_go_duration(s), want) << s;
}

TEST(ScanInterval, WantedAndConverged) {
    using scan_interval::converged;
    using scan_interval::wanted_seconds;
    EXPECT_EQ(wanted_seconds(std::nullopt), 21600u);
    EXPECT_EQ(wanted_seconds("10m"), 21600u);
    EXPECT_EQ(wanted_seconds("168h"), 604800u);
    EXPECT_EQ(wanted_seconds("168h1s"), 21600u);
    EXPECT_EQ(wanted_seconds("garbage"), 21600u);
    EXPECT_TRUE(converged(std::nullopt, 21600));
    EXPECT_FALSE(converged(std::nullopt, 3600));
    EXPECT_TRUE(converged("1h30m", 5400));
    EXPECT_TRUE(converged("5m", 21600));
    EXPECT_FALSE(converged(std::nullopt, std::nullopt));
}
