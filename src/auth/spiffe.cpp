#include "auth/spiffe.hpp"

#include <cstdlib>

namespace auth::spiffe {

std::string trust_domain() {
    const char* v = std::getenv("SPIFFE_TRUST_DOMAIN");
    return v ? std::string(v) : std::string(kDefaultTrustDomain);
}

}  // namespace auth::spiffe
