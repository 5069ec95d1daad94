#pragma once
// The written forms of every request and payload type of api::ui::dto.
// Declared after all write() overloads: several types are std::variant
// aliases, whose overloads argument-dependent lookup would not find.
#include <string>

#include <nlohmann/json.hpp>

#include "api/ui/dto/manage_action.hpp"
#include "api/ui/dto/manage_view.hpp"
#include "api/ui/dto/pages.hpp"
#include "core/json/writer.hpp"

namespace api::ui::dto {

// The compact text, members in declared order.
template <class T>
std::string to_text(const T& v) {
    json::Writer w;
    write(w, v);
    return w.take();
}

// The same members as a generic value, each object's members sorted by
// name, as the MCP tools hand them on.
template <class T>
nlohmann::json to_value(const T& v) {
    return nlohmann::json::parse(to_text(v));
}

}  // namespace api::ui::dto
