#pragma once
// Estate-wide reads the planner prices far above JIT's threshold: compiling
// them takes seconds where running them takes a fraction of that.
#include <pqxx/pqxx>

#include "db/base/pool.hpp"

namespace db {

// Runs fn(tx) inside one transaction with JIT compilation off.
template <class F>
decltype(auto) without_jit(Pool& pool, F&& fn) {
    return pool.transaction([&](pqxx::work& tx) -> decltype(auto) {
        tx.exec("SET LOCAL jit = off");
        return fn(tx);
    });
}

}  // namespace db
