#pragma once
// The ACME provider registry (`acme_providers`): the CAs the Ostrel knows,
// their directories and demands, and their sealed EAB keys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/provider_facts.hpp"
#include "crypto/openssl.hpp"
#include "db/base/pool.hpp"

namespace acme::providers {

struct AcmeProviderRow : AcmeProviderFacts {
    std::optional<crypto::Bytes> eab_hmac_enc;
    std::string created_at;
    std::string updated_at;

    // The staging directory with `staging`, else the production one; a
    // provider without staging fails with "<display name> has no staging
    // directory - staging profiles require Let's Encrypt".
    const std::string& directory_for(bool staging) const;
};

struct CustomProviderSpec {
    std::string id;
    std::string display_name;
    std::string directory_url;
    std::optional<std::string> staging_directory_url;
    std::string caa_issuer_domain;
    bool requires_eab = false;
};

std::optional<AcmeProviderRow> get(db::Pool& pool, const std::string& id);
std::vector<AcmeProviderRow> list(db::Pool& pool);
void create_custom(db::Pool& pool, const CustomProviderSpec& spec);
void delete_custom(db::Pool& pool, const std::string& id);
void set_eab(db::Pool& pool, std::string_view ca_passphrase, const std::string& id,
             const std::string& eab_kid, const std::string& eab_hmac);
void clear_eab(db::Pool& pool, const std::string& id);

// Opens a sealed EAB HMAC and decodes it (base64url without padding first,
// then padded standard base64).
crypto::Bytes decrypt_eab_hmac(std::string_view ca_passphrase, crypto::ByteView sealed);

}  // namespace acme::providers
