#pragma once
// Counters of the test PostgreSQL server that the benchmarks report.
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

// CPU seconds used so far by this process.
inline double self_cpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A process of this machine as /proc shows it: its parent and the CPU
// seconds it used so far. None once it is gone.
struct ProcCpu {
    long parent = 0;
    double seconds = 0;
};
inline std::optional<ProcCpu> proc_cpu(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long values[13] = {};  // ppid .. stime
    rest >> state;
    for (long& v : values) rest >> v;
    return ProcCpu{values[0], static_cast<double>(values[11] + values[12]) /
                                  static_cast<double>(sysconf(_SC_CLK_TCK))};
}

// CPU seconds used so far by the server processes of this database: on a
// shared, noisy machine the CPU a report costs is a steadier figure than the
// wall-clock rate.
inline double server_cpu(db::Pool& pool) {
    const auto pids = pool.autocommit([](pqxx::nontransaction& tx) {
        std::vector<long> out;
        for (const auto& row :
             tx.exec("SELECT pid FROM pg_stat_activity WHERE datname = current_database()"))
            out.push_back(row[0].as<long>());
        return out;
    });
    double total = 0;
    for (long pid : pids)
        if (auto p = proc_cpu(pid)) total += p->seconds;
    return total;
}

// CPU seconds used so far by the whole database server (when it runs on
// this machine): its postmaster and every process it started, connections
// closed since and background workers included.
inline double cluster_cpu(db::Pool& pool) {
    static const long postmaster = [&] {
        const long backend = pool.autocommit([](pqxx::nontransaction& tx) {
            return tx.exec("SELECT pg_backend_pid()")[0][0].as<long>();
        });
        const auto p = proc_cpu(backend);
        return p ? p->parent : 0L;
    }();
    if (postmaster <= 0) return 0;
    double total = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        const long pid = std::stol(name);
        if (auto p = proc_cpu(pid); p && (p->parent == postmaster || pid == postmaster))
            total += p->seconds;
    }
    return total;
}

}  // namespace bench
