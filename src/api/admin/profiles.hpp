#pragma once
// The certificate profile registry over HTTP: list (stored profiles, then
// the built-in defaults whose triple no stored profile has), read, write,
// delete.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/app_state.hpp"
#include "core/json/read.hpp"
#include "http/message.hpp"

namespace api::admin {

struct ProfileRequest {
    std::string identity_type;
    std::string environment;
    std::string usage;
    std::optional<std::string> algorithm;
    std::int32_t validity_days = 0;
    std::optional<std::string> key_reuse_policy;
    std::optional<std::string> description;
};
const json::Record<ProfileRequest>& json_description(json::tag<ProfileRequest>);

// The first failed rule's message, none when the request may be stored.
std::optional<std::string> validate_profile(const ProfileRequest& p);

// The eight built-in defaults, a fresh list on every call.
nlohmann::json hardcoded_defaults();

http::Response list_profiles(AppState& state, const http::Request& req);
http::Response get_profile(AppState& state, const http::Request& req);
http::Response put_profile(AppState& state, const http::Request& req);
http::Response delete_profile(AppState& state, const http::Request& req);

}  // namespace api::admin
