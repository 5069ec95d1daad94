#pragma once
// Texts of the renew arm that the add-endpoint request shares.
#include <string>
#include <vector>

#include "services/renewal_preflight.hpp"

namespace api::ui::manage_actions {

// "pre-flight refusal: {codes joined with ","} - {messages joined with "; "}".
std::string preflight_refusal_message(const std::vector<std::string>& codes,
                                      const services::renewal_preflight::PreflightRefusal& refusal);

// The codes of the refusal's findings, in order.
std::vector<std::string> refusal_codes(
    const services::renewal_preflight::PreflightRefusal& refusal);

// The code of the first finding that blocked (Fatal, or CannotTakeEffect
// unless only Fatal findings refuse), else the first code, else
// "preflight_refused": the refusal's state and audit code.
std::string refusal_state(const services::renewal_preflight::PreflightRefusal& refusal,
                          bool only_fatal);

// "pre-flight refusal: {codes joined with ","}", the reason of an audit row.
std::string preflight_refusal_reason(const std::vector<std::string>& codes);

}  // namespace api::ui::manage_actions
