/*
 * Names the log target under which the ACME code logs.
 */
#pragma once

namespace acme {
inline constexpr const char* kLogTarget = "korvane::acme";
}
