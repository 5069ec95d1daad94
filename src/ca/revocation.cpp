// BuiltinCA: the revocation list, the CRL and the OCSP responder.
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>

#include "ca/builtin.hpp"
#include "ca/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace ca {

namespace {

using SysClock = std::chrono::system_clock;

constexpr std::size_t kMaxOcspRequest = 8192;

crypto::Asn1Time asn1_time(SysClock::time_point t) {
    crypto::Asn1Time out(ASN1_TIME_set(nullptr, SysClock::to_time_t(t)));
    if (!out) throw CaError::openssl_from_queue();
    return out;
}

std::vector<std::uint8_t> der_of(OCSP_RESPONSE* resp, const char* what) {
    unsigned char* buf = nullptr;
    const int len = i2d_OCSP_RESPONSE(resp, &buf);
    if (len <= 0 || !buf) throw CaError::internal(what);
    std::vector<std::uint8_t> out(buf, buf + len);
    OPENSSL_free(buf);
    return out;
}

// Frees the request and the response under construction on every path.
struct OcspGuard {
    crypto::OcspRequest request;
    crypto::OcspBasicResp basic;
};

// The issuer part of a CertID for our intermediate under `md`, hashed once
// per thread and issuer; it holds a reference on the certificate, so a
// certificate at the same address is the same one.
const OCSP_CERTID* own_issuer_id(X509* issuer, const EVP_MD* md) {
    struct Kept {
        crypto::X509Ptr issuer;
        const EVP_MD* md = nullptr;
        crypto::OcspCertId id;
    };
    thread_local std::vector<Kept> kept;
    for (const auto& k : kept) {
        if (k.issuer.get() == issuer && k.md == md) return k.id.get();
    }
    crypto::OcspCertId id(OCSP_cert_to_id(md, nullptr, issuer));
    if (!id || X509_up_ref(issuer) != 1) return nullptr;
    // A few digests and an intermediate or two per thread; start over past that.
    if (kept.size() >= 8) kept.clear();
    kept.push_back(Kept{crypto::X509Ptr(issuer), md, std::move(id)});
    return kept.back().id.get();
}

// A signing context for `key`, copied from one this thread set up before:
// setting one up fetches the algorithms through OpenSSL's shared method
// store, which costs several signatures' worth and does not scale across
// threads. The template holds a reference on its key, so a key at the same
// address is the same key.
crypto::MdCtx signing_context(EVP_PKEY* key, const EVP_MD* md) {
    struct Template {
        EVP_PKEY* key = nullptr;
        const EVP_MD* md = nullptr;
        crypto::MdCtx ctx;
    };
    thread_local Template tpl;
    if (tpl.key != key || tpl.md != md || !tpl.ctx) {
        crypto::MdCtx fresh(EVP_MD_CTX_new());
        if (!fresh || EVP_DigestSignInit(fresh.get(), nullptr, md, nullptr, key) != 1) {
            throw CaError::internal("EVP_DigestSignInit (OCSP) failed");
        }
        tpl = Template{key, md, std::move(fresh)};
    }
    crypto::MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_MD_CTX_copy_ex(ctx.get(), tpl.ctx.get()) != 1) {
        throw CaError::internal("EVP_MD_CTX_copy_ex (OCSP) failed");
    }
    return ctx;
}

}  // namespace

int reason_to_ocsp_code(std::string_view reason) {
    const std::string r = core::to_lower(reason);
    auto forms = [&](std::string_view table) {
        std::string spaced(table), joined;
        std::replace(spaced.begin(), spaced.end(), '_', ' ');
        for (char c : table) {
            if (c != '_') joined += c;
        }
        return r == table || r == spaced || r == joined;
    };
    if (forms("key_compromise")) return 1;
    if (forms("ca_compromise")) return 2;
    if (forms("affiliation_changed")) return 3;
    if (r == "superseded") return 4;
    if (forms("cessation_of_operation")) return 5;
    return 0;
}

std::vector<std::uint8_t> ocsp_error_response(int status) {
    crypto::OcspResponse resp(OCSP_response_create(status, nullptr));
    if (!resp) throw CaError::internal("OCSP_response_create (error response) failed");
    return der_of(resp.get(), "i2d_OCSP_RESPONSE (error response) failed");
}

void BuiltinCA::load_revocations(const std::vector<keystore::RevocationRow>& rows) const {
    std::lock_guard lock(revocations_mu_);
    for (const auto& row : rows) {
        auto serial = core::canonical_serial(row.cert_serial);
        if (!serial) {
            log::log_event(log::Level::warn,
                           "persisted revocation has a serial that is not hexadecimal; skipped",
                           {{"serial", row.cert_serial}});
            continue;
        }
        // The first revocation of a serial is the one published.
        if (revocations_.count(*serial)) continue;
        auto when = core::parse_rfc3339(row.revoked_at);
        revocations_[*serial] = {*serial, row.reason, when ? *when : SysClock::now()};
    }
    ocsp_cache_.clear();
}

