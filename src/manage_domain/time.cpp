/*
 * Reads dashboard timestamps by hand and turns them into expiry labels or relative ages. The
 * parser walks the text once with a shared position, collects the fields and the spelling of the
 * offset, and decides at the end whether that combination is admitted. Both kinds of label count
 * the seconds between two instants and test them against rising thresholds, so the order of the
 * tests matters.
 */
#include "manage_domain/time.hpp"

#include <date/date.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace manage_domain::time {
namespace {

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// Exactly `n` digits at `pos`.
bool fixed(std::string_view s, std::size_t& pos, int n, int& out) {
    if (pos + static_cast<std::size_t>(n) > s.size()) return false;
    out = 0;
    for (int i = 0; i < n; ++i) {
        const char c = s[pos++];
        if (!digit(c)) return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

// Leaves pos alone on a mismatch, so it can also test for optional parts such as the fraction's
// dot.
bool take(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// "+02" is hours, "+0200" is hours_minutes and "+02:00" is colon. The spelling is kept because the
// same offset may be admitted or refused by how it is written.
enum class Offset { none, zulu, hours, hours_minutes, colon };

// Whichever of the accepted forms reads all of `s`, as an instant.
std::optional<core::Instant> read(std::string_view s) {
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!fixed(s, pos, 4, year) || !take(s, pos, '-') || !fixed(s, pos, 2, month) ||
        !take(s, pos, '-') || !fixed(s, pos, 2, day))
        return std::nullopt;
    const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                   date::day{static_cast<unsigned>(day)}};
    if (!ymd.ok()) return std::nullopt;
    if (pos == s.size()) return core::Instant{date::sys_days{ymd}, 0};  // midnight

    const char sep = s[pos++];
    const bool t_sep = sep == 'T' || sep == 't';
    if (!t_sep && sep != ' ') return std::nullopt;
    if (!fixed(s, pos, 2, hour) || !take(s, pos, ':') || !fixed(s, pos, 2, minute) ||
        !take(s, pos, ':') || !fixed(s, pos, 2, second))
        return std::nullopt;
    // Second 60 lets a leap second through; the sum below carries it, so 23:59:60 becomes 00:00:00
    // of the next day.
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;

    std::int64_t nanos = 0;
    bool fraction = false;
    if (take(s, pos, '.')) {
        int n = 0;
        // Digits past the ninth are read but dropped. ".5" leaves nanos at 5 and n at 1, and the
        // padding loop then multiplies by ten eight times, giving 500000000.
        for (; pos < s.size() && digit(s[pos]); ++pos, ++n)
            if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
        if (n == 0) return std::nullopt;
        for (int i = n; i < 9; ++i) nanos *= 10;
        fraction = true;
    }

    Offset kind = Offset::none;
    int offset_minutes = 0;
    if (pos < s.size()) {
        const char c = s[pos++];
        if (c == 'Z' || c == 'z') {
            kind = Offset::zulu;
        } else if (c == '+' || c == '-') {
            int oh = 0, om = 0;
            if (!fixed(s, pos, 2, oh)) return std::nullopt;
            kind = Offset::hours;
            if (take(s, pos, ':')) {
                if (!fixed(s, pos, 2, om)) return std::nullopt;
                kind = Offset::colon;
            } else if (pos < s.size()) {
                if (!fixed(s, pos, 2, om)) return std::nullopt;
                kind = Offset::hours_minutes;
            }
            if (oh > 23 || om > 59) return std::nullopt;
            offset_minutes = (oh * 60 + om) * (c == '-' ? -1 : 1);
        } else {
            return std::nullopt;
        }
        if (pos != s.size()) return std::nullopt;
    }

    // Which combinations the forms admit: RFC 3339 (T or blank, Z or
    // +hh:mm); the database's blank-separated form with any offset spelling;
    // and the zone-less or "T...Z" forms only without a fraction.
    bool ok = false;
    // So "2024-05-01 12:00:00+02" is read, the same text with "T" is not, and
    // "2024-05-01T12:00:00.5" is refused because it has a fraction but no zone.
    switch (kind) {
        case Offset::colon:
            ok = true;
            break;
        case Offset::zulu:
            ok = true;
            break;
        case Offset::hours:
        case Offset::hours_minutes:
            ok = !t_sep;
            break;
        case Offset::none:
            ok = !fraction;
            break;
    }
    if (!ok) return std::nullopt;

    // The fields are first taken as if they were UTC and the offset is then subtracted: 12:00:00
    // at "+02:00" gives 10:00:00 UTC, and at "-05:30" gives 17:30:00.
    const date::sys_seconds local = date::sys_days{ymd} + std::chrono::hours{hour} +
                                    std::chrono::minutes{minute} + std::chrono::seconds{second};
    return core::Instant{local - std::chrono::minutes{offset_minutes}, nanos};
}

}  // namespace

std::optional<core::Instant> parse_dashboard_datetime(std::string_view text) {
    return read(text);
}

ExpiryDisplay expiry_display(const std::optional<std::string_view>& not_after,
                             core::TimePoint now) {
    if (!not_after || not_after->empty()) return {std::string(kPlaceholder), ""};
    const auto instant = parse_dashboard_datetime(*not_after);
    if (!instant) return {std::string(kPlaceholder), ""};
    const long long s = core::seconds_between(core::to_instant(now), *instant);
    if (s <= kExpiryClassBoundaries[0]) return {"EXPIRED", "expired"};
    // The division truncates toward zero, so the text reads "0d left" from just under a day before
    // expiry to just under a day after it. At 691199 seconds it is "7d left" and critical; at
    // 691200 it is "8d left" and warning.
    std::string text = std::to_string(s / 86400) + "d left";
    if (s < kExpiryClassBoundaries[1]) return {std::move(text), "critical"};
    if (s < kExpiryClassBoundaries[2]) return {std::move(text), "warning"};
    return {std::move(text), "ok"};
}

ExpiryDisplay expiry_display(const std::optional<std::string_view>& not_after) {
    return expiry_display(not_after, std::chrono::system_clock::now());
}

std::string relative_time(core::TimePoint instant, core::TimePoint now) {
    return relative_time(core::to_instant(instant), core::to_instant(now));
}

std::string relative_time(const core::Instant& instant, const core::Instant& now) {
    const long long c = core::seconds_between(instant, now);
    // An instant in the future gives a negative count and reads "just now" too.
    if (c < 60) return "just now";
    if (c < 3600) return std::to_string(c / 60) + "m ago";
    if (c < 86400) return std::to_string(c / 3600) + "h ago";
    // Means 24 to 48 hours elapsed, not the previous calendar day.
    if (c < 172800) return "yesterday";
    if (c < 604800) return std::to_string(c / 86400) + "d ago";
    // floor keeps instants before 1970 on their own day, where truncation would move them to the
    // next.
    const date::year_month_day ymd{date::floor<date::days>(instant.secs)};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buf;
}

std::string relative_time(core::TimePoint instant) {
    return relative_time(instant, std::chrono::system_clock::now());
}

std::string time_ago(std::string_view text, core::TimePoint now) {
    const auto at = core::to_instant(now);
    if (const auto t = core::parse_rfc3339_instant(text)) return relative_time(*t, at);
    // "%Y-%m-%dT%H:%M:%S%.f" without an offset, as UTC.
    bool local_form = text.size() >= 19 && text[10] == 'T';
    if (local_form && text.size() > 19) {
        local_form = text[19] == '.';
        for (std::size_t i = 20; local_form && i < text.size(); ++i)
            local_form = text[i] >= '0' && text[i] <= '9';
    }
    // Only the layout has been checked so far; the parser still judges the fields.
    // "2024-05-01T10:00:00.25" is retried with a "Z" appended.
    if (local_form) {
        if (const auto t = core::parse_rfc3339_instant(std::string(text) + "Z"))
            return relative_time(*t, at);
    }
    return std::string(kPlaceholder);
}

std::string time_ago(std::string_view text) {
    return time_ago(text, std::chrono::system_clock::now());
}

}  // namespace manage_domain::time
