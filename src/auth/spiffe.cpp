#include "auth/spiffe.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace auth::spiffe {

std::string trust_domain() {
    const char* v = std::getenv("SPIFFE_TRUST_DOMAIN");
    // A value that is not UTF-8 text cannot name a domain: treated as unset.
    if (!v || !core::is_valid_utf8(v)) return std::string(kDefaultTrustDomain);
    return std::string(v);
}

}  // namespace auth::spiffe
