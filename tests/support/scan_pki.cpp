/*
 * Issues certificates for tests that probe TLS servers. The ScanPki constructor builds a root and
 * two intermediates under it, one already expired, and keeps their keys and certificates in
 * memory. leaf() then signs with one of the intermediates, or with the leaf's own key, and writes
 * files into the shared temporary folder. All certificates pass through make(), and their serial
 * numbers also name the files, so the serial decides which files a call writes.
 */
#include "support/scan_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/encoding.hpp"
#include "crypto/primitives.hpp"

namespace testsupport {

namespace {

crypto::PKey make_key(KeyKind kind) {
    switch (kind) {
        case KeyKind::ec_p256:
            return crypto::PKey(EVP_EC_gen("P-256"));
        case KeyKind::rsa_2048:
            return crypto::PKey(EVP_RSA_gen(2048));
        case KeyKind::rsa_1024:
            return crypto::PKey(EVP_RSA_gen(1024));
    }
    // Reached only when kind holds a value outside the enumerators.
    throw std::logic_error("key kind");
}

void add_ext(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    if (!ext) crypto::throw_openssl("test certificate extension");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
}

// Builds and signs a certificate; from and to are offsets from now and may be negative. With a
// null issuer it names itself as issuer and signs with its own key. The caller must pass issuer
// and issuer_key together.
crypto::X509Ptr make(long serial, const std::string& cn, EVP_PKEY* key, X509* issuer,
                     EVP_PKEY* issuer_key, bool ca, const std::vector<std::string>& dns,
                     std::chrono::seconds from, std::chrono::seconds to,
                     const std::vector<std::string>& ips = {}) {
    crypto::X509Ptr x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), static_cast<long>(from.count()));
    X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(to.count()));
    X509_set_pubkey(x.get(), key);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Korvane Tests"), -1, -1, 0);
    // The CN's full length, so a NUL byte inside it is kept; none when empty.
    if (!cn.empty())
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.data()),
                                   static_cast<int>(cn.size()), -1, 0);
    X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
    add_ext(x.get(), &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    // Must follow X509_set_pubkey, since "hash" is computed from the key. CAs get this identifier
    // too, which is what lets the next line succeed for certificates they issue.
    add_ext(x.get(), &ctx, NID_subject_key_identifier, "hash");
    if (issuer) add_ext(x.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    if (!dns.empty() || !ips.empty()) {
        std::string san;
        for (const auto& d : dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
        for (const auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
        add_ext(x.get(), &ctx, NID_subject_alt_name, san);
    }
    X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256());
    return x;
}

// Serialises the key as unencrypted PEM. The string is built from the BIO's buffer before bio is
// released.
std::string key_pem(EVP_PKEY* k) {
    crypto::Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

ScanPki::ScanPki() {
    char tmpl[] = "/tmp/korvane-scan-pki-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    using namespace std::chrono;
    // Fills one Ca, self-signed when parent is null. A parent must already be filled, so the root
    // comes first. Serial 1 gives the file "1-ca.pem".
    const auto ca = [&](Ca& out, const std::string& cn, Ca* parent, seconds from, seconds to,
                        long serial) {
        out.key = make_key(KeyKind::ec_p256);
        out.cert = make(serial, cn, out.key.get(), parent ? parent->cert.get() : nullptr,
                        parent ? parent->key.get() : nullptr, true, {}, from, to);
        out.file = dir_ + "/" + std::to_string(serial) + "-ca.pem";
        write_file(out.file, crypto::x509_to_pem(out.cert.get()));
    };
    ca(root_, "Korvane Test Root", nullptr, -hours(24), hours(24 * 3650), 1);
    ca(intermediate_, "Korvane Test Intermediate", &root_, -hours(24), hours(24 * 1825), 2);
    // Valid from thirty days ago until yesterday. A leaf under it can still be in date itself, so
    // a test can tell an expired chain from an expired leaf.
    ca(expired_, "Korvane Expired Intermediate", &root_, -hours(24 * 30), -hours(24), 3);
    root_file_ = root_.file;
}

ScanPki::~ScanPki() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// Issues one leaf and describes its files. Serial 0 takes the next number, starting at 100; a
// chosen serial leaves the counter alone, and reusing a serial overwrites that leaf's files.
ScanCert ScanPki::leaf(const ScanLeafSpec& spec) {
    const long serial = spec.serial ? spec.serial : next_serial_++;
    auto key = make_key(spec.key);
    // For a self-issued leaf this stays null, which makes make() self-sign and leaves chain_file
    // empty.
    Ca* issuer = spec.issuer == ScanLeafSpec::Issuer::intermediate           ? &intermediate_
                 : spec.issuer == ScanLeafSpec::Issuer::expired_intermediate ? &expired_
                                                                             : nullptr;
    auto x = make(serial, spec.common_name, key.get(), issuer ? issuer->cert.get() : nullptr,
                  issuer ? issuer->key.get() : nullptr, false, spec.dns_names, spec.not_before,
                  spec.not_after, spec.ip_addresses);
    ScanCert out;
    const std::string stem = dir_ + "/leaf-" + std::to_string(serial);
    out.cert_file = stem + ".pem";
    out.key_file = stem + "-key.pem";
    out.pem = crypto::x509_to_pem(x.get());
    write_file(out.cert_file, out.pem);
    write_file(out.key_file, key_pem(key.get()));
    // The chain holds the intermediate without the root, so a verifier needs root_file() as its
    // trust anchor.
    if (issuer) out.chain_file = issuer->file;
    // Hashes the DER bytes, not the PEM text, whose line breaks and armour are not part of the
    // certificate.
    auto d = crypto::sha256(crypto::x509_to_der(x.get()));
    out.fingerprint_hex = core::hex_encode(std::span<const std::uint8_t>(d.data(), d.size()));
    return out;
}

}  // namespace testsupport
