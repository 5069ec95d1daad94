/*
 * Reads and writes three tables through the caller's pool: certificate profiles, the ACME domain
 * allowlist and a single DNS provider row. Each statement runs in a pqxx nontransaction and so
 * commits by itself; no function here holds a transaction across two statements. Profile reads
 * share one SELECT prefix and one row mapper, and the profile insert takes its column list from
 * the same constant as the SELECT. Timestamps are text from core::now_iso(), bound as parameters
 * rather than produced by the database.
 */
#include "db/ca/profiles.hpp"

#include "core/error.hpp"
#include "core/time.hpp"

namespace db::profiles {

namespace {

// No row becomes nullopt; otherwise the first row is mapped and the rest are ignored. For the
// triple lookups nothing is lost by that, since the ON CONFLICT clause of upsert_profile needs a
// unique key on the triple.
std::optional<ProfileRow> first(const pqxx::result& r) {
    if (r.empty()) return std::nullopt;
    return profile_row_from_pg(r[0]);
}

// The text ends in a blank so that callers can append "WHERE" or "ORDER BY" directly. It is built
// once, on the first call, and appending makes a new string, so the shared one stays unchanged.
const std::string& select_columns() {
    static const std::string sql = std::string("SELECT ") + kColumns + " FROM cert_profiles ";
    return sql;
}

}  // namespace

// Both arms of the description conditional are spelled as json because ?: needs a common type; the
// key is present either way.
nlohmann::json ProfileRow::serialize() const {
    // nlohmann::json objects keep their members sorted by name.
    return {{"id", id},
            {"identity_type", identity_type},
            {"environment", environment},
            {"usage", usage},
            {"algorithm", algorithm},
            {"validity_days", validity_days},
            {"key_reuse_policy", key_reuse_policy},
            {"description", description ? nlohmann::json(*description) : nlohmann::json()},
            {"created_at", created_at},
            {"updated_at", updated_at}};
}

// Fields are found by name, so the order of kColumns doesn't matter here, but each name must be in
// the result or pqxx throws. A NULL in any column except description also throws, failing the
// whole read instead of giving an empty value.
ProfileRow profile_row_from_pg(const pqxx::row& row) {
    ProfileRow p;
    p.id = row["id"].as<std::string>();
    p.identity_type = row["identity_type"].as<std::string>();
    p.environment = row["environment"].as<std::string>();
    p.usage = row["usage"].as<std::string>();
    p.algorithm = row["algorithm"].as<std::string>();
    p.validity_days = row["validity_days"].as<std::int32_t>();
    p.key_reuse_policy = row["key_reuse_policy"].as<std::string>();
    // NULL has no std::string conversion, so the test has to come before as<>. An empty stored
    // text remains a present, empty description.
    if (!row["description"].is_null()) p.description = row["description"].as<std::string>();
    p.created_at = row["created_at"].as<std::string>();
    p.updated_at = row["updated_at"].as<std::string>();
    return p;
}

std::vector<ProfileRow> list_profiles(Pool& pool) {
    return core::with_context("list_profiles", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<ProfileRow> out;
            for (const auto& row :
                 tx.exec(select_columns() + "ORDER BY identity_type, environment, usage"))
                out.push_back(profile_row_from_pg(row));
            return out;
        });
    });
}

std::optional<ProfileRow> get_profile_by_id(Pool& pool, const std::string& id) {
    return core::with_context("get_profile_by_id", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return first(tx.exec_params(select_columns() + "WHERE id = $1", id));
        });
    });
}

// Only the environment falls back; type and usage must match in both queries. With a sole row (x,
// *, y), a request for (x, prod, y) misses in the first query and gets that row from the second.
// Once a row (x, prod, y) exists, it is returned before the wildcard is asked for.
std::optional<ProfileRow> get_profile_by_tuple(Pool& pool, const std::string& identity_type,
                                               const std::string& environment,
                                               const std::string& usage) {
    auto exact = core::with_context("get_profile_by_tuple exact", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return first(tx.exec_params(
                select_columns() + "WHERE identity_type = $1 AND environment = $2 AND usage = $3",
                identity_type, environment, usage));
        });
    });
    if (exact) return exact;
    return core::with_context("get_profile_by_tuple wildcard", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return first(tx.exec_params(
                select_columns() + "WHERE identity_type = $1 AND environment = '*' AND usage = $2",
                identity_type, usage));
        });
    });
}

