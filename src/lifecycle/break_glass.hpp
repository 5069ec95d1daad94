#pragma once
// With the ACME fallback switched on, every sweep asks the Vesko serving
// each active break-glass certificate's domain for a publicly trusted
// replacement through an ACME DNS-01 order (the key stays on the Vesko).
#include <string>
#include <string_view>

#include "runtime/app_state.hpp"

namespace lifecycle {

// The host of a break-glass subject: its common name ("CN=service:h, O=..."
// or a bare name) without one leading "service:".
std::string break_glass_domain(std::string_view subject);

// Throws when the active break-glass certificates cannot be listed (the
// sweep ends there); nothing at all when the fallback is off.
void run_break_glass_recovery(AppState& state);

}  // namespace lifecycle
