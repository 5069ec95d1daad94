#pragma once
// The embedded schema and its migration runner.
//
// Migrations are applied under a PostgreSQL session advisory lock, so any
// number of processes may start at once: the first applies, the others wait
// and then find nothing pending. The ledger `schema_migrations` records the
// SHA-256 of every applied migration text; a binary whose text differs from
// the recorded one refuses to go on.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/base/pool.hpp"

namespace db {

struct EmbeddedMigration {
    std::string_view name;
    std::string_view sql;
};

// The migrations this binary carries, in the order they apply: the frozen
// baseline, then each later file in name order.
const std::vector<EmbeddedMigration>& embedded_migrations();

// Lower-case hex SHA-256 of a migration text, as the ledger stores it.
std::string migration_checksum(std::string_view sql);

// The key of the session advisory lock held while migrating.
inline constexpr std::int64_t kMigrationLockKey = 0x4b6f7276616e6501;  // "Korvane\x01"

// Applies what is pending, each migration in its own transaction.
// Throws on a checksum mismatch without changing anything.
void migrate(Pool& pool);

struct MigrationLedgerStatus {
    std::size_t matched = 0;
    std::vector<std::string> pending;
    std::vector<std::string> mismatched;
    std::vector<std::string> orphaned;  // in the ledger, not embedded

    // One line for operators, as the doctor shows it.
    std::string summary() const;
    nlohmann::ordered_json to_json() const;
};

// Compares the embedded migrations with the ledger; a database without the
// ledger table has everything pending.
MigrationLedgerStatus migration_ledger_status(Pool& pool);

}  // namespace db
