#pragma once
// A PostgreSQL cluster of the test's own, run as postgres on a loopback port
// and stopped (or restarted) by its data folder, so a test can take the
// database away from the binary without touching the shared test cluster.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "support/spawn.hpp"

namespace outage_e2e {

namespace fs = std::filesystem;

inline constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin/";

// A cluster in a folder of its own, run as postgres on a loopback port.
class OwnCluster {
  public:
    OwnCluster(fs::path data, std::uint16_t port) : data_(std::move(data)), port_(port) {
        fs::create_directories(data_);
        as_postgres({"chown", "postgres:postgres", data_.string()}, false);
        fs::permissions(data_, fs::perms::owner_all);
        init_ = as_postgres({std::string(kPgBin) + "initdb", "-D", data_.string(), "-A", "trust",
                             "-U", "postgres", "-E", "UTF8"});
    }
    ~OwnCluster() { stop(); }
    bool initialised() const { return init_.code == 0; }
    const std::string& init_output() const { return init_.out; }
    bool start() {
        return as_postgres({std::string(kPgBin) + "pg_ctl", "-D", data_.string(), "-l",
                            (data_ / "server.log").string(), "-w", "-t", "60", "-o",
                            "-p " + std::to_string(port_) + " -k " + data_.string() +
                                " -c listen_addresses=127.0.0.1 -c fsync=off",
                            "start"})
                   .code == 0;
    }
    void stop() {
        if (fs::exists(data_ / "postmaster.pid"))
            as_postgres(
                {std::string(kPgBin) + "pg_ctl", "-D", data_.string(), "-m", "fast", "-w", "stop"});
    }
    // pg_ctl restart: every session ends, the server is back at once.
    bool restart() {
        return as_postgres({std::string(kPgBin) + "pg_ctl", "-D", data_.string(), "-l",
                            (data_ / "server.log").string(), "-m", "fast", "-w", "-t", "60", "-o",
                            "-p " + std::to_string(port_) + " -k " + data_.string() +
                                " -c listen_addresses=127.0.0.1 -c fsync=off",
                            "restart"})
                   .code == 0;
    }
    std::string url() const {
        return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres";
    }

  private:
    static testsupport::Captured as_postgres(std::vector<std::string> argv, bool runuser = true) {
        if (runuser) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
        return testsupport::run_captured(argv);
    }
    fs::path data_;
    std::uint16_t port_;
    testsupport::Captured init_;
};

inline std::string scalar(const std::string& url, const std::string& sql) {
    try {
        pqxx::connection c(url);
        pqxx::nontransaction tx(c);
        auto r = tx.exec(sql);
        return r.empty() || r[0][0].is_null() ? std::string() : r[0][0].as<std::string>();
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace outage_e2e
