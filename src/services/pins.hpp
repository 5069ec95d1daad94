#pragma once
// The two fingerprints a new Vesko's installer pins: the CA's current
// intermediate and the acceptance-policy signer. Absent on any failure.
#include <optional>
#include <string>

#include "runtime/app_state.hpp"

namespace services::pins {

std::optional<std::string> active_ca_pin(const AppState& state);
std::optional<std::string> active_policy_signer_pin(const AppState& state);

}  // namespace services::pins
