#pragma once
// Small X.509 fixtures made in memory: a self-signed CA-like certificate, or
// a leaf signed by one of them, with or without an authority key identifier.
#include <string>

#include "crypto/openssl.hpp"

namespace testsupport {

struct MadeCert {
    crypto::PKey key;
    crypto::X509Ptr cert;
    std::string pem;
    std::string fingerprint;  // "sha256:" + lower-case hex of the DER
    std::string ski_hex;      // upper-case hex of the subject key identifier
    std::string serial_hex;   // upper-case hex, as ca_certs keeps it
};

// Self-signed with a subject key identifier when `issuer` is null; otherwise
// issued under `issuer`'s name and key, carrying its key identifier as AKI
// when `with_aki`. Valid for a day from now; `dns` becomes the only SAN.
MadeCert make_cert(long serial, const std::string& cn, const MadeCert* issuer = nullptr,
                   bool with_aki = true, const std::string& dns = {});

}  // namespace testsupport
