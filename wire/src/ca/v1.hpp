#pragma once
// The answers of the built-in CA: issuance, client CSR signing, revocation
// and the CA information of the admin API (the server only writes that one).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "common/datetime.hpp"

namespace wire::ca::v1 {

enum class IssuanceOutcome { Issued, Failed };
enum class RevocationOutcome { Revoked, NotFound, Failed };

struct IssuanceResponse {
    std::string order_id;
    std::string request_id;
    std::optional<std::string> chain_pem;
    std::optional<std::string> cert_pem;
    std::optional<std::string> serial;
    std::string subject;
    std::string fingerprint;
    std::optional<std::string> error;
    DateTime not_before;
    DateTime not_after;
    IssuanceOutcome outcome = IssuanceOutcome::Issued;
    bool operator==(const IssuanceResponse&) const = default;
};

struct SignClientCsrResponse {
    std::optional<std::string> cert_pem;
    std::optional<std::string> chain_pem;
    std::optional<std::string> serial;
    std::optional<std::string> subject;
    std::optional<std::string> fingerprint;
    std::optional<std::string> error;
    std::optional<DateTime> not_before;
    std::optional<DateTime> not_after;
    IssuanceOutcome outcome = IssuanceOutcome::Issued;
    bool operator==(const SignClientCsrResponse&) const = default;
};

struct RevocationResponse {
    std::string serial;
    std::optional<std::string> message;
    RevocationOutcome outcome = RevocationOutcome::Revoked;
    bool operator==(const RevocationResponse&) const = default;
};

struct CaInfoResponse {
    std::string posture;
    std::string algo;
    std::string intermediate_fingerprint;
    std::string intermediate_serial;
    std::string intermediate_subject;
    DateTime intermediate_not_after;
    std::string root_fingerprint;
    std::string root_serial;
    std::string root_subject;
    std::uint64_t revocation_count = 0;
    // The built-in CA has one intermediate version.
    std::uint64_t intermediate_versions = 1;
    bool operator==(const CaInfoResponse&) const = default;
};

// A document tree, so the body lists members in name order.
nlohmann::json to_json(const CaInfoResponse& r);

}  // namespace wire::ca::v1
