#pragma once
// The default account (ACME_EMAIL on Let's Encrypt), the operator's explicit
// re-registration, and the start-up scan for stranded account rows.
#include <optional>
#include <string>

#include "acme/client.hpp"

namespace acme {

// The seeded Let's Encrypt row, for openings without a database.
providers::AcmeProviderRow letsencrypt_offline_row();

// Opens the default account on the "letsencrypt" provider.
AcmeClient open_default_account(const std::string& email, bool staging, const db::PoolPtr& pool,
                                const std::optional<std::string>& ca_passphrase);

// The settings page's "ACME account create/verify": the one opening that may
// replace a stored account whose credentials no longer open.
AcmeClient new_or_reregister(const std::string& email, const providers::AcmeProviderRow& provider,
                             bool staging, const db::PoolPtr& pool,
                             const std::string& ca_passphrase);

// Logs each stored account row that does not open under the passphrase.
void boot_warm_scan(db::Pool& pool, std::string_view ca_passphrase);

}  // namespace acme
