/*
 * Checks the arithmetic that turns a certificate's validity period into renewal times, and the
 * parsing and matching of weekly deploy windows. The renewal tests compute the thresholds from a
 * start and an end, and one of them goes on to ask which stage a fixed clock has reached. The
 * deploy tests go from JSON through parse_deploy_window to is_within_window, so a window is
 * matched only once it has parsed. Cases are mostly table rows with fixed dates, traced by name or
 * input so that a failure shows its row.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/time.hpp"
#include "lifecycle/deploy_window.hpp"
#include "lifecycle/renewal_window.hpp"
#include "lifecycle/timing.hpp"

namespace {

using namespace std::chrono;
using lifecycle::RenewalWindow;

// Dereferences without a check, so the text must be a valid RFC 3339 time.
core::TimePoint at(const char* text) { return *core::parse_rfc3339(text); }
const core::TimePoint kNb = at("2026-01-01T00:00:00+00:00");

// open and ideal count forward from the start of validity, before_expiry counts back from its end,
// and check is an interval.
struct WindowCase {
    const char* name;
    nanoseconds lifetime;
    int open_pct;  // -1: calculate()
    seconds open, ideal, before_expiry, check;
};

TEST(RenewalWindow, Table) {
    // The values follow from the lifetime: open at 50 %, ideal at 67 %, urgent 15 % before the end
    // but at most a day, and an interval of 5 % held between 60 s and 4 hours. For 3600 s that
    // gives 1800, 2412, 540 and 180. Fractions are dropped: 67 % of 1199 is 803.33, so 803. A
    // custom percentage moves only open.
    const WindowCase cases[] = {
        {"90 days", days(90), -1, days(45) , seconds(5209920), days(1), hours(4)},
        {"90 days at 33%", days(90), 33, seconds(2566080), seconds(5209920), days(1), hours(4)},
        {"90 days at 80% lies after ideal", days(90), 80, days(72), seconds(5209920), days(1), hours(4)},
        {"one hour", seconds(3600), -1, seconds(1800), seconds(2412), seconds(540), seconds(180)},
        {"1000 s", seconds(1000), -1, seconds(500), seconds(670), seconds(150), seconds(60)},
        {"empty lifetime", seconds(0), -1, seconds(0), seconds(0), seconds(0), seconds(60)},
        {"1199 s floors the interval", seconds(1199), -1, seconds(599), seconds(803), seconds(179), seconds(60)},
        {"288000 s caps the interval", seconds(288000), -1, seconds(144000), seconds(192960), seconds(43200), seconds(14400)},
        {"7 days caps urgent at a day", days(7), -1, seconds(302400), seconds(405216), days(1), hours(4)},
        {"a half second is dropped", days(90) - milliseconds(500), -1, seconds(3887999), seconds(5209919), days(1), hours(4)},
        {"0%", days(90), 0, seconds(0), seconds(5209920), days(1), hours(4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto na = kNb + c.lifetime;
        // The sign is tested before the cast, since -1 as a uint16_t would become 65535 percent.
        auto w = c.open_pct < 0 ? RenewalWindow::calculate(kNb, na)
                                : RenewalWindow::calculate_with_open_pct(
                                      kNb, na, static_cast<std::uint16_t>(c.open_pct));
        EXPECT_EQ(core::seconds_between(kNb, w.open), c.open.count());
        EXPECT_EQ(core::seconds_between(kNb, w.ideal), c.ideal.count());
        EXPECT_EQ(core::seconds_between(w.urgent, na), c.before_expiry.count());
        EXPECT_EQ(w.check_interval, c.check);
    }
}

TEST(RenewalWindow, NegativeLifetimeIsComputedAsIs) {
    const auto na = kNb - seconds(1000);
    auto w = RenewalWindow::calculate(kNb, na);
    EXPECT_EQ(core::seconds_between(kNb, w.open), -500);
    EXPECT_EQ(core::seconds_between(kNb, w.ideal), -670);
    // min(-150, 86400) keeps the negative value
    EXPECT_EQ(core::seconds_between(na, w.urgent), 150);
    // 5 % of -1000 s is -50 s, which the lower bound lifts to 60 s, so the interval stays positive
    // even here.
    EXPECT_EQ(w.check_interval, seconds(60));
}

// Validity periods of any year, seen from a clock in 2026: an end in 9999 is
// far from due, ends in 1700 or the year 1 are long past.
TEST(RenewalWindow, AnyYear) {
    using U = lifecycle::RenewalUrgency;
    struct Case {
        const char* not_before;
        const char* not_after;
        const char* open;
        const char* ideal;
        const char* urgent;
        // The stage expected at the fixed clock below, not a time.
        U now;
    };
    const Case cases[] = {
        {"2025-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "6012-07-01T23:59:59+00:00",
         "7368-04-01T08:38:23+00:00", "9999-12-30T23:59:59+00:00", U::NotYet},
        {"1600-01-01T00:00:00Z", "1700-01-01T00:00:00Z", "1649-12-31T12:00:00+00:00",
         "1666-12-31T18:00:00+00:00", "1699-12-31T00:00:00+00:00", U::Urgent},
        {"0001-01-01T00:00:00Z", "0001-12-31T12:00:00Z", "0001-07-02T06:00:00+00:00",
         "0001-09-02T05:09:36+00:00", "0001-12-30T12:00:00+00:00", U::Urgent},
        {"2026-03-01T08:00:00Z", "2026-05-30T08:00:00Z", "2026-04-15T08:00:00+00:00",
         "2026-04-30T15:12:00+00:00", "2026-05-29T08:00:00+00:00", U::Urgent},
        {"2026-04-01T00:00:00Z", "2026-06-30T00:00:00Z", "2026-05-16T00:00:00+00:00",
         "2026-05-31T07:12:00+00:00", "2026-06-29T00:00:00+00:00", U::Ideal},
        {"2026-05-20T00:00:00Z", "2026-08-18T00:00:00Z", "2026-07-04T00:00:00+00:00",
         "2026-07-19T07:12:00+00:00", "2026-08-17T00:00:00+00:00", U::NotYet},
    };
    // The stage is the latest threshold passed. At this time the fourth row is past its urgent
    // time of 29 May, the fifth is past ideal (31 May) but not urgent (29 June), and the last has
    // yet to reach its opening on 4 July.
    const auto now = at("2026-06-01T00:00:00Z");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.not_after);
        // A 64-bit count of nanoseconds from 1970 reaches only from about 1677 to 2262, so the
        // arithmetic on years such as 1, 1600 or 9999 must not pass through one.
        const auto nb = core::parse_rfc3339_instant(c.not_before);
        const auto na = core::parse_rfc3339_instant(c.not_after);
        // Ends the test before an empty optional could be dereferenced.
        ASSERT_TRUE(nb && na);
        const auto w = RenewalWindow::calculate(*nb, *na);
        EXPECT_EQ(core::format_iso(w.open), c.open);
        EXPECT_EQ(core::format_iso(w.ideal), c.ideal);
        EXPECT_EQ(core::format_iso(w.urgent), c.urgent);
        EXPECT_EQ(lifecycle::urgency_at(w, now), c.now);
    }
}

TEST(DeployWindow, Parse) {
    using nlohmann::json;
    struct Case {
        const char* json;
        bool valid;
    };
    // A window may be an object or a three-element array. Days are three-letter English names in
    // either case; an empty list and extra keys are allowed. Times need two characters on each
    // side of the colon and go no higher than 23:59. "+9:30" passes because "+9" reads as the
    // number 9, while a minus sign is refused.
    const Case cases[] = {
        {R"({"days":["Mon"],"start":"09:00","end":"17:00"})", true},
        {R"([["mon","fri"],"02:00","05:00"])", true},
        {R"({"days":[],"start":"09:00","end":"17:00","extra":1})", true},
        {R"({"days":["monday"],"start":"09:00","end":"17:00"})", false},
        {R"({"days":["mo"],"start":"09:00","end":"17:00"})", false},
        {R"({"days":["lun"],"start":"09:00","end":"17:00"})", false},
        {R"({"days":["mon"],"start":"9:00","end":"17:00"})", false},
        {R"({"days":["mon"],"start":"09:0","end":"17:00"})", false},
        {R"({"days":["mon"],"start":"0900","end":"17:00"})", false},
        {R"({"days":["mon"],"start":"24:00","end":"17:00"})", false},
        {R"({"days":["mon"],"start":"12:60","end":"17:00"})", false},
        {R"({"days":["mon"],"start":"+9:30","end":"17:00"})", true},
        {R"({"days":["mon"],"start":"-9:30","end":"17:00"})", false},
        {R"({"days":["mon"],"start":"09:00"})", false},
        {R"({"days":"mon","start":"09:00","end":"17:00"})", false},
        {R"(null)", false},
        {R"("09:00")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(lifecycle::parse_deploy_window(json::parse(c.json)).has_value(), c.valid);
    }
    // Relies on the first row staying first, as the day expected below is taken from it.
    auto w = lifecycle::parse_deploy_window(json::parse(cases[0].json));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->days, std::vector<std::string>{"Mon"});  // stored spelling kept
}

// The start minute is inside and the end minute outside, with seconds dropped: 16:59:59.9 counts
// as 16:59 and is inside, 17:00 is not. An end of 23:59 therefore leaves out the day's last
// minute. Nothing wraps past midnight, so 22:00 to 02:00 does not hold 23:00. An empty day list
// parses but matches no day.
TEST(DeployWindow, Within) {
    using nlohmann::json;
    // Dereferences the result, so each window in the table must be one that parses.
    auto window = [](const char* j) { return *lifecycle::parse_deploy_window(json::parse(j)); };
    struct Case {
        const char* window;
        const char* now;
        bool inside;
    };
    // 2026-12-14 is a Monday.
    const Case cases[] = {
        {R"({"days":["Mon"],"start":"09:00","end":"17:00"})", "2026-12-14T09:00:00+00:00", true},
        {R"({"days":["Mon"],"start":"09:00","end":"17:00"})", "2026-12-14T16:59:59.9+00:00", true},
        {R"({"days":["Mon"],"start":"09:00","end":"17:00"})", "2026-12-14T17:00:00+00:00", false},
        {R"({"days":["Mon"],"start":"09:00","end":"17:00"})", "2026-12-15T10:00:00+00:00", false},
        {R"({"days":["mon"],"start":"09:00","end":"17:00"})", "2026-12-14T12:00:00+02:00", true},
        {R"({"days":["sun"],"start":"22:00","end":"02:00"})", "2026-12-13T23:00:00+00:00", false},
        {R"({"days":["sun"],"start":"00:00","end":"23:59"})", "2026-12-13T23:59:10+00:00", false},
        {R"({"days":["sun"],"start":"00:00","end":"23:59"})", "2026-12-13T23:58:59+00:00", true},
        {R"({"days":[],"start":"00:00","end":"23:59"})", "2026-12-13T12:00:00+00:00", false},
        // only the first matching day entry counts
        {R"({"days":["SAT","sat"],"start":"00:00","end":"23:59"})", "2026-12-19T05:00:00+00:00", true},
        // "+9:30" sorts before every HH:MM text
        {R"({"days":["sat"],"start":"+9:30","end":"01:00"})", "2026-12-19T00:30:00+00:00", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " at " + c.now);
        // Times are compared as text. In the last row '+' sorts before '0', so 00:30 lies after
        // the start and before 01:00, hence inside; compared as numbers, a start of 9:30 would put
        // it outside.
        EXPECT_EQ(lifecycle::is_within_window(window(c.window), at(c.now)), c.inside);
    }
}

}  // namespace
