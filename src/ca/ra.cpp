/*
 * Turns certificate signing requests into issuance orders and stores them. Server certificate
 * requests and enrollments both start with checked_csr and end in store, with the profile
 * validated and the decision audited in between. The server path takes its profile from
 * policy::resolve and compares the requested names with those in the CSR; the enrollment path
 * builds a fixed profile and must pass a binding check instead. Bad requests surface as refusals,
 * while a failed audit write is logged and does not stop the request.
 */
#include "ca/ra.hpp"

#include <openssl/pem.h>

#include <algorithm>

#include <openssl/x509v3.h>

#include "ca/blocks.hpp"
#include "ca/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crypto/openssl.hpp"
#include "crypto/x509_name.hpp"
#include "db/auth/audit.hpp"
#include "db/ca/issuance.hpp"

namespace ca {

namespace {

// A CSR of exactly 65536 bytes is still accepted. The length is that of the PEM text, not of the
// decoded request.
constexpr std::size_t kMaxCsrBytes = 65536;

core::Error refused(std::string text) {
    return core::bad_request(std::move(text));
}

// Both request paths rely on this for a CSR that parses, carries a key and is signed by that key,
// which shows that the requester holds the private half. Size is tested first, so oversized text
// never reaches the parser.
crypto::X509Req checked_csr(const std::string& pem) {
    if (pem.size() > kMaxCsrBytes) throw refused("CSR exceeds maximum size (64KB)");
    // The OpenSSL error queue belongs to the thread and outlives calls. Emptying it first keeps
    // older errors out of the texts built below.
    ERR_clear_error();
    auto bio = crypto::memory_bio(pem);
    // The explicit callback replaces OpenSSL's default one, which would prompt for a passphrase on
    // the terminal if the PEM were encrypted.
    crypto::X509Req req(PEM_read_bio_X509_REQ(bio.get(), nullptr, crypto::no_passphrase, nullptr));
    if (!req) throw refused("invalid CSR: " + crypto::openssl_error_text());
    // Borrowed from req: it must not be freed, and it is valid only as long as req lives.
    EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
    if (!key) throw refused("CSR has no public key: " + crypto::openssl_error_text());
    // A negative result means the check could not be carried out, 0 that the signature does not
    // match the key. The two get different refusals.
    const int r = X509_REQ_verify(req.get(), key);
    if (r < 0) throw refused("CSR signature check failed: " + crypto::openssl_error_text());
    if (r == 0) {
        // The text of this refusal does not use the queue, so its entries are dropped here instead
        // of turning up in a later, unrelated error.
        ERR_clear_error();
        throw refused("CSR signature verification failed");
    }
    check_csr_key(key);
    return req;
}

// Quotes names for a refusal text. Those from a CSR may hold any characters, so quotes and
// backslashes are escaped; otherwise one name containing a quote and a comma could read as two.
std::string bracket_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : names[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

// Counterpart of from_row: the profile is stored as JSON text and the times as text, and both must
// survive the way back for the stored order to be handed out again.
db::issuance::IssuanceOrderRow to_row(const IssuanceOrder& o) {
    db::issuance::IssuanceOrderRow r;
    r.id = o.order_id;
    r.identity_id = o.identity_id;
    r.binding_id = o.binding_id;
    r.cert_profile = o.cert_profile.to_json().dump();
    r.csr_pem = o.csr_pem;
    r.nonce = o.nonce;
    r.created_at = order_time_text(o.created_at);
    r.expires_at = order_time_text(o.expires_at);
    r.status = status_text(o.status);
    r.hmac_signature = o.hmac_signature;
    r.request_id = o.request_id;
    return r;
}

// The stored order exactly as it was signed, so it verifies again.
IssuanceOrder from_row(const db::issuance::IssuanceOrderRow& r) {
    IssuanceOrder o;
    o.order_id = r.id;
    o.identity_id = r.identity_id;
    o.binding_id = r.binding_id;
    o.cert_profile = policy::CertProfile::from_json(nlohmann::json::parse(r.cert_profile));
    o.csr_pem = r.csr_pem;
    o.nonce = r.nonce;
    o.hmac_signature = r.hmac_signature;
    // Set as a constant, because the row has no value for it.
    o.signing_version = "v3";
    o.request_id = r.request_id;
    auto created = core::parse_rfc3339(r.created_at);
    auto expires = core::parse_rfc3339(r.expires_at);
    // An order with an unreadable time is an error, not an order with a substituted time.
    if (!created || !expires) throw core::Error("stored issuance order has unreadable times");
    o.created_at = *created;
    o.expires_at = *expires;
    // An unknown status reads as Rejected, so store does not take such an order for a pending one
    // and return it.
    o.status = parse_status(r.status).value_or(IssuanceOrderStatus::Rejected);
    return o;
}

}  // namespace

// These names go into the audit detail as the reason, so renaming one alters what readers of the
// audit trail see.
std::string refusal_name(BindingRefusal r) {
    switch (r) {
        case BindingRefusal::BindingNotFound:
            return "BindingNotFound";
        case BindingRefusal::BindingIdentityMismatch:
            return "BindingIdentityMismatch";
        case BindingRefusal::BindingResourceMismatch:
            return "BindingResourceMismatch";
        case BindingRefusal::BindingStatusRejected:
            return "BindingStatusRejected";
        case BindingRefusal::BindingWindowClosed:
            return "BindingWindowClosed";
        case BindingRefusal::BindingProfileMismatch:
            return "BindingProfileMismatch";
    }
    return "BindingNotFound";
}

// Returns the DNS names of the CSR in their order there, duplicates included; the caller sorts and
// reduces them. A CSR without extensions gives an empty list.
std::vector<std::string> extract_csr_sans(X509_REQ* req) {
    std::vector<std::string> out;
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    if (!exts) {
        ERR_clear_error();
        return out;
    }
    // Read as GENERAL_NAME entries: printed text would let one dNSName that
    // holds ", DNS:" pass for two.
    auto* names = static_cast<GENERAL_NAMES*>(
        X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
    // The decoded names are a separate allocation, so the extension stack can go before they are
    // read. Each of the two is freed once, by its own OpenSSL function.
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (names) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
            if (g->type != GEN_DNS) continue;
            const ASN1_STRING* s = g->d.dNSName;
            // Built from pointer and length, not as a C string: a name with an embedded null byte
            // keeps its tail and cannot pass for the shorter name before it.
            std::string name(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                             static_cast<std::size_t>(ASN1_STRING_length(s)));
            if (crypto::x509_name::valid_utf8(name)) out.push_back(std::move(name));
        }
        GENERAL_NAMES_free(names);
    }
    ERR_clear_error();
    return out;
}

// policy::resolve classifies just the one host name it is given, so this covers the remaining
// names. The first public one ends the request, unless break-glass is set.
void refuse_public_sans(const std::vector<std::string>& names,
                        const std::vector<std::string>& internal_domains, bool break_glass) {
    if (break_glass) return;
    for (const auto& n : names) {
        if (policy::classify_domain(n, internal_domains) == policy::DomainClass::Public) {
            throw refused("policy resolution failed: " +
                          policy::not_internal_message(n, internal_domains));
        }
    }
}

// An audit failure is caught and logged, so it does not fail the request. The rule name serves as
// the audit target and is repeated in the detail with the reason.
void RegistrationAuthority::audit_policy_decision(const policy::ProfileDecision& d) const {
    try {
        db::audit::insert_audit(*pool_, "policy_decision", "ra", d.rule,
                                "rule=" + d.rule + ", reason=" + d.reason, d.profile.policy_version,
                                std::nullopt, std::nullopt, d.profile.profile_version);
    } catch (const std::exception& e) {
        log::log_event(log::Level::warn, "failed to log policy decision to audit trail",
                       {{"error", e.what()}});
    }
}

// Enrollment has no ProfileDecision to record, so the rule and versions are written as constants.
// They need to agree with the versions set in process_csr_enrollment. A 30-day client request for
// "a1" gives the reason "CSR enrollment: client_mtls + 30d, CN=a1".
void RegistrationAuthority::audit_csr_enrollment_decision(const std::string& identity_id,
                                                          policy::CertUsage usage,
                                                          std::uint32_t validity_days,
                                                          const std::string& cn) const {
    try {
        db::audit::insert_audit(
            *pool_, "policy_decision", "ra", std::string("v2_csr_enrollment"),
            "rule=v2_csr_enrollment, reason=CSR enrollment: " + policy::usage_text(usage) + " + " +
                std::to_string(validity_days) + "d, CN=" + cn,
            std::string("v2"), std::nullopt, identity_id, std::string("builtin-v2"));
    } catch (const std::exception& e) {
        log::log_event(log::Level::warn,
                       "failed to log CSR enrollment policy decision to audit trail",
                       {{"error", e.what()}});
    }
}

// The refusal is recorded with all four values the request was judged by. A failure to write it is
// logged and swallowed, so the caller can still rethrow the original refusal.
void RegistrationAuthority::audit_binding_authorization_denied(
    const BindingAuthorizationRequest& req, BindingRefusal refusal) const {
    nlohmann::json detail = {{"binding_id", req.binding_id},
                             {"cert_profile", req.cert_profile},
                             {"identity_id", req.identity_id},
                             {"reason", refusal_name(refusal)},
                             {"resource_id", req.resource_id}};
    try {
        db::audit::insert_audit(*pool_, "binding_authorization_denied", "ra", req.binding_id,
                                detail.dump(), std::nullopt, std::nullopt, req.identity_id,
                                std::nullopt, req.binding_id);
    } catch (const std::exception& e) {
        log::log_event(log::Level::warn, "failed to log binding authorization denial",
                       {{"error", e.what()}});
    }
}

// Returns quietly when the binding covers the request and throws otherwise. The order decides
// which refusal is reported: a binding of another identity gives the identity mismatch, whatever
// its status or window.
void authorize_against_binding(const BindingAuthorizationRequest& req, const BindingRow& row,
                               TimePoint now) {
    using R = BindingRefusal;
    if (row.identity_id != req.identity_id)
        throw BindingAuthorizationError(R::BindingIdentityMismatch);
    if (row.resource_id != req.resource_id)
        throw BindingAuthorizationError(R::BindingResourceMismatch);
    if (row.status != "active")
        throw BindingAuthorizationError(R::BindingStatusRejected, row.status);
    // A null or blank time means no limit on that side. A time that is present but cannot be
    // parsed closes the window instead of opening it.
    auto bound = [](const std::optional<std::string>& t) { return t && !core::trim(*t).empty(); };
    if (bound(row.valid_from)) {
        auto from = core::parse_rfc3339_instant(*row.valid_from);
        if (!from || now < *from) throw BindingAuthorizationError(R::BindingWindowClosed);
    }
    if (bound(row.valid_until)) {
        auto until = core::parse_rfc3339_instant(*row.valid_until);
        // The start is inside the window and the end is outside: with 10:00 to 11:00, a request at
        // 10:00:00 passes and one at 11:00:00 is refused.
        if (!until || now >= *until) throw BindingAuthorizationError(R::BindingWindowClosed);
    }
    // A binding without a profile matches no request, not even one with an empty profile name.
    if (!row.cert_profile || *row.cert_profile != req.cert_profile) {
        throw BindingAuthorizationError(R::BindingProfileMismatch);
    }
}

// The row is fetched before the try block, so a database failure propagates as itself and is not
// audited as a denial. An unknown binding is thrown inside the block and takes the same audited
// path as the other refusals.
void RegistrationAuthority::authorize_binding_request(
    const BindingAuthorizationRequest& req) const {
    auto row = pool_->autocommit([&](pqxx::nontransaction& tx) -> std::optional<BindingRow> {
        auto r = tx.exec_params(std::string("SELECT ") + db::bindings::kBindingColumns +
                                    " FROM public.bindings WHERE id = $1",
                                req.binding_id);
        if (r.empty()) return std::nullopt;
        return db::bindings::binding_row_from_pg(r[0]);
    });
    try {
        if (!row) throw BindingAuthorizationError(BindingRefusal::BindingNotFound, req.binding_id);
        authorize_against_binding(req, *row);
    } catch (const BindingAuthorizationError& e) {
        audit_binding_authorization_denied(req, e.refusal());
        throw;
    }
}

// An insert that meets an existing order does not fail but reports that order, which is then
// returned or replaced. After replacing, the second pass tries the insert again; a request that
// meets a different order there as well ends in a conflict error.
IssuanceOrder RegistrationAuthority::store(IssuanceOrder order,
                                           const char* existing_message) const {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto res =
            db::issuance::insert_issuance_order_idempotent(*pool_, to_row(order), core::now_iso());
        if (!res.existed) return order;
        log::log_event(log::Level::info, existing_message,
                       {{"identity_id", order.identity_id}, {"existing_order_id", res.order_id}});
        // Relies on existing being filled whenever existed is true.
        auto existing = from_row(*res.existing);
        // The same request again: hand back the stored order as it was signed.
        if (existing.csr_pem == order.csr_pem && existing.status == IssuanceOrderStatus::Pending) {
            return existing;
        }
        // Another CSR for the identity: the newer request replaces the open one,
        // so a stale or abandoned order never issues for a key nobody holds.
        db::issuance::update_issuance_order_status(*pool_, res.order_id, "rejected", std::nullopt,
                                                   std::string("superseded by a newer request"));
    }
    throw core::conflict("another issuance order for this identity is pending; try again");
}

