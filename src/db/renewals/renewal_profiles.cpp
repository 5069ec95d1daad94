/*
 * Stores renewal profiles and binds them to host names, a binding being the renewal_policy_id on a
 * hostname record. Rows become RenewalProfileRow values through row_to_profile, which reads
 * columns by name, while the selects take their column lists from kColumns. Lookups by record or
 * host name join the two tables, so a record whose renewal_policy_id matches no profile yields
 * none. The statements issued here run in autocommit mode, and an assignment opens no transaction
 * around its steps. It writes the host's own record first, then those of its mutual renewal group,
 * which comes from a GroupNames that callers can share.
 */
#include "db/renewals/renewal_profiles.hpp"

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/inventory.hpp"
#include "db/renewals/renewal_group_index.hpp"
#include "db/renewals/renewal_status.hpp"
#include "db/base/store_support.hpp"

namespace db::renewal_profiles {

namespace ss = db::store_support;

namespace {

// Looks at row 0 alone, so the queries feeding it either match on id or carry LIMIT 1.
std::optional<RenewalProfileRow> first(const pqxx::result& r) {
    if (r.empty()) return std::nullopt;
    return row_to_profile(r[0]);
}

// An absent value stays nullopt and is bound as SQL NULL, which row_to_profile reads back as no
// window. A present JSON null is different: it dumps to the text "null" and is stored as a jsonb
// null, which is not SQL NULL.
std::optional<std::string> json_text(const std::optional<nlohmann::json>& v) {
    if (!v) return std::nullopt;
    return v->dump();
}

// `condition` is spliced into the SQL text, so it must be a fixed fragment written in code that
// refers to $1; the caller's value travels only as the bound `arg`.
std::optional<RenewalProfileRow> by_hostname_record(Pool& pool, const char* condition,
                                                    const std::string& arg) {
    return pool.autocommit([&](pqxx::nontransaction& tx) {
        return first(tx.exec_params("SELECT " + qualified_columns() +
                                        " FROM renewal_profiles rp JOIN hostname_records hr"
                                        " ON hr.renewal_policy_id = rp.id WHERE " +
                                        condition + " LIMIT 1",
                                    arg));
    });
}

}  // namespace

// The joined queries need the prefix because hostname_records has an id column too, and a bare id
// would be ambiguous. The result columns still come back under their bare names, so row_to_profile
// serves both lists.
const std::string& qualified_columns() {
    static const std::string cols = [] {
        std::string out = "rp.";
        for (const char* p = kColumns; *p; ++p) {
            out += *p;
            // A column starts after each comma and space, so "id, name" becomes "rp.id, rp.name".
            // This relies on kColumns separating names by exactly ", "; the test on p > kColumns
            // keeps p[-1] inside the string.
            if (*p == ' ' && p > kColumns && p[-1] == ',') out += "rp.";
        }
        return out;
    }();
    return cols;
}

// The pointer looks into this lookup's own variant, so it lasts only while the lookup lives and
// its outcome is unchanged. For NotFound both this and failed() return null.
const RenewalProfileRow* ProfileLookup::found() const {
    auto* f = std::get_if<Found>(&outcome);
    return f ? &f->profile : nullptr;
}

const std::string* ProfileLookup::failed() const {
    auto* f = std::get_if<Failed>(&outcome);
    return f ? &f->error : nullptr;
}

// Throws when a column is missing, a value does not convert, or a column other than deploy_window
// and dns_provider_id is null. A field added to the profile must be added here, to kColumns, and
// to the placeholders of create and update.
RenewalProfileRow row_to_profile(const pqxx::row& row) {
    RenewalProfileRow p;
    p.id = row["id"].as<std::string>();
    p.name = row["name"].as<std::string>();
    p.email = row["email"].as<std::string>();
    p.staging = row["staging"].as<bool>();
    p.issuance_path = row["issuance_path"].as<std::string>();
    p.delivery_mode = row["delivery_mode"].as<std::string>();
    p.keep_private_key = row["keep_private_key"].as<bool>();
    p.ari_enabled = row["ari_enabled"].as<bool>();
    p.renewal_window_pct = row["renewal_window_pct"].as<std::int16_t>();
    if (!row["deploy_window"].is_null())
        p.deploy_window = nlohmann::json::parse(row["deploy_window"].c_str());
    p.respect_deploy_window = row["respect_deploy_window"].as<bool>();
    p.max_retries = row["max_retries"].as<std::int16_t>();
    p.key_type = row["key_type"].as<std::string>();
    p.preferred_chain = row["preferred_chain"].as<std::string>();
    p.san_policy = row["san_policy"].as<std::string>();
    p.provider_id = row["provider_id"].as<std::string>();
    if (!row["dns_provider_id"].is_null()) p.dns_provider_id = row["dns_provider_id"].as<std::string>();
    p.created_at = row["created_at"].as<std::string>();
    p.updated_at = row["updated_at"].as<std::string>();
    return p;
}

std::optional<RenewalProfileRow> get(Pool& pool, const core::ProfileId& id) {
    const auto& uuid = id.str();
    return core::with_context("get renewal profile", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return first(tx.exec_params(
                std::string("SELECT ") + kColumns + " FROM renewal_profiles WHERE id = $1::uuid",
                uuid));
        });
    });
}

