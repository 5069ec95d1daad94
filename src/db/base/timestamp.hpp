#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace db {

// The same instant as canonical timestamp text (UTC, six fraction digits,
// "+00:00"), read from RFC 3339 with any offset after trimming; none when
// the text is not RFC 3339. Never fails otherwise.
std::optional<std::string> canonical_timestamp(std::string_view text);

}  // namespace db
