#pragma once
// How the Manage view writes one replica of a certificate. Kept apart from
// the replica derivations so the written forms need nothing above them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/json/fields.hpp"

namespace manage_domain::replica {

// Lagging states are those at or after `behind`.
enum class ReplicaStateKind : std::uint8_t { current, delivering, behind, key_differs };
std::string_view to_string(ReplicaStateKind s);

struct ReplicaRef {
    std::string vesko_id;
    std::string vesko_name;
    std::string cert_file_path;
    ReplicaStateKind state = ReplicaStateKind::current;
    std::string since;
    std::optional<std::string> note;
    std::optional<std::string> lead_name;
    nlohmann::ordered_json to_json() const;
    static constexpr auto json_fields =
        std::tuple{json::field("vesko_id", &ReplicaRef::vesko_id),
                   json::field("vesko_name", &ReplicaRef::vesko_name),
                   json::field("cert_file_path", &ReplicaRef::cert_file_path),
                   json::field("state", &ReplicaRef::state),
                   json::field("since", &ReplicaRef::since),
                   json::field("note", &ReplicaRef::note),
                   json::field("lead_name", &ReplicaRef::lead_name)};
};

}  // namespace manage_domain::replica
