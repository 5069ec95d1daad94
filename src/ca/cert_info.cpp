/*
 * Turns an OpenSSL certificate into the plain CertificateInfo record that the CA reports.
 * extract_cert_info drives the other functions, handing them pointers into the certificate and
 * copying what they return, so the record stays usable after the certificate is freed. A value
 * that cannot be converted ends in a CaError, while an unreadable name value or an absent
 * alternative-name extension still yields a record.
 */
#include "ca/cert_info.hpp"

#include <date/date.h>

#include <sstream>

#include "ca/persistence.hpp"
#include "crypto/openssl.hpp"
#include "crypto/x509_name.hpp"

namespace ca {

std::string serial_hex(const ASN1_INTEGER* serial) {
    ERR_clear_error();
    crypto::Bn bn(ASN1_INTEGER_to_BN(serial, nullptr));
    if (!bn) throw CaError::internal("serial: " + crypto::openssl_error_text());
    // BN_bn2hex writes two digits per byte, so the serial 2571 gives "0A0B", not "A0B".
    char* hex = BN_bn2hex(bn.get());
    if (!hex) throw CaError::openssl_from_queue();
    std::string out(hex);
    // The buffer comes from OpenSSL's allocator, so it is copied first and then released with
    // OPENSSL_free.
    OPENSSL_free(hex);
    return out;
}

std::string format_x509_name(const X509_NAME* name) {
    std::string out;
    const int n = X509_NAME_entry_count(name);
    for (int i = 0; i < n; ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        if (i) out += ", ";
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
        // OBJ_nid2sn would answer "UNDF" for NID_undef, so an unregistered attribute type is
        // caught first and shown as "?".
        const char* sn = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
        out += sn ? sn : "?";
        out += '=';
        try {
            out += crypto::x509_name::entry_text(e);
        } catch (const crypto::x509_name::NameError& err) {
            out += "<unreadable: ";
            out += err.what();
            out += '>';
        }
    }
    return out;
}

core::Instant asn1_to_datetime(const ASN1_TIME* t) {
    auto bio = crypto::memory_bio();
    std::string printed;
    // Going through OpenSSL's text form, such as "Jan  5 08:00:00 2031 GMT", covers UTCTime and
    // GeneralizedTime alike. If printing fails the text stays empty, no format matches and the
    // throw below reports it.
    if (ASN1_TIME_print(bio.get(), t) == 1) printed = crypto::bio_text(bio.get());
    ERR_clear_error();
    for (const char* fmt : {"%b %e %H:%M:%S %Y GMT", "%b %d %H:%M:%S %Y GMT"}) {
        // A failed parse leaves the stream in a failed state with text consumed, so each format
        // starts on a fresh one.
        std::istringstream in(printed);
        date::sys_seconds tp;
        in >> date::parse(fmt, tp);
        if (!in.fail()) return core::Instant{tp, 0};
    }
    throw CaError::internal("failed to parse ASN1 time '" + printed +
                            "': input does not match the time format");
}

bool check_is_ca(const X509* cert) {
    const int idx = X509_get_ext_by_NID(cert, NID_basic_constraints, -1);
    if (idx < 0) return false;
    X509_EXTENSION* ext = X509_get_ext(cert, idx);
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
    if (!v) return false;
    const unsigned char* d = ASN1_STRING_get0_data(v);
    const int len = ASN1_STRING_length(v);
    // The value is a DER SEQUENCE whose first member is the cA BOOLEAN, left out when false. 30 03
    // 01 01 FF is a CA; the empty sequence 30 00 is too short and is not. d[1], the sequence
    // length, varies with an optional path length and is not compared.
    return len > 4 && d[0] == 0x30 && d[2] == 0x01 && d[3] == 0x01 && d[4] == 0xFF;
}

CertificateInfo extract_cert_info(X509* cert) {
    CertificateInfo info;
    info.serial = serial_hex(X509_get0_serialNumber(cert));
    info.fingerprint = openssl_step([&] { return persistence::cert_fingerprint(cert); });
    info.subject = format_x509_name(X509_get_subject_name(cert));
    info.issuer = format_x509_name(X509_get_issuer_name(cert));
    info.not_before = asn1_to_datetime(X509_get0_notBefore(cert));
    info.not_after = asn1_to_datetime(X509_get0_notAfter(cert));
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (names) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
            if (gn->type != GEN_DNS) continue;
            const ASN1_IA5STRING* s = gn->d.dNSName;
            info.sans.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                   static_cast<std::size_t>(ASN1_STRING_length(s)));
        }
        GENERAL_NAMES_free(names);
    }
    // Drops whatever the extension lookup queued, so an error thrown for the key below carries
    // only its own text.
    ERR_clear_error();
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (!key) throw CaError::openssl_from_queue();
    const int id = EVP_PKEY_get_base_id(key);
    if (id == EVP_PKEY_EC) {
        info.key_type = "EC";
        info.key_bits = static_cast<std::uint32_t>(EVP_PKEY_get_bits(key));
    } else if (id == EVP_PKEY_RSA) {
        info.key_type = "RSA";
        // RSA size is in bytes: 256 for a 2048-bit modulus, times 8. Other key types keep key_bits
        // at 0.
        info.key_bits = static_cast<std::uint32_t>(EVP_PKEY_get_size(key)) * 8;
    } else {
        info.key_type = "Unknown";
    }
    const int sig_nid = X509_get_signature_nid(cert);
    const char* ln = sig_nid == NID_undef ? nullptr : OBJ_nid2ln(sig_nid);
    info.signature_algorithm = ln ? ln : "unknown";
    info.is_ca = check_is_ca(cert);
    return info;
}

}  // namespace ca
