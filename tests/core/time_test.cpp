#include <gtest/gtest.h>

#include <date/date.h>

#include <regex>

#include "core/time.hpp"
#include "db/base/timestamp.hpp"

using namespace std::chrono;
using core::format_canonical;
using core::format_iso;
using core::parse_rfc3339;
using core::to_canonical;

namespace {

core::TimePoint at(int y, unsigned m, unsigned d, int hh, int mm, int ss, nanoseconds sub = {}) {
    return time_point_cast<core::TimePoint::duration>(date::sys_days{date::year{y} / m / d} +
                                                      hours{hh} + minutes{mm} + seconds{ss} + sub);
}

// What the schema's CHECK on every time column accepts.
const std::regex kStoredForm(
    R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?[+]00:00$)");

}  // namespace

TEST(Time, CanonicalAlwaysHasSixDigitsAndTruncates) {
    struct Case {
        core::TimePoint t;
        const char* want;
    } cases[] = {
        {at(2024, 5, 1, 12, 0, 0), "2024-05-01T12:00:00.000000+00:00"},
        {at(2024, 5, 1, 12, 0, 0, milliseconds{500}), "2024-05-01T12:00:00.500000+00:00"},
        {at(1999, 12, 31, 23, 59, 59, nanoseconds{999'999'999}),
         "1999-12-31T23:59:59.999999+00:00"},
        {at(2024, 2, 29, 0, 0, 1, nanoseconds{1'001}), "2024-02-29T00:00:01.000001+00:00"},
        {at(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00.000000+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_canonical(c.t), c.want);
        EXPECT_TRUE(std::regex_match(format_canonical(c.t), kStoredForm));
    }
}

// One writer for a run of instants, as a thread's log stamps: within a
// second, across seconds, minutes, days and years, backwards, and before 1970.
TEST(Time, KeptWriterWritesWhatCanonicalWrites) {
    const core::TimePoint run[] = {
        at(2024, 5, 1, 12, 0, 0),
        at(2024, 5, 1, 12, 0, 0, microseconds{1}),
        at(2024, 5, 1, 12, 0, 0, nanoseconds{999'999'999}),
        at(2024, 5, 1, 12, 0, 1),
        at(2024, 5, 1, 12, 0, 59, microseconds{999'999}),
        at(2024, 5, 1, 12, 1, 0, nanoseconds{1'999}),
        at(2024, 2, 28, 23, 59, 59, microseconds{500'000}),
        at(2024, 2, 29, 0, 0, 0),
        at(2023, 12, 31, 23, 59, 59, microseconds{123'456}),
        at(2024, 1, 1, 0, 0, 0, microseconds{7}),
        at(2024, 1, 1, 0, 0, 0, microseconds{8}),
        at(1969, 12, 31, 23, 59, 59, milliseconds{500}),
        at(1970, 1, 1, 0, 0, 0),
        at(2024, 5, 1, 12, 0, 0, microseconds{42}),
    };
    core::CanonicalWriter writer;
    for (const auto t : run) EXPECT_EQ(writer.write(t), format_canonical(t));
}

TEST(Time, ApplicationFormUsesFewestOfZeroThreeSixNineDigits) {
    struct Case {
        nanoseconds sub;
        const char* want;
    } cases[] = {
        {nanoseconds{0}, "2024-05-01T12:00:07+00:00"},
        {milliseconds{500}, "2024-05-01T12:00:07.500+00:00"},
        {milliseconds{1}, "2024-05-01T12:00:07.001+00:00"},
        {microseconds{123'456}, "2024-05-01T12:00:07.123456+00:00"},
        {microseconds{1'500}, "2024-05-01T12:00:07.001500+00:00"},
        {nanoseconds{1}, "2024-05-01T12:00:07.000000001+00:00"},
        {nanoseconds{123'456'789}, "2024-05-01T12:00:07.123456789+00:00"},
    };
    for (const auto& c : cases) {
        const auto text = format_iso(at(2024, 5, 1, 12, 0, 7, c.sub));
        EXPECT_EQ(text, c.want);
        EXPECT_TRUE(std::regex_match(text, kStoredForm)) << text;
    }
}

TEST(Time, NowWritersReadTheGivenClock) {
    core::ManualClock clock(at(2030, 1, 2, 3, 4, 5, milliseconds{250}));
    EXPECT_EQ(core::now_iso(clock), "2030-01-02T03:04:05.250+00:00");
    EXPECT_EQ(core::now_canonical(clock), "2030-01-02T03:04:05.250000+00:00");
    EXPECT_TRUE(std::regex_match(core::now_iso(), kStoredForm));
    EXPECT_TRUE(std::regex_match(core::now_canonical(), kStoredForm));
}

TEST(Time, ParsesAnyOffsetAndConvertsToUtc) {
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00.000000+00:00"},
        {"2024-05-01T12:00:00z", "2024-05-01T12:00:00.000000+00:00"},
        {"2024-05-01t12:00:00+00:00", "2024-05-01T12:00:00.000000+00:00"},
        {"2024-05-01 12:00:00-00:00", "2024-05-01T12:00:00.000000+00:00"},
        {"2024-05-01T14:30:00+02:30", "2024-05-01T12:00:00.000000+00:00"},
        {"2024-05-01T07:00:00-05:00", "2024-05-01T12:00:00.000000+00:00"},
        // Crossing a day, a month and a year boundary.
        {"2024-01-01T01:00:00+02:00", "2023-12-31T23:00:00.000000+00:00"},
        {"2024-02-28T23:30:00-01:00", "2024-02-29T00:30:00.000000+00:00"},
        // Fractions of any length; beyond microseconds they are truncated.
        {"2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00.500000+00:00"},
        {"2024-05-01T12:00:00.123456789123Z", "2024-05-01T12:00:00.123456+00:00"},
        {"2024-05-01T12:00:00.000001+00:00", "2024-05-01T12:00:00.000001+00:00"},
        {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00.000000+00:00"},
    };
    for (const auto& c : cases) {
        const auto got = to_canonical(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST(Time, RefusesWhatIsNotRfc3339) {
    const char* bad[] = {
        "",
        "2024-05-01",
        "2024-05-01T12:00:00",         // no offset
        "2024-05-01T12:00Z",           // no seconds
        "2024-05-01T12:00:00.Z",       // empty fraction
        "2024-05-01T12:00:00+0200",    // offset without colon
        "2024-05-01T12:00:00+02",      // offset without minutes
        "2024-05-01T12:00:00+24:00",   // offset hour out of range
        "2024-05-01T12:00:00+02:60",   // offset minute out of range
        "2024-13-01T12:00:00Z",        // month
        "2023-02-29T12:00:00Z",        // not a leap year
        "2024-04-31T12:00:00Z",        // day
        "2024-05-01T24:00:00Z",        // hour
        "2024-05-01T12:60:00Z",        // minute
        "2024-05-01T12:00:61Z",        // second
        "2024-05-01T12:00:00Zjunk",    // trailing text
        "24-05-01T12:00:00Z",          // short year
        "2024-5-01T12:00:00Z",         // short month
        "2024-05-01X12:00:00Z",        // separator
        "+2024-05-01T12:00:00Z",       // sign
        "2024-05-01T12:00:00 +00:00",  // blank before offset
        "1714564800",                  // epoch seconds
    };
    for (const char* text : bad) {
        EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
        EXPECT_FALSE(to_canonical(text).has_value()) << text;
    }
}

TEST(Time, CanonicalConversionTrimsButParsingDoesNot) {
    EXPECT_EQ(to_canonical("  2024-05-01T12:00:00Z\n").value_or("none"),
              "2024-05-01T12:00:00.000000+00:00");
    EXPECT_FALSE(parse_rfc3339(" 2024-05-01T12:00:00Z").has_value());
    EXPECT_FALSE(to_canonical("   ").has_value());
    EXPECT_EQ(db::canonical_timestamp(" 2024-05-01T14:00:00.25+02:00 ").value_or("none"),
              "2024-05-01T12:00:00.250000+00:00");
    EXPECT_FALSE(db::canonical_timestamp("yesterday").has_value());
}

TEST(Time, WrittenFormsReadBackToTheSameInstant) {
    const auto t = at(2031, 7, 9, 8, 7, 6, nanoseconds{123'456'789});
    EXPECT_EQ(parse_rfc3339(format_iso(t)), t);
    EXPECT_EQ(parse_rfc3339(format_canonical(t)), at(2031, 7, 9, 8, 7, 6, microseconds{123'456}));
    // Canonical texts sort like the instants they name.
    EXPECT_LT(format_canonical(at(2024, 5, 1, 9, 59, 59, microseconds{999'999})),
              format_canonical(at(2024, 5, 1, 10, 0, 0)));
}

TEST(Time, SecondsBetweenTruncatesTowardZero) {
    const auto a = at(2024, 5, 1, 12, 0, 0);
    EXPECT_EQ(core::seconds_between(a, a + milliseconds{1'999}), 1);
    EXPECT_EQ(core::seconds_between(a + milliseconds{1'999}, a), -1);
    EXPECT_EQ(core::seconds_between(a, a + hours{24}), 86'400);
}

// Certificates name times far outside the years a nanosecond clock holds
// (9999-12-31 means "no expiry"); converting them must never wrap around.
TEST(Time, FarTimesAreConvertedExactlyOrRefusedNeverWrapped) {
    struct Case {
        const char* text;
        const char* canonical;  // nullptr: none
    } cases[] = {
        {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59.000000+00:00"},
        {"2300-01-01T00:00:00.5Z", "2300-01-01T00:00:00.500000+00:00"},
        {"1600-02-29T12:00:00+01:00", "1600-02-29T11:00:00.000000+00:00"},
        {"0001-01-01T00:30:00+00:30", "0001-01-01T00:00:00.000000+00:00"},
        // The database has no year 0000: a time in it would fail every read.
        {"0000-12-31T23:59:59Z", nullptr},
        {"0001-01-01T00:00:00+01:00", nullptr},  // UTC falls in year 0000
        {"0000-12-31T23:30:00-01:00", "0001-01-01T00:30:00.000000+00:00"},
        {"9999-12-31T23:59:59-01:00", nullptr},  // and after 9999
    };
    for (const auto& c : cases) {
        const auto got = to_canonical(c.text);
        if (c.canonical) {
            EXPECT_EQ(got.value_or("none"), c.canonical) << c.text;
            EXPECT_TRUE(std::regex_match(*got, kStoredForm)) << *got;
        } else {
            EXPECT_FALSE(got.has_value()) << c.text << " -> " << got.value_or("");
        }
    }
    // The clock type holds 1677..2262: inside it the instant is exact, outside
    // it there is no instant rather than a wrong one.
    EXPECT_EQ(parse_rfc3339("2262-04-11T00:00:00Z"), at(2262, 4, 11, 0, 0, 0));
    EXPECT_EQ(parse_rfc3339("1678-01-01T00:00:00Z"), at(1678, 1, 1, 0, 0, 0));
    for (const char* far : {"9999-12-31T23:59:59Z", "2300-01-01T00:00:00Z", "1600-01-01T00:00:00Z"})
        EXPECT_FALSE(parse_rfc3339(far).has_value()) << far;
}

// Instants of any year: ordered with the server's own clock, moved by spans
// in whole seconds and nanoseconds, and measured in milliseconds the way
// duration_cast truncates.
TEST(Time, InstantsOfAnyYearCompareMoveAndMeasure) {
    const auto in = [](const char* text) { return *core::parse_rfc3339_instant(text); };
    const core::TimePoint now = at(2026, 6, 1, 0, 0, 0);
    EXPECT_LT(now, in("9999-12-31T23:59:59Z"));
    EXPECT_GT(now, in("1700-01-01T00:00:00Z"));
    EXPECT_GT(now, in("0001-01-01T00:00:00Z"));
    EXPECT_EQ(core::Instant(now), in("2026-06-01T00:00:00Z"));
    EXPECT_LT(core::Instant(now), in("2026-06-01T00:00:00.000000001Z"));

    struct Move {
        const char* from;
        milliseconds by;
        const char* to;
    };
    const Move moves[] = {
        {"9999-12-30T23:59:59.400Z", milliseconds{86'400'500}, "9999-12-31T23:59:59.900+00:00"},
        {"1700-01-01T00:00:00.250Z", milliseconds{-500}, "1699-12-31T23:59:59.750+00:00"},
        {"0001-01-01T00:00:00Z", hours{24}, "0001-01-02T00:00:00+00:00"},
    };
    for (const auto& m : moves) EXPECT_EQ(format_iso(in(m.from) + m.by), m.to) << m.from;
    EXPECT_EQ(format_iso(in("2026-06-01T00:00:00Z") - seconds{1}), "2026-05-31T23:59:59+00:00");

    struct Span {
        const char* a;
        const char* b;
        long long ms;
    };
    const Span spans[] = {
        {"2026-01-01T00:00:00Z", "2026-01-01T00:00:01.9999Z", 1'999},
        {"2026-01-01T00:00:01.9999Z", "2026-01-01T00:00:00Z", -1'999},
        {"0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999Z", 315'537'897'599'999},
    };
    for (const auto& s : spans) EXPECT_EQ(core::milliseconds_between(in(s.a), in(s.b)), s.ms);
    // Before the epoch, toward zero as duration_cast does.
    const auto before = at(1969, 12, 31, 23, 59, 59, microseconds{500'500});
    EXPECT_EQ(core::epoch_milliseconds(core::Instant(before)),
              duration_cast<milliseconds>(before.time_since_epoch()).count());
    EXPECT_EQ(core::epoch_milliseconds(in("1700-01-01T00:00:00Z")), -8'520'336'000'000);

    EXPECT_EQ(core::to_time_point(in("2026-06-01T00:00:00Z")), now);
    EXPECT_FALSE(core::to_time_point(in("9999-12-31T23:59:59Z")));
    EXPECT_EQ(format_iso(core::kLatestInstant), "9999-12-31T23:59:59.999999999+00:00");
}
