/*
 * Tells the JSON reader how the body of an access action becomes one `AccessAction` alternative.
 * The string in `action` picks the variant, and that variant's record ties each JSON member to the
 * struct field it fills. The reading itself happens in the reader; this code only supplies the
 * table.
 */
#include "api/ui/access_dto.hpp"

namespace api::ui::dto {

const json::Tagged<AccessAction>& json_description(json::tag<AccessAction>) {
    using json::Record;
    // Built once, on the first call, and shared by reference from then on; C++ makes that first
    // initialisation thread-safe. The quoted names are the wire format, so changing one changes
    // what clients must send. Only `expires_in_days` may be left out.
    static const auto t =
        json::Tagged<AccessAction>("AccessAction", "action")
            .variant<CreateUser>("create_user",
                                 Record<CreateUser>::variant("AccessAction", "CreateUser")
                                     .field("username", &CreateUser::username)
                                     .field("password", &CreateUser::password)
                                     .field("role", &CreateUser::role))
            .variant<ResetPassword>("reset_password",
                                    Record<ResetPassword>::variant("AccessAction", "ResetPassword")
                                        .field("user_id", &ResetPassword::user_id)
                                        .field("password", &ResetPassword::password))
            .variant<RevokeMcpToken>("revoke_mcp_token", Record<RevokeMcpToken>::variant(
                                                             "AccessAction", "RevokeMcpToken")
                                                             .field("id", &RevokeMcpToken::id))
            .variant<CreateMcpToken>(
                "create_mcp_token",
                Record<CreateMcpToken>::variant("AccessAction", "CreateMcpToken")
                    .field("label", &CreateMcpToken::label)
                    .field("scope", &CreateMcpToken::scope)
                    .optional("expires_in_days", &CreateMcpToken::expires_in_days))
            .variant<DeleteUser>("delete_user",
                                 Record<DeleteUser>::variant("AccessAction", "DeleteUser")
                                     .field("user_id", &DeleteUser::user_id));
    return t;
}

}  // namespace api::ui::dto
