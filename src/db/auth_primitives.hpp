#pragma once
// Encoding helpers of the auth modules (hex, Base64, UUID text).
// Kept private until the shared encoding block lands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace auth::detail {

using Bytes = std::vector<std::uint8_t>;

// Lower-case hex of the SHA-256 of a text.
std::string sha256_hex(std::string_view data);
std::string hex_lower(const std::uint8_t* data, std::size_t n);
inline std::string hex_lower(const Bytes& b) {
    return hex_lower(b.data(), b.size());
}

std::string base64_encode(const Bytes& data, bool pad);
// Strict standard-alphabet Base64; none on a bad character, bad padding or
// non-zero trailing bits. The error text is put in `why`.
std::optional<Bytes> base64_decode_padded(std::string_view text, std::string& why);

std::string new_uuid_v4();
bool is_uuid(std::string_view text);  // 8-4-4-4-12 hex, either case

}  // namespace auth::detail