// The triple decides which row is written. On a conflict id and created_at are not in the SET
// list, so the first writer's values survive. Writing id a, then id b with 90 days for the same
// triple, leaves row a with 90 days. An absent description is bound as NULL and clears a stored
// one. A clash on some other unique key is not absorbed and raises.
std::string upsert_profile(Pool& pool, const std::string& id, const std::string& identity_type,
                           const std::string& environment, const std::string& usage,
                           const std::string& algorithm, std::int32_t validity_days,
                           const std::string& key_reuse_policy,
                           const std::optional<std::string>& description) {
    core::with_context("upsert_profile", [&] {
        auto now = core::now_iso();
        pool.autocommit([&](pqxx::nontransaction& tx) {
            // The arguments must follow the order of kColumns, because the placeholders are
            // matched to it by position. The one time is bound twice, so a new row starts with
            // equal created_at and updated_at.
            tx.exec_params(std::string("INSERT INTO cert_profiles (") + kColumns +
                               ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)"
                               " ON CONFLICT (identity_type, environment, usage) DO UPDATE SET"
                               " algorithm = EXCLUDED.algorithm,"
                               " validity_days = EXCLUDED.validity_days,"
                               " key_reuse_policy = EXCLUDED.key_reuse_policy,"
                               " description = EXCLUDED.description,"
                               " updated_at = EXCLUDED.updated_at",
                           id, identity_type, environment, usage, algorithm, validity_days,
                           key_reuse_policy, description, now, now);
        });
    });
    return id;
}

// False means that no row had this id, which is not treated as an error.
bool delete_profile(Pool& pool, const std::string& id) {
    return core::with_context("delete_profile", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return tx.exec_params("DELETE FROM cert_profiles WHERE id = $1", id).affected_rows() >
                   0;
        });
    });
}

void add_acme_domain(Pool& pool, const std::string& domain) {
    // unique_violation derives from std::exception, so its handler has to stand first; in the
    // other order a duplicate would be rethrown as an error.
    try {
        auto now = core::now_iso();
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO acme_domain_allowlist (domain, created_at) VALUES ($1, $2)"
                " ON CONFLICT (domain) DO NOTHING",
                domain, now);
        });
    } catch (const pqxx::unique_violation&) {
        // Already listed: what the caller wanted.
    } catch (const std::exception& e) {
        // Only the message text is carried into the new Error; callers can no longer catch the
        // pqxx type.
        throw core::Error(e.what()).with_context("add_acme_domain");
    }
}

// Each name is committed by its own statement. Running the list again after a failure is harmless,
// as names already listed insert nothing.
void authorize_acme_names(Pool& pool, const std::vector<std::string>& names) {
    for (const auto& n : names) add_acme_domain(pool, n);
}

std::vector<std::string> list_acme_domains(Pool& pool) {
    return core::with_context("list_acme_domains", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<std::string> out;
            for (const auto& row :
                 tx.exec("SELECT domain FROM acme_domain_allowlist ORDER BY domain"))
                out.push_back(row[0].as<std::string>());
            return out;
        });
    });
}

void remove_acme_domain(Pool& pool, const std::string& domain) {
    core::with_context("remove_acme_domain", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params("DELETE FROM acme_domain_allowlist WHERE domain = $1", domain);
        });
    });
}

std::optional<std::pair<std::string, Bytes>> get_dns_provider_config(Pool& pool) {
    return core::with_context("get_dns_provider_config", [&] {
        // The return type is spelled out because the two returns, nullopt and a pair, would not
        // deduce to one type.
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<std::pair<std::string, Bytes>> {
                           auto r = tx.exec(
                               "SELECT provider, config_enc FROM dns_provider_config WHERE id = 1");
                           if (r.empty()) return std::nullopt;
                           // binarystring decodes the bytea text form, so "\x01ff" becomes the two
                           // bytes 01 and ff. The bytes are then copied out because b ends with
                           // this lambda.
                           pqxx::binarystring b(r[0][1]);
                           return std::make_pair(r[0][0].as<std::string>(),
                                                 Bytes(b.begin(), b.end()));
                       });
    });
}

void upsert_dns_provider_config(Pool& pool, const std::string& provider, const Bytes& config_enc) {
    auto now = core::now_iso();
    // Binding through binarystring sends the value as bytea, so zero bytes inside the
    // configuration are kept.
    pqxx::binarystring sealed(config_enc.data(), config_enc.size());
    // The table is addressed only through id 1, so this answer picks between the two writes below:
    // the update leaves created_at alone, the insert sets both times from the same $3.
    auto exists = core::with_context("upsert_dns_provider_config select", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return !tx.exec("SELECT id FROM dns_provider_config WHERE id = 1").empty();
        });
    });
    if (exists) {
        core::with_context("upsert_dns_provider_config update", [&] {
            pool.autocommit([&](pqxx::nontransaction& tx) {
                tx.exec_params(
                    "UPDATE dns_provider_config SET provider = $1, config_enc = $2,"
                    " updated_at = $3 WHERE id = 1",
                    provider, sealed, now);
            });
        });
        return;
    }
    core::with_context("upsert_dns_provider_config insert", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO dns_provider_config (id, provider, config_enc, created_at, updated_at)"
                " VALUES (1, $1, $2, $3, $3)",
                provider, sealed, now);
        });
    });
}

void delete_dns_provider_config(Pool& pool) {
    core::with_context("delete_dns_provider_config", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec("DELETE FROM dns_provider_config WHERE id = 1");
        });
    });
}

}  // namespace db::profiles
