/*
 * Makes and checks ES256 signatures by translating between OpenSSL's DER-encoded ECDSA signature
 * and the fixed-width r ‖ s form. Signing hashes the parts, takes DER from OpenSSL, then splits
 * out r and s and pads each; verifying rebuilds DER from the two halves and hands it back to
 * OpenSSL. Both check the curve through ec_curve_of before the key is used: signing throws on a
 * mismatch, verifying answers false.
 */
#include "crypto/es256.hpp"

#include <openssl/err.h>

#include <climits>
#include <string>

#include "core/error.hpp"
#include "crypto/keys.hpp"

namespace crypto {

namespace {

constexpr int kComponent = 32;

void require_p256(const EVP_PKEY* key) {
    if (ec_curve_of(key) != EcCurve::P256) throw core::Error("ES256 needs a P-256 key");
}

}  // namespace

Bytes es256_component(const BIGNUM* value) {
    const int len = BN_num_bytes(value);
    if (len > kComponent) {
        throw core::Error("ES256 signature component is " + std::to_string(len) +
                          " bytes; expected ≤ " + std::to_string(kComponent));
    }
    // BN_bn2binpad keeps the leading zeros that a plain big-endian dump drops: a 31-byte value
    // becomes one zero byte and its 31 bytes, so r and s stay at fixed offsets.
    Bytes out(kComponent);
    if (BN_bn2binpad(value, out.data(), kComponent) != kComponent) {
        throw_openssl("ES256 signature component encoding failed");
    }
    return out;
}

Bytes sign_es256(const EVP_PKEY* key, ByteView payload) {
    return sign_es256(key, std::span<const ByteView>(&payload, 1));
}

Bytes sign_es256(const EVP_PKEY* key, std::span<const ByteView> parts) {
    require_p256(key);
    ERR_clear_error();
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr,
                                   const_cast<EVP_PKEY*>(key)) != 1) {
        throw_openssl("ES256 signer set-up failed");
    }
    // An empty part adds nothing to the hash and its data() may be null, so it is skipped.
    for (const auto& part : parts)
        if (!part.empty() && EVP_DigestSignUpdate(ctx.get(), part.data(), part.size()) != 1)
            throw_openssl("ES256 signing failed");
    std::size_t der_len = 0;
    if (EVP_DigestSignFinal(ctx.get(), nullptr, &der_len) != 1) {
        throw_openssl("ES256 signing failed");
    }
    // The first call gives only an upper bound, 72 bytes for P-256 DER; the second sets der_len to
    // the true length, which decoding must use.
    Bytes der(der_len);
    if (EVP_DigestSignFinal(ctx.get(), der.data(), &der_len) != 1) {
        throw_openssl("ES256 signing failed");
    }
    const unsigned char* p = der.data();
    EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
    if (!sig) throw_openssl("ES256 signature decoding failed");
    Bytes r = es256_component(ECDSA_SIG_get0_r(sig.get()));
    const Bytes s = es256_component(ECDSA_SIG_get0_s(sig.get()));
    r.insert(r.end(), s.begin(), s.end());
    return r;
}

bool verify_es256(const EVP_PKEY* key, ByteView payload, ByteView signature) {
    if (signature.size() != 2 * kComponent || ec_curve_of(key) != EcCurve::P256) return false;
    EcdsaSig sig(ECDSA_SIG_new());
    Bn r(BN_bin2bn(signature.data(), kComponent, nullptr));
    Bn s(BN_bin2bn(signature.data() + kComponent, kComponent, nullptr));
    // ECDSA_SIG_set0 takes ownership only on success; on failure r and s still free themselves.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
        ERR_clear_error();
        return false;
    }
    // The signature object owns r and s now.
    (void)r.release();
    (void)s.release();
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
    if (der_len <= 0 || der == nullptr) {
        ERR_clear_error();
        return false;
    }
    // i2d_ECDSA_SIG allocated der, so nothing may return between here and OPENSSL_free.
    MdCtx ctx(EVP_MD_CTX_new());
    const bool ok = ctx &&
                    EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr,
                                         const_cast<EVP_PKEY*>(key)) == 1 &&
                    EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(der_len),
                                     payload.data(), payload.size()) == 1;
    OPENSSL_free(der);
    ERR_clear_error();
    return ok;
}

}  // namespace crypto
