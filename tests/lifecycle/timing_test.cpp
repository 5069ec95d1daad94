// Renewal timing rules that need no database: the ARI spread, when the CA
// is asked again, the refusal memo and the renewal command.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "lifecycle/autopilot.hpp"
#include "lifecycle/preflight_alarm.hpp"
#include "lifecycle/timing.hpp"
#include "services/renewal_preflight.hpp"

namespace {

using namespace std::chrono_literals;
using lifecycle::PreflightAlarmMemo;

// Feeds fixed times and hand-built reports to the timing and alarm rules and compares the answers,
// so neither a clock nor a CA takes part. at dereferences the parse result unchecked, so its text
// must be valid RFC 3339. PreflightAlarmMemo is the one subject that remembers earlier calls, so
// its test is a single run of sweeps whose order matters.
core::TimePoint at(const char* text) {
    return *core::parse_rfc3339(text);
}

// The published SipHash-2-4 vectors (key 00..0f) pin the rounds the 1-3
// variant shares.
TEST(SipHash, MatchesTheReferenceVectors) {
    // The sixteen key bytes are read as two little-endian words, which puts byte 00 lowest in k0
    // and byte 08 lowest in k1.
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    unsigned char msg[1] = {0};
    EXPECT_EQ(lifecycle::sip_hash(2, 4, k0, k1, msg, 0), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(lifecycle::sip_hash(2, 4, k0, k1, msg, 1), 0x74f839c593dc67fdULL);
}

TEST(StableAriSelection, StaysInsideTheWindowAndMovesWithIt) {
    const auto start = at("2026-06-01T00:00:00+00:00");
    const auto end = at("2026-06-03T00:00:00+00:00");
    const auto a = lifecycle::stable_ari_selection("cert-a", start, end);
    // The same id and window must give the same moment again, or the chosen time would drift from
    // one evaluation to the next.
    EXPECT_EQ(a, lifecycle::stable_ari_selection("cert-a", start, end));
    EXPECT_GE(a, start);
    EXPECT_LT(a, end);
    // Many certificates spread over the window rather than bunching.
    std::vector<core::Instant> picks;
    for (int i = 0; i < 50; ++i)
        picks.push_back(lifecycle::stable_ari_selection("cert-" + std::to_string(i), start, end));
    std::sort(picks.begin(), picks.end());
    // 86400 seconds is half of the two-day window; the earliest and latest of the fifty picks must
    // lie further apart than that.
    EXPECT_GT(core::seconds_between(picks.front(), picks.back()), 86400);
    EXPECT_NE(lifecycle::stable_ari_selection("cert-a", start, end + 1h), a);
    // A window of no length or reversed selects its start.
    EXPECT_EQ(lifecycle::stable_ari_selection("cert-a", start, start), start);
    // With the arguments reversed the later time is the start, and it is returned as it stands.
    EXPECT_EQ(lifecycle::stable_ari_selection("cert-a", end, start), end);
    // Windows of any year a CA may name.
    const std::pair<const char*, const char*> far[] = {
        {"9999-12-01T00:00:00Z", "9999-12-31T23:59:59Z"},
        {"1700-01-01T00:00:00Z", "1700-01-03T00:00:00Z"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:01Z"},
    };
    // These windows are parsed as instants and not through at, whose time point may not reach such
    // years. The last one is a single second long, so a pick rounded up to the end would fail.
    for (const auto& [from, to] : far) {
        const auto ws = *core::parse_rfc3339_instant(from);
        const auto we = *core::parse_rfc3339_instant(to);
        const auto pick = lifecycle::stable_ari_selection("cert-a", ws, we);
        EXPECT_GE(pick, ws) << from;
        EXPECT_LT(pick, we) << from;
    }
}

TEST(AriRefresh, AsksAgainOnlyWhenDue) {
    const auto now = at("2026-06-01T00:00:00+00:00");
    db::acme_ari::AcmeAriStateRow s;
    s.status = "supported";
    EXPECT_TRUE(lifecycle::should_refresh_ari_state(std::nullopt, now));
    EXPECT_TRUE(lifecycle::should_refresh_ari_state(s, now));  // no next check
    s.next_check_at = "not a time";
    // An unreadable next check counts as due, so a bad value cannot put off the question for good.
    EXPECT_TRUE(lifecycle::should_refresh_ari_state(s, now));
    s.next_check_at = "2026-06-01T00:00:00+00:00";
    // A next check equal to now is already due.
    EXPECT_TRUE(lifecycle::should_refresh_ari_state(s, now));
    // With its offset removed this is 00:00:01 UTC, one second after now. Comparing the texts or
    // ignoring the offset would not show how close it is.
    s.next_check_at = "2026-06-01T02:00:01+02:00";
    EXPECT_FALSE(lifecycle::should_refresh_ari_state(s, now));
    // The unsupported status wins over a next check that is long past.
    s.status = "unsupported";
    s.next_check_at = "2020-01-01T00:00:00+00:00";
    EXPECT_FALSE(lifecycle::should_refresh_ari_state(s, now));
    EXPECT_EQ(lifecycle::parse_db_timestamp(std::string("2026-06-01T02:00:00+02:00")), now);
    EXPECT_FALSE(lifecycle::parse_db_timestamp(std::nullopt));
}

services::renewal_preflight::PreflightReport report(
    std::vector<std::tuple<services::renewal_preflight::PreflightGrade, std::string_view,
                           std::string, std::string>>
        fs) {
    services::renewal_preflight::PreflightReport r;
    for (auto& [g, code, message, remedy] : fs) r.findings.push_back({g, code, message, remedy});
    return r;
}

TEST(PreflightAlarmMemo, AlarmsOncePerSetAndForgetsAfterACleanSweep) {
    using G = services::renewal_preflight::PreflightGrade;
    const auto ab = report({{G::Fatal, "a", "A", "fix a"}, {G::CannotTakeEffect, "b", "B", "x"}});
    const auto ba =
        report({{G::CannotTakeEffect, "b", "B", "other remedy"}, {G::Fatal, "a", "A", "y"}});
    const auto changed = report({{G::Fatal, "a", "A changed", ""}});
    // canonical writes grade, code and message, leaves out the remedy and sorts, so ab and ba give
    // the same list although their findings are in a different order.
    EXPECT_EQ(PreflightAlarmMemo::canonical(ab),
              (std::vector<std::string>{"CannotTakeEffect|b|B", "Fatal|a|A"}));
    // Repeated findings collapse into one entry.
    EXPECT_EQ(
        PreflightAlarmMemo::canonical(report({{G::Fatal, "a", "A", ""}, {G::Fatal, "a", "A", ""}})),
        (std::vector<std::string>{"Fatal|a|A"}));

    PreflightAlarmMemo memo;
    memo.begin_sweep();
    EXPECT_TRUE(memo.record("f1", PreflightAlarmMemo::canonical(ab)));
    EXPECT_FALSE(memo.record("f1", PreflightAlarmMemo::canonical(ba)));  // order, remedy: same
    EXPECT_TRUE(memo.record("f2", PreflightAlarmMemo::canonical(ab)));   // per fleet id
    // A new message makes a new set, so f1 alarms again within the same sweep.
    EXPECT_TRUE(memo.record("f1", PreflightAlarmMemo::canonical(changed)));
    // end_sweep returns how many fleet ids were forgotten. Both ids were refused in this sweep, so
    // none is.
    EXPECT_EQ(memo.end_sweep(), 0u);

    memo.begin_sweep();
    // The last set recorded for f1 was the changed one, yet ab is still known: the sets of an id
    // add up and do not replace each other.
    EXPECT_FALSE(memo.record("f1", PreflightAlarmMemo::canonical(ab)));
    EXPECT_EQ(memo.end_sweep(), 1u);  // f2 went a sweep without a refusal

    memo.begin_sweep();
    // f2 was forgotten at the end of the previous sweep, so the very set it had alarmed for counts
    // as new.
    EXPECT_TRUE(memo.record("f2", PreflightAlarmMemo::canonical(ab)));
    EXPECT_EQ(memo.end_sweep(), 1u);  // and f1 now
}

}  // namespace
