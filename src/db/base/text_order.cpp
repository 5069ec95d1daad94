#include "db/base/text_order.hpp"

namespace db {

bool text_sorts_by_bytes(Pool& pool) {
    return pool.autocommit([](pqxx::nontransaction& tx) {
        return tx
            .exec(
                "SELECT datcollate IN ('C', 'POSIX', 'C.UTF-8', 'C.utf8') FROM pg_database "
                "WHERE datname = current_database()")[0][0]
            .as<bool>();
    });
}

}  // namespace db
