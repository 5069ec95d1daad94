#pragma once
// Verifier divergence reviews: where a Vesko's acceptance policy and its
// TLS handshake disagreed about a peer, kept for an operator.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"

namespace db::divergence_reviews {

// Opens the review of (agent, local resource, certificate fingerprint) or
// counts one more occurrence on it, reopening a resolved or ignored one;
// returns the review id. Context "record_verifier_divergence_review".
std::string record_verifier_divergence_review(
    Pool& pool, const std::string& agent_id, const std::string& event_type,
    const std::string& mode, const std::string& local_resource_uri,
    const nlohmann::json& peer_uri_sans, const std::optional<std::string>& cert_fingerprint,
    std::optional<std::int64_t> policy_version,
    const std::optional<std::string>& engine_policy_version, bool would_accept,
    bool observed_accept, const std::optional<std::string>& reason,
    const std::string& evaluated_at, const std::string& audit_id);

}  // namespace db::divergence_reviews
