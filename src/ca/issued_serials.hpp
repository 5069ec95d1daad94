#pragma once
// Keeps the CA's in-memory record of issued certificates (serial and
// signing key) current with `ca_certs`,
// whoever writes it: every insert notifies (keystore::insert_ca_cert_with_command),
// so a certificate minted by another process (the nats-bootstrap
// subcommand) is "good" at once, without a database query per OCSP request.
//
// Threading: one detached thread of its own, for the life of the process,
// on a connection of its own (it holds nothing the process tears down at
// exit but the CA it shares); on a lost connection it reads the whole set
// again, then listens anew.
#include <string>
#include "ca/builtin.hpp"

namespace ca {

inline constexpr const char* kIssuedSerialChannel = "korvane_ca_certs";

void follow_issued_serials(std::string database_url, CaLockPtr ca);

}  // namespace ca
