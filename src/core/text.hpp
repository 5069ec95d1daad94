#pragma once
// Text helpers: Unicode-aware trimming and lower-casing for host names, the
// inventory asset key, LIKE-pattern escaping and shell-word quoting.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Removes Unicode white space (the White_Space property) at both ends.
// Bytes that are not valid UTF-8 count as text, never as white space.
std::string trim(std::string_view text);
std::string_view trim_view(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);
// The text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Splits at commas, trims each part, drops empty parts, keeps letter case.
std::vector<std::string> split_list(std::string_view text);

// Full Unicode lower-casing, the same in every locale. Text that is not
// valid UTF-8 is lower-cased in its ASCII letters only, never replaced.
std::string to_lower(std::string_view text);

// Lower-cases the ASCII letters only, for protocol words such as header
// names, media types and URL schemes.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// An unsigned decimal that fits 32 bits, one optional leading "+"; none for
// an empty text, any other character or a larger value.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// A host name as it is compared everywhere: trimmed, then lower-cased.
std::string normalize_hostname(std::string_view host);

// The host name a certificate subject names: the text after one leading
// "service:" (the registration authority's subject form), else the subject.
std::string_view subject_host(std::string_view subject);

// The inventory asset key: the normalised host name, ":" and the port.
std::string asset_key(std::string_view host, std::uint16_t port);

// The one form in which two serials are compared and keyed: hexadecimal,
// upper case, whole octets, leading zero octets dropped ("00" for zero).
// ":" and blanks between digits are dropped, so "00:b0:50", "b050" and
// "00B050" agree. None for an empty text, a non-hex character or more than
// 64 digits. The database's canonical_serial() gives the same answer.
std::optional<std::string> canonical_serial(std::string_view serial);

// The one form in which certificate fingerprints are compared and stored:
// "sha256:" and 64 lower-case hex digits. Taken from the 64 digits in either
// case, or as 32 colon-separated pairs, after any leading "sha256:" prefixes
// (either case) and white space. None for any other text.
std::optional<std::string> canonical_sha256_fingerprint(std::string_view fingerprint);

// Escapes "\", "%" and "_" with a backslash so the text matches itself in
// a LIKE pattern written with ESCAPE '\'.
std::string like_escape(std::string_view text);

// One word for a POSIX shell: kept as it is when it holds only characters
// that need no quoting, else wrapped in single quotes ("'" becomes '\'').
std::string shell_quote(std::string_view word);

// The words quoted and joined with single blanks.
std::string shell_join(const std::vector<std::string>& words);

}  // namespace core
