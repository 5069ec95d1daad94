#pragma once
// Certificate signing requests for tests.
#include <string>
#include <vector>

#include "crypto/openssl.hpp"

namespace testsupport {

// A CSR in PEM signed by `key`, with CN `cn` (none when empty) and the DNS
// names as a subjectAltName extension (none when empty).
std::string make_csr(EVP_PKEY* key, const std::string& cn, const std::vector<std::string>& dns,
                     const std::vector<std::string>& ips = {});
// The same CSR as DER bytes.
std::vector<std::uint8_t> make_csr_der(EVP_PKEY* key, const std::vector<std::string>& dns);

}  // namespace testsupport
