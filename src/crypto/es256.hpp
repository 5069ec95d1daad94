#pragma once
// ES256 (ECDSA P-256 with SHA-256) signatures in the JOSE form: r ‖ s, each
// a 32-byte big-endian integer, 64 bytes in all (RFC 7518 section 3.4).
#include <span>

#include "crypto/openssl.hpp"

namespace crypto {

// Signs `payload` with a P-256 private key. A key on another curve fails with
// "ES256 needs a P-256 key"; a component too long for 32 bytes fails with
// "ES256 signature component is {len} bytes; expected ≤ 32".
Bytes sign_es256(const EVP_PKEY* key, ByteView payload);
// The same signature of the parts one after another, hashed in turn: a
// large payload need not be put together first.
Bytes sign_es256(const EVP_PKEY* key, std::span<const ByteView> parts);

// Whether `signature` (64 bytes, r ‖ s) is a valid ES256 signature of
// `payload` under the P-256 public key. Any malformed input is false.
bool verify_es256(const EVP_PKEY* key, ByteView payload, ByteView signature);

// Big-endian, left-padded with zeros to 32 bytes; longer values fail with the
// component text above.
Bytes es256_component(const BIGNUM* value);

}  // namespace crypto
