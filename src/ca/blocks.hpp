#pragma once
// Building blocks shared by every certificate the built-in CA makes: the key
// algorithm, key generation, the signing digest, serial numbers, the CRL and
// OCSP pointers and the intermediate template. Extensions that carry names
// or URLs are built as ASN.1 objects, never from configuration text, so a
// comma or a keyword inside a value cannot add anything to a certificate.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ca/error.hpp"
#include "crypto/openssl.hpp"

namespace ca {

enum class KeyAlgorithm { EcdsaP256, EcdsaP384, Rsa4096 };

// "ecdsa-p256", "ecdsa-p384", "rsa-4096": the keystore's and the orders' text.
std::string algo_text(KeyAlgorithm a);
std::optional<KeyAlgorithm> parse_algo_text(std::string_view text);
// "EcdsaP256", "EcdsaP384", "Rsa4096": the profile's serialised form.
std::string algo_variant_name(KeyAlgorithm a);

// A new key of the algorithm; OpenSSL failures are CaError::OpenSsl.
crypto::PKey generate_keypair(KeyAlgorithm a);
// SHA-384 for EcdsaP384, SHA-256 otherwise.
const EVP_MD* digest_for_algo(KeyAlgorithm a);

// Throws CaError::InvalidCsr, with a sentence naming the key, for a CSR key
// the CA does not sign: RSA under 2048 bits, DSA, or an EC curve other than
// P-256, P-384 and P-521.
void check_csr_key(EVP_PKEY* key);

// 128 random bits, no bit forced, as an ASN.1 INTEGER.
crypto::Asn1Integer random_serial();

// X.509 name with CN then O.
crypto::X509Name make_name(std::string_view cn, std::string_view o);

// The extension helpers append to `cert`; all throw CaError::OpenSsl.
void add_basic_constraints(X509* cert, bool ca, std::optional<long> pathlen, bool critical);
// Bits of the keyUsage extension.
struct KeyUsageBits {
    bool digital_signature = false;
    bool key_encipherment = false;
    bool key_cert_sign = false;
    bool crl_sign = false;
};
void add_key_usage(X509* cert, KeyUsageBits bits, bool critical);
// Extended key usages by name: "serverAuth", "clientAuth"; others skipped.
// Nothing is added when no known name is left.
void add_extended_key_usage(X509* cert, const std::vector<std::string>& names, bool critical);
// DNS names (IP addresses become iPAddress entries) followed by URIs.
void add_subject_alt_names(X509* cert, const std::vector<std::string>& dns,
                           const std::vector<std::string>& uris);
// subjectKeyIdentifier from the certificate's own key.
void add_subject_key_id(X509* cert);
// authorityKeyIdentifier from the issuer's key identifier.
void add_authority_key_id(X509* cert, X509* issuer);

// cRLDistributionPoints then authorityInfoAccess, from the CA URL used
// exactly as given. The CRL and OCSP pointers only `with_revocation` (a
// leaf's: the responder answers for leaves, an intermediate's status would
// read "unknown"); the caIssuers pointer always.
void add_cdp_aia_extensions(X509* cert, std::string_view ca_url, bool with_revocation,
                            std::string_view issuer_path);

// The intermediate template: CN "Korvane Ostrel Intermediate CA", O "Korvane",
// 1825 days, CA:TRUE pathlen 0, signed by the root.
crypto::X509Ptr build_intermediate_cert(EVP_PKEY* root_key, X509* root_cert,
                                        EVP_PKEY* intermediate_key, KeyAlgorithm algo,
                                        const std::optional<std::string>& ca_url);

// Whether the text is an IPv4 or IPv6 address; fills the raw bytes.
bool parse_ip_address(std::string_view text, std::vector<unsigned char>* out = nullptr);

}  // namespace ca
