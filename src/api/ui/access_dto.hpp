#pragma once
// The body of POST /access/action: one JSON object tagged by "action".
// Members an action does not know are skipped; a member given twice, a
// missing field or an unknown action is refused by the reader.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/json/read.hpp"

namespace api::ui::dto {

struct CreateUser {
    std::string username;
    std::string password;  // never logged
    std::string role;
};
struct ResetPassword {
    std::string user_id;
    std::string password;  // never logged
};
struct RevokeMcpToken {
    std::string id;
};
struct CreateMcpToken {
    std::string label;
    std::string scope;
    std::optional<std::uint32_t> expires_in_days;
};
struct DeleteUser {
    std::string user_id;
};

// Alternatives in the order the action table lists them.
using AccessAction =
    std::variant<CreateUser, ResetPassword, RevokeMcpToken, CreateMcpToken, DeleteUser>;

const json::Tagged<AccessAction>& json_description(json::tag<AccessAction>);

}  // namespace api::ui::dto
