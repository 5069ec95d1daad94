/*
 * Maps the "action" tag of the request body to one alternative of the InternalCaAction variant and
 * names the JSON members that fill it.
 */
#include "api/ui/internal_ca_dto.hpp"

namespace api::ui::dto {

const json::Tagged<InternalCaAction>& json_description(json::tag<InternalCaAction>) {
    using json::Record;
    // Built on the first call and initialised once even when threads race; it lives on after the
    // call, so the returned reference stays valid.
    static const auto t =
        json::Tagged<InternalCaAction>("InternalCaAction", "action")
            .variant<IssueInternalCa>("issue",
                                      Record<IssueInternalCa>::variant("InternalCaAction", "Issue")
                                          .field("common_name", &IssueInternalCa::common_name)
                                          .field("sans", &IssueInternalCa::sans))
            .variant<RevokeInternalCa>(
                "revoke", Record<RevokeInternalCa>::variant("InternalCaAction", "Revoke")
                              .field("certificate_id", &RevokeInternalCa::certificate_id)
                              .field("reason", &RevokeInternalCa::reason));
    return t;
}

}  // namespace api::ui::dto
