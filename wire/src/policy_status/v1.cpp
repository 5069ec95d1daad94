/*
 * Parses an agent's policy report through one static description; a member outside the six listed
 * is refused.
 */
#include "policy_status/v1.hpp"

#include "common/read.hpp"

namespace wire::policy_status::v1 {

PolicyStatus read_policy_status(std::string_view bytes) {
    using T = PolicyStatus;
    // Initialised on the first call only, and C++ makes that initialisation thread-safe. A new
    // struct member must be listed here too, or messages carrying it are refused.
    static const auto d = json::Record<T>("PolicyStatus")
                              .field("event_type", &T::event_type)
                              .field("fleet_scope", &T::fleet_scope)
                              .field("envelope_version", &T::envelope_version)
                              .field("policy_generated_at", &T::policy_generated_at)
                              .field("validated_at", &T::validated_at)
                              .field("signing_key_id", &T::signing_key_id)
                              .deny_unknown();
    return json::parse<T>(bytes, d);
}

}  // namespace wire::policy_status::v1
