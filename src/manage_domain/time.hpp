#pragma once
// Times as the Manage page shows them: time left before expiry with its
// class, and relative ages. Pure; an unreadable input gives the placeholder
// "—", never an error. The current instant is passed in so one request reads
// the clock once; the overloads without it read the system clock.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/time.hpp"

namespace manage_domain::time {

inline constexpr std::string_view kPlaceholder = "\u2014";

// RFC 3339 with any offset; the database's blank-separated form with an
// offset of "+hh", "+hhmm" or "+hh:mm" and an optional fraction; "T"- or
// blank-separated times without an offset (or "T...Z"), no fraction, as UTC;
// a bare date as midnight UTC. None for anything else. Any year RFC 3339
// writes is held.
std::optional<core::Instant> parse_dashboard_datetime(std::string_view text);

// The expiry class: "expired", "critical", "warning", "ok", or "" when the
// not-after time is unknown. The row state tests the class, never the text.
// Seconds left at which the class changes: expired at or below the first,
// critical below the second, warning below the third.
inline constexpr long long kExpiryClassBoundaries[] = {-86400, 691200, 2678400};
struct ExpiryDisplay {
    std::string text;
    std::string_view css_class;
};
ExpiryDisplay expiry_display(const std::optional<std::string_view>& not_after, core::TimePoint now);
ExpiryDisplay expiry_display(const std::optional<std::string_view>& not_after);

// "just now", "5m ago", "3h ago", "yesterday", "4d ago", then the UTC date.
std::string relative_time(core::TimePoint instant, core::TimePoint now);
std::string relative_time(const core::Instant& instant, const core::Instant& now);
std::string relative_time(core::TimePoint instant);

// relative_time of an RFC 3339 text, or of "YYYY-MM-DDTHH:MM:SS[.f]" taken
// as UTC; "—" for anything else (narrower than parse_dashboard_datetime).
std::string time_ago(std::string_view text, core::TimePoint now);
std::string time_ago(std::string_view text);

}  // namespace manage_domain::time
