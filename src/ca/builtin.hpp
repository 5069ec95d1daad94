#pragma once
// The built-in two-tier CA held in memory: root (with its key unless the
// root lives offline after a key ceremony), intermediate with its key, the
// key algorithm, the order key and the revocation list.
//
// Threading: the record is shared behind CaLock. Issuing, revoking, CRL and
// OCSP work and the accessors are const and run under the read side; only
// rotate_intermediate and load_new_intermediate need the write side. The
// revocation list has a mutex of its own so revocations are recorded under
// the read side. OCSP is answered on the listeners' I/O threads under the
// read side, so whatever holds the write side must not wait on files, the
// database or the network (and should make new keys before taking it).
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ca/blocks.hpp"
#include "ca/cert_info.hpp"
#include "ca/error.hpp"
#include "ca/keystore.hpp"
#include "ca/ocsp_cache.hpp"
#include "ca/order.hpp"
#include "ca/policy.hpp"
#include "crypto/openssl.hpp"
#include "db/base/pool.hpp"

namespace ca {

struct IssuedCertificate {
    std::string cert_pem;
    std::string key_pem;    // unencrypted PKCS#8 when the CA made the key; wiped on destruction
    std::string chain_pem;  // empty when the chain could not be written
    CertificateInfo info;

    IssuedCertificate() = default;
    IssuedCertificate(IssuedCertificate&&) = default;
    IssuedCertificate& operator=(IssuedCertificate&&) = default;
    ~IssuedCertificate();
};

// Records a certificate the CA issued for the Ostrel itself (NATS server,
// NATS client, enrollment listener) in `ca_certs`, as every certificate it
// issues is, so revocation and OCSP can name it. Context "record issued
// certificate".
void record_issued_certificate(db::Pool& pool, const IssuedCertificate& issued);

struct IssuerNames {
    std::string issuer;     // first CN of the issuer, empty when none
    std::string issuer_dn;  // RFC 2253
};
IssuerNames leaf_issuer_names(std::string_view pem);

struct RevokedEntry {
    std::string serial;
    std::string reason;
    std::chrono::system_clock::time_point revoked_at;
};

struct OcspStatus {
    bool revoked = false;
    std::string reason;
    std::chrono::system_clock::time_point revoked_at;
};

class BuiltinCA {
  public:
    // A fresh CA: no files, no database.
    static std::unique_ptr<BuiltinCA> init_with_algo(std::string_view passphrase,
                                                     KeyAlgorithm algo);

    // Opens the CA from its directory, the keystore, or generates it on first
    // boot; see the start-up order in builtin.cpp.
    static std::unique_ptr<BuiltinCA> init_persistent(const std::string& dir,
                                                      std::string_view passphrase, db::Pool& pool,
                                                      std::optional<std::string> ca_url);

    BuiltinCA(const BuiltinCA&) = delete;
    BuiltinCA& operator=(const BuiltinCA&) = delete;

    std::string root_cert_pem() const;
    CertificateInfo root_cert_info() const;
    // SHA-256 of the intermediate's DER, 64 lower-case hex digits.
    std::string pin_fingerprint() const;
    // Intermediate PEM followed by root PEM.
    std::string chain_pem() const;
    // Where a leaf finds its issuer (AIA caIssuers): the chain of the
    // intermediate that signs it, named by that intermediate's pin
    // fingerprint, so it stays fetchable after a rotation.
    static constexpr const char* kIssuerChainPath = "/api/ca/chain/";
    // The chain of the current or a retired, still valid intermediate whose
    // pin fingerprint is `fingerprint` (hex, any case); none for another.
    std::optional<std::string> chain_pem_of(std::string_view fingerprint) const;
    std::string intermediate_cert_pem() const;
    CertificateInfo intermediate_cert_info() const;
    std::size_t revocation_count() const;

    bool has_root_key() const { return root_key_ != nullptr; }
    KeyAlgorithm algo() const { return algo_; }
    const std::optional<std::string>& ca_url() const { return ca_url_; }
    const OrderKey& order_key() const { return order_hmac_key_; }
    X509* intermediate_cert() const { return intermediate_cert_.get(); }
    const EVP_PKEY* intermediate_key() const { return intermediate_key_.get(); }
    X509* root_cert() const { return root_cert_.get(); }

    // Issuing. issue_from_order verifies the order first and marks it
    // fulfilled once the certificate exists.
    IssuedCertificate issue_from_order(IssuanceOrder& order) const;
    IssuedCertificate issue_from_profile(const policy::CertProfile& profile) const;
    IssuedCertificate sign_client_csr(std::string_view csr_pem, std::uint32_t validity_days) const;

