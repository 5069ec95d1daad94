#pragma once
// Counters of the test PostgreSQL server that the benchmarks report.
#include <optional>

#include "db/pool.hpp"

namespace bench {

// Statements the database ran for this database so far, without BEGIN,
// COMMIT and the foreign-key checks it runs itself; none unless the server
// preloads pg_stat_statements.
inline std::optional<double> statements(db::Pool& pool) {
    try {
        return pool.autocommit([](pqxx::nontransaction& tx) {
            tx.exec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
            return tx
                .exec(
                    "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE dbid = "
                    "(SELECT oid FROM pg_database WHERE datname = current_database()) AND "
                    "query NOT IN ('BEGIN', 'COMMIT') AND query NOT LIKE 'SELECT $2 FROM ONLY %'")
                    [0][0]
                .as<double>();
        });
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace bench
