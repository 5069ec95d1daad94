#pragma once
// Verification codes: "KOR-" and six upper-case hex digits of an HMAC over
// the scanned host name, the score and the UTC day, for scores of 85 and
// above. Both scan writers (report intake and the endpoint probe) take the
// key from verification_key().
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scoring {

// The key of the codes: BADGE_HMAC_SECRET, else the deployment setting
// KORVANE_BADGE_HMAC_FALLBACK, read at every call until keep_verification_key. An empty or
// non-UTF-8 value counts as unset (an empty key would let anyone compute codes); none when neither
// is set, and scans are then stored without a code.
std::optional<std::string> verification_key();
// Reads the key once, so the server can take its variables out of the
// environment (hooks and other programs must not find them there); later
// calls of verification_key give what was read here.
void keep_verification_key();

// The code for the given "YYYY-MM-DD" day; none below 85.
std::optional<std::string> verification_code_for_date(std::string_view subject, std::int32_t score,
                                                      std::string_view date, std::string_view key);
// The code for the current UTC day.
std::optional<std::string> verification_code(std::string_view subject, std::int32_t score,
                                             std::string_view key);

}  // namespace scoring
