#pragma once
// The host checks of the wildcard host actions.
#include <string>
#include <string_view>
#include <variant>

#include "db/base/pool.hpp"

namespace api::ui::manage_actions {

struct ZoneLabelRefusal {
    std::string message;
};

// The input as one label directly under the wildcard's zone, trimmed and
// lower-cased, or the message telling the operator what is wrong.
std::variant<std::string, ZoneLabelRefusal> validate_zone_label(std::string_view input,
                                                                const std::string& wildcard);

// The host's hostname record and one watchlist entry for it.
void record_monitored_endpoint(db::Pool& pool, const std::string& hostname);

}  // namespace api::ui::manage_actions
