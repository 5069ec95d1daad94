#pragma once
// The written forms of every request and payload type of api::ui::dto.
#include <string>

#include <nlohmann/json.hpp>

#include "dto/manage_action.hpp"
#include "dto/manage_view.hpp"
#include "dto/pages.hpp"
#include "core/json/fields.hpp"

namespace api::ui::dto {

// The compact text, members in declared order.
using json::to_text;

// The same members as a generic value, each object's members sorted by
// name, as the MCP tools hand them on.
template <class T>
nlohmann::json to_value(const T& v) {
    return nlohmann::json::parse(to_text(v));
}

}  // namespace api::ui::dto
