#pragma once
// Where a Vesko keeps a certificate's private key (certificate_key_paths):
// recorded when the Vesko reports an install or a delivery into a
// directory, read when an operator has the key destroyed. A file where a
// certificate was merely found says nothing of its key.
#include <optional>
#include <string>

#include "db/base/pool.hpp"

namespace db::key_paths {

// The key file of a certificate placed in a directory: the install
// layout's "privkey.pem" beside it.
std::string key_file_in(const std::string& dir);

// Records that the Vesko keeps the key of the observation's certificate at
// `key_path`, beside `cert_file_path`; `source` is "install" or
// "replica_delivery". Replaces what was known for that certificate on that
// Vesko. Context "record_key_path".
void record(Pool& pool, const std::string& observation_id, const std::string& agent_id,
            const std::string& key_path, const std::string& cert_file_path,
            const std::string& source);

// The same for the certificate with this SHA-256 fingerprint (normal
// form), as a Vesko reports the certificate and key an endpoint serves;
// nothing when no such certificate is recorded. Context "record_key_path".
void record_served(Pool& pool, const std::string& fingerprint, const std::string& agent_id,
                   const std::string& key_path, const std::string& cert_file_path);

// The key path known for the observation's certificate on the Vesko, while
// one of that Vesko's observations of the certificate still lies in the
// directory the key was recorded with; none otherwise (the file may hold
// another certificate's key by now). Context "known_key_path".
std::optional<std::string> known(Pool& pool, const std::string& observation_id,
                                 const std::string& agent_id);

// The same for the certificate with this SHA-256 fingerprint (normal
// form), as the CA knows its own certificates. Context "known_key_path".
std::optional<std::string> known_for_fingerprint(Pool& pool, const std::string& fingerprint,
                                                 const std::string& agent_id);

// Whether `key_path` is a key path known (as above) on the Vesko for a
// certificate of this serial, by any spelling. Context "recorded_key_path".
bool recorded_for_serial(Pool& pool, const std::string& serial, const std::string& agent_id,
                         const std::string& key_path);

}  // namespace db::key_paths
