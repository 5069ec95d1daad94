#pragma once
// Key destruction of revoked built-in CA certificates: what the holding
// Vesko reported about destroying the private key. Serials are matched by
// number (letter case and leading zeros aside), as the CA stores them.
#include <string>

#include "db/pool.hpp"

namespace db::revocation {

void mark_key_destruction_pending(Pool& pool, const std::string& serial,
                                  const std::string& command_id);
void mark_key_destruction_confirmed(Pool& pool, const std::string& serial);
void mark_key_destruction_failed(Pool& pool, const std::string& serial);

}  // namespace db::revocation