std::optional<RenewalProfileRow> get_fleet_renewal_profile(Pool& pool,
                                                           const std::string& hostname_record_id) {
    return core::with_context("get fleet renewal profile", [&] {
        return by_hostname_record(pool, "hr.id = $1", hostname_record_id);
    });
}

std::optional<RenewalProfileRow> get_hostname_renewal_profile(Pool& pool,
                                                              std::string_view hostname) {
    auto host = ss::canonical_hostname(hostname);
    return core::with_context("get_hostname_renewal_profile", [&] {
        return by_hostname_record(pool, "hr.hostname = $1", host);
    });
}

// Turns a thrown read error into Failed, so the caller can tell "no profile bound" from "could not
// find out" without catching.
ProfileLookup lookup_hostname_renewal_profile(Pool& pool, std::string_view hostname) {
    return ProfileLookup::from_result([&] { return get_hostname_renewal_profile(pool, hostname); });
}

// A failure of the query itself throws for the whole batch, while a row that cannot be converted
// becomes a Failed entry for its own record. Record ids are compared as passed; host names are
// canonicalized first.
ProfilesOfRecords profiles_of_records(Pool& pool, const std::vector<std::string>& record_ids,
                                      const std::vector<std::string>& hostnames) {
    std::vector<std::string> hosts;
    hosts.reserve(hostnames.size());
    for (const auto& h : hostnames) hosts.push_back(ss::canonical_hostname(h));
    const auto rows = core::with_context("get_hostname_renewal_profile", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // The aliases keep the record's id apart from the profile's, which row_to_profile
            // reads as "id". A record matching both by id and by host name comes back once, since
            // the two tests are joined by OR.
            return tx.exec_params(
                "SELECT hr.id AS record_id, hr.hostname AS record_hostname, " +
                    qualified_columns() +
                    " FROM renewal_profiles rp JOIN hostname_records hr"
                    " ON hr.renewal_policy_id = rp.id"
                    " WHERE hr.id = ANY($1::text[]) OR hr.hostname = ANY($2::text[])",
                ss::text_array(record_ids), ss::text_array(hosts));
        });
    });
    ProfilesOfRecords out;
    for (const auto& row : rows) {
        // Converting inside from_result confines a bad row to its own record. The context label is
        // the one the single lookup uses, so the error reads the same either way.
        auto lookup = ProfileLookup::from_result([&] {
            return core::with_context("get_hostname_renewal_profile",
                                      [&] { return std::optional(row_to_profile(row)); });
        });
        // Both maps are filled from each row, whichever test matched it, so a record asked for by
        // id can be found by its host name as well.
        out.by_record_id.insert_or_assign(row["record_id"].as<std::string>(), lookup);
        out.by_hostname.insert_or_assign(row["record_hostname"].as<std::string>(),
                                         std::move(lookup));
    }
    return out;
}

// A host name that was not part of the batch also answers NotFound, so ask only about names or
// records that were passed to profiles_of_records.
ProfileLookup ProfilesOfRecords::for_hostname(std::string_view hostname) const {
    const auto it = by_hostname.find(ss::canonical_hostname(hostname));
    return it == by_hostname.end() ? ProfileLookup{ProfileLookup::NotFound{}} : it->second;
}

bool is_manual_dns01_lane(std::string_view issuance_path) { return issuance_path == "local_dns"; }

std::vector<RenewalProfileRow> list(Pool& pool) {
    return core::with_context("list renewal profiles", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<RenewalProfileRow> out;
            for (const auto& row :
                 tx.exec(std::string("SELECT ") + kColumns + " FROM renewal_profiles ORDER BY name"))
                out.push_back(row_to_profile(row));
            return out;
        });
    });
}

// Reads hostname_records alone: a profile bound to no host has no key here, and callers must treat
// a missing key as an empty list. Names keep the query's order within each profile.
std::map<std::string, std::vector<std::string>> endpoint_hostnames_by_profile(Pool& pool) {
    return core::with_context("list hostnames by renewal profile", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::map<std::string, std::vector<std::string>> out;
            for (const auto& row : tx.exec(
                     "SELECT renewal_policy_id::text, hostname FROM hostname_records"
                     " WHERE renewal_policy_id IS NOT NULL ORDER BY hostname"))
                out[row[0].as<std::string>()].push_back(row[1].as<std::string>());
            return out;
        });
    });
}

std::string create(Pool& pool, const RenewalProfileFields& f) {
    return core::with_context("create renewal profile", [&] {
        auto id = core::new_uuid_v4();
        auto now = core::now_iso();
        pool.autocommit([&](pqxx::nontransaction& tx) {
            // Placeholders follow kColumns by position, $1 being id and $19 updated_at, so
            // reordering that list means reordering these arguments. One clock reading fills both
            // timestamps, which makes them equal on a new profile.
            tx.exec_params(std::string("INSERT INTO renewal_profiles (") + kColumns +
                               ") VALUES ($1::uuid, $2, $3, $4, $5, $6, $7, $8, $9, $10::jsonb,"
                               " $11, $12, $13, $14, $15, $16, $17, $18, $19)",
                           id, f.name, f.email, f.staging, f.issuance_path, f.delivery_mode,
                           f.keep_private_key, f.ari_enabled, f.renewal_window_pct,
                           json_text(f.deploy_window), f.respect_deploy_window, f.max_retries,
                           f.key_type, f.preferred_chain, f.san_policy, f.provider_id,
                           f.dns_provider_id, now, now);
        });
        return id;
    });
}

