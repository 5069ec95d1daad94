/*
 * Parses RFC 3339 text to an instant in UTC and formats it back. Tables cover the offsets,
 * fractions and calendar limits that are accepted, and the texts that must be refused.
 */
#include "common/datetime.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using wire::DateTime;

// The offset is subtracted and may move the date: 23:30 at -01:00 on 31 December becomes 00:30 on
// 1 January. Fractions print as 3, 6 or 9 digits, so .5 becomes .500; a zero fraction vanishes and
// a tenth digit is cut off, not rounded.
TEST(DateTime, ParseAndFormat) {
    struct {
        const char* in;
        const char* out;
    } rows[] = {
        {"2025-03-01T10:00:00+02:00", "2025-03-01T08:00:00Z"},
        {"2025-03-01T00:30:00+02:00", "2025-02-28T22:30:00Z"},
        {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
        {"2025-03-01T08:00:00.5Z", "2025-03-01T08:00:00.500Z"},
        {"2025-03-01T08:00:00.000Z", "2025-03-01T08:00:00Z"},
        {"2025-03-01T08:00:00.123456Z", "2025-03-01T08:00:00.123456Z"},
        {"2025-03-01T08:00:00.123456789Z", "2025-03-01T08:00:00.123456789Z"},
        {"2025-03-01T08:00:00.1234567891Z", "2025-03-01T08:00:00.123456789Z"},
        {"2025-03-01t08:00:00z", "2025-03-01T08:00:00Z"},
        {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
        {"1950-01-01T00:00:00Z", "1950-01-01T00:00:00Z"},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
    };
    for (auto r : rows) EXPECT_EQ(wire::format_rfc3339(wire::parse_rfc3339(r.in)), r.out) << r.in;
}

TEST(DateTime, OffsetsNameTheSameInstant) {
    EXPECT_EQ(wire::parse_rfc3339("2025-06-01T03:04:05+02:00"),
              wire::parse_rfc3339("2025-06-01T01:04:05Z"));
    // Pins the representation: whole seconds since the 1970 epoch, then nanoseconds.
    EXPECT_EQ(wire::parse_rfc3339("1970-01-01T00:00:01Z"), (DateTime{1, 0}));
}

// The whole text must match, so trailing characters fail too. Second 60 is refused, which means
// leap seconds cannot be expressed.
TEST(DateTime, Refusals) {
    const char* bad[] = {
        "",
        "2025-03-01",
        "2025-03-01T08:00:00",       // no offset
        "2025-03-01 08:00:00Z",      // space separator
        "2025-03-01T08:00:00+0200",  // offset without colon
        "2025-03-01T08:00:00.Z",     // empty fraction
        "2025-02-30T08:00:00Z",      // no such day
        "2025-13-01T08:00:00Z",
        "2025-03-01T24:00:00Z",
        "2025-03-01T08:60:00Z",
        "2025-03-01T08:00:60Z",
        "2025-03-01T08:00:00Zjunk",
        "2025-03-01T08:00:00+24:00",
        "25-03-01T08:00:00Z",
    };
    for (auto b : bad) EXPECT_THROW((void)wire::parse_rfc3339(b), std::invalid_argument) << b;
}

}  // namespace