// Steps go from the request itself to policy to storage, so a refused request leaves neither a
// policy audit entry nor an order behind.
IssuanceOrder RegistrationAuthority::process_csr_server_cert(
    const std::string& csr_pem, const std::vector<std::string>& requested,
    const std::string& environment, const std::vector<std::string>& internal_domains,
    bool break_glass) const {
    auto req = checked_csr(csr_pem);
    // Each name once, in the order asked.
    std::vector<std::string> domains;
    for (const auto& d : requested) {
        if (auto bad = policy::requested_name_fault(d, internal_domains))
            throw refused("invalid domain name: " + *bad);
        if (std::find(domains.begin(), domains.end(), d) == domains.end()) domains.push_back(d);
    }
    auto csr_names = extract_csr_sans(req.get());
    // The comparison ignores order and repeats, so it works on sorted copies. domains keeps the
    // order asked, because its first name becomes the host name and the common name: for
    // b.internal, a.internal the subject is "service:b.internal". Names are compared byte by byte,
    // so a difference in case is a mismatch.
    auto wanted = domains;
    for (auto* v : {&csr_names, &wanted}) {
        std::sort(v->begin(), v->end());
        v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    if (csr_names != wanted) {
        throw refused("CSR SANs do not match command payload domains: expected " +
                      bracket_list(wanted) + ", got " + bracket_list(csr_names));
    }
    refuse_public_sans(domains, internal_domains, break_glass);
    policy::PolicyContext ctx;
    ctx.environment = environment;
    // With no names at all the attribute is missing, and resolving a ServerTls profile then fails
    // with MissingAttribute, which is turned into a refusal below.
    if (!domains.empty()) ctx.attributes.emplace_back("hostname", domains.front());
    ctx.internal_domains = internal_domains;
    ctx.break_glass = break_glass;
    policy::ProfileDecision decision;
    try {
        decision = policy::resolve(*pool_, policy::IdentityType::Service,
                                   domains.empty() ? "localhost" : domains.front(),
                                   policy::CertUsage::ServerTls, ctx);
    } catch (const policy::PolicyError& e) {
        // Policy errors get the same prefix as refuse_public_sans uses, so a public name reads the
        // same whichever check finds it. Other exceptions pass through unchanged.
        throw refused(std::string("policy resolution failed: ") + e.what());
    }
    // Every validated name goes into the certificate, not only the first.
    decision.profile.san_dns = domains;
    // Has to follow the assignment above, so that the full name list is what gets checked.
    if (auto bad = decision.profile.validate()) {
        throw refused("invalid certificate profile: " + *bad);
    }
    audit_policy_decision(decision);
    // The order is created with the key from the finished profile, so changes to the profile
    // belong before this line. Identity and binding ids are empty on this path.
    auto order = IssuanceOrder::create("", "", decision.profile, csr_pem, key_);
    return store(std::move(order), "idempotent CSR server cert: returning existing pending order");
}

// Returns the common name for the profile. A CSR without one yields "unknown", which is accepted
// when no expected name is given. A subject that the name reader rejects becomes a refusal, not an
// internal error.
std::string check_enrollment_csr(const std::string& csr_pem,
                                 const std::optional<std::string>& expected_cn) {
    auto req = checked_csr(csr_pem);
    std::string cn = "unknown";
    try {
        if (auto name = crypto::x509_name::common_name(X509_REQ_get_subject_name(req.get())))
            cn = *name;
    } catch (const crypto::x509_name::NameError& e) {
        throw refused(std::string("CSR subject rejected: ") + e.what());
    }
    if (expected_cn && cn != *expected_cn)
        throw refused("CSR subject rejected: common name '" + cn +
                      "' is not the enrolling agent's name '" + *expected_cn + "'");
    return cn;
}

// Unlike the server path, this does not consult the registry or the environment: the lifetime
// comes from the caller and is bounded by validate to 1 to 1095 days. Both SAN lists stay empty,
// so names in the CSR are not carried into the profile.
IssuanceOrder RegistrationAuthority::process_csr_enrollment(
    const std::string& csr_pem, const std::string& identity_id, const std::string& binding_id,
    const std::string& resource_id, const std::string& cert_profile, std::uint32_t validity_days,
    policy::CertUsage usage, const std::optional<std::string>& expected_cn) const {
    const std::string cn = check_enrollment_csr(csr_pem, expected_cn);
    policy::CertProfile profile;
    profile.algorithm = KeyAlgorithm::EcdsaP256;
    profile.key_reuse_policy = policy::KeyReusePolicy::GenerateNew;
    profile.validity_days = validity_days;
    profile.key_usage = usage == policy::CertUsage::ClientMtls
                            ? "digitalSignature"
                            : "digitalSignature, keyEncipherment";
    profile.eku = policy::usage_eku(usage);
    profile.subject_cn = cn;
    profile.policy_version = "v2";
    profile.profile_version = "builtin-v2";
    if (auto bad = profile.validate()) throw refused("invalid certificate profile: " + *bad);
    // The four strings are passed by position, binding id first, whereas the create call below
    // takes the identity id first; a swap would still compile. cert_profile is the name compared
    // with the binding row, not the profile built above. This must come before the audit entry and
    // the order, since it throws for a request the binding does not cover.
    authorize_binding_request({binding_id, identity_id, resource_id, cert_profile});
    audit_csr_enrollment_decision(identity_id, usage, validity_days, cn);
    auto order = IssuanceOrder::create(identity_id, binding_id, profile, csr_pem, key_);
    return store(std::move(order), "idempotent CSR enrollment: returning existing pending order");
}

}  // namespace ca
