/*
 * Holds the OpenSSL steps from which certificates are built: keys, serials, names and extensions,
 * along with the check of a CSR's key. build_intermediate_cert shows how they fit together: it
 * fills in the fields, adds the extensions that depend on them and signs last. Most helpers change
 * the certificate they are given and leave it with the caller. OpenSSL failures are thrown as
 * CaError through fail, so raw objects have to be freed before it is called.
 */
#include "ca/blocks.hpp"

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "crypto/keys.hpp"

namespace ca {

namespace {

[[noreturn]] void fail() {
    throw CaError::openssl_from_queue();
}

void check(int ok) {
    // Anything but 1 fails, since some OpenSSL calls report errors as a negative number and not as
    // 0.
    if (ok != 1) fail();
}

// Hands the pointer back so that an allocation can be checked where it is made; ownership does not
// change.
template <class T>
T* check_ptr(T* p) {
    if (!p) fail();
    return p;
}

struct GeneralNamesFree {
    void operator()(GENERAL_NAMES* g) const noexcept { GENERAL_NAMES_free(g); }
};
using GeneralNames = std::unique_ptr<GENERAL_NAMES, GeneralNamesFree>;

// Returns a name the caller owns. The length is passed explicitly, so the text needs no
// terminating zero.
GENERAL_NAME* ia5_name(int type, std::string_view text) {
    GENERAL_NAME* gn = check_ptr(GENERAL_NAME_new());
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (!s || ASN1_STRING_set(s, text.data(), static_cast<int>(text.size())) != 1) {
        ASN1_IA5STRING_free(s);
        GENERAL_NAME_free(gn);
        fail();
    }
    // From here the name owns the string, so freeing the name frees both.
    GENERAL_NAME_set0_value(gn, type, s);
    return gn;
}

// Expects the address as raw bytes in network order, 4 for IPv4 or 16 for IPv6, as
// parse_ip_address delivers them.
GENERAL_NAME* ip_name(const std::vector<unsigned char>& raw) {
    GENERAL_NAME* gn = check_ptr(GENERAL_NAME_new());
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    if (!s || ASN1_OCTET_STRING_set(s, raw.data(), static_cast<int>(raw.size())) != 1) {
        ASN1_OCTET_STRING_free(s);
        GENERAL_NAME_free(gn);
        fail();
    }
    GENERAL_NAME_set0_value(gn, GEN_IPADD, s);
    return gn;
}

// Takes over the name in every case: the list owns it after a push, and a failed push frees it
// here.
void push_name(GENERAL_NAMES* names, GENERAL_NAME* gn) {
    if (!sk_GENERAL_NAME_push(names, gn)) {
        GENERAL_NAME_free(gn);
        fail();
    }
}

void add_ext_i2d(X509* cert, int nid, void* value, bool critical) {
    // Encodes the value into the certificate, so the caller still owns and frees it. The default
    // mode refuses an extension that is already present, so adding the same one twice throws.
    check(X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT));
}

// A fixed-value extension (key identifiers) through OpenSSL's own builder.
void add_conf_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // The value strings used here refer to no configuration sections, so the context needs no
    // database.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    crypto::X509Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext) fail();
    // The certificate takes a copy, placed after the extensions it already has, and ext frees the
    // original.
    check(X509_add_ext(cert, ext.get(), -1));
}

}  // namespace

std::string algo_text(KeyAlgorithm a) {
    switch (a) {
        case KeyAlgorithm::EcdsaP256:
            return "ecdsa-p256";
        case KeyAlgorithm::EcdsaP384:
            return "ecdsa-p384";
        case KeyAlgorithm::Rsa4096:
            return "rsa-4096";
    }
    // Reached just for a value outside the enumeration, which is named like P-256, the same choice
    // generate_keypair makes.
    return "ecdsa-p256";
}

// The inverse of algo_text. The match is exact, so "ECDSA-P256" or the names from
// algo_variant_name give none.
std::optional<KeyAlgorithm> parse_algo_text(std::string_view text) {
    if (text == "ecdsa-p256") return KeyAlgorithm::EcdsaP256;
    if (text == "ecdsa-p384") return KeyAlgorithm::EcdsaP384;
    if (text == "rsa-4096") return KeyAlgorithm::Rsa4096;
    return std::nullopt;
}

