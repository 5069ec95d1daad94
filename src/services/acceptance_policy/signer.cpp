/*
 * Signs acceptance-policy envelopes with ES256 and looks after the key that does it.
 * load_or_generate_acceptance_signer yields a service built by from_key, and sign_envelope takes
 * such a service, signs the envelope's canonical bytes and puts the Base64 signature into the
 * envelope it returns. The key id is derived from the public key alone, so a key reloaded after a
 * restart gets the same id.
 */
#include "services/acceptance_policy/signer.hpp"

#include "ca/keystore.hpp"
#include "ca/persistence.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "crypto/es256.hpp"
#include "crypto/keys.hpp"
#include "crypto/primitives.hpp"

namespace services::acceptance_policy {
namespace {
constexpr std::string_view kTarget = "korvane_ostrel::acceptance_policy";
}

std::shared_ptr<KeystoreSigningKeyService> KeystoreSigningKeyService::from_key(crypto::PKey key) {
    std::shared_ptr<KeystoreSigningKeyService> s(new KeystoreSigningKeyService());
    // The PEM and the kid are taken while `key` still owns the key; the move into the service
    // comes last.
    s->public_pem_ = core::with_context("encode public key as PEM",
                                        [&] { return crypto::public_key_pem(key.get()); });
    s->kid_ = derive_kid(s->public_pem_);
    s->key_ = std::move(key);
    return s;
}

crypto::Bytes KeystoreSigningKeyService::sign(crypto::ByteView payload) const {
    return crypto::sign_es256(key_.get(), payload);
}

crypto::Bytes KeystoreSigningKeyService::sign_parts(std::span<const crypto::ByteView> parts) const {
    return crypto::sign_es256(key_.get(), parts);
}

crypto::Bytes SigningKeyService::sign_parts(std::span<const crypto::ByteView> parts) const {
    crypto::Bytes whole;
    for (const auto& part : parts) whole.insert(whole.end(), part.begin(), part.end());
    return sign(whole);
}

std::string public_key_fingerprint_hex(std::string_view public_key_pem) {
    auto key = core::with_context("parse signer public key PEM",
                                  [&] { return crypto::public_key_from_pem(public_key_pem); });
    // Hashing the DER encoding of the parsed key, not the PEM text, keeps line wrapping in the PEM
    // from changing the fingerprint.
    auto der =
        core::with_context("encode SPKI DER", [&] { return crypto::public_key_der(key.get()); });
    return core::hex_encode(crypto::sha256(crypto::ByteView(der.data(), der.size())));
}

std::string derive_kid(std::string_view public_key_pem) {
    // Sixteen hex characters stand for the first 8 of the hash's 32 bytes.
    return public_key_fingerprint_hex(public_key_pem).substr(0, 16);
}

std::string canonical_payload(const wire_ap::Envelope& envelope) {
    return core::with_context("canonicalize acceptance-policy envelope (RFC 8785)",
                              [&] { return wire_ap::signing_input(envelope); });
}

wire_ap::Envelope sign_envelope(const SigningKeyService& signer, wire_ap::Envelope envelope) {
    // alg and kid must be set before the payload is built, so that the signature covers them; the
    // value stays blank until the signature exists.
    envelope.signature = {signer.alg(), signer.active_kid(), ""};
    const auto payload = canonical_payload(envelope);
    const auto raw = signer.sign(crypto::view(payload));
    envelope.signature.value = core::base64_encode(std::span<const std::uint8_t>(raw));
    return envelope;
}

std::shared_ptr<KeystoreSigningKeyService> load_or_generate_acceptance_signer(
    db::Pool& pool, std::string_view ca_passphrase) {
    auto row = core::with_context("read acceptance-policy signer from keystore", [&] {
        return ca::keystore::get_ca_key(pool, kSignerKeystoreId);
    });
    // A stored key that fails to decrypt is not replaced: no handler here turns that error into
    // generating a new one. A row without a key does lead to generation.
    if (row && row->key_pem) {
        auto key = core::with_context("decrypt acceptance-policy signer key", [&] {
            return ca::persistence::decrypt_key_pem(*row->key_pem, ca_passphrase);
        });
        return KeystoreSigningKeyService::from_key(std::move(key));
    }
    auto key = core::with_context("generate P-256 key",
                                  [&] { return crypto::generate_ec_key(crypto::EcCurve::P256); });
    auto sealed = core::with_context("encrypt new signer key", [&] {
        return ca::persistence::encrypt_key_pem(key.get(), ca_passphrase);
    });
    auto service = KeystoreSigningKeyService::from_key(std::move(key));
    const auto fingerprint = public_key_fingerprint_hex(service->verifying_public_key_pem());
    // The key is stored before the service is handed out, so a key that could not be saved signs
    // nothing.
    core::with_context("persist acceptance-policy signer", [&] {
        ca::keystore::upsert_ca_key(pool, kSignerKeystoreId, sealed,
                                    service->verifying_public_key_pem(), "ecdsa-p256", fingerprint);
    });
    logging::info(kTarget, "acceptance-policy signer generated and persisted",
                  {{"kid", service->active_kid()}});
    return service;
}

}  // namespace services::acceptance_policy
