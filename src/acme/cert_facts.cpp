/*
 * Turns an X.509 certificate into the facts and identifiers ACME code works with, and checks or
 * splits the text forms of those identifiers. For the ARI identity and the DER serial, the
 * certificate's integer becomes a bare magnitude, then positive DER contents, and only then hex or
 * base64url, so these forms agree on the leading zero byte. Full metadata joins the leaf's general
 * facts with its ARI identity, when it has one. No state is kept between calls, and malformed ARI
 * text is refused as a bad request.
 */
#include "acme/cert_facts.hpp"

#include <cctype>
#include <limits>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "ca/cert_info.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "crypto/openssl.hpp"

namespace acme {

namespace {

using BigNum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

core::Bytes serial_contents(X509* cert) {
    // Errors left in the thread's OpenSSL queue by earlier calls would otherwise mix with those of
    // a failure here.
    ERR_clear_error();
    BigNum bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr), &BN_free);
    if (!bn) crypto::throw_openssl("serial to bignum");
    // A zero serial has BN_num_bytes of 0, so the magnitude is empty and the helper turns it into
    // the single byte 00.
    core::Bytes magnitude(static_cast<std::size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), magnitude.data());
    return positive_der_integer_contents(magnitude);
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

core::Bytes positive_der_integer_contents(std::span<const std::uint8_t> magnitude) {
    if (magnitude.empty()) return core::Bytes{0x00};
    core::Bytes out;
    out.reserve(magnitude.size() + 1);
    // DER integers are signed, so a set top bit would read as negative: 8F 01 becomes 00 8F 01,
    // while 7F 01 stays as it is.
    if (magnitude.front() & 0x80) out.push_back(0x00);
    out.insert(out.end(), magnitude.begin(), magnitude.end());
    return out;
}

std::optional<AriIdentity> ari_identity_from_cert(X509* cert) {
    const ASN1_OCTET_STRING* keyid = X509_get0_authority_key_id(cert);
    if (!keyid) return std::nullopt;
    // The key identifier still belongs to the certificate, so its bytes are copied, not freed.
    const core::Bytes aki(ASN1_STRING_get0_data(keyid),
                          ASN1_STRING_get0_data(keyid) + ASN1_STRING_length(keyid));
    const auto serial = serial_contents(cert);
    AriIdentity id;
    id.authority_key_identifier_hex = core::hex_encode(aki);
    id.serial_der_hex = core::hex_encode(serial);
    id.ari_cert_id = core::base64_encode(aki, core::kBase64UrlNoPad) + "." +
                     core::base64_encode(serial, core::kBase64UrlNoPad);
    return id;
}

std::string serial_der_hex_of(X509* cert) { return upper(core::hex_encode(serial_contents(cert))); }

AcmeCertMeta parse_cert_metadata(std::string_view pem) {
    ERR_clear_error();
    auto certs = crypto::x509_chain_from_pem(pem);
    if (certs.empty()) throw core::Error("no certificates found in PEM");
    // The leaf pointer is borrowed from certs, which must stay alive until the last use below.
    X509* leaf = certs.front().get();
    ca::CertificateInfo info;
    try {
        info = ca::extract_cert_info(leaf);
    } catch (const std::exception& e) {
        throw core::Error(std::string("failed to extract cert info: ") + e.what());
    }
    AcmeCertMeta meta;
    meta.serial = std::move(info.serial);
    meta.fingerprint = std::move(info.fingerprint);
    meta.subject = std::move(info.subject);
    meta.issuer = std::move(info.issuer);
    meta.sans = std::move(info.sans);
    meta.key_algorithm = std::move(info.key_type);
    meta.not_before = info.not_before;
    meta.not_after = info.not_after;
    // Without an identity these three fields stay empty. The DER serial stored here is lower-case
    // hex, whereas serial_der_hex_of gives upper case.
    if (auto id = ari_identity_from_cert(leaf)) {
        meta.serial_der_hex = std::move(id->serial_der_hex);
        meta.authority_key_identifier_hex = std::move(id->authority_key_identifier_hex);
        meta.ari_cert_id = std::move(id->ari_cert_id);
    }
    return meta;
}

bool serial_matches(std::string_view a, std::string_view b) {
    const auto x = core::canonical_serial(a);
    // Two texts that are not serials would both give an empty optional and compare equal, so x is
    // tested first.
    return x && x == core::canonical_serial(b);
}

void validate_ari_identifier_component(std::string_view part) {
    // Padding is refused explicitly; the decoded bytes are dropped, as only the fact that the part
    // decodes matters.
    if (part.empty() || part.find('=') != std::string_view::npos ||
        !core::base64_decode(part, core::kBase64UrlNoPad))
        throw core::bad_request("invalid ARI certificate identifier");
}

std::pair<std::string, std::string> parse_ari_cert_id(const std::string& id) {
    const auto dot = id.find('.');
    if (dot == std::string::npos) throw core::bad_request("invalid ARI certificate identifier");
    std::string aki = id.substr(0, dot), serial = id.substr(dot + 1);
    // The split is at the first dot, so "YQ.Yg.Yw" leaves "Yg.Yw" as the serial and is refused
    // here.
    if (serial.find('.') != std::string::npos)
        throw core::bad_request("invalid ARI certificate identifier");
    validate_ari_identifier_component(aki);
    validate_ari_identifier_component(serial);
    return {std::move(aki), std::move(serial)};
}

core::TimePoint offset_datetime_to_utc(const OffsetDateTime& t) {
    using std::chrono::nanoseconds;
    const auto offset = std::chrono::duration_cast<nanoseconds>(t.offset).count();
    long long utc = 0;
    // UTC is local time minus the offset: 12:00 at +02:00 gives 10:00. Signed overflow would be
    // undefined behaviour, so the subtraction is checked; 64-bit nanoseconds reach only to the
    // year 2262.
    if (__builtin_sub_overflow(t.local.time_since_epoch().count(), offset, &utc))
        throw core::bad_request("invalid ARI timestamp");
    return core::TimePoint(std::chrono::duration_cast<core::TimePoint::duration>(nanoseconds(utc)));
}

}  // namespace acme
