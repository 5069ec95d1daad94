/*
 * Turns time points into RFC 3339 text and back. The writers end in write_utc, which takes whole
 * seconds and nanoseconds apart, so it is not bound to the range of a nanosecond clock. The
 * readers go through read_rfc3339, which yields an Instant; parse_rfc3339 then narrows it to
 * TimePoint, while to_canonical checks that it can be stored and writes it out again. Splits into
 * seconds and a fraction round down, so the fraction is never negative, before the epoch too.
 */
#include "core/time.hpp"

#include <date/date.h>

#include <array>
#include <cstdint>

#include "core/text.hpp"

namespace core {
namespace {

using std::chrono::nanoseconds;

// Fills the buffer from the right, so short values get leading zeros: 7 at width 2 gives "07". The
// value must not be negative and the width at most 20; digits beyond the width are lost from the
// left.
void put_digits(std::string& out, std::int64_t value, int width) {
    std::array<char, 20> buf{};
    for (int i = width - 1; i >= 0; --i) {
        buf[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(buf.data(), static_cast<std::size_t>(width));
}

// Writes "YYYY-MM-DDTHH:MM:SS" + fraction of `digits` digits + "+00:00" for
// `secs` seconds since the epoch and `sub` nanoseconds (0..999'999'999).
// Whole seconds keep every year from 0000 to 9999 in range.
std::string write_utc(date::sys_seconds secs, std::int64_t sub, int digits) {
    // floor goes to the midnight before, also for times before the epoch, which keeps s in
    // 0..86399. One second before the epoch gives 1969-12-31 and s = 86399, written as 23:59:59.
    const auto day = date::floor<date::days>(secs);
    const date::year_month_day ymd{day};
    const std::int64_t s = (secs - day).count();

    std::string out;
    // The longest text has 19 + 10 + 6 = 35 characters, so the string is allocated once.
    out.reserve(36);
    put_digits(out, static_cast<int>(ymd.year()), 4);
    out += '-';
    put_digits(out, static_cast<unsigned>(ymd.month()), 2);
    out += '-';
    put_digits(out, static_cast<unsigned>(ymd.day()), 2);
    out += 'T';
    put_digits(out, s / 3600, 2);
    out += ':';
    put_digits(out, s / 60 % 60, 2);
    out += ':';
    put_digits(out, s % 60, 2);
    if (digits > 0) {
        std::int64_t frac = sub;
        // Drops the digits that are not wanted without rounding: 123'456'789 at three digits is
        // divided six times and leaves 123.
        for (int i = digits; i < 9; ++i) frac /= 10;
        out += '.';
        put_digits(out, frac, digits);
    }
    out += "+00:00";
    return out;
}

std::string write_utc(TimePoint t, int digits) {
    const auto ns = std::chrono::time_point_cast<nanoseconds>(t);
    // Half a second before the epoch becomes second -1 with 500'000'000 ns. A cast toward zero
    // would give second 0 and a negative fraction.
    const auto secs = date::floor<std::chrono::seconds>(ns);
    return write_utc(secs, (ns - secs).count(), digits);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads exactly `n` digits at `pos`.
bool read_fixed(std::string_view s, std::size_t& pos, int n, int& value) {
    // On failure pos keeps its old value, but value may already hold the digits read so far.
    if (pos + static_cast<std::size_t>(n) > s.size()) return false;
    value = 0;
    for (int i = 0; i < n; ++i) {
        const char c = s[pos + static_cast<std::size_t>(i)];
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    pos += static_cast<std::size_t>(n);
    return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

std::string format_canonical(TimePoint t) {
    return write_utc(t, 6);
}

std::string_view CanonicalWriter::write(TimePoint t) {
    const auto ns = std::chrono::time_point_cast<nanoseconds>(t);
    const auto secs = date::floor<std::chrono::seconds>(ns);
    // second_ starts at INT64_MIN, which no nanosecond clock reaches in seconds, so the first call
    // fills the text.
    if (secs.time_since_epoch().count() != second_) {
        // Every year is written with four digits: the text's length never changes.
        write_utc(secs, 0, 6).copy(text_, kSize);
        // Set after the text is in place: if write_utc throws, the old text and the old second
        // still belong together.
        second_ = secs.time_since_epoch().count();
    }
    auto micros = (ns - secs).count() / 1000;
    // Index 19 is the point and 20 to 25 are the microseconds, written from the right; the offset
    // from 26 on stays as it is. All six are rewritten each time, so 7 gives "000007".
    for (std::size_t i = 25; i >= 20; --i) {
        text_[i] = static_cast<char>('0' + micros % 10);
        micros /= 10;
    }
    return {text_, kSize};
}

std::string format_iso(TimePoint t) {
    const auto ns = std::chrono::time_point_cast<nanoseconds>(t);
    const auto sub = (ns - date::floor<std::chrono::seconds>(ns)).count();
    int digits = 9;
    // The coarsest unit is tested first, since a multiple of a million is also one of a thousand:
    // 500'000'000 takes 3 digits, 123'456'000 takes 6 and 1 takes 9.
    if (sub == 0) {
        digits = 0;
    } else if (sub % 1'000'000 == 0) {
        digits = 3;
    } else if (sub % 1'000 == 0) {
        digits = 6;
    }
    return write_utc(t, digits);
}

std::string now_canonical(const Clock& clock) {
    return format_canonical(clock.now());
}
std::string now_canonical() {
    return format_canonical(std::chrono::system_clock::now());
}
std::string now_iso(const Clock& clock) {
    return format_iso(clock.now());
}
std::string now_iso() {
    return format_iso(std::chrono::system_clock::now());
}

Instant to_instant(TimePoint t) {
    return Instant(t);
}

std::optional<TimePoint> to_time_point(const Instant& t) {
    // An instant the clock type cannot hold is refused, never wrapped around.
    constexpr auto kMax =
        std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count() - 1;
    // With a nanosecond clock kMax is 9'223'372'036 - 1. The second held back leaves room for the
    // nanoseconds added below, which could otherwise overflow in the last, partial second.
    const auto secs = t.secs.time_since_epoch().count();
    if (secs > kMax || secs < -kMax) return std::nullopt;
    return std::chrono::time_point_cast<TimePoint::duration>(t.secs) +
           std::chrono::duration_cast<TimePoint::duration>(nanoseconds{t.nanos});
}

namespace {

// `secs` seconds and `nanos` (-999'999'999..999'999'999) nanoseconds in whole
// milliseconds, truncated toward zero; seconds of any four-digit year times
// a thousand stay far inside 64 bits.
long long whole_milliseconds(long long secs, long long nanos) {
    // Both parts must have the same sign before the division, or truncation goes wrong. 2 s and
    // -500'000 ns is 1999.5 ms: as 1 s and 999'500'000 ns it gives 1999, while dividing directly
    // would give 2000.
    if (secs > 0 && nanos < 0) {
        --secs;
        nanos += 1'000'000'000;
    } else if (secs < 0 && nanos > 0) {
        ++secs;
        nanos -= 1'000'000'000;
    }
    return secs * 1000 + nanos / 1'000'000;
}

}  // namespace

long long milliseconds_between(const Instant& a, const Instant& b) {
    return whole_milliseconds((b.secs - a.secs).count(), b.nanos - a.nanos);
}

long long epoch_milliseconds(const Instant& t) {
    // Nanoseconds count forward from secs, so a time before the epoch has mixed signs: -1 s and
    // 999'500'000 ns is -0.5 ms and gives 0.
    return whole_milliseconds(t.secs.time_since_epoch().count(), t.nanos);
}

std::string format_iso(const Instant& t) {
    int digits = 9;
    if (t.nanos == 0) {
        digits = 0;
    } else if (t.nanos % 1'000'000 == 0) {
        digits = 3;
    } else if (t.nanos % 1'000 == 0) {
        digits = 6;
    }
    return write_utc(t.secs, t.nanos, digits);
}

std::string format_canonical(const Instant& t) {
    return write_utc(t.secs, t.nanos, 6);
}

namespace {

std::optional<Instant> read_rfc3339(std::string_view s) {
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Each helper moves pos past what it matched, so the order of these tests is the grammar
    // itself.
    if (!read_fixed(s, pos, 4, year) || !expect(s, pos, '-') || !read_fixed(s, pos, 2, month) ||
        !expect(s, pos, '-') || !read_fixed(s, pos, 2, day)) {
        return std::nullopt;
    }
    // RFC 3339 lets the separator be "T", "t" or a single blank.
    if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
    ++pos;
    if (!read_fixed(s, pos, 2, hour) || !expect(s, pos, ':') || !read_fixed(s, pos, 2, minute) ||
        !expect(s, pos, ':') || !read_fixed(s, pos, 2, second)) {
        return std::nullopt;
    }
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int n = 0;
        while (pos < s.size() && is_digit(s[pos])) {
            // Digits after the ninth are still consumed, so that the offset is found behind them,
            // but they do not count.
            if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
            ++n;
            ++pos;
        }
        if (n == 0) return std::nullopt;
        // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied eight times
        // to 500'000'000.
        for (int i = n; i < 9; ++i) nanos *= 10;
    }
    int offset_minutes = 0;
    // The offset is required; a local time without one names no instant.
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        const bool negative = s[pos] == '-';
        ++pos;
        int oh = 0, om = 0;
        if (!read_fixed(s, pos, 2, oh) || !expect(s, pos, ':') || !read_fixed(s, pos, 2, om)) {
            return std::nullopt;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        // The sign covers hours and minutes together: "-05:30" is -330.
        offset_minutes = (oh * 60 + om) * (negative ? -1 : 1);
    } else {
        return std::nullopt;
    }
    // Text left over after the offset makes the whole input invalid.
    if (pos != s.size()) return std::nullopt;

    // Building the date does not check it; ok() below refuses days such as February 30 before any
    // arithmetic is done with them.
    const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                   date::day{static_cast<unsigned>(day)}};
    // A leap second (:60) is read as the first instant of the next minute.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

    // Whole seconds first: nanoseconds since the epoch only reach the years
    // 1677 to 2262, and certificates name times up to 9999.
    const date::sys_seconds local = date::sys_days{ymd} + std::chrono::hours{hour} +
                                    std::chrono::minutes{minute} + std::chrono::seconds{second};
    // Local time is UTC plus the offset, so the offset is subtracted: 12:00 at +02:00 is 10:00
    // UTC. This can move the date past the first or last four-digit year.
    return Instant{local - std::chrono::minutes{offset_minutes}, nanos};
}

}  // namespace

std::optional<Instant> parse_rfc3339_instant(std::string_view text) {
    return read_rfc3339(text);
}

std::optional<TimePoint> parse_rfc3339(std::string_view s) {
    const auto in = read_rfc3339(s);
    if (!in) return std::nullopt;
    return to_time_point(*in);
}

std::optional<std::string> to_canonical(std::string_view text) {
    const auto in = read_rfc3339(trim_view(text));
    if (!in) return std::nullopt;
    // The canonical form has four year digits and the database no year 0000;
    // an offset can carry a time at the edge of the calendar outside them.
    if (!storable(*in)) return std::nullopt;
    // The fraction is cut, not rounded, so ".9999999" becomes ".999999" and never carries into the
    // next second.
    return write_utc(in->secs, in->nanos, 6);
}

}  // namespace core
