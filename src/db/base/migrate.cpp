/*
 * Brings a database up to the schema embedded in the binary and reports how the two compare.
 * Embedded migrations are matched by name with the rows of schema_migrations, and a SHA-256 of the
 * text shows whether a recorded one is still the same. migrate() takes the lock, creates and reads
 * the ledger, checks every recorded checksum and only then applies what is absent.
 * migration_ledger_status() makes the same comparison without the lock and without writing, and
 * sorts the names into groups for summary() and to_json().
 */
#include "db/base/migrate.hpp"

#include <cstddef>
#include <map>
#include <optional>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "crypto/primitives.hpp"
#include "db/base/advisory_lock.hpp"

namespace db::embedded {
struct NamedSql {
    std::string_view name;
    std::string_view sql;
};
extern const std::string_view baseline_sql;
extern const NamedSql later_migrations[];
extern const std::size_t later_migration_count;
}  // namespace db::embedded

namespace db {
namespace {

// The ledger is created before the baseline, so it cannot use the baseline's
// ts_text domain or canonical_now(); it spells out the same rule.
constexpr const char* kCreateLedger = R"SQL(
CREATE TABLE IF NOT EXISTS schema_migrations (
    name       text PRIMARY KEY,
    checksum   text NOT NULL,
    applied_at text NOT NULL
        DEFAULT (to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.US') || '+00:00')
        CHECK (applied_at = '' OR applied_at ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?[+]00:00$')
)
)SQL";

// The table must exist, or the SELECT throws. The map's name order is also the order in which
// orphaned names are reported.
std::map<std::string, std::string> read_ledger(pqxx::transaction_base& tx) {
    std::map<std::string, std::string> applied;
    for (const auto& row : tx.exec("SELECT name, checksum FROM schema_migrations"))
        applied.emplace(row[0].as<std::string>(), row[1].as<std::string>());
    return applied;
}

// to_regclass gives NULL for an unknown table where a plain SELECT from it would raise an error.
bool ledger_exists(pqxx::transaction_base& tx) {
    return !tx.exec("SELECT to_regclass('schema_migrations')")[0][0].is_null();
}

core::Error mismatch_error(std::string_view name, const std::string& recorded,
                           const std::string& embedded) {
    return core::Error("migration " + std::string(name) + " was applied with checksum " + recorded +
                       " but this binary embeds " + embedded +
                       "; the applied schema differs from the one this binary was built with - "
                       "reconcile the schema_migrations row against the shipped migration, or "
                       "deploy the binary that matches the database, before starting");
}

// Caps the list at five names: seven names a to g give "a, b, c, d, e, ... (2 more)".
std::string join_names(const std::vector<std::string>& names) {
    constexpr std::size_t kShown = 5;
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    if (names.size() > kShown) out += ", ... (" + std::to_string(names.size() - kShown) + " more)";
    return out;
}

}  // namespace

const std::vector<EmbeddedMigration>& embedded_migrations() {
    // Built once, on the first call; later calls return the same list, so references to it stay
    // valid.
    static const std::vector<EmbeddedMigration> list = [] {
        std::vector<EmbeddedMigration> out{{"001_baseline.sql", embedded::baseline_sql}};
        for (std::size_t i = 0; i < embedded::later_migration_count; ++i)
            out.push_back({embedded::later_migrations[i].name, embedded::later_migrations[i].sql});
        return out;
    }();
    return list;
}

// Hashes the exact bytes, so even a changed space or SQL comment in an applied migration counts as
// a mismatch.
std::string migration_checksum(std::string_view sql) {
    return core::hex_encode(crypto::sha256(crypto::view(sql)));
}

void migrate(Pool& pool) {
    core::with_context("apply database migrations", [&] {
        pool.with_conn([&](pqxx::connection& c) {
            // Taken before the ledger is read, so a process that had to wait sees the rows its
            // predecessor committed. Declared first in this scope, it is released last, after the
            // transactions below have ended.
            SessionAdvisoryLock lock(c, kMigrationLockKey);
            {
                // The inner block ends this transaction before the next one starts; libpqxx allows
                // one at a time on a connection.
                pqxx::nontransaction tx(c);
                tx.exec(kCreateLedger);
            }
            std::map<std::string, std::string> applied;
            {
                pqxx::nontransaction tx(c);
                applied = read_ledger(tx);
            }
            // Refuse before applying anything when any recorded text changed.
            for (const auto& m : embedded_migrations()) {
                // The lookup goes from embedded to recorded, so a ledger row with no embedded
                // counterpart does not stop the run.
                auto it = applied.find(std::string(m.name));
                if (it == applied.end()) continue;
                auto sum = migration_checksum(m.sql);
                if (it->second != sum) throw mismatch_error(m.name, it->second, sum);
            }
            for (const auto& m : embedded_migrations()) {
                if (applied.count(std::string(m.name))) continue;
                core::with_context("migration " + std::string(m.name), [&] {
                    // The schema change and its ledger row commit together or not at all. If a
                    // later migration fails, the earlier ones stay committed and the next run
                    // resumes at the failed one. Statements that PostgreSQL refuses inside a
                    // transaction block, such as CREATE INDEX CONCURRENTLY, cannot be used in a
                    // migration.
                    pqxx::work tx(c);
                    // Run without parameters because one migration text may hold several
                    // statements, which a parameterized call does not accept.
                    tx.exec(std::string(m.sql));
                    tx.exec_params("INSERT INTO schema_migrations (name, checksum) VALUES ($1, $2)",
                                   std::string(m.name), migration_checksum(m.sql));
                    tx.commit();
                });
            }
        });
    });
}

MigrationLedgerStatus migration_ledger_status(Pool& pool) {
    return core::with_context("read the migration ledger", [&] {
        MigrationLedgerStatus status;
        std::map<std::string, std::string> applied;
        pool.autocommit([&](pqxx::nontransaction& tx) {
            // With no ledger table `applied` stays empty, and the loop below then files every
            // embedded name as pending.
            if (ledger_exists(tx)) applied = read_ledger(tx);
        });
        for (const auto& m : embedded_migrations()) {
            std::string name(m.name);
            auto it = applied.find(name);
            if (it == applied.end()) {
                status.pending.push_back(name);
            } else if (it->second == migration_checksum(m.sql)) {
                ++status.matched;
            } else {
                status.mismatched.push_back(name);
            }
            // Each name found is taken out, so what remains after the loop is in the ledger but
            // not embedded.
            if (it != applied.end()) applied.erase(it);
        }
        for (const auto& [name, sum] : applied) status.orphaned.push_back(name);
        return status;
    });
}

std::string MigrationLedgerStatus::summary() const {
    if (pending.empty() && mismatched.empty() && orphaned.empty())
        return "all " + std::to_string(matched) + " embedded migrations applied exactly";
    std::string out = std::to_string(matched) + " matched; ";
    std::vector<std::string> parts;
    // Empty groups add nothing. With three matched and two pending the line reads "3 matched; 2
    // pending: b.sql, c.sql".
    auto part = [&](const std::vector<std::string>& names, const char* label) {
        if (!names.empty())
            parts.push_back(std::to_string(names.size()) + label + join_names(names));
    };
    part(pending, " pending: ");
    part(mismatched, " checksum-mismatched: ");
    part(orphaned, " orphaned (not embedded in this binary): ");
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += "; ";
        out += parts[i];
    }
    return out;
}

nlohmann::ordered_json MigrationLedgerStatus::to_json() const {
    // Pairs that each start with a string make the JSON library build an object, and the ordered
    // type keeps the keys in this sequence.
    return {{"matched", matched},
            {"pending", pending},
            {"mismatched", mismatched},
            {"orphaned", orphaned}};
}

}  // namespace db
