#pragma once
// The history of intermediate CA versions (`ca_intermediate_versions`).
#include <cstdint>
#include <optional>
#include <string>

#include "db/base/pool.hpp"

namespace db::intermediates {

struct IntermediateRow {
    std::string id;
    int version = 0;
    std::string cert_pem;
    std::string key_fingerprint;
    std::string not_before;
    std::string not_after;
    std::string status;
    std::string created_at;
    std::optional<std::string> retired_at;
};

IntermediateRow row_to_intermediate(const pqxx::row& r);

// The active version with the highest number.
std::optional<IntermediateRow> get_active_intermediate(Pool& pool);
std::optional<IntermediateRow> get_active_intermediate(pqxx::transaction_base& tx);
void insert_intermediate_version(pqxx::transaction_base& tx, const std::string& id, int version,
                                 const std::string& cert_pem, const std::string& key_fingerprint,
                                 const std::string& not_before, const std::string& not_after,
                                 const std::string& created_at);
void insert_intermediate_version(Pool& pool, const std::string& id, int version,
                                 const std::string& cert_pem, const std::string& key_fingerprint,
                                 const std::string& not_before, const std::string& not_after,
                                 const std::string& created_at);
// Retires every row with that version number.
void retire_intermediate(Pool& pool, int version, const std::string& retired_at);
void retire_intermediate(pqxx::transaction_base& tx, int version, const std::string& retired_at);

// How many intermediate versions the history holds (retired ones included).
std::int64_t count_versions(Pool& pool);

}  // namespace db::intermediates
