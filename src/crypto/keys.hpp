#pragma once
// Key pairs: generation, and private keys in PEM, plain or as PKCS#8
// encrypted under a passphrase (PBES2, AES-256-CBC, OpenSSL's defaults for
// salt and iteration count).
#include <optional>
#include <string>
#include <string_view>

#include "crypto/openssl.hpp"

namespace crypto {

enum class EcCurve { P256, P384 };

// Fresh key pairs. Failures throw core::Error with the OpenSSL error text.
PKey generate_ec_key(EcCurve curve);
PKey generate_rsa_key(unsigned bits);

// The curve of an EC key, or nothing for any other key.
std::optional<EcCurve> ec_curve_of(const EVP_PKEY* key);

// Private key as encrypted PKCS#8 PEM ("ENCRYPTED PRIVATE KEY"). Fails with
// "failed to encrypt private key to PEM: " + the OpenSSL error text.
std::string encrypt_private_key_pem(const EVP_PKEY* key, std::string_view passphrase);

// Reads any private-key PEM that OpenSSL opens with the passphrase (encrypted
// PKCS#8 above all). A wrong passphrase and a damaged text fail alike with
// "failed to decrypt private key: " + the OpenSSL error text. Never prompts.
PKey decrypt_private_key_pem(std::string_view pem, std::string_view passphrase);

// Unencrypted PKCS#8 PEM ("PRIVATE KEY") and its reader; an encrypted key
// given to the reader fails rather than prompting for a passphrase.
std::string private_key_to_pem(const EVP_PKEY* key);
PKey private_key_from_pem(std::string_view pem);

// SubjectPublicKeyInfo as PEM ("PUBLIC KEY") and DER, and the reader of the
// PEM form.
std::string public_key_pem(const EVP_PKEY* key);
Bytes public_key_der(const EVP_PKEY* key);
PKey public_key_from_pem(std::string_view pem);

// Whether two keys have the same public half.
bool same_public_key(const EVP_PKEY* a, const EVP_PKEY* b);

}  // namespace crypto
