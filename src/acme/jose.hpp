#pragma once
// JSON Web Signatures as ACME uses them (RFC 8555 section 6.2, RFC 7515):
// the flattened form, ES256 with the account key named by `jwk` or `kid`,
// the RFC 7638 thumbprint and the HS256 external account binding.
// All base64url is the URL-safe alphabet without padding.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crypto/openssl.hpp"

namespace acme {

std::string b64url(std::string_view data);
std::string b64url(crypto::ByteView data);

// The public JWK of a P-256 key, members in name order (crv, kty, x, y),
// which is also the RFC 7638 canonical order.
nlohmann::ordered_json jwk_of(const EVP_PKEY* key);

// RFC 7638: base64url of SHA-256 over the canonical JWK.
std::string jwk_thumbprint(const EVP_PKEY* key);

// DER ECDSA signature -> 64 bytes r ‖ s. Fails with "decode DER ECDSA
// signature: " + the OpenSSL text, or "ES256 signature component too large".
crypto::Bytes raw_es256_signature(crypto::ByteView der);

// The flattened JWS {protected, payload, signature} as JSON text. The
// protected header is written as given; `payload` is the payload's JSON text
// (empty for POST-as-GET).
std::string sign_es256_jws(const EVP_PKEY* key, const nlohmann::ordered_json& protected_header,
                           std::string_view payload);

// The externalAccountBinding object of a new-account request: an HS256 JWS
// over the account's JWK, with {alg, kid, url} protected.
nlohmann::ordered_json eab_binding(const std::string& eab_kid, crypto::ByteView hmac_key,
                                   const nlohmann::ordered_json& account_jwk,
                                   const std::string& new_account_url);

// The DNS-01 TXT value of a challenge token: base64url(SHA-256(token "."
// thumbprint)).
std::string dns01_txt_value(const std::string& token, const EVP_PKEY* account_key);

}  // namespace acme