std::string algo_variant_name(KeyAlgorithm a) {
    switch (a) {
        case KeyAlgorithm::EcdsaP256:
            return "EcdsaP256";
        case KeyAlgorithm::EcdsaP384:
            return "EcdsaP384";
        case KeyAlgorithm::Rsa4096:
            return "Rsa4096";
    }
    return "EcdsaP256";
}

crypto::PKey generate_keypair(KeyAlgorithm a) {
    return openssl_step([&] {
        switch (a) {
            case KeyAlgorithm::EcdsaP384:
                return crypto::generate_ec_key(crypto::EcCurve::P384);
            case KeyAlgorithm::Rsa4096:
                return crypto::generate_rsa_key(4096);
            case KeyAlgorithm::EcdsaP256:
                // P-256 leaves the switch for the return below, so the lambda returns a key for
                // any value.
                break;
        }
        return crypto::generate_ec_key(crypto::EcCurve::P256);
    });
}

const EVP_MD* digest_for_algo(KeyAlgorithm a) {
    return a == KeyAlgorithm::EcdsaP384 ? EVP_sha384() : EVP_sha256();
}

crypto::Asn1Integer random_serial() {
    // Drops errors left on this thread's queue by earlier calls, so that they are not reported as
    // the cause of a failure here.
    ERR_clear_error();
    crypto::Bn bn(BN_new());
    if (!bn) fail();
    // The top bits may be zero, so some serials are shorter. The longest take 17 bytes in DER, 16
    // and a leading zero that keeps the number positive, within the 20 that X.509 allows.
    check(BN_rand(bn.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY));
    crypto::Asn1Integer out(BN_to_ASN1_INTEGER(bn.get(), nullptr));
    if (!out) fail();
    return out;
}

crypto::X509Name make_name(std::string_view cn, std::string_view o) {
    crypto::X509Name name(X509_NAME_new());
    if (!name) fail();
    auto add = [&](const char* field, std::string_view value) {
        // Appends each entry as a separate part, so CN comes before O. OpenSSL limits both to
        // between 1 and 64 characters, and a value outside that throws.
        check(X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value.data()),
                                         static_cast<int>(value.size()), -1, 0));
    };
    add("CN", cn);
    add("O", o);
    return name;
}

void add_basic_constraints(X509* cert, bool ca, std::optional<long> pathlen, bool critical) {
    BASIC_CONSTRAINTS* bc = check_ptr(BASIC_CONSTRAINTS_new());
    // 0xFF is how DER writes a true boolean.
    bc->ca = ca ? 0xFF : 0;
    // An absent path length sets no limit, whereas 0 is a limit of its own: no further CA may
    // follow below this one.
    if (pathlen) {
        bc->pathlen = ASN1_INTEGER_new();
        if (!bc->pathlen || ASN1_INTEGER_set(bc->pathlen, *pathlen) != 1) {
            BASIC_CONSTRAINTS_free(bc);
            fail();
        }
    }
    const int ok =
        X509_add1_ext_i2d(cert, NID_basic_constraints, bc, critical ? 1 : 0, X509V3_ADD_DEFAULT);
    BASIC_CONSTRAINTS_free(bc);
    check(ok);
}

void add_key_usage(X509* cert, KeyUsageBits bits, bool critical) {
    ASN1_BIT_STRING* ku = check_ptr(ASN1_BIT_STRING_new());
    // Results are collected rather than checked one by one, so that the bit string is freed in one
    // place before anything throws. The positions are those X.509 gives to each usage.
    bool ok = true;
    if (bits.digital_signature) ok &= ASN1_BIT_STRING_set_bit(ku, 0, 1) == 1;
    if (bits.key_encipherment) ok &= ASN1_BIT_STRING_set_bit(ku, 2, 1) == 1;
    if (bits.key_cert_sign) ok &= ASN1_BIT_STRING_set_bit(ku, 5, 1) == 1;
    if (bits.crl_sign) ok &= ASN1_BIT_STRING_set_bit(ku, 6, 1) == 1;
    const int added =
        ok ? X509_add1_ext_i2d(cert, NID_key_usage, ku, critical ? 1 : 0, X509V3_ADD_DEFAULT) : 0;
    ASN1_BIT_STRING_free(ku);
    check(added);
}

