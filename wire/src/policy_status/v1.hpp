#pragma once
// What an agent reports after applying an acceptance-policy envelope.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/datetime.hpp"

namespace wire::policy_status::v1 {

struct PolicyStatus {
    std::string event_type;
    std::string fleet_scope;
    std::uint64_t envelope_version = 0;
    DateTime policy_generated_at;
    DateTime validated_at;
    std::string signing_key_id;
    bool operator==(const PolicyStatus&) const = default;
};

// Reads the raw message bytes; throws json::ReadError.
PolicyStatus read_policy_status(std::string_view bytes);

}  // namespace wire::policy_status::v1
