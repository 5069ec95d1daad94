// Expiry texts and relative ages as the Manage page shows them.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/time.hpp"
#include "manage_domain/time.hpp"

namespace {

namespace t = manage_domain::time;
using std::chrono::seconds;

// Dereferences the parse result unchecked, so it is meant for literals known to be valid RFC 3339.
core::TimePoint at(const char* text) {
    return *core::parse_rfc3339(text);
}

// A fixed clock keeps the ages exact. Noon matters too: a bare date of the same day is midnight,
// twelve hours in the past.
const core::TimePoint kNow = at("2026-03-10T12:00:00Z");

// Both overloads give one text form with a +00:00 offset, so results can be compared as strings.
std::string iso(core::TimePoint p) {
    return core::format_iso(p);
}
std::string iso(const core::Instant& p) {
    return core::format_iso(p);
}

// The separator decides which endings are read. After a space, the short offsets +02 and +0130 are
// accepted; after a T, +02 is refused, and so is a fraction without an offset. Offsets are
// subtracted to reach UTC: 10:00:00.5+0130 becomes 08:30:00.500. A text without an offset counts
// as UTC, and a bare date as its midnight.
TEST(ManageTime, ParsesEachDashboardShapeAsUtc) {
    struct Case {
        const char* in;
        const char* utc;  // nullptr: not read
    };
    const Case cases[] = {
        {"2026-03-01", "2026-03-01T00:00:00+00:00"},
        {"2026-03-01 10:00:00+02", "2026-03-01T08:00:00+00:00"},
        {"2026-03-01 10:00:00.5+0130", "2026-03-01T08:30:00.500+00:00"},
        {"2026-03-01 10:00:00-01:00", "2026-03-01T11:00:00+00:00"},
        {"2026-03-01T10:00:00", "2026-03-01T10:00:00+00:00"},
        {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00+00:00"},
        {"2026-03-01 10:00:00", "2026-03-01T10:00:00+00:00"},
        {"2026-03-01T10:00:00.25+05:00", "2026-03-01T05:00:00.250+00:00"},
        {"2026-03-01T10:00:00+02", nullptr},
        {"2026-03-01T10:00:00.5", nullptr},
        {"tomorrow", nullptr},
        {"2026-02-30", nullptr},
        {"2026-03-01 ", nullptr},
        {"", nullptr},
        // Any year RFC 3339 writes, not only those a nanosecond clock holds.
        {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59+00:00"},
        {"1700-01-01 00:00:00+00", "1700-01-01T00:00:00+00:00"},
        {"0001-01-01", "0001-01-01T00:00:00+00:00"},
    };
    for (const auto& c : cases) {
        const auto got = t::parse_dashboard_datetime(c.in);
        if (c.utc == nullptr) {
            EXPECT_FALSE(got) << c.in;
        } else {
            // ASSERT and not EXPECT, because the next line dereferences the result.
            ASSERT_TRUE(got) << c.in;
            EXPECT_EQ(iso(*got), c.utc) << c.in;
        }
    }
}

// Days are cut toward zero, and the class follows the whole days. 691200 s is 8 days and a
// warning, while one second less is 7 days and critical; 30 days 23 hours still counts as 30 and a
// warning, and 31 is ok. Likewise -86399 s gives 0 days left, and EXPIRED starts at a full day
// past. Absent, empty and unreadable texts all show a dash.
TEST(ManageTime, ExpiryTextAndClassAtEachBoundary) {
    struct Case {
        std::optional<std::string> not_after;
        const char* text;
        const char* css;
    };
    // Builds an expiry text a signed number of seconds from kNow; a negative number lies in the
    // past.
    const auto ahead = [](long long s) { return iso(kNow + seconds(s)); };
    const Case cases[] = {
        {std::nullopt, "\u2014", ""},
        {"", "\u2014", ""},
        {"tomorrow", "\u2014", ""},
        {ahead(691200), "8d left", "warning"},
        {ahead(691199), "7d left", "critical"},
        {ahead(31 * 86400), "31d left", "ok"},
        {ahead(30 * 86400 + 23 * 3600), "30d left", "warning"},
        {ahead(10 * 86400), "10d left", "warning"},
        {ahead(-3 * 3600), "0d left", "critical"},
        {ahead(-86399), "0d left", "critical"},
        {ahead(-86400), "EXPIRED", "expired"},
        {"2026-03-10", "0d left", "critical"},  // midnight: twelve hours ago
        {"9999-12-31T00:00:00Z", "2912373d left", "ok"},
        {"1700-01-01T00:00:00Z", "EXPIRED", "expired"},
    };
    for (const auto& c : cases) {
        // The view points into the row's own string, which outlives the call. An absent value
        // stays absent and does not turn into an empty string.
        const std::optional<std::string_view> in =
            c.not_after ? std::optional<std::string_view>(*c.not_after) : std::nullopt;
        const auto got = t::expiry_display(in, kNow);
        EXPECT_EQ(got.text, c.text) << c.not_after.value_or("(absent)");
        EXPECT_EQ(got.css_class, c.css) << c.not_after.value_or("(absent)");
    }
}

// Units are cut, not rounded: 119 minutes is "1h ago" and 36 hours is "yesterday". A time in the
// future reads "just now", and from seven days on the date itself is shown.
TEST(ManageTime, RelativeAges) {
    struct Case {
        long long ago;
        const char* text;
    };
    const Case cases[] = {
        {-30, "just now"},
        {59, "just now"},
        {60, "1m ago"},
        {3599, "59m ago"},
        {119 * 60, "1h ago"},
        {36 * 3600, "yesterday"},
        {2 * 86400, "2d ago"},
        {6 * 86400 + 23 * 3600, "6d ago"},
        {7 * 86400, "2026-03-03"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t::relative_time(kNow - seconds(c.ago), kNow), c.text) << c.ago;
}

// The accepted shapes differ from those of parse_dashboard_datetime. A fraction after a T without
// an offset is read here but not there, and a space is accepted only when an offset or Z follows.
TEST(ManageTime, TimeAgoReadsOnlyRfc3339AndTheLocalTForm) {
    EXPECT_EQ(t::time_ago("2026-03-10T11:00:00+00:00", kNow), "1h ago");
    EXPECT_EQ(t::time_ago("2026-03-10 11:00:00Z", kNow), "1h ago");
    // The age is 89.75 seconds, which is cut to one minute.
    EXPECT_EQ(t::time_ago("2026-03-10T11:58:30.250", kNow), "1m ago");
    EXPECT_EQ(t::time_ago("2026-03-10T09:00:00", kNow), "3h ago");
    // parse_dashboard_datetime reads these; time_ago does not.
    EXPECT_EQ(t::time_ago("2026-03-01 10:00:00", kNow), "\u2014");
    EXPECT_EQ(t::time_ago("2026-03-01", kNow), "\u2014");
    EXPECT_EQ(t::time_ago("never", kNow), "\u2014");
    // Far outside the range of a 64-bit nanosecond clock, yet it still falls back to its date.
    EXPECT_EQ(t::time_ago("1700-01-01T00:00:00Z", kNow), "1700-01-01");
}

}  // namespace
