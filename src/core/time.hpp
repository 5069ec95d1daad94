#pragma once
// Time texts.
//
// Stored times are UTC RFC 3339 text with the offset written "+00:00". Two
// writers exist: the canonical form (always six fraction digits, what the
// database writes with canonical_now()) and the application form (0, 3, 6
// or 9 digits, the fewest that hold the instant exactly). Both sort as text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace core {

using TimePoint = std::chrono::system_clock::time_point;

// "2024-05-01T12:00:00.000000+00:00": UTC, microseconds, "+00:00".
// Sub-microsecond parts are truncated toward the past.
std::string format_canonical(TimePoint t);

// format_canonical's text for a writer that asks many times a second (the
// log's time stamps): the date and time of day are worked out once a second
// and only the microseconds after. One per thread; the view lasts until the
// next call.
class CanonicalWriter {
  public:
    std::string_view write(TimePoint t);

  private:
    static constexpr std::size_t kSize = 32;  // "YYYY-MM-DDTHH:MM:SS.ffffff+00:00"
    std::int64_t second_ = INT64_MIN;
    char text_[kSize] = {};
};

// "2024-05-01T12:00:00+00:00", "...00.500+00:00", "...00.123456+00:00" or
// nine digits: the fewest of 0, 3, 6, 9 that represent the instant exactly.
std::string format_iso(TimePoint t);

// The current instant in each form.
std::string now_canonical(const Clock& clock);
std::string now_canonical();
std::string now_iso(const Clock& clock);
std::string now_iso();

// Reads RFC 3339 with any offset ("Z", "+hh:mm", "-hh:mm") and a fraction
// of any length (digits beyond nanoseconds are dropped). The date and time
// fields are range-checked. No surrounding blanks are allowed; none when the
// text is not RFC 3339 or names an instant TimePoint cannot hold (before
// 1677 or after 2262).
std::optional<TimePoint> parse_rfc3339(std::string_view text);

// An instant of any RFC 3339 year: whole UTC seconds since the epoch in 64
// bits and the nanoseconds after them. TimePoint (nanoseconds) holds only
// the years 1677 to 2262; days and ages of times from outside (certificates
// name times up to 9999) are computed in this type. Every TimePoint converts
// to one without loss, so the server's own clock compares with it directly.
struct Instant {
    using Seconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;
    Seconds secs{};
    std::int64_t nanos = 0;  // 0..999'999'999

    constexpr Instant() = default;
    constexpr Instant(Seconds s, std::int64_t n) : secs(s), nanos(n) {}
    template <class D>
    constexpr Instant(std::chrono::time_point<std::chrono::system_clock, D> t)  // NOLINT: widening
        : secs(std::chrono::floor<std::chrono::seconds>(t)),
          nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count()) {}

    friend constexpr auto operator<=>(const Instant&, const Instant&) = default;
};
Instant to_instant(TimePoint t);

// The instant `d` later (earlier for a negative `d`); whole seconds stay
// exact for any span a certificate can name.
template <class Rep, class Period>
constexpr Instant operator+(const Instant& t, std::chrono::duration<Rep, Period> d) {
    const auto whole = std::chrono::floor<std::chrono::seconds>(d);
    std::int64_t n =
        t.nanos + std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole).count();
    auto s = t.secs + whole;
    if (n >= 1'000'000'000) {
        n -= 1'000'000'000;
        s += std::chrono::seconds(1);
    }
    return Instant{s, n};
}
template <class Rep, class Period>
constexpr Instant operator-(const Instant& t, std::chrono::duration<Rep, Period> d) {
    return t + (-d);
}

// The last instant the four-digit years hold: 9999-12-31T23:59:59.999999999Z.
inline constexpr Instant kLatestInstant{Instant::Seconds(std::chrono::seconds(253402300799)),
                                        999'999'999};

// The first instant the database's time type holds: it has no year 0000.
inline constexpr Instant kEarliestStoredInstant{
    Instant::Seconds(std::chrono::seconds(-62135596800)), 0};
// Whether a stored time of this instant reads back: years 0001 to 9999.
constexpr bool storable(const Instant& t) {
    return t >= kEarliestStoredInstant && t <= kLatestInstant;
}

// format_iso's and format_canonical's forms for any year from 0000 to 9999.
std::string format_iso(const Instant& t);
std::string format_canonical(const Instant& t);
// parse_rfc3339's rules, for any year.
std::optional<Instant> parse_rfc3339_instant(std::string_view text);
// The same instant on TimePoint; none outside its years (1677 to 2262).
std::optional<TimePoint> to_time_point(const Instant& t);
// Whole seconds between two instants (b - a), truncated toward zero.
inline long long seconds_between(const Instant& a, const Instant& b) {
    long long s = (b.secs - a.secs).count();
    const long long n = b.nanos - a.nanos;
    if (s > 0 && n < 0) --s;
    if (s < 0 && n > 0) ++s;
    return s;
}
// Whole milliseconds between two instants (b - a), truncated toward zero.
long long milliseconds_between(const Instant& a, const Instant& b);
// Whole milliseconds since the epoch, truncated toward zero as
// duration_cast does.
long long epoch_milliseconds(const Instant& t);

// Trims, parses with any offset and writes the canonical UTC form; none
// when the trimmed text is not RFC 3339 or its UTC year leaves 0001-9999
// (what the database stores).
// Works for every year, not only those TimePoint holds.
std::optional<std::string> to_canonical(std::string_view text);

// Whole seconds between two instants (b - a), truncated toward zero.
inline long long seconds_between(TimePoint a, TimePoint b) {
    return std::chrono::duration_cast<std::chrono::seconds>(b - a).count();
}

}  // namespace core
