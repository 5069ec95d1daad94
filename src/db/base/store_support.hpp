#pragma once
// Small helpers the certificate store and the inventory share: host-name
// canonical form, LIKE escaping, ids, time texts, array parameters.
//
// Thin wrappers over the core text, time and encoding blocks, plus the
// row readers the store's modules share.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pqxx/pqxx>

#include "core/text.hpp"

namespace db::store_support {

// Unicode white space trimmed at both ends, then full Unicode lower-casing.
std::string canonical_hostname(std::string_view text);
// ASCII-only lower-casing (for comparisons the system makes ASCII-insensitive).
using core::ascii_lower;
bool ascii_iequals(std::string_view a, std::string_view b);
// Unicode trim only.
std::string trim(std::string_view text);
// Full Unicode lower-casing without trimming.
std::string lower(std::string_view text);

// Backslash, underscore and percent each preceded by a backslash.
std::string like_escape(std::string_view text);

// Random version 4 UUID, lower-case hyphenated.
std::string new_uuid();

// Current UTC time, RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string now_iso();
std::string format_iso(std::chrono::system_clock::time_point t);
// UTC, six fraction digits, "+00:00".
std::string format_canonical(std::chrono::system_clock::time_point t);
// RFC 3339 with any offset; none when the text is not RFC 3339.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);
// Trimmed, parsed and written canonically; none when not RFC 3339.
std::optional<std::string> canonical_timestamp(std::string_view text);

// PostgreSQL array literal for a bound text[] or int[] parameter.
std::string text_array(const std::vector<std::string>& values);
// The same of texts held elsewhere, which a caller need not copy first.
std::string text_array(const std::vector<std::string_view>& values);
// The same with NULL elements for absent values.
std::string text_array(const std::vector<std::optional<std::string>>& values);
std::string int_array(const std::vector<std::int64_t>& values);
// Parses an int[] column value such as "{443,8443}".
std::vector<std::int32_t> parse_int_array(const pqxx::field& f);
// The text elements of a text[] column value (none for NULL; NULL
// elements skipped).
std::vector<std::string> parse_text_array(const pqxx::field& f);

// Optional readers that tolerate a missing column, NULL or a bad value.
bool has_column(const pqxx::row& row, const char* name);
std::optional<std::string> opt_text(const pqxx::row& row, const char* name);
std::optional<std::string> nullable_text(const pqxx::field& f);
std::optional<std::int64_t> opt_int(const pqxx::row& row, const char* name);
bool bool_or_false(const pqxx::row& row, const char* name);

// The log target of the store's events (through logging::debug/warn).
inline constexpr std::string_view kLogTarget = "korvane_ostrel::db";

}  // namespace db::store_support
