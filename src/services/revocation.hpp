#pragma once
// The revocation lanes: a certificate is revoked by the authority that
// issued it. The built-in CA revokes its own; a certificate the Ostrel
// ordered from a public CA with DNS-01 is revoked through the ACME account
// that ordered it; any other public certificate only its Vesko can revoke.
// Nothing here writes to the database.
//
// revoke_at_issuing_ca holds the account's lock for the whole signed
// exchange (directory, nonce, POST): two revocations with one account take
// turns. Run it off the I/O threads.
#include <optional>
#include <string>
#include <variant>

#include "acme/registry.hpp"
#include "ca/client.hpp"
#include "db/base/pool.hpp"
#include "db/ca/revocation.hpp"
#include "db/certificates/certificates.hpp"
#include "runtime/app_state.hpp"

namespace services::revocation {

// The renewal that ordered a certificate.
struct OrderingRenewal {
    std::string id;
    std::string hostname;  // the renewal's, else the endpoint's
    std::string method;
    std::optional<std::string> issued_cert_pem;
    std::optional<std::string> profile_id;
    std::optional<acme::AcmeAccountRef> acme_account;  // stamped at ordering time
};

struct InternalCa {};
struct OstrelAcme {
    OrderingRenewal renewal;
};
struct VeskoAcme {};
using RevokeLane = std::variant<InternalCa, OstrelAcme, VeskoAcme>;

// Audit texts: "internal_ca", "ostrel_acme", "vesko_acme"; issuer types
// "internal_ca", "ostrel_acme", "acme".
const char* lane_text(const RevokeLane& lane);
const char* issuer_type_text(const RevokeLane& lane);

struct RevokeFailure {
    enum class Kind {
        Unavailable,  // no CA was asked
        Refused,      // the CA answered and did not revoke
        Unreachable,  // transient: try again
    };
    Kind kind;
    std::string message;
};

// `held_by_vesko`: an active Vesko holds it and the built-in CA did not
// issue it; false means the built-in CA's lane, without a query. Otherwise
// the newest renewal that issued it decides: "dns01" is the Ostrel's own
// order, anything else (or none) the Vesko's. Context
// "ordering_renewal_for_certificate".
RevokeLane decide_revoke_lane(db::Pool& pool, const db::certificates::CertificateRow& cert,
                              const std::string& endpoint_hostname, bool held_by_vesko);

// The account that revoked, or why nothing was revoked.
std::variant<acme::AcmeAccountRef, RevokeFailure> revoke_at_issuing_ca(
    AppState& state, const db::certificates::CertificateRow& cert, const OrderingRenewal& renewal,
    const std::string& reason);

// None on success, else the refusal text.
std::optional<std::string> revoke_at_internal_ca(ca::CaClient& ca, const std::string& serial,
                                                 const std::string& reason);

// One revocation by the built-in CA, as every road records it.
struct BuiltinRevocation {
    std::string serial;                     // any spelling of the number
    std::string reason;                     // one of db::revocation::kRevocationReasons
    std::optional<std::string> revoked_by;  // ca_revocations.revoked_by
    // Only a row the CA's keys signed (`ca_certs` holds ACME leaves too);
    // roads that revoke rows they know are the CA's (agent and break-glass
    // certificates) take any row of the serial.
    bool own_rows_only = true;
    // The one audit row it writes.
    std::string audit_event;
    std::optional<std::string> actor;
    std::optional<std::string> audit_target;
    nlohmann::json audit_detail = nlohmann::json::object();  // a string is written as it is
    std::optional<std::string> identity_id;
};

struct RecordedRevocation {
    std::string serial;  // the CA row's
    // The certificate was revoked before: nothing was written, and its
    // first time and reason stand.
    std::optional<db::revocation::PriorRevocation> already;
};

// The CA's row of the certificate, found by serial value (see
// own_rows_only); none when it holds no such certificate. On the caller's
// transaction, under the row's lock, it writes the `ca_revocations` row,
// marks the row revoked, marks the observations of that very certificate
// (by the row's DER fingerprint) and writes the audit row; a certificate
// already revoked is left as it is.
std::optional<RecordedRevocation> record_builtin_revocation(pqxx::transaction_base& tx,
                                                            const BuiltinRevocation& r,
                                                            const std::string& revoked_at);

struct BuiltinRefusal {
    bool not_held = false;  // the CA has no row of that serial
    // Revoked before: nothing written or asked, the first revocation stands.
    std::optional<db::revocation::PriorRevocation> already;
    std::string text;
};

// The whole revocation: the records above and the CA's own list take effect
// together or not at all. A refusal by the CA (or a serial it does not hold,
// or one revoked before) is answered and leaves nothing behind; a failed
// write throws, and the CA's entry is taken back.
std::optional<BuiltinRefusal> revoke_at_builtin_ca(AppState& state, const BuiltinRevocation& r);

// The built-in CA's stored copy of this very certificate: a PEM with its
// serial whose DER digest is the record's fingerprint. None when no such
// copy exists or the record has no SHA-256 fingerprint to compare with.
std::optional<std::string> stored_copy_of(db::Pool& pool,
                                          const db::certificates::CertificateRow& cert);

// Whether a stored PEM is this certificate: by its DER SHA-256 against the
// record's fingerprint, else by serial. Nothing to compare is a failure
// too, so a stray copy never gets revoked in the certificate's name.
std::optional<RevokeFailure> pem_is_this_certificate(const std::string& pem,
                                                     const db::certificates::CertificateRow& cert);

}  // namespace services::revocation
