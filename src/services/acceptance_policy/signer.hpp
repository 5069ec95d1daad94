#pragma once
// The acceptance-policy signer: an ECDSA P-256 key kept encrypted in the CA
// keystore row "acceptance-policy-signer", the canonical bytes of an
// envelope that are signed, and the key's identifiers.
//
// Threading: the service is immutable after start-up; sign() may run on
// any number of threads at once.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "acceptance_policy/v1.hpp"
#include "crypto/openssl.hpp"
#include "db/base/pool.hpp"

namespace services::acceptance_policy {

namespace wire_ap = wire::acceptance_policy::v1;

inline constexpr const char* kSignerKeystoreId = "acceptance-policy-signer";

class SigningKeyService {
  public:
    virtual ~SigningKeyService() = default;
    virtual const std::string& active_kid() const = 0;
    virtual const std::string& alg() const = 0;
    virtual const std::string& verifying_public_key_pem() const = 0;
    // The raw 64-byte r||s signature of `payload`.
    virtual crypto::Bytes sign(crypto::ByteView payload) const = 0;
    // The signature of the parts' concatenation; this one puts them
    // together and signs that.
    virtual crypto::Bytes sign_parts(std::span<const crypto::ByteView> parts) const;
};

class KeystoreSigningKeyService final : public SigningKeyService {
  public:
    static std::shared_ptr<KeystoreSigningKeyService> from_key(crypto::PKey key);
    const std::string& active_kid() const override { return kid_; }
    const std::string& alg() const override { return alg_; }
    const std::string& verifying_public_key_pem() const override { return public_pem_; }
    crypto::Bytes sign(crypto::ByteView payload) const override;
    // Hashes the parts in turn: a fleet's envelope is megabytes.
    crypto::Bytes sign_parts(std::span<const crypto::ByteView> parts) const override;

  private:
    KeystoreSigningKeyService() = default;
    std::string kid_;
    std::string public_pem_;
    crypto::PKey key_;
    const std::string alg_ = "ES256";
};

// Lower-case hex SHA-256 of the key's SubjectPublicKeyInfo DER.
std::string public_key_fingerprint_hex(std::string_view public_key_pem);
// The first 16 characters of the fingerprint.
std::string derive_kid(std::string_view public_key_pem);
// RFC 8785 bytes of the envelope with the signature's value blanked.
std::string canonical_payload(const wire_ap::Envelope& envelope);
// Fills alg, kid and value (standard Base64 of the raw signature).
wire_ap::Envelope sign_envelope(const SigningKeyService& signer, wire_ap::Envelope envelope);

// Reads the keystore row and opens its key, or generates, seals and stores
// a new one (INFO "acceptance-policy signer generated and persisted").
std::shared_ptr<KeystoreSigningKeyService> load_or_generate_acceptance_signer(
    db::Pool& pool, std::string_view ca_passphrase);

}  // namespace services::acceptance_policy
