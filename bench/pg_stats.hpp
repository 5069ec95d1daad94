#pragma once
// Counters of the test PostgreSQL server that the benchmarks report.
#include <optional>
#include <string>

#include "db/base/pool.hpp"

namespace bench {

// Calls of exactly `query` for this database so far, or with none every
// statement the database ran, without BEGIN, COMMIT and the foreign-key
// checks it runs itself. None unless the server preloads pg_stat_statements.
inline std::optional<double> calls_of(db::Pool& pool, const std::optional<std::string>& query) {
    try {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
            return tx
                .exec_params(
                    "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE dbid = "
                    "(SELECT oid FROM pg_database WHERE datname = current_database()) AND "
                    "CASE WHEN $1::text IS NULL THEN query NOT IN ('BEGIN', 'COMMIT') AND "
                    "query NOT LIKE 'SELECT $2 FROM ONLY %' ELSE query = $1 END",
                    query)[0][0]
                .as<double>();
        });
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

inline std::optional<double> statements(db::Pool& pool) {
    return calls_of(pool, std::nullopt);
}

}  // namespace bench
