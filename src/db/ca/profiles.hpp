#pragma once
// Three small tables of the renewal store: the registration authority's
// certificate profiles, the ACME domain allowlist and the single legacy DNS
// provider configuration.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "db/base/pool.hpp"

namespace db::profiles {

struct ProfileRow {
    std::string id;
    std::string identity_type;
    std::string environment;
    std::string usage;
    std::string algorithm;
    std::int32_t validity_days = 0;
    std::string key_reuse_policy;
    std::optional<std::string> description;
    std::string created_at;
    std::string updated_at;

    // The ten members, ordered by name; description null when absent.
    nlohmann::json serialize() const;
};

inline constexpr const char* kColumns =
    "id, identity_type, environment, usage, algorithm, validity_days, key_reuse_policy, "
    "description, created_at, updated_at";

ProfileRow profile_row_from_pg(const pqxx::row& row);
std::vector<ProfileRow> list_profiles(Pool& pool);
std::optional<ProfileRow> get_profile_by_id(Pool& pool, const std::string& id);
// The exact triple, else the "*" environment row of the type and usage.
std::optional<ProfileRow> get_profile_by_tuple(Pool& pool, const std::string& identity_type,
                                               const std::string& environment,
                                               const std::string& usage);
// Returns the id passed in, even when the triple's row keeps another id.
std::string upsert_profile(Pool& pool, const std::string& id, const std::string& identity_type,
                           const std::string& environment, const std::string& usage,
                           const std::string& algorithm, std::int32_t validity_days,
                           const std::string& key_reuse_policy,
                           const std::optional<std::string>& description);
bool delete_profile(Pool& pool, const std::string& id);

// An entry already listed keeps its first created_at and still succeeds.
void add_acme_domain(Pool& pool, const std::string& domain);
// Stops at the first failing name; the names before it stay listed.
void authorize_acme_names(Pool& pool, const std::vector<std::string>& names);
std::vector<std::string> list_acme_domains(Pool& pool);
void remove_acme_domain(Pool& pool, const std::string& domain);

using Bytes = std::vector<std::uint8_t>;
// The provider kind and its sealed configuration, opaque here.
std::optional<std::pair<std::string, Bytes>> get_dns_provider_config(Pool& pool);
void upsert_dns_provider_config(Pool& pool, const std::string& provider, const Bytes& config_enc);
void delete_dns_provider_config(Pool& pool);

}  // namespace db::profiles
