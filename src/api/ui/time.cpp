#include "api/ui/time.hpp"

#include <date/date.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "api/ui/log_target.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"

namespace api::ui::time {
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

bool take(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// None outside what the clock type holds (years 1677..2262).
std::optional<core::TimePoint> to_time_point(date::sys_seconds utc, std::int64_t nanos) {
    constexpr auto kMax =
        std::chrono::duration_cast<std::chrono::seconds>(core::TimePoint::duration::max()).count() -
        1;
    const auto secs = utc.time_since_epoch().count();
    if (secs > kMax || secs < -kMax) return std::nullopt;
    return std::chrono::time_point_cast<core::TimePoint::duration>(utc) +
           std::chrono::duration_cast<core::TimePoint::duration>(std::chrono::nanoseconds{nanos});
}

enum class Offset { none, zulu, hours, hours_minutes, colon };

// Whichever of the accepted forms reads all of `s`, as an instant.
std::optional<core::TimePoint> read(std::string_view s) {
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!fixed(s, pos, 4, year) || !take(s, pos, '-') || !fixed(s, pos, 2, month) ||
        !take(s, pos, '-') || !fixed(s, pos, 2, day))
        return std::nullopt;
    const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                   date::day{static_cast<unsigned>(day)}};
    if (!ymd.ok()) return std::nullopt;
    if (pos == s.size()) return to_time_point(date::sys_days{ymd}, 0);  // midnight

    const char sep = s[pos++];
    const bool t_sep = sep == 'T' || sep == 't';
    if (!t_sep && sep != ' ') return std::nullopt;
    if (!fixed(s, pos, 2, hour) || !take(s, pos, ':') || !fixed(s, pos, 2, minute) ||
        !take(s, pos, ':') || !fixed(s, pos, 2, second))
        return std::nullopt;
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;

    std::int64_t nanos = 0;
    bool fraction = false;
    if (take(s, pos, '.')) {
        int n = 0;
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

    const date::sys_seconds local = date::sys_days{ymd} + std::chrono::hours{hour} +
                                    std::chrono::minutes{minute} + std::chrono::seconds{second};
    return to_time_point(local - std::chrono::minutes{offset_minutes}, nanos);
}

}  // namespace

std::string to_rfc3339_utc(std::string_view text) {
    if (text.empty()) return {};
    if (const auto t = read(text)) return core::format_iso(*t);
    logging::warn(kLogTarget, "api/ui: unparseable temporal value passed through unchanged",
                  {{"raw", text}});
    return std::string(text);
}

}  // namespace api::ui::time