void BuiltinCA::revoke(std::string_view serial, std::string_view reason) const {
    auto normal = core::canonical_serial(serial);
    if (!normal) {
        throw CaError::internal("serial " + std::string(serial) + " is not a hexadecimal number");
    }
    {
        // A revoked serial keeps its first time and reason.
        std::lock_guard lock(revocations_mu_);
        revocations_.try_emplace(*normal,
                                 RevokedEntry{*normal, std::string(reason), SysClock::now()});
    }
    ocsp_cache_.drop_serial(*normal);
}

void BuiltinCA::withdraw_revocation(std::string_view serial) const {
    auto normal = core::canonical_serial(serial);
    if (!normal) return;
    {
        std::lock_guard lock(revocations_mu_);
        revocations_.erase(*normal);
    }
    ocsp_cache_.drop_serial(*normal);
}

OcspStatus BuiltinCA::check_ocsp(std::string_view serial) const {
    auto normal = core::canonical_serial(serial);
    if (!normal) return {};
    std::lock_guard lock(revocations_mu_);
    auto it = revocations_.find(*normal);
    if (it == revocations_.end()) return {};
    return {true, it->second.reason, it->second.revoked_at};
}

namespace {

std::string octets(const ASN1_OCTET_STRING* s) {
    return s ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<std::size_t>(ASN1_STRING_length(s)))
             : std::string();
}

// The key identifier an issuer's leaves carry: its subject key identifier,
// else the SHA-1 of its key (what OpenSSL writes into them then).
std::string key_id_of(X509* issuer) {
    if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(issuer)) return octets(ski);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_pubkey_digest(issuer, EVP_sha1(), md, &len) != 1) {
        ERR_clear_error();
        return {};
    }
    return std::string(reinterpret_cast<const char*>(md), len);
}

std::string hex_of_serial(const ASN1_INTEGER* serial) {
    crypto::Bn bn(ASN1_INTEGER_to_BN(serial, nullptr));
    if (!bn) throw CaError::internal("serial conversion: " + crypto::openssl_error_text());
    char* hex = BN_bn2hex(bn.get());
    if (!hex) throw CaError::internal("serial hex: " + crypto::openssl_error_text());
    std::string text = hex;
    OPENSSL_free(hex);
    return text;
}

}  // namespace

std::string BuiltinCA::signing_key_of(X509* leaf) const {
    if (const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(leaf)) return octets(aki);
    std::vector<X509*> ours{intermediate_cert_.get()};
    for (const auto& r : retired_) ours.push_back(r.cert.get());
    for (X509* issuer : ours) {
        if (issuer && X509_verify(leaf, X509_get0_pubkey(issuer)) == 1) return key_id_of(issuer);
    }
    ERR_clear_error();
    return {};
}

void BuiltinCA::record_issued(std::string serial, std::string key_id) const {
    bool added = false;
    {
        std::lock_guard lock(issued_mu_);
        auto& keys = issued_[serial];
        if (!key_id.empty() && std::find(keys.begin(), keys.end(), key_id) == keys.end()) {
            keys.push_back(std::move(key_id));
            added = true;
        }
    }
    // An "unknown" answered before the record existed must not be served again.
    if (added) ocsp_cache_.drop_serial(serial);
}

namespace {

// A record's serial and signing key; a PEM that does not parse signs nothing.
template <class KeyOf>
std::optional<std::pair<std::string, std::string>> record_of(const keystore::CaCertPemRow& row,
                                                             KeyOf&& key_of) {
    auto serial = core::canonical_serial(row.serial);
    if (!serial) return std::nullopt;
    std::string key;
    try {
        if (!row.cert_pem.empty()) key = key_of(crypto::x509_from_pem(row.cert_pem).get());
    } catch (const std::exception&) {
        ERR_clear_error();
    }
    return std::make_pair(std::move(*serial), std::move(key));
}

}  // namespace

void BuiltinCA::load_issued(const std::vector<keystore::CaCertPemRow>& rows) const {
    const auto key_of = [this](X509* leaf) { return signing_key_of(leaf); };
    for (const auto& row : rows) {
        if (auto r = record_of(row, key_of)) {
            std::lock_guard lock(issued_mu_);
            auto& keys = issued_[r->first];
            if (!r->second.empty() && std::find(keys.begin(), keys.end(), r->second) == keys.end())
                keys.push_back(std::move(r->second));
        }
    }
    ocsp_cache_.clear();
}

