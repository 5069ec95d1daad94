/*
 * Reads and writes the rows that record each intermediate CA version and whether it is active or
 * retired. The work is done by functions taking a transaction; their Pool overloads run the same
 * code in autocommit mode, where each statement stands by itself. A caller that must insert one
 * version and retire another as a unit therefore uses the transaction overloads with one
 * transaction.
 */
#include "db/ca/intermediates.hpp"

#include "core/error.hpp"

namespace db::intermediates {

// Looks columns up by name, so a query feeding it must select all nine. Only retired_at may be
// null; a null in another column makes as() throw.
IntermediateRow row_to_intermediate(const pqxx::row& r) {
    IntermediateRow o;
    o.id = r["id"].as<std::string>();
    o.version = r["version"].as<int>();
    o.cert_pem = r["cert_pem"].as<std::string>();
    o.key_fingerprint = r["key_fingerprint"].as<std::string>();
    o.not_before = r["not_before"].as<std::string>();
    o.not_after = r["not_after"].as<std::string>();
    o.status = r["status"].as<std::string>();
    o.created_at = r["created_at"].as<std::string>();
    if (!r["retired_at"].is_null()) o.retired_at = r["retired_at"].as<std::string>();
    return o;
}

// Several rows may be active at once, since inserting a version retires none. With versions 3 and
// 4 both active, the descending order returns 4; with none active the result is empty.
std::optional<IntermediateRow> get_active_intermediate(pqxx::transaction_base& tx) {
    return core::with_context("get_active_intermediate", [&]() -> std::optional<IntermediateRow> {
        auto r = tx.exec(
            "SELECT id, version, cert_pem, key_fingerprint, not_before, not_after, status, "
            "created_at, retired_at FROM ca_intermediate_versions WHERE status = 'active' "
            "ORDER "
            "BY version DESC LIMIT 1");
        if (r.empty()) return std::nullopt;
        return row_to_intermediate(r[0]);
    });
}

std::optional<IntermediateRow> get_active_intermediate(Pool& pool) {
    return pool.autocommit([&](pqxx::nontransaction& tx) { return get_active_intermediate(tx); });
}

// The row starts as active with retired_at left null. Earlier versions keep their status until
// retire_intermediate is called for them.
void insert_intermediate_version(pqxx::transaction_base& tx, const std::string& id, int version,
                                 const std::string& cert_pem, const std::string& key_fingerprint,
                                 const std::string& not_before, const std::string& not_after,
                                 const std::string& created_at) {
    core::with_context("insert_intermediate_version", [&] {
        tx.exec_params(
            "INSERT INTO ca_intermediate_versions (id, version, cert_pem, key_fingerprint, "
            "not_before, not_after, status, created_at) VALUES ($1, $2, $3, $4, $5, $6, "
            "'active', $7)",
            id, version, cert_pem, key_fingerprint, not_before, not_after, created_at);
    });
}

void insert_intermediate_version(Pool& pool, const std::string& id, int version,
                                 const std::string& cert_pem, const std::string& key_fingerprint,
                                 const std::string& not_before, const std::string& not_after,
                                 const std::string& created_at) {
    pool.autocommit([&](pqxx::nontransaction& tx) {
        insert_intermediate_version(tx, id, version, cert_pem, key_fingerprint, not_before,
                                    not_after, created_at);
    });
}

// An unknown version matches no row and passes without an error. Retiring a version again
// overwrites its earlier retired_at.
void retire_intermediate(pqxx::transaction_base& tx, int version, const std::string& retired_at) {
    core::with_context("retire_intermediate", [&] {
        tx.exec_params(
            "UPDATE ca_intermediate_versions SET status = 'retired', retired_at = $1 WHERE "
            "version = $2",
            retired_at, version);
    });
}

void retire_intermediate(Pool& pool, int version, const std::string& retired_at) {
    pool.autocommit(
        [&](pqxx::nontransaction& tx) { retire_intermediate(tx, version, retired_at); });
}

std::int64_t count_versions(Pool& pool) {
    return core::with_context("count_intermediate_versions", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // Rows sharing a version count once: versions 1, 2 and 2 give 2. An aggregate without
            // grouping yields one row even for an empty table, so [0][0] exists and reads 0.
            return tx.exec("SELECT count(DISTINCT version) FROM ca_intermediate_versions")[0][0]
                .as<std::int64_t>();
        });
    });
}

}  // namespace db::intermediates
