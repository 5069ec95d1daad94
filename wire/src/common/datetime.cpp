/*
 * Converts between RFC 3339 text, calendar fields, the system clock and a count of UTC seconds
 * plus nanoseconds. Parsing walks the text once with a Cursor, checks the ranges, builds the
 * instant as if the fields were UTC and then takes the offset away. Formatting splits the seconds
 * back into a day and a time of day. Both rely on nanos counting forward from the whole second,
 * also before 1970.
 */
#include "common/datetime.hpp"

#include <date/date.h>

#include <cstdio>
#include <stdexcept>

namespace wire {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// The message matters: json_read() catches this exception and passes the text on as the read
// error.
[[noreturn]] void fail(const char* why) {
    throw std::invalid_argument(why);
}

class Cursor {
  public:
    explicit Cursor(std::string_view s) : s_(s) {}

    bool at_end() const { return pos_ >= s_.size(); }
    // Gives '\0' at the end, so callers can compare the next character without testing for the end
    // first.
    char peek() const { return at_end() ? '\0' : s_[pos_]; }

    // Takes exactly n digits, with no sign or spaces; "7" where two are wanted fails. Callers ask
    // for at most four, so the value cannot overflow.
    unsigned digits(std::size_t n) {
        unsigned v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (at_end()) fail("premature end of input");
            char c = s_[pos_];
            if (c < '0' || c > '9') fail("input contains invalid characters");
            v = v * 10 + static_cast<unsigned>(c - '0');
            ++pos_;
        }
        return v;
    }

    void expect(char a, char b = '\0') {
        if (at_end()) fail("premature end of input");
        char c = s_[pos_];
        if (c != a && (b == '\0' || c != b)) fail("input contains invalid characters");
        ++pos_;
    }

    void skip() { ++pos_; }

  private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

DateTime DateTime::from_sys(std::chrono::sys_time<std::chrono::nanoseconds> t) {
    // floor, not truncation, keeps the remainder non-negative: half a second before 1970 becomes
    // -1 seconds and 500000000 nanos.
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    auto ns = (t - secs).count();
    return DateTime{secs.time_since_epoch().count(), static_cast<std::uint32_t>(ns)};
}

std::chrono::sys_time<std::chrono::nanoseconds> DateTime::to_sys() const {
    return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(seconds) +
                                                           std::chrono::nanoseconds(nanos));
}

DateTime DateTime::from_civil(int year, unsigned month, unsigned day, unsigned hour,
                              unsigned minute, unsigned second, std::uint32_t nanos) {
    // Time fields are simply added up, so an hour of 24 lands on the next midnight.
    // parse_rfc3339() rejects such values before it calls this.
    auto days = date::sys_days(date::year(year) / date::month(month) / date::day(day));
    std::int64_t s = static_cast<std::int64_t>(days.time_since_epoch().count()) * kSecondsPerDay +
                     hour * 3600 + minute * 60 + second;
    return DateTime{s, nanos};
}

DateTime parse_rfc3339(std::string_view text) {
    Cursor c(text);
    int year = static_cast<int>(c.digits(4));
    c.expect('-');
    unsigned month = c.digits(2);
    c.expect('-');
    unsigned day = c.digits(2);
    c.expect('T', 't');
    unsigned hour = c.digits(2);
    c.expect(':');
    unsigned minute = c.digits(2);
    c.expect(':');
    unsigned second = c.digits(2);

    std::uint32_t nanos = 0;
    if (c.peek() == '.') {
        c.skip();
        if (c.at_end()) fail("premature end of input");
        if (c.peek() < '0' || c.peek() > '9') fail("input contains invalid characters");
        // Weight of the first fraction digit in nanoseconds: ".25" gives 200000000 + 50000000.
        // After nine digits it has been divided down to 0, so further digits are consumed but add
        // nothing.
        std::uint32_t scale = 100000000;
        while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
            // Digits past nanoseconds cannot be held; they are dropped.
            unsigned d = c.digits(1);
            nanos += d * scale;
            scale /= 10;
        }
    }

    std::int64_t offset = 0;
    if (c.at_end()) fail("premature end of input");
    char z = c.peek();
    if (z == 'Z' || z == 'z') {
        c.skip();
    } else if (z == '+' || z == '-') {
        c.skip();
        unsigned oh = c.digits(2);
        c.expect(':');
        unsigned om = c.digits(2);
        if (oh > 23 || om > 59) fail("input is out of range");
        offset = static_cast<std::int64_t>(oh * 3600 + om * 60);
        if (z == '-') offset = -offset;
    } else {
        fail("input contains invalid characters");
    }
    if (!c.at_end()) fail("trailing input");

    date::year_month_day ymd{date::year(year), date::month(month), date::day(day)};
    // Checks the date as a whole, so 30 February fails. A second of 60 is refused too, which
    // leaves no room for leap seconds.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) fail("input is out of range");

    DateTime t = DateTime::from_civil(year, month, day, hour, minute, second, nanos);
    // Local time is UTC plus the offset, so it is subtracted: 12:00:00+02:00 becomes 10:00:00Z.
    t.seconds -= offset;
    return t;
}

std::string format_rfc3339(const DateTime& t) {
    std::int64_t days = t.seconds / kSecondsPerDay;
    std::int64_t rem = t.seconds % kSecondsPerDay;
    // Division truncates toward zero, so times before 1970 need moving to the day below: -1 gives
    // day -1 and 86399, printed as 1969-12-31T23:59:59Z.
    if (rem < 0) {
        rem += kSecondsPerDay;
        --days;
    }
    date::year_month_day ymd{date::sys_days(date::days(days))};
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d",
                          static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                          static_cast<unsigned>(ymd.day()), static_cast<int>(rem / 3600),
                          static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
    std::string out(buf, static_cast<std::size_t>(n));
    // Picks the shortest of the three widths that loses nothing: 500000000 prints .500, 250000
    // prints .000250 and 1500 prints .000001500.
    if (t.nanos != 0) {
        if (t.nanos % 1000000 == 0) {
            n = std::snprintf(buf, sizeof buf, ".%03u", t.nanos / 1000000);
        } else if (t.nanos % 1000 == 0) {
            n = std::snprintf(buf, sizeof buf, ".%06u", t.nanos / 1000);
        } else {
            n = std::snprintf(buf, sizeof buf, ".%09u", t.nanos);
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    out += 'Z';
    return out;
}

}  // namespace wire
