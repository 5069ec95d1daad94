#pragma once
// Facts of issued certificates that ACME code, the CSR lanes, revocation and
// the lifecycle sweep share: the leaf's facts, the ARI identity
// ("<b64url AKI>.<b64url serial DER contents>") and the serial forms that
// name one certificate (leading zero byte or not, colons, either case).
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/x509.h>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace acme {

struct AcmeCertMeta {
    std::string serial;       // upper-case hex, as the CA's certificate facts give it
    std::string fingerprint;  // SHA-256, hex pairs joined by ":"
    std::string subject;
    std::string issuer;
    std::vector<std::string> sans;
    std::string key_algorithm;  // "EC", "RSA" or "Unknown"
    std::string serial_der_hex;  // empty without an authority key identifier
    std::optional<std::string> authority_key_identifier_hex;
    std::optional<std::string> ari_cert_id;
    core::Instant not_before;
    core::Instant not_after;
};

struct AriIdentity {
    std::string authority_key_identifier_hex;  // lower case
    std::string serial_der_hex;                // lower case
    std::string ari_cert_id;
};

// The leaf (first certificate) of a PEM chain.
AcmeCertMeta parse_cert_metadata(std::string_view pem);

// None when the certificate has no authority key identifier (or one
// without a key identifier).
std::optional<AriIdentity> ari_identity_from_cert(X509* cert);
// Upper-case hex of the serial's positive DER contents.
std::string serial_der_hex_of(X509* cert);
// Big-endian magnitude -> DER INTEGER contents: 00 for zero, a 00 byte in
// front when the top bit is set.
core::Bytes positive_der_integer_contents(std::span<const std::uint8_t> magnitude);

// Both texts are serials and the same number.
bool serial_matches(std::string_view a, std::string_view b);

// The two parts as written (not decoded); "invalid ARI certificate
// identifier" otherwise.
std::pair<std::string, std::string> parse_ari_cert_id(const std::string& id);
void validate_ari_identifier_component(std::string_view part);

// A date-time as an ARI answer writes it: local wall time and its offset
// east of UTC.
struct OffsetDateTime {
    std::chrono::local_time<std::chrono::nanoseconds> local;
    std::chrono::seconds offset{0};
};
// The same instant in UTC; "invalid ARI timestamp" when it cannot be held.
core::TimePoint offset_datetime_to_utc(const OffsetDateTime& t);

}  // namespace acme
