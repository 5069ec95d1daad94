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
#include "app_state.hpp"
#include "ca/client.hpp"
#include "db/certificates.hpp"
#include "db/pool.hpp"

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

// Whether a stored PEM is this certificate: by its DER SHA-256 against the
// record's fingerprint, else by serial. Nothing to compare is a failure
// too, so a stray copy never gets revoked in the certificate's name.
std::optional<RevokeFailure> pem_is_this_certificate(const std::string& pem,
                                                     const db::certificates::CertificateRow& cert);

}  // namespace services::revocation