void BuiltinCA::learn_issued(const keystore::CaCertPemRow& row) const {
    if (auto r = record_of(row, [this](X509* leaf) { return signing_key_of(leaf); }))
        record_issued(std::move(r->first), std::move(r->second));
}

void BuiltinCA::note_issued(X509* cert) const {
    record_issued(hex_of_serial(X509_get0_serialNumber(cert)), signing_key_of(cert));
}

// The current intermediate's CRL first (readers of one CRL take the first),
// then one per retired intermediate still valid. Every list carries the
// whole revocation list: serials are unique across the CA.
std::string BuiltinCA::get_crl() const {
    std::lock_guard lock(revocations_mu_);
    std::string pem = crl_for(intermediate_cert_.get(), intermediate_key_.get(), algo_);
    for (const auto& r : retired_) {
        if (X509_cmp_current_time(X509_get0_notAfter(r.cert.get())) <= 0) continue;
        pem += crl_for(r.cert.get(), r.key.get(), r.algo);
    }
    return pem;
}

std::string BuiltinCA::crl_for(X509* issuer, EVP_PKEY* key, KeyAlgorithm algo) const {
    ERR_clear_error();
    crypto::X509Crl crl(X509_CRL_new());
    if (!crl) throw CaError::internal("X509_CRL_new failed");
    const auto now = SysClock::now();
    auto this_update = asn1_time(now);
    auto next_update = asn1_time(now + std::chrono::hours(24 * 7));
    if (X509_CRL_set_version(crl.get(), 1) != 1 ||
        X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer)) != 1 ||
        X509_CRL_set1_lastUpdate(crl.get(), this_update.get()) != 1 ||
        X509_CRL_set1_nextUpdate(crl.get(), next_update.get()) != 1) {
        throw CaError::openssl_from_queue();
    }
    // The intermediates share one name; the key identifier tells a reader
    // which one signed this list.
    X509V3_CTX v3{};
    X509V3_set_ctx(&v3, issuer, nullptr, nullptr, crl.get(), 0);
    X509_EXTENSION* akid =
        X509V3_EXT_conf_nid(nullptr, &v3, NID_authority_key_identifier, "keyid:always");
    if (!akid) throw CaError::openssl_from_queue();
    const int added = X509_CRL_add_ext(crl.get(), akid, -1);
    X509_EXTENSION_free(akid);
    if (added != 1) throw CaError::openssl_from_queue();
    for (const auto& [serial, entry] : revocations_) {
        BIGNUM* raw = nullptr;
        if (BN_hex2bn(&raw, serial.c_str()) == 0) throw CaError::openssl_from_queue();
        crypto::Bn bn(raw);
        crypto::Asn1Integer number(BN_to_ASN1_INTEGER(bn.get(), nullptr));
        if (!number) throw CaError::openssl_from_queue();
        auto when = asn1_time(entry.revoked_at);
        crypto::X509Revoked rev(X509_REVOKED_new());
        if (!rev) throw CaError::internal("X509_REVOKED_new failed");
        if (X509_REVOKED_set_serialNumber(rev.get(), number.get()) != 1 ||
            X509_REVOKED_set_revocationDate(rev.get(), when.get()) != 1) {
            throw CaError::openssl_from_queue();
        }
        if (X509_CRL_add0_revoked(crl.get(), rev.get()) != 1) throw CaError::openssl_from_queue();
        rev.release();
    }
    X509_CRL_sort(crl.get());
    if (X509_CRL_sign(crl.get(), key, digest_for_algo(algo)) <= 0) {
        throw CaError::internal("X509_CRL_sign failed");
    }
    crypto::Bio bio(BIO_new(BIO_s_mem()));
    if (!bio) throw CaError::internal("BIO_new failed");
    if (PEM_write_bio_X509_CRL(bio.get(), crl.get()) != 1) {
        throw CaError::internal("PEM_write_bio_X509_CRL failed");
    }
    std::string pem = crypto::bio_text(bio.get());
    if (pem.empty()) throw CaError::internal("failed to read CRL PEM from BIO");
    return pem;
}

bool BuiltinCA::cached_ocsp_response(std::span<const std::uint8_t> request_der,
                                     std::string& out) const {
    return request_der.size() <= kMaxOcspRequest && ocsp_cache_.find_into(request_der, out);
}

