#pragma once
// The CA information answer of the admin API. The server only writes it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "common/datetime.hpp"

namespace wire::ca::v1 {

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
    std::uint64_t intermediate_versions = 0;
    bool operator==(const CaInfoResponse&) const = default;
};

// A document tree, so the body lists members in name order.
nlohmann::json to_json(const CaInfoResponse& r);

}  // namespace wire::ca::v1
