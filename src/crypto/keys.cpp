/*
 * Generates key pairs, tells their curve and moves them in and out of PEM and DER through OpenSSL.
 * The private-key writers fill a memory BIO and take the text out through take_pem, while public
 * keys go through shared helpers. Functions that make or read a key throw on failure; ec_curve_of
 * and same_public_key instead answer with no curve or false and clear the errors OpenSSL left.
 */
#include "crypto/keys.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstring>

#include "core/error.hpp"
#include "crypto/primitives.hpp"

namespace crypto {

namespace {

// Hands the passphrase to OpenSSL's PEM reader by length, so it needs no NUL
// terminator and the reader never falls back to a terminal prompt.
struct Passphrase {
    std::string_view text;
};

// Returns the number of bytes copied. A passphrase longer than the buffer gives -1, so reading
// fails rather than trying a cut-off passphrase.
int passphrase_cb(char* buf, int size, int, void* u) {
    if (u == nullptr) return 0;
    const auto* p = static_cast<const Passphrase*>(u);
    if (p->text.size() > static_cast<std::size_t>(size)) return -1;
    std::memcpy(buf, p->text.data(), p->text.size());
    return static_cast<int>(p->text.size());
}

std::string take_pem(BIO* bio) {
    std::string out = bio_text(bio);
    // The memory BIO's own copy of the key text is wiped before release.
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    if (len > 0 && data != nullptr) OPENSSL_cleanse(data, static_cast<std::size_t>(len));
    return out;
}

}  // namespace

PKey generate_ec_key(EcCurve curve) {
    ERR_clear_error();
    PKey key(EVP_EC_gen(curve == EcCurve::P256 ? "P-256" : "P-384"));
    if (!key) throw_openssl("EC key generation failed");
    return key;
}

PKey generate_rsa_key(unsigned bits) {
    ERR_clear_error();
    PKey key(EVP_RSA_gen(bits));
    if (!key) throw_openssl("RSA key generation failed");
    return key;
}

std::optional<EcCurve> ec_curve_of(const EVP_PKEY* key) {
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return std::nullopt;
    char name[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) !=
        1) {
        ERR_clear_error();
        return std::nullopt;
    }
    // The same group can be reported under either of two names, so both are accepted: prime256v1
    // and P-256 are one curve. Another curve, such as secp521r1, gives nullopt.
    const std::string_view group(name, len);
    if (group == "prime256v1" || group == "P-256") return EcCurve::P256;
    if (group == "secp384r1" || group == "P-384") return EcCurve::P384;
    return std::nullopt;
}

std::string encrypt_private_key_pem(const EVP_PKEY* key, std::string_view passphrase) {
    ERR_clear_error();
    // The PEM writer takes the length as an int, so a larger size would not survive the cast
    // below.
    if (passphrase.size() > static_cast<std::size_t>(INT_MAX)) {
        throw core::Error("passphrase too long")
            .with_context("failed to encrypt private key to PEM");
    }
    auto bio = memory_bio();
    // data() is non-null even for an empty passphrase; a null pointer would send OpenSSL to its
    // default callback, which may prompt.
    std::string pass(passphrase);
    const int ok =
        PEM_write_bio_PKCS8PrivateKey(bio.get(), const_cast<EVP_PKEY*>(key), EVP_aes_256_cbc(),
                                      pass.data(), static_cast<int>(pass.size()), nullptr, nullptr);
    // Wiped before the check so that the failure path clears the copy too.
    wipe(pass);
    if (ok != 1) throw_openssl("failed to encrypt private key to PEM");
    return take_pem(bio.get());
}

PKey decrypt_private_key_pem(std::string_view pem, std::string_view passphrase) {
    ERR_clear_error();
    auto bio = memory_bio(pem);
    Passphrase pass{passphrase};
    PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, passphrase_cb, &pass));
    if (!key) throw_openssl("failed to decrypt private key");
    return key;
}

std::string private_key_to_pem(const EVP_PKEY* key) {
    ERR_clear_error();
    auto bio = memory_bio();
    // A null cipher writes the key unencrypted, so no passphrase is asked for.
    if (PEM_write_bio_PKCS8PrivateKey(bio.get(), const_cast<EVP_PKEY*>(key), nullptr, nullptr, 0,
                                      nullptr, nullptr) != 1) {
        throw_openssl("failed to write private key PEM");
    }
    return take_pem(bio.get());
}

PKey private_key_from_pem(std::string_view pem) {
    return pem_read<PKey>(pem, PEM_read_bio_PrivateKey, "private key");
}

std::string public_key_pem(const EVP_PKEY* key) {
    return pem_write(key, PEM_write_bio_PUBKEY, "public key");
}

Bytes public_key_der(const EVP_PKEY* key) {
    return der_write(key, i2d_PUBKEY, "public key");
}

PKey public_key_from_pem(std::string_view pem) {
    return pem_read<PKey>(pem, PEM_read_bio_PUBKEY, "public key");
}

bool same_public_key(const EVP_PKEY* a, const EVP_PKEY* b) {
    // EVP_PKEY_eq gives 0 for different keys and a negative value for differing types or an
    // unsupported comparison; only 1 counts as the same.
    const int r = EVP_PKEY_eq(a, b);
    ERR_clear_error();
    return r == 1;
}

}  // namespace crypto