std::vector<std::uint8_t> BuiltinCA::build_ocsp_response(
    std::span<const std::uint8_t> request_der) const {
    if (request_der.size() > kMaxOcspRequest) return ocsp_error_response(1);
    if (auto cached = ocsp_cache_.find(request_der)) return *cached;
    // Read before the status: a revocation from here on keeps this answer out of the cache.
    const auto epoch = ocsp_cache_.epoch();
    OcspGuard guard;
    const unsigned char* p = request_der.data();
    guard.request.reset(d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(request_der.size())));
    ERR_clear_error();
    if (!guard.request || OCSP_request_onereq_count(guard.request.get()) != 1) {
        return ocsp_error_response(1);
    }
    OCSP_ONEREQ* one = OCSP_request_onereq_get0(guard.request.get(), 0);
    OCSP_CERTID* cid = one ? OCSP_onereq_get0_id(one) : nullptr;
    ASN1_OCTET_STRING* name_hash = nullptr;
    ASN1_OBJECT* md_obj = nullptr;
    ASN1_OCTET_STRING* key_hash = nullptr;
    ASN1_INTEGER* serial = nullptr;
    if (!cid || OCSP_id_get0_info(&name_hash, &md_obj, &key_hash, &serial, cid) != 1 || !serial) {
        return ocsp_error_response(1);
    }
    const std::string serial_text = hex_of_serial(serial);

    int status = V_OCSP_CERTSTATUS_UNKNOWN;
    int reason = -1;
    crypto::Asn1Time revoked_at;
    const EVP_MD* md = md_obj ? EVP_get_digestbyobj(md_obj) : nullptr;
    bool ours = false;
    // A certificate of a retired intermediate is answered by that intermediate.
    X509* signer_cert = intermediate_cert_.get();
    EVP_PKEY* signer_key = intermediate_key_.get();
    KeyAlgorithm signer_algo = algo_;
    if (md && name_hash && key_hash) {
        const auto names_issuer = [&](X509* issuer) {
            const OCSP_CERTID* own = own_issuer_id(issuer, md);
            return own && OCSP_id_issuer_cmp(cid, own) == 0;
        };
        ours = names_issuer(signer_cert);
        for (std::size_t i = 0; !ours && i < retired_.size(); ++i) {
            const auto& r = retired_[i];
            if (X509_cmp_current_time(X509_get0_notAfter(r.cert.get())) <= 0) continue;
            if (!names_issuer(r.cert.get())) continue;
            ours = true;
            signer_cert = r.cert.get();
            signer_key = r.key.get();
            signer_algo = r.algo;
        }
    }
    ERR_clear_error();
    if (ours) {
        // Serials are unique across the CA, but a request may name another of
        // its intermediates than the certificate's own: that one knows it not.
        // A revoked serial of no record is still revoked.
        const auto key = key_id_of(signer_cert);
        bool recorded = false;
        bool by_this_issuer = false;
        if (const auto normal = core::canonical_serial(serial_text)) {
            std::lock_guard lock(issued_mu_);
            if (const auto it = issued_.find(*normal); it != issued_.end()) {
                recorded = !it->second.empty();
                by_this_issuer =
                    std::find(it->second.begin(), it->second.end(), key) != it->second.end();
            }
        }
        const auto st = check_ocsp(serial_text);
        if (recorded && !by_this_issuer) {
            status = V_OCSP_CERTSTATUS_UNKNOWN;
        } else if (st.revoked) {
            status = V_OCSP_CERTSTATUS_REVOKED;
            reason = reason_to_ocsp_code(st.reason);
            revoked_at = asn1_time(st.revoked_at);
        } else if (by_this_issuer) {
            status = V_OCSP_CERTSTATUS_GOOD;
        }
    }

    guard.basic.reset(OCSP_BASICRESP_new());
    if (!guard.basic) throw CaError::internal("OCSP_BASICRESP_new failed");
    const auto now = SysClock::now();
    auto this_update = asn1_time(now);
    auto next_update = asn1_time(now + std::chrono::seconds(3600));
    if (!OCSP_basic_add1_status(guard.basic.get(), cid, status, reason, revoked_at.get(),
                                this_update.get(), next_update.get())) {
        throw CaError::internal("OCSP_basic_add1_status failed");
    }
    const int copied = OCSP_copy_nonce(guard.basic.get(), guard.request.get());
    if (copied == 0) throw CaError::internal("OCSP_copy_nonce failed");
    auto signer = signing_context(signer_key, digest_for_algo(signer_algo));
    if (OCSP_basic_sign_ctx(guard.basic.get(), signer_cert, signer.get(), nullptr, OCSP_NOCERTS) !=
        1) {
        throw CaError::internal("OCSP_basic_sign failed");
    }
    crypto::OcspResponse resp(
        OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, guard.basic.get()));
    if (!resp) throw CaError::internal("OCSP_response_create failed");
    auto der = der_of(resp.get(), "i2d_OCSP_RESPONSE failed");
    // An answer that echoes a nonce belongs to that one request.
    const bool had_nonce = copied == 1;
    if (!had_nonce) ocsp_cache_.store(request_der, serial_text, der, epoch);
    return der;
}

}  // namespace ca