    // Revocation. Serials are normalised first; rows whose serial is not hex
    // are skipped with a warning so they cannot stop the CRL. A serial's
    // first revocation is kept: a later one (or a later row) changes
    // neither its time nor its reason. Revoking drops the serial's cached
    // OCSP answers before it returns.
    void load_revocations(const std::vector<keystore::RevocationRow>& rows) const;
    void revoke(std::string_view serial, std::string_view reason) const;
    // Takes back a revoke() whose database record did not commit, so the
    // list never holds what a restart would forget.
    void withdraw_revocation(std::string_view serial) const;
    std::string get_crl() const;
    OcspStatus check_ocsp(std::string_view serial) const;
    // The certificates the CA has a record of (`ca_certs`, loaded at
    // start-up) and those it signed since, each under the key that signed
    // it: OCSP answers "unknown" for a serial of no record, and for one
    // asked of another issuer than its own (the intermediates share a name),
    // so neither a forged serial nor a retired intermediate's leaf named
    // under the current one is "good".
    void load_issued(const std::vector<keystore::CaCertPemRow>& rows) const;
    // One certificate recorded since (by this process or another).
    void learn_issued(const keystore::CaCertPemRow& row) const;
    std::vector<std::uint8_t> build_ocsp_response(std::span<const std::uint8_t> request_der) const;
    // The answer build_ocsp_response keeps for this request, copied into
    // `out`; false when none is kept. Needs no side of the lock: it reads
    // only the answer cache, which has locks of its own.
    bool cached_ocsp_response(std::span<const std::uint8_t> request_der, std::string& out) const;

    // Intermediate replacement (write side of the lock).
    std::pair<std::string, CertificateInfo> rotate_intermediate();
    // The same in two halves, so that the slow key generation runs under the
    // read side: make the new key and certificate (needs the root key), then
    // swap them in under the write side.
    struct NewIntermediate {
        crypto::PKey key;
        crypto::X509Ptr cert;
    };
    NewIntermediate make_new_intermediate() const;
    std::pair<std::string, CertificateInfo> install_new_intermediate(NewIntermediate next);
    CertificateInfo load_new_intermediate(crypto::PKey key, crypto::X509Ptr cert);

    // Intermediates replaced by a rotation keep answering OCSP and the CRL
    // for what they signed until they expire. An installed intermediate
    // passes its predecessor here; start-up adds the keystore's copies
    // (rows named by retired_intermediate_id) that still verify.
    static std::string retired_intermediate_id(std::string_view fingerprint);
    void load_retired_intermediates(const std::vector<keystore::CaKeyRow>& rows,
                                    std::string_view passphrase);
    // The retired intermediates still valid, as PEM, oldest first.
    std::vector<std::string> retired_intermediate_pems() const;

  private:
    BuiltinCA() = default;
    struct LeafSpec;
    IssuedCertificate sign_leaf(const LeafSpec& spec) const;

    crypto::PKey root_key_;
    OrderKey order_hmac_key_{};
    std::optional<std::string> ca_url_;
    crypto::X509Ptr root_cert_;
    crypto::PKey intermediate_key_;
    crypto::X509Ptr intermediate_cert_;
    struct Retired {
        crypto::PKey key;
        crypto::X509Ptr cert;
        KeyAlgorithm algo;
    };
    std::vector<Retired> retired_;
    void retire_current();
    // The loaded intermediate must match its key (else `mismatch`); the
    // algorithm and the order key follow from it.
    void settle_intermediate(const std::string& mismatch, std::string_view passphrase);
    std::string crl_for(X509* issuer, EVP_PKEY* key, KeyAlgorithm algo) const;
    mutable std::mutex revocations_mu_;
    mutable std::map<std::string, RevokedEntry> revocations_;
    void note_issued(X509* cert) const;
    // The key that signed `leaf` (its authority key identifier, else the
    // intermediate of ours whose key verifies it); empty when none.
    std::string signing_key_of(X509* leaf) const;
    void record_issued(std::string serial, std::string key_id) const;
    mutable std::mutex issued_mu_;
    // canonical serial -> the key identifiers it was recorded under
    mutable std::unordered_map<std::string, std::vector<std::string>> issued_;
    mutable OcspAnswerCache ocsp_cache_;
    KeyAlgorithm algo_ = KeyAlgorithm::EcdsaP256;
};

// The shared read-write lock around the record. No guard is held across a
// suspension point: every use is one synchronous call.
class CaLock {
  public:
    explicit CaLock(std::unique_ptr<BuiltinCA> ca) : ca_(std::move(ca)) {}

    template <class F>
    decltype(auto) read(F&& fn) const {
        std::shared_lock lock(mu_);
        return std::forward<F>(fn)(static_cast<const BuiltinCA&>(*ca_));
    }
    template <class F>
    decltype(auto) write(F&& fn) {
        std::unique_lock lock(mu_);
        return std::forward<F>(fn)(*ca_);
    }
    // A kept OCSP answer without the read side: every OCSP request of the
    // listeners' threads would otherwise write the lock's one counter. A
    // rotation clears the kept answers once its new key is in.
    bool cached_ocsp(std::span<const std::uint8_t> request_der, std::string& out) const {
        return ca_->cached_ocsp_response(request_der, out);
    }

  private:
    mutable std::shared_mutex mu_;
    std::unique_ptr<BuiltinCA> ca_;
};

using CaLockPtr = std::shared_ptr<CaLock>;

// OCSP helpers.
int reason_to_ocsp_code(std::string_view reason);
std::vector<std::uint8_t> ocsp_error_response(int status);

}  // namespace ca
