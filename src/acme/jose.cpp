/*
 * Builds the signed JSON that ACME requests carry. jwk_of turns the account key into its public
 * JWK, which jwk_thumbprint hashes and dns01_txt_value joins to a challenge token. Both JWS
 * builders encode header and payload, authenticate the two texts joined by a dot, and put those
 * same texts into the result. Nothing is kept between calls.
 */
#include "acme/jose.hpp"

#include <openssl/core_names.h>

#include "core/encoding.hpp"
#include "crypto/es256.hpp"
#include "crypto/keys.hpp"
#include "crypto/primitives.hpp"

namespace acme {

std::string b64url(std::string_view data) {
    return core::base64_encode(data, core::kBase64UrlNoPad);
}
std::string b64url(crypto::ByteView data) {
    return core::base64_encode(data, core::kBase64UrlNoPad);
}

nlohmann::ordered_json jwk_of(const EVP_PKEY* key) {
    if (crypto::ec_curve_of(key) != crypto::EcCurve::P256)
        throw core::Error("ACME account keys are P-256 keys");
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
        // The first call may have allocated X before the second failed; BN_free accepts null when
        // X itself was the failure.
        BN_free(x);
        crypto::throw_openssl("read the account key's public point");
    }
    crypto::Bn bx(x), by(y);
    nlohmann::ordered_json jwk;
    // ordered_json keeps insertion order, so reordering these four assignments would change every
    // thumbprint.
    jwk["crv"] = "P-256";
    jwk["kty"] = "EC";
    jwk["x"] = b64url(crypto::es256_component(bx.get()));
    jwk["y"] = b64url(crypto::es256_component(by.get()));
    return jwk;
}

std::string jwk_thumbprint(const EVP_PKEY* key) {
    // dump() without arguments writes no whitespace, as the canonical form requires; the 32-byte
    // digest becomes 43 characters.
    const auto digest = crypto::sha256(crypto::view(jwk_of(key).dump()));
    return b64url(crypto::ByteView(digest));
}

crypto::Bytes raw_es256_signature(crypto::ByteView der) {
    ERR_clear_error();
    // d2i_ECDSA_SIG advances the pointer it is given, hence the copy.
    const unsigned char* p = der.data();
    crypto::EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig) crypto::throw_openssl("decode DER ECDSA signature");
    crypto::Bytes out(64);
    const BIGNUM* parts[2] = {ECDSA_SIG_get0_r(sig.get()), ECDSA_SIG_get0_s(sig.get())};
    for (int i = 0; i < 2; ++i) {
        // BN_num_bytes ignores leading zeros: a DER integer of 00 plus 32 bytes counts as 32 and
        // passes. A 31-byte value is padded with one zero in front, so s starts at offset 32
        // whatever the length of r.
        if (BN_num_bytes(parts[i]) > 32) throw core::Error("ES256 signature component too large");
        BN_bn2binpad(parts[i], out.data() + 32 * i, 32);
    }
    return out;
}

std::string sign_es256_jws(const EVP_PKEY* key, const nlohmann::ordered_json& protected_header,
                           std::string_view payload) {
    // The signature covers these exact strings, so they are encoded once and reused in the body.
    const std::string protected_b64 = b64url(protected_header.dump());
    const std::string payload_b64 = b64url(payload);
    const std::string input = protected_b64 + "." + payload_b64;
    const auto signature = crypto::sign_es256(key, crypto::view(input));
    nlohmann::ordered_json body;
    body["protected"] = protected_b64;
    body["payload"] = payload_b64;
    body["signature"] = b64url(crypto::ByteView(signature));
    return body.dump();
}

nlohmann::ordered_json eab_binding(const std::string& eab_kid, crypto::ByteView hmac_key,
                                   const nlohmann::ordered_json& account_jwk,
                                   const std::string& new_account_url) {
    nlohmann::ordered_json header;
    header["alg"] = "HS256";
    header["kid"] = eab_kid;
    header["url"] = new_account_url;
    const std::string protected_b64 = b64url(header.dump());
    const std::string payload_b64 = b64url(account_jwk.dump());
    const auto mac = crypto::hmac_sha256(hmac_key, crypto::view(protected_b64 + "." + payload_b64));
    nlohmann::ordered_json binding;
    binding["protected"] = protected_b64;
    binding["payload"] = payload_b64;
    binding["signature"] = b64url(crypto::ByteView(mac));
    return binding;
}

std::string dns01_txt_value(const std::string& token, const EVP_PKEY* account_key) {
    const auto digest = crypto::sha256(crypto::view(token + "." + jwk_thumbprint(account_key)));
    return b64url(crypto::ByteView(digest));
}

}  // namespace acme
