/*
 * Declares the plain data record and the function that fills it from JSON.
 */
#pragma once
// An agent's record of one peer-certificate verification.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/datetime.hpp"

namespace wire::verification_decision::v1 {

struct VerificationDecision {
    std::string event_type;
    std::string mode;
    std::string local_resource_uri;
    // Empty both when the message omits the member and when it sends an empty list; after reading,
    // the two cases look the same.
    std::vector<std::string> peer_uri_sans;
    std::vector<std::string> peer_dns_names;
    std::optional<std::string> peer_subject_dn;
    std::optional<std::string> peer_issuer_dn;
    std::vector<std::string> peer_leaf_ekus;
    std::vector<std::string> peer_chain_fingerprints_sha256;
    std::optional<std::string> peer_trust_anchor_fingerprint_sha256;
    std::optional<std::string> peer_trust_anchor_subject_dn;
    std::optional<std::string> peer_trust_anchor_issuer_dn;
    // Also false when the message leaves it out, so a missing value reads as not validated.
    bool chain_validated = false;
    std::optional<std::string> cert_fingerprint_sha256;
    std::optional<std::uint64_t> policy_version;
    std::optional<std::string> engine_policy_version;
    bool would_accept = false;
    bool observed_accept = false;
    std::optional<std::string> reason;
    DateTime evaluated_at;
    // Compares evaluated_at too, so two otherwise equal decisions taken at different times are
    // unequal.
    bool operator==(const VerificationDecision&) const = default;
};

// Reads the raw message bytes; throws json::ReadError.
VerificationDecision read_verification_decision(std::string_view bytes);

}  // namespace wire::verification_decision::v1