void add_extended_key_usage(X509* cert, const std::vector<std::string>& names, bool critical) {
    EXTENDED_KEY_USAGE* eku = check_ptr(sk_ASN1_OBJECT_new_null());
    for (const auto& n : names) {
        int nid = NID_undef;
        if (n == "serverAuth") nid = NID_server_auth;
        if (n == "clientAuth") nid = NID_client_auth;
        // A name other than serverAuth and clientAuth is skipped without an error.
        if (nid == NID_undef) continue;
        if (!sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(nid))) {
            sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
            fail();
        }
    }
    int ok = 1;
    // With no known name in the list the extension is left out altogether, and the certificate
    // then carries no such restriction.
    if (sk_ASN1_OBJECT_num(eku) > 0) {
        ok = X509_add1_ext_i2d(cert, NID_ext_key_usage, eku, critical ? 1 : 0, X509V3_ADD_DEFAULT);
    }
    // The objects from OBJ_nid2obj are OpenSSL's static ones, which this free leaves alone.
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    check(ok);
}

bool parse_ip_address(std::string_view text, std::vector<unsigned char>* out) {
    // inet_pton needs a terminated string, which a view does not promise.
    std::string s(text);
    unsigned char buf[16];
    if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
        if (out) out->assign(buf, buf + 4);
        return true;
    }
    if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
        if (out) out->assign(buf, buf + 16);
        return true;
    }
    return false;
}

void add_subject_alt_names(X509* cert, const std::vector<std::string>& dns,
                           const std::vector<std::string>& uris) {
    if (dns.empty() && uris.empty()) return;
    GeneralNames names(check_ptr(sk_GENERAL_NAME_new_null()));
    for (const auto& d : dns) {
        std::vector<unsigned char> raw;
        // An IP address among the DNS names becomes an IP entry, because TLS clients do not match
        // an address against a DNS entry.
        push_name(names.get(), parse_ip_address(d, &raw) ? ip_name(raw) : ia5_name(GEN_DNS, d));
    }
    for (const auto& u : uris) push_name(names.get(), ia5_name(GEN_URI, u));
    add_ext_i2d(cert, NID_subject_alt_name, names.get(), false);
}

// The identifier is a hash of the certificate's public key, so the key must be set first.
void add_subject_key_id(X509* cert) {
    add_conf_ext(cert, nullptr, NID_subject_key_identifier, "hash");
}

// Copies the issuer's subject key identifier; "always" makes this throw when a separate issuer
// certificate has none.
void add_authority_key_id(X509* cert, X509* issuer) {
    add_conf_ext(cert, issuer, NID_authority_key_identifier, "keyid:always");
}

// with_revocation controls both the CRL and the OCSP address, while the issuer's address is added
// in either case. The paths start with a slash, so ca_url should end without one.
void add_cdp_aia_extensions(X509* cert, std::string_view ca_url, bool with_revocation,
                            std::string_view issuer_path) {
    const std::string base(ca_url);
    if (with_revocation) {
        CRL_DIST_POINTS* cdp = check_ptr(sk_DIST_POINT_new_null());
        DIST_POINT* dp = DIST_POINT_new();
        DIST_POINT_NAME* dpn = DIST_POINT_NAME_new();
        GENERAL_NAMES* full = sk_GENERAL_NAME_new_null();
        // The push comes last in the condition, so on failure the list does not hold dp and each
        // piece is freed by itself.
        if (!dp || !dpn || !full || !sk_DIST_POINT_push(cdp, dp)) {
            DIST_POINT_free(dp);
            DIST_POINT_NAME_free(dpn);
            GENERAL_NAMES_free(full);
            sk_DIST_POINT_pop_free(cdp, DIST_POINT_free);
            fail();
        }
        // Type 0 selects the full name, as opposed to one relative to the issuer.
        dpn->type = 0;
        dpn->name.fullname = full;
        // Now the list owns the whole tree, and a single free of cdp releases it.
        dp->distpoint = dpn;
        try {
            push_name(full, ia5_name(GEN_URI, base + "/api/ca/crl.pem"));
            add_ext_i2d(cert, NID_crl_distribution_points, cdp, false);
        } catch (...) {
            sk_DIST_POINT_pop_free(cdp, DIST_POINT_free);
            throw;
        }
        sk_DIST_POINT_pop_free(cdp, DIST_POINT_free);
    }
    AUTHORITY_INFO_ACCESS* aia = check_ptr(sk_ACCESS_DESCRIPTION_new_null());
    auto add_desc = [&](int method, const std::string& url) {
        ACCESS_DESCRIPTION* ad = ACCESS_DESCRIPTION_new();
        if (!ad || !sk_ACCESS_DESCRIPTION_push(aia, ad)) {
            ACCESS_DESCRIPTION_free(ad);
            fail();
        }
        ASN1_OBJECT_free(ad->method);
        ad->method = OBJ_nid2obj(method);
        GENERAL_NAME_free(ad->location);
        ad->location = ia5_name(GEN_URI, url);
    };
    try {
        if (with_revocation) add_desc(NID_ad_OCSP, base + "/api/ca/ocsp");
        add_desc(NID_ad_ca_issuers, base + std::string(issuer_path));
        add_ext_i2d(cert, NID_info_access, aia, false);
    } catch (...) {
        AUTHORITY_INFO_ACCESS_free(aia);
        throw;
    }
    AUTHORITY_INFO_ACCESS_free(aia);
}

