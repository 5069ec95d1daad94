/*
 * Runs a fixed query outside a transaction block and returns its single value, adding the caller's
 * context to a failure.
 */
#include "db/settings/health.hpp"

#include "core/error.hpp"

namespace db::health {

std::int64_t count(Pool& pool, const char* sql, const std::string& context) {
    return core::with_context(context, [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = tx.exec1(sql);
            // exec1 already throws unless there is exactly one row, so only a NULL value is left
            // to catch.
            if (r[0].is_null()) throw core::Error("count query returned NULL");
            return r[0].as<std::int64_t>();
        });
    });
}

std::optional<std::string> latest(Pool& pool, const char* sql, const std::string& context) {
    return core::with_context(context, [&]() -> std::optional<std::string> {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<std::string> {
            auto r = tx.exec(sql);
            // No row and a NULL both mean there is no latest value, which is not an error.
            if (r.empty() || r[0][0].is_null()) return std::nullopt;
            return r[0][0].as<std::string>();
        });
    });
}

}  // namespace db::health
