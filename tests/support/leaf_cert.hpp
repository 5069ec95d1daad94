#pragma once
// A self-signed P-256 certificate with a chosen serial, names and
// (optionally) an authority key identifier, for tests that read
// certificate facts.
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct LeafSpec {
    std::vector<std::uint8_t> serial{0x01, 0x02};  // big-endian magnitude
    std::string common_name = "leaf.test";
    std::vector<std::string> dns_names{"leaf.test"};
    bool authority_key_id = true;
};

std::string make_leaf_pem(const LeafSpec& spec);

// Lower-case hex of the certificate's own subject key identifier (what its
// authority key identifier names, being self-signed).
std::string subject_key_id_hex(const std::string& cert_pem);

}  // namespace testsupport
