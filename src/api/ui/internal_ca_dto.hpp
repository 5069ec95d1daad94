#pragma once
// The body of POST /internal-ca/action: one JSON object tagged by
// "action". Members an action does not know are skipped.
#include <string>
#include <variant>
#include <vector>

#include "core/json/read.hpp"

namespace api::ui::dto {

struct IssueInternalCa {
    std::string common_name;
    std::vector<std::string> sans;  // may be empty
};
struct RevokeInternalCa {
    std::string certificate_id;
    std::string reason;
};

using InternalCaAction = std::variant<IssueInternalCa, RevokeInternalCa>;

const json::Tagged<InternalCaAction>& json_description(json::tag<InternalCaAction>);

}  // namespace api::ui::dto
