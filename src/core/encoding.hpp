#pragma once
// Strict Base64 and hex, and version 4 UUIDs.
//
// Decoders refuse anything that a correct encoder would not have written:
// characters outside the alphabet, wrong or missing padding, and non-zero
// bits left over in the last character.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

using Bytes = std::vector<std::uint8_t>;

struct Base64Form {
    bool url_safe = false;  // "-" and "_" in place of "+" and "/"
    bool padded = true;     // "=" to a multiple of four characters
};
inline constexpr Base64Form kBase64Standard{false, true};
inline constexpr Base64Form kBase64StandardNoPad{false, false};
inline constexpr Base64Form kBase64Url{true, true};
inline constexpr Base64Form kBase64UrlNoPad{true, false};

std::string base64_encode(std::span<const std::uint8_t> data, Base64Form form = kBase64Standard);
std::string base64_encode(std::string_view data, Base64Form form = kBase64Standard);
std::optional<Bytes> base64_decode(std::string_view text, Base64Form form = kBase64Standard);

// Lower-case hex; the decoder takes either case and refuses an odd length.
std::string hex_encode(std::span<const std::uint8_t> data);
std::string hex_encode(std::string_view data);
std::optional<Bytes> hex_decode(std::string_view text);

// A random version 4 UUID (OpenSSL's generator) as 36 lower-case characters
// in the 8-4-4-4-12 layout. Throws core::Error only if the generator fails.
std::string new_uuid_v4();

// The canonical lower-case text of a UUID written 8-4-4-4-12 in either case;
// none for anything else (no braces, no "urn:uuid:", no missing hyphens).
std::optional<std::string> parse_uuid(std::string_view text);
inline bool is_uuid(std::string_view text) {
    return parse_uuid(text).has_value();
}
// Also takes the forms a general UUID parser accepts for ids typed by people
// or other tools: 32 digits without hyphens, the hyphenated form in braces,
// and "urn:uuid:" before the hyphenated form. Gives the canonical text.
// When `why` is given, a refusal leaves its reason there.
std::optional<std::string> parse_uuid_any(std::string_view text, std::string* why = nullptr);

}  // namespace core
