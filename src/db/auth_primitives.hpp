#pragma once
// Small crypto and encoding helpers this module needs.
// Kept private to the auth modules until the shared crypto and encoding blocks land.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace auth::detail {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t n);  // OpenSSL; throws core::Error "rand_bytes failed: ..."
std::string sha256_hex(std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view message);
Bytes pbkdf2_sha256(std::string_view password, const Bytes& salt, std::uint32_t iterations,
                    std::size_t length);
bool constant_time_equal(const Bytes& a, const Bytes& b);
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
