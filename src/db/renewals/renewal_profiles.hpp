#pragma once
// Renewal profiles: named bundles of the settings that govern how an
// endpoint's certificate is renewed, bound to host names through their
// hostname records (renewal_policy_id, no foreign key).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "core/id.hpp"
#include "db/base/pool.hpp"

namespace db::certificates {
class GroupNames;
}

namespace db::renewal_profiles {

// The sixteen editable fields, as the settings page validated them.
struct RenewalProfileFields {
    std::string name;
    std::string email;
    bool staging = true;
    std::string issuance_path = "delegated_dns";
    std::string delivery_mode = "vesko_local";
    bool keep_private_key = false;
    bool ari_enabled = true;
    std::int16_t renewal_window_pct = 33;
    std::optional<nlohmann::json> deploy_window;
    bool respect_deploy_window = false;
    std::int16_t max_retries = 3;
    std::string key_type = "ecdsa_p384";
    std::string preferred_chain = "default";
    std::string san_policy = "preserve";
    std::string provider_id = "letsencrypt";
    std::optional<std::string> dns_provider_id;
};

// A stored profile: its id, its editable fields as stored, and when it was
// made and last changed.
struct RenewalProfileRow : RenewalProfileFields {
    std::string id;
    std::string created_at;
    std::string updated_at;
};

inline constexpr const char* kColumns =
    "id, name, email, staging, issuance_path, delivery_mode, keep_private_key, ari_enabled, "
    "renewal_window_pct, deploy_window, respect_deploy_window, max_retries, key_type, "
    "preferred_chain, san_policy, provider_id, dns_provider_id, created_at, updated_at";
// The same list with every column qualified by "rp.".
const std::string& qualified_columns();

struct ProfileLookup {
    struct Found {
        RenewalProfileRow profile;
    };
    struct NotFound {};
    struct Failed {
        std::string error;
    };
    std::variant<Found, NotFound, Failed> outcome;

    // A row: Found; none: NotFound; an error (its whole cause chain): Failed.
    template <class F>
    static ProfileLookup from_result(F&& run) {
        try {
            auto row = run();
            if (row) return {Found{std::move(*row)}};
            return {NotFound{}};
        } catch (const std::exception& e) {
            return {Failed{e.what()}};
        }
    }
    const RenewalProfileRow* found() const;
    const std::string* failed() const;
};

// The profiles of many hostname records in one read, by record id (as
// get_fleet_renewal_profile) and by host name (as
// lookup_hostname_renewal_profile): absent keys have none.
struct ProfilesOfRecords {
    std::unordered_map<std::string, ProfileLookup> by_record_id;
    std::unordered_map<std::string, ProfileLookup> by_hostname;

    ProfileLookup for_hostname(std::string_view hostname) const;
};
ProfilesOfRecords profiles_of_records(Pool& pool, const std::vector<std::string>& record_ids,
                                      const std::vector<std::string>& hostnames);

RenewalProfileRow row_to_profile(const pqxx::row& row);

// Profile ids come parsed from where they entered (core::ProfileId).
std::optional<RenewalProfileRow> get(Pool& pool, const core::ProfileId& id);
std::optional<RenewalProfileRow> get_fleet_renewal_profile(Pool& pool,
                                                           const std::string& hostname_record_id);
// The host name is trimmed and lower-cased.
std::optional<RenewalProfileRow> get_hostname_renewal_profile(Pool& pool,
                                                              std::string_view hostname);
ProfileLookup lookup_hostname_renewal_profile(Pool& pool, std::string_view hostname);
bool is_manual_dns01_lane(std::string_view issuance_path);

std::vector<RenewalProfileRow> list(Pool& pool);
std::map<std::string, std::vector<std::string>> endpoint_hostnames_by_profile(Pool& pool);
std::string create(Pool& pool, const RenewalProfileFields& fields);
void update(Pool& pool, const core::ProfileId& id, const RenewalProfileFields& fields);
void remove(Pool& pool, const core::ProfileId& id);

// Binds the profile to the asset's host name and its mutual renewal group.
// The forms taking `groups` ask an action's shared group index, so a caller
// with more group questions loads it once; the others load their own.
std::vector<std::string> assign_to_fleet(Pool& pool, const std::string& fleet_asset_id,
                                         const core::ProfileId& profile_id);
std::vector<std::string> assign_to_fleet(Pool& pool, certificates::GroupNames& groups,
                                         const std::string& fleet_asset_id,
                                         const core::ProfileId& profile_id);
std::vector<std::string> assign_to_hostname_group(Pool& pool, std::string_view hostname,
                                                  const std::optional<core::ProfileId>& profile_id);
std::vector<std::string> assign_to_hostname_group(Pool& pool, certificates::GroupNames& groups,
                                                  std::string_view hostname,
                                                  const std::optional<core::ProfileId>& profile_id);
// Unbinds only the asset's own host name.
void clear_fleet_profile(Pool& pool, const std::string& fleet_asset_id);

}  // namespace db::renewal_profiles
