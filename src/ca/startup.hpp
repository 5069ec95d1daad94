#pragma once
// The start-up hooks of the built-in CA, called by main in server mode after
// the migrations: open the CA with its persisted revocations, then record
// the running intermediate as version 1 when no version is active.
#include <optional>
#include <string>

#include "ca/builtin.hpp"
#include "db/base/pool.hpp"

namespace ca {

// init_persistent, then the stored revocations loaded; an error ends start-up.
CaLockPtr open_builtin_ca(const std::string& dir, const std::string& passphrase, db::Pool& pool,
                          const std::optional<std::string>& ca_url);

// Records the running intermediate as the active version when the history
// names another one (as version 1 when it has none). Failures are logged "Failed to seed intermediate CA version (non-fatal)".
void seed_intermediate_version(db::Pool& pool, const CaLock& ca);

}  // namespace ca
