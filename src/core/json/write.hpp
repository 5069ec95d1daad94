#pragma once
// Writing JSON the way the rest of the system (and its peers) expect.
//
// Records are built as nlohmann::ordered_json (members in declared order)
// or nlohmann::json (members sorted by name) and dumped compactly here:
// no whitespace, non-ASCII kept as UTF-8, "/" not escaped, control
// characters as \n \r \t \b \f or \u00xx, floats in shortest round-trip
// form ("1.5", "1e21", "100.0").
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace json {

std::string dump(const nlohmann::json& value);
std::string dump(const nlohmann::ordered_json& value);

// RFC 8785 canonical form, for what is signed or hashed: members sorted by
// their UTF-16 code units, numbers in ECMAScript form (integers as
// integers), minimal string escaping. Throws core::Error for NaN/infinity.
std::string canonical(const nlohmann::json& value);

// Appends `s` as a JSON string exactly as dump and canonical write it
// (each byte that is not part of valid UTF-8 becomes U+FFFD). Returns
// false when the text had to be repaired that way.
bool write_text(std::string& out, std::string_view s);

namespace detail {
// Shortest round-trip text of a finite double in the compact form above.
std::string format_double(double v);
}  // namespace detail

}  // namespace json
