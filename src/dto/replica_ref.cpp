/*
 * Gives a replica its JSON tree by parsing the text json::to_text writes, so text and tree agree,
 * and names its states with string literals.
 */
#include "dto/replica_ref.hpp"

namespace manage_domain::replica {

std::string_view to_string(ReplicaStateKind s) {
    switch (s) {
        case ReplicaStateKind::current:
            return "current";
        case ReplicaStateKind::delivering:
            return "delivering";
        case ReplicaStateKind::behind:
            return "behind";
        case ReplicaStateKind::key_differs:
            return "key_differs";
    }
    // Reached only by a value outside the four enumerators.
    return "current";
}

nlohmann::ordered_json ReplicaRef::to_json() const {
    return nlohmann::ordered_json::parse(json::to_text(*this));
}

}  // namespace manage_domain::replica
