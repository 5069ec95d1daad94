/*
 * Reads each pin from a part of the app state that may be unset, and turns an unset part or a
 * std::exception into nullopt, so the caller learns that a pin is absent but not why.
 */
#include "services/pins.hpp"

#include "ca/builtin.hpp"
#include "services/acceptance_policy/signer.hpp"

namespace services::pins {

std::optional<std::string> active_ca_pin(const AppState& state) {
    if (!state.ca) return std::nullopt;
    try {
        auto pin = state.ca->read([](const ca::BuiltinCA& c) { return c.pin_fingerprint(); });
        // An empty fingerprint counts as absent too.
        if (pin.empty()) return std::nullopt;
        return pin;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> active_policy_signer_pin(const AppState& state) {
    if (!state.acceptance_policy_signer) return std::nullopt;
    try {
        return acceptance_policy::public_key_fingerprint_hex(
            state.acceptance_policy_signer->verifying_public_key_pem());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace services::pins