// Makes the intermediate's certificate under the root. Both keys must already exist: algo picks
// the digest of the signature and nothing else.
crypto::X509Ptr build_intermediate_cert(EVP_PKEY* root_key, X509* root_cert,
                                        EVP_PKEY* intermediate_key, KeyAlgorithm algo,
                                        const std::optional<std::string>& ca_url) {
    ERR_clear_error();
    const EVP_MD* md = digest_for_algo(algo);
    auto name = make_name("Korvane Ostrel Intermediate CA", "Korvane");
    auto serial = random_serial();
    crypto::X509Ptr cert(X509_new());
    if (!cert) fail();
    // The field counts from zero, so 2 means version 3, which extensions require.
    check(X509_set_version(cert.get(), 2));
    check(X509_set_serialNumber(cert.get(), serial.get()));
    check(X509_set_subject_name(cert.get(), name.get()));
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(root_cert)));
    check(X509_set_pubkey(cert.get(), intermediate_key));
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0)) fail();
    // Valid from now for 1825 days, five years of 365 days.
    if (!X509_time_adj_ex(X509_getm_notAfter(cert.get()), 1825, 0, nullptr)) fail();
    // A path length of 0 lets this CA sign end certificates but no further CA.
    add_basic_constraints(cert.get(), true, 0, true);
    add_key_usage(cert.get(), {.key_cert_sign = true, .crl_sign = true}, true);
    add_subject_key_id(cert.get());
    add_authority_key_id(cert.get(), root_cert);
    if (ca_url) add_cdp_aia_extensions(cert.get(), *ca_url, false, "/api/ca/root");
    // The signature covers all fields and extensions, so nothing may be changed after it.
    // X509_sign returns the signature's size, hence the test for zero or less.
    if (X509_sign(cert.get(), root_key, md) <= 0) fail();
    return cert;
}

// Returns quietly for an accepted key and throws a CaError that tells the requester what is wrong.
// RSA of 2047 bits is refused and 2048 passes.
void check_csr_key(EVP_PKEY* key) {
    const int bits = EVP_PKEY_get_bits(key);
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA:
        case EVP_PKEY_RSA_PSS:
            if (bits < 2048)
                throw CaError::invalid_csr("CSR key is RSA-" + std::to_string(bits) +
                                           ": RSA keys need at least 2048 bits");
            return;
        case EVP_PKEY_DSA:
            throw CaError::invalid_csr("CSR key is DSA-" + std::to_string(bits) +
                                       ": DSA keys are not accepted; use RSA of 2048 bits or "
                                       "more, or EC P-256, P-384 or P-521");
        case EVP_PKEY_EC: {
            char group[80] = {0};
            std::size_t len = 0;
            // A curve given by explicit parameters has no group name, so the lookup fails. That is
            // an expected answer, and its OpenSSL error is cleared so that it does not turn up in
            // a later failure.
            if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group,
                                               sizeof group, &len) != 1) {
                ERR_clear_error();
                throw CaError::invalid_csr(
                    "CSR key is EC with explicit curve parameters: only the named curves P-256, "
                    "P-384 and P-521 are accepted");
            }
            // A name OpenSSL does not know gives NID_undef, which the test below refuses like any
            // other curve.
            const int nid = OBJ_txt2nid(group);
            if (nid != NID_X9_62_prime256v1 && nid != NID_secp384r1 && nid != NID_secp521r1) {
                ERR_clear_error();
                throw CaError::invalid_csr("CSR key is EC on curve " + std::string(group) +
                                           ": only the curves P-256, P-384 and P-521 are accepted");
            }
            return;
        }
        default:
            return;
    }
}

}  // namespace ca