// Overwrites all sixteen editable fields, so the caller must pass the full set, not just the
// changed ones. created_at is left alone, and an id that matches no row changes nothing and raises
// no error.
void update(Pool& pool, const core::ProfileId& id, const RenewalProfileFields& f) {
    const auto& uuid = id.str();
    core::with_context("update renewal profile", [&] {
        auto now = core::now_iso();
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "UPDATE renewal_profiles SET name = $2, email = $3, staging = $4,"
                " issuance_path = $5, delivery_mode = $6, keep_private_key = $7, ari_enabled = $8,"
                " renewal_window_pct = $9, deploy_window = $10::jsonb,"
                " respect_deploy_window = $11, max_retries = $12, key_type = $13,"
                " preferred_chain = $14, san_policy = $15, provider_id = $16,"
                " dns_provider_id = $17, updated_at = $18 WHERE id = $1::uuid",
                uuid, f.name, f.email, f.staging, f.issuance_path, f.delivery_mode,
                f.keep_private_key, f.ari_enabled, f.renewal_window_pct,
                json_text(f.deploy_window), f.respect_deploy_window, f.max_retries, f.key_type,
                f.preferred_chain, f.san_policy, f.provider_id, f.dns_provider_id, now);
        });
    });
}

// Deletes the profile row and issues no change to hostname_records. A record that still carries
// the deleted id drops out of the joined lookups and so reads as having no profile.
void remove(Pool& pool, const core::ProfileId& id) {
    const auto& uuid = id.str();
    core::with_context("delete renewal profile", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params("DELETE FROM renewal_profiles WHERE id = $1::uuid", uuid);
        });
    });
}

std::vector<std::string> assign_to_fleet(Pool& pool, const std::string& fleet_asset_id,
                                         const core::ProfileId& profile_id) {
    certificates::GroupNames groups(pool);
    return assign_to_fleet(pool, groups, fleet_asset_id, profile_id);
}

std::vector<std::string> assign_to_fleet(Pool& pool, certificates::GroupNames& groups,
                                         const std::string& fleet_asset_id,
                                         const core::ProfileId& profile_id) {
    // The asset is looked up before any group question, so an unknown asset throws without the
    // cost of loading the group index.
    auto asset = inventory::get_fleet_asset(pool, fleet_asset_id);
    if (!asset)
        throw core::not_found("assign renewal profile: fleet asset " + fleet_asset_id +
                              " not found");
    return assign_to_hostname_group(pool, groups, asset->hostname, profile_id);
}

std::vector<std::string> assign_to_hostname_group(
    Pool& pool, std::string_view hostname, const std::optional<core::ProfileId>& profile_id) {
    certificates::GroupNames groups(pool);
    return assign_to_hostname_group(pool, groups, hostname, profile_id);
}

// Passing nullopt as the profile unbinds the host and its group through the same steps. The
// returned names are those of the records written, with the host's own first.
std::vector<std::string> assign_to_hostname_group(
    Pool& pool, certificates::GroupNames& groups, std::string_view hostname,
    const std::optional<core::ProfileId>& profile_id) {
    auto record = hostname_records::ensure(pool, hostname, "scan");
    // The host's own binding is written before the group is asked for, because that question may
    // load the index and throw; the own binding does not wait on it.
    hostname_records::set_renewal_policy(pool, record.id, profile_id);
    std::vector<std::string> bound{record.hostname};
    for (const auto& member : groups.mutual_group_for(hostname)) {
        // The host was bound above, so a group member equal to it in any letter case is skipped;
        // otherwise it would be written and reported twice.
        if (ss::ascii_iequals(member, record.hostname)) continue;
        auto rec = hostname_records::get_by_hostname(pool, member);
        // Group members without a hostname record are passed over rather than given one, and they
        // do not appear in the result.
        if (!rec) continue;
        hostname_records::set_renewal_policy(pool, rec->id, profile_id);
        bound.push_back(rec->hostname);
    }
    return bound;
}

void clear_fleet_profile(Pool& pool, const std::string& fleet_asset_id) {
    auto asset = inventory::get_fleet_asset(pool, fleet_asset_id);
    if (!asset)
        throw core::not_found("clear renewal profile: fleet asset " + fleet_asset_id +
                              " not found");
    auto record = hostname_records::ensure(pool, asset->hostname, "scan");
    // Other members of the group keep their binding; to unbind them too, call
    // assign_to_hostname_group with nullopt.
    hostname_records::set_renewal_policy(pool, record.id, std::nullopt);
}

}  // namespace db::renewal_profiles
