/*
 * Builds short-lived X.509 certificates with OpenSSL for tests. TestPki creates a temporary folder
 * and fills it with two self-signed CAs and the certificates they sign: make_cert() assembles and
 * signs each one, and save() writes it with its key and returns the paths and encodings. issue()
 * adds more later by reading the first CA back from that folder, so the CA files must stay in
 * place while the object is in use. make_leaf_pem() and subject_key_id_hex() stand apart and work
 * on PEM text without touching the disk.
 */
#include "support/pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace testsupport {
namespace {

// Deleters that let the unique_ptr aliases below release OpenSSL objects on every way out, also
// when check() throws halfway through.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Turns a failed step into an exception whose text names the step, for example "test PKI:
// signing".
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key new_key() {
    Key k(EVP_EC_gen("P-256"));
    check(k != nullptr, "EC key generation");
    return k;
}

// Adds one extension from its text form in OpenSSL's configuration syntax. The context matters for
// values that are computed: "hash" reads the public key of cert, and "keyid" reads the subject key
// identifier of issuer. Both must be set before the call that needs them.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // Position -1 appends. The certificate takes a copy, so ext is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

enum class Kind { ca, server, client };

// Makes and signs one certificate. A null issuer means self-signed: the certificate then serves as
// its own signer and is signed with its own key. An issuer must come with its issuer_key, or the
// signature would not match the issuer name.
Cert make_cert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, Kind kind,
               const std::vector<std::string>& sans) {
    Cert c(X509_new());
    // Version numbers count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(c.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial within 127 bits, so its DER form needs no extra
    // leading zero byte. A first byte of 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
    BN_free(bn);
    // Starts an hour in the past, so a small clock difference does not make the certificate not
    // yet valid.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 7L * 24 * 3600);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Korvane tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509* signer = issuer ? issuer : c.get();
    // Comes after the subject entries are added, because a self-signed certificate copies its own
    // finished subject name here.
    X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
    add_ext(c.get(), signer, NID_subject_key_identifier, "hash");
    // With "always", OpenSSL reports an error when the issuer has no key identifier instead of
    // leaving it out.
    if (issuer) add_ext(c.get(), signer, NID_authority_key_identifier, "keyid:always");
    switch (kind) {
        case Kind::ca:
            add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
            add_ext(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
            break;
        case Kind::server:
            add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
            add_ext(c.get(), signer, NID_key_usage, "critical,digitalSignature");
            add_ext(c.get(), signer, NID_ext_key_usage, "serverAuth");
            break;
        case Kind::client:
            add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
            add_ext(c.get(), signer, NID_key_usage, "critical,digitalSignature");
            add_ext(c.get(), signer, NID_ext_key_usage, "clientAuth");
            break;
    }
    if (!sans.empty()) {
        std::string list;
        for (const auto& s : sans) {
            if (!list.empty()) list += ",";
            bool ip = !s.empty() && (std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == ':');
            list += (ip ? "IP:" : "DNS:") + s;
        }
        add_ext(c.get(), signer, NID_subject_alt_name, list);
    }
    // Signing comes last because the signature covers all fields set above. X509_sign returns the
    // signature's size, or 0 on failure.
    check(X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
    return c;
}

// Runs a PEM writer against a memory BIO and returns what it wrote. The text is copied out before
// BIO_free, since data points into the BIO's own buffer.
template <class Write>
std::string pem_text(Write write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
}

std::string cert_pem(X509* c) {
    return pem_text([c](BIO* b) { PEM_write_bio_X509(b, c); });
}

std::string key_pem(EVP_PKEY* k) {
    return pem_text(
        [k](BIO* b) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string der_of(X509* c) {
    // The first call only measures. The second writes and moves its pointer past the end, hence
    // the separate p.
    int len = i2d_X509(c, nullptr);
    std::string der(static_cast<std::size_t>(len), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(c, &p);
    return der;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    check(static_cast<bool>(f), "writing a file");
}

// Stores a certificate and key under a shared stem, so a stem used twice replaces the earlier
// pair. The key itself is returned only as a path.
IssuedCert save(const std::string& dir, const std::string& stem, X509* c, EVP_PKEY* k) {
    IssuedCert out;
    out.cert_file = dir + "/" + stem + ".crt";
    out.key_file = dir + "/" + stem + ".key";
    out.cert_pem = cert_pem(c);
    out.der = der_of(c);
    write_file(out.cert_file, out.cert_pem);
    write_file(out.key_file, key_pem(k));
    std::filesystem::permissions(
        out.key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return out;
}

}  // namespace

TestPki::TestPki() {
    std::string templ = (std::filesystem::temp_directory_path() / "korvane-pki-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so templ holds the real folder name afterwards.
    check(mkdtemp(templ.data()) != nullptr, "temporary folder");
    dir_ = templ;

    Key ca_key = new_key();
    Cert ca = make_cert("Korvane Test CA", ca_key.get(), nullptr, nullptr, Kind::ca, {});
    ca_ = save(dir_, "ca", ca.get(), ca_key.get());

    Key other_key = new_key();
    Cert other = make_cert("Untrusted Test CA", other_key.get(), nullptr, nullptr, Kind::ca, {});
    other_ca_ = save(dir_, "other-ca", other.get(), other_key.get());

    // The CA key and certificate from above must still be alive here, as they sign both the server
    // and the client certificate.
    Key server_key = new_key();
    Cert server = make_cert("localhost", server_key.get(), ca.get(), ca_key.get(), Kind::server,
                            {"localhost", "127.0.0.1"});
    server_ = save(dir_, "server", server.get(), server_key.get());

    Key client_key = new_key();
    Cert client =
        make_cert("test-client", client_key.get(), ca.get(), ca_key.get(), Kind::client, {});
    client_ = save(dir_, "client", client.get(), client_key.get());

    // Signed by the other CA, so a peer that trusts only ca_file() rejects it although it is
    // otherwise a normal client certificate.
    Key stranger_key = new_key();
    Cert stranger =
        make_cert("stranger", stranger_key.get(), other.get(), other_key.get(), Kind::client, {});
    stranger_ = save(dir_, "stranger", stranger.get(), stranger_key.get());
}

TestPki::~TestPki() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(dir_, ec);
}

// Because name is also the file stem, passing "ca" would overwrite the CA that later calls reload.
// An empty dns_names gives a certificate without alternative names.
IssuedCert TestPki::issue(const std::string& name, const std::vector<std::string>& dns_names,
                          bool for_server) {
    // Reload the CA from its files: the header keeps no OpenSSL handles.
    auto read = [](const std::string& path) {
        BIO* b = BIO_new_file(path.c_str(), "r");
        check(b != nullptr, "reading the CA");
        return b;
    };
    BIO* cb = read(ca_.cert_file);
    Cert ca(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr));
    BIO_free(cb);
    BIO* kb = read(ca_.key_file);
    Key ca_key(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr));
    BIO_free(kb);
    check(ca && ca_key, "loading the CA");
    Key key = new_key();
    Cert c = make_cert(name, key.get(), ca.get(), ca_key.get(),
                       for_server ? Kind::server : Kind::client, dns_names);
    return save(dir_, name, c.get(), key.get());
}

std::string make_leaf_pem(const LeafSpec& spec) {
    Key key = new_key();
    Cert c(X509_new());
    X509_set_version(c.get(), 2);
    // Bytes are read most significant first: the default {0x01, 0x02} is 1 * 256 + 2 = 258.
    BIGNUM* bn = BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr);
    check(bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get())), "serial");
    BN_free(bn);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(c.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 30L * 24 * 3600);
    // Each bound is replaced on its own, so a spec may set one and keep the default for the other.
    // A text that is not a valid certificate time throws.
    if (!spec.not_before.empty())
        check(ASN1_TIME_set_string_X509(X509_getm_notBefore(c.get()), spec.not_before.c_str()),
              "notBefore");
    if (!spec.not_after.empty())
        check(ASN1_TIME_set_string_X509(X509_getm_notAfter(c.get()), spec.not_after.c_str()),
              "notAfter");
    X509_set_pubkey(c.get(), key.get());
    if (!spec.dns_names.empty()) {
        std::string san;
        for (const auto& n : spec.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
        add_ext(c.get(), c.get(), NID_subject_alt_name, san);
    }
    // The subject key identifier has to be added first: the certificate is its own issuer here,
    // and the authority key identifier is copied from it.
    add_ext(c.get(), c.get(), NID_subject_key_identifier, "hash");
    if (spec.authority_key_id)
        add_ext(c.get(), c.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(c.get(), key.get(), EVP_sha256()) > 0, "signing");
    return cert_pem(c.get());
}

std::string subject_key_id_hex(const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Cert c(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
    BIO_free(b);
    check(c != nullptr, "reading a certificate");
    // Points into c, so it is valid only while c lives.
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(c.get());
    check(ski != nullptr, "no subject key identifier");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < ASN1_STRING_length(ski); ++i) {
        const auto v = ASN1_STRING_get0_data(ski)[i];
        // High half first, then low: 0xa5 gives hex[10] and hex[5], "a5".
        out += hex[v >> 4];
        out += hex[v & 15];
    }
    return out;
}

}  // namespace testsupport
