/*
 * Echoes the given target in two fixed JSON shapes, whether or not such a target exists.
 */
#include "api/badges.hpp"

#include <nlohmann/json.hpp>

namespace api::badges {

http::Response serve(const std::string& target) {
    return http::Response::json(200, nlohmann::json{{"badge", "todo"}, {"target", target}});
}

http::Response verify(const std::string& target) {
    return http::Response::json(200, nlohmann::json{{"target", target}, {"verified", false}});
}

}  // namespace api::badges
