#pragma once
// The SPIFFE trust domain under which the server names its resources.
#include <string>

namespace auth::spiffe {

inline constexpr const char* kDefaultTrustDomain = "korvane.local";

// SPIFFE_TRUST_DOMAIN when set (unchanged, even when empty), else the default;
// a value that is not valid UTF-8 counts as unset.
// Read on every call.
std::string trust_domain();

}  // namespace auth::spiffe
