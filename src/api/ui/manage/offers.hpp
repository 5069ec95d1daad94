#pragma once
// Offer lists and key facts the Manage drawers share. Pure: they read no
// database and never fail.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/ui/dto/manage_view.hpp"
#include "core/time.hpp"

namespace api::ui::manage {

struct KeyProvenance {
    std::optional<std::string> key_source;
    std::optional<std::int32_t> key_age_days;
    bool operator==(const KeyProvenance&) const = default;
};

// Where a renewal's key came from ("key_source") and how many whole days ago
// it was made ("key_generated_at"; none when it lies a day or more ahead).
KeyProvenance key_provenance(const std::optional<nlohmann::json>& metadata, core::TimePoint now);

// The Vesko drawer's offers: re-enroll or deploy, enable or disable by the
// agent's status, rename when the agent is known.
std::vector<dto::MutationOffer> vesko_ops_offers(
    bool agent_found, const std::optional<std::string>& agent_status,
    std::optional<std::pair<std::string, std::string>> rename);

}  // namespace api::ui::manage
