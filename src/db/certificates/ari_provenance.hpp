#pragma once
// Whether the Ostrel can prove that it issued a certificate through one of
// its own renewals, and the ARI identifier recorded for it.
#include <optional>
#include <string>

#include "db/base/pool.hpp"

namespace db::certificates {

// Outer none: no proof of issuance for fingerprint F (serial S upper-case,
// empty when unknown). Inner: the newest recorded ARI identifier of F, none
// when no record of F carries one. Context "ari_cert_id_if_korvane_issued".
std::optional<std::optional<std::string>> ari_cert_id_if_korvane_issued(
    Pool& pool, const std::string& fingerprint, const std::string& serial_upper);

}  // namespace db::certificates
