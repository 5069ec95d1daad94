#pragma once
// The facts of one certificate, as the CA reports them.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "ca/error.hpp"
#include "core/time.hpp"

namespace ca {

struct CertificateInfo {
    std::string serial;       // upper-case hex, no leading zero bytes ("0" for zero)
    std::string fingerprint;  // SHA-256 as upper-case hex pairs joined by ":"
    std::string subject;
    std::string issuer;
    core::Instant not_before;  // any year the certificate names
    core::Instant not_after;
    std::vector<std::string> sans;  // DNS names only
    std::string key_type;           // "EC", "RSA" or "Unknown"
    std::uint32_t key_bits = 0;
    std::string signature_algorithm;
    bool is_ca = false;
};

CertificateInfo extract_cert_info(X509* cert);
// "CN=x, O=y" in the name's own order; unreadable values are shown as
// "<unreadable: reason>". Never fails.
std::string format_x509_name(const X509_NAME* name);
core::Instant asn1_to_datetime(const ASN1_TIME* t);
bool check_is_ca(const X509* cert);

// Upper-case hex of an ASN.1 INTEGER as OpenSSL's big-number writer gives it.
std::string serial_hex(const ASN1_INTEGER* serial);

}  // namespace ca
