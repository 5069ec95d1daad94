#pragma once
// Small helpers the Manage page's fleet actions lean on: does a host serve a
// certificate carrying a wildcard's name, which certificate record a new
// renewal replaces, and which Vesko a command for a host goes to.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/certificates/certificates.hpp"
#include "db/base/pool.hpp"

namespace manage_domain::serving {

// Connects to host:port, completes a TLS handshake (SNI = host, no
// verification: an untrusted or expired certificate is judged by its names
// alone) and checks the leaf's DNS SANs, then its common name, against
// `expected`. Nothing on success; otherwise the reason as one text.
// Blocks on the network: run it on the blocking pool.
std::optional<std::string> tls_probe_wildcard_match(const std::string& host, std::uint16_t port,
                                                    const std::string& expected);

// The first record that names a file (even an empty path), else the first
// record; nothing for an empty list.
std::optional<db::certificates::CertificateRow> pick_predecessor(
    std::vector<db::certificates::CertificateRow> records);

// The agent id (lower-case, hyphenated) of the host's freshest live
// serving; nothing when there is none or the read fails.
std::optional<std::string> fleet_asset_agent_id(db::Pool& pool, const std::string& hostname);

}  // namespace manage_domain::serving
