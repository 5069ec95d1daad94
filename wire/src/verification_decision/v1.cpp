/*
 * Turns the JSON text of a verification decision into its struct through one table that ties
 * member names to struct fields.
 */
#include "verification_decision/v1.hpp"

#include "common/read.hpp"

namespace wire::verification_decision::v1 {

VerificationDecision read_verification_decision(std::string_view bytes) {
    using T = VerificationDecision;
    // Built on the first call and kept until the program ends, so later calls go straight to
    // parsing. Entries made with defaulted or optional may be missing from the message: without
    // peer_uri_sans the vector stays empty, without reason the field is nullopt. A member added to
    // the struct needs an entry here as well, or deny_unknown makes messages that carry it fail.
    static const auto d =
        json::Record<T>("VerificationDecision")
            .field("event_type", &T::event_type)
            .field("mode", &T::mode)
            .field("local_resource_uri", &T::local_resource_uri)
            .defaulted("peer_uri_sans", &T::peer_uri_sans)
            .defaulted("peer_dns_names", &T::peer_dns_names)
            .optional("peer_subject_dn", &T::peer_subject_dn)
            .optional("peer_issuer_dn", &T::peer_issuer_dn)
            .defaulted("peer_leaf_ekus", &T::peer_leaf_ekus)
            .defaulted("peer_chain_fingerprints_sha256", &T::peer_chain_fingerprints_sha256)
            .optional("peer_trust_anchor_fingerprint_sha256",
                      &T::peer_trust_anchor_fingerprint_sha256)
            .optional("peer_trust_anchor_subject_dn", &T::peer_trust_anchor_subject_dn)
            .optional("peer_trust_anchor_issuer_dn", &T::peer_trust_anchor_issuer_dn)
            .defaulted("chain_validated", &T::chain_validated)
            .optional("cert_fingerprint_sha256", &T::cert_fingerprint_sha256)
            .optional("policy_version", &T::policy_version)
            .optional("engine_policy_version", &T::engine_policy_version)
            .field("would_accept", &T::would_accept)
            .field("observed_accept", &T::observed_accept)
            .optional("reason", &T::reason)
            .field("evaluated_at", &T::evaluated_at)
            .deny_unknown();
    return json::parse<T>(bytes, d);
}

}  // namespace wire::verification_decision::v1
