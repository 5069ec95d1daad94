#pragma once
// Stored time texts as operator views show them.
#include <string>
#include <string_view>

namespace api::ui::time {

// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits. Reads
// RFC 3339, the database's "2024-03-01 10:00:00.123456+00" (offset Z, +hh,
// +hhmm or +hh:mm), either of those without a fraction, "T" or blank
// separated times without an offset (or "T...Z") taken as UTC, and a bare
// date as midnight UTC. Empty text stays empty; text none of these reads is
// returned unchanged with a WARN naming it.
std::string to_rfc3339_utc(std::string_view text);

}  // namespace api::ui::time
