#pragma once
// Internal pieces shared by the parser, the reader and the writers.
#include <cstddef>
#include <string>
#include <string_view>

namespace json::detail {

// The JSON library's own texts.
namespace msg {
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_code_point = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
// Our own: a NUL would cut the text short wherever it reaches the
// database or a C string, so no text may hold one.
inline constexpr std::string_view nul_character =
    "NUL character (\\u0000) found while parsing a string";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace msg

// An unexpected text as the library prints it: quoted, with quotes,
// backslashes and control characters (C0, DEL, C1) escaped.
std::string debug_string(std::string_view s);

struct Position {
    std::size_t line, column;
};

// Line and column of the byte before `index`, as the library reports them
// (column 0 right after a line feed).
Position position_of(std::string_view text, std::size_t index);
std::size_t skip_whitespace(std::string_view text, std::size_t pos);
bool valid_utf8(std::string_view s);

// Appends `s` as a JSON string (quotes included) with the minimal
// escaping both the compact and the canonical writers use.
void write_string(std::string& out, std::string_view s);

// Shortest round-trip digits of a finite, non-zero |v| and the decimal
// exponent `point` such that |v| = 0.d1d2... * 10^point.
void shortest_digits(double v, std::string& digits, int& point);

}  // namespace json::detail
