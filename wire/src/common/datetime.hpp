#pragma once
// UTC instants as the wire carries them.
//
// Messages give date-times as RFC 3339 text with any offset; only the
// instant is kept. They go back out in UTC with "Z", seconds always
// present, and a fraction of 3, 6 or 9 digits only when it is not zero.
// Seconds are held in 64 bits so that far-future validity ends (year 9999)
// stay representable.
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace wire {

struct DateTime {
    std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
    std::uint32_t nanos = 0;   // 0 to 999999999

    static DateTime from_sys(std::chrono::sys_time<std::chrono::nanoseconds> t);
    // The same instant on the system clock (which ends in the year 2262).
    std::chrono::sys_time<std::chrono::nanoseconds> to_sys() const;
    // From calendar fields in UTC; fields are not range-checked.
    static DateTime from_civil(int year, unsigned month, unsigned day, unsigned hour = 0,
                               unsigned minute = 0, unsigned second = 0, std::uint32_t nanos = 0);

    friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// Parses an RFC 3339 date-time with an offset ("Z" or "+hh:mm"/"-hh:mm").
// Throws std::invalid_argument with the parser's message on failure.
DateTime parse_rfc3339(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z"
std::string format_rfc3339(const DateTime& t);

}  // namespace wire
