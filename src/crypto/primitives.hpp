#pragma once
// Hashing, MACs, key derivation, random bytes and the AES-256-GCM sealing of
// secrets at rest. Everything goes through OpenSSL, so in fips mode the
// loaded FIPS provider serves every call.
//
// Functions that document "no error result" treat a library failure as an
// internal fault: they throw core::Error, which abandons the calling task.
// The others throw core::Error with the texts given on each function.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "crypto/openssl.hpp"

namespace crypto {

using Digest256 = std::array<std::uint8_t, 32>;
using Digest384 = std::array<std::uint8_t, 48>;

// SHA-256 / SHA-384 of `data`. No error result.
Digest256 sha256(ByteView data);
Digest384 sha384(ByteView data);
// SHA-256 of the parts one after another, without joining them first.
// No error result.
Digest256 sha256(std::initializer_list<ByteView> parts);

// HMAC-SHA256 of `message` under `key` (an empty key is a zero-length key).
// No error result; failures throw "PKey::hmac should not fail",
// "Signer::new should not fail for HMAC-SHA256", "HMAC update should not fail"
// or "HMAC finalize should not fail".
Digest256 hmac_sha256(ByteView key, ByteView message);

// RFC 5869 HKDF with SHA-256. An absent salt is 32 zero bytes. A length above
// 8160 fails with "HKDF-SHA256 output limited to 8160 bytes"; a library failure
// carries the OpenSSL error text.
Bytes hkdf_sha256(ByteView ikm, std::optional<ByteView> salt, ByteView info, std::size_t length);

// PBKDF2-HMAC-SHA256 (RFC 8018). Fails with "PBKDF2-HMAC-SHA256 failed: " and
// the OpenSSL error text.
Bytes pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                         std::size_t length);

// `n` bytes from OpenSSL's random generator; fails with "rand_bytes failed: ".
Bytes random_bytes(std::size_t n);
void fill_random(std::span<std::uint8_t> out);

// Equal length and equal contents, in time that depends only on the length.
bool constant_time_equal(ByteView a, ByteView b) noexcept;

// Overwrites a buffer that held secret material.
void wipe(std::span<std::uint8_t> bytes) noexcept;
void wipe(std::string& text) noexcept;

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
inline constexpr std::size_t kAes256KeySize = 32;

// Raw AES-256-GCM with a caller-chosen key, nonce and associated data, for
// formats that manage their own nonces. The output is ciphertext ‖ tag.
// Fails with "AES-256-GCM encrypt failed: " + the OpenSSL error text.
Bytes aes256gcm_encrypt(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// Input is ciphertext ‖ tag. Fails with "AES-256-GCM decrypt failed: " + the
// OpenSSL reason when the tag does not verify.
Bytes aes256gcm_decrypt(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

// Seals a secret at rest: key = HKDF-SHA256(secret, no salt, info = label, 32),
// a fresh 12-byte nonce, no associated data; the result is
// nonce ‖ ciphertext ‖ tag (28 bytes longer than the plaintext).
// Errors: "HKDF-SHA256 failed: ", "rand_bytes failed: ",
// "AES-256-GCM encrypt failed: ", each followed by the OpenSSL error text.
Bytes encrypt_aes256gcm(ByteView secret, ByteView label, ByteView plaintext);

// Opens what encrypt_aes256gcm sealed under the same secret and label.
// Fewer than 28 bytes fail with "ciphertext too short (need at least 28 bytes)";
// a tag that does not verify (another secret or label, damaged bytes) fails
// with "AES-256-GCM decrypt failed: " + the OpenSSL reason.
Bytes decrypt_aes256gcm(ByteView secret, ByteView label, ByteView sealed);

}  // namespace crypto
