#pragma once
// The real binary on a fresh database, with users made by `create-admin`
// and their roles set by SQL, for the administrative routes.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/ostrel_process.hpp"

namespace admin_e2e {

class AdminServer {
  public:
    // Starts the server with `extra` added to its environment. With
    // KORVANE_TLS_CERT among them the UI listener serves TLS and requests
    // trust `trust_file`.
    explicit AdminServer(std::map<std::string, std::string> extra = {},
                         std::string trust_file = {});
    ~AdminServer();
    // Stops the server and starts it again on the same database and CA directory.
    void restart();

    // A user with this role; returns its session cookie ("session=...").
    std::string user_cookie(const std::string& username, const std::string& role);

    // `o` adds a client certificate or headers of its own.
    testsupport::HttpResult get(const std::string& path, const std::string& cookie = {},
                                testsupport::HttpOptions o = {}) const;
    testsupport::HttpResult send(const std::string& method, const std::string& path,
                                 const std::string& body, const std::string& cookie = {}) const;
    std::int64_t count(const std::string& sql, const std::string& param = {});

    testsupport::TestDatabase& db() { return *db_; }
    std::string output() { return server_->output(); }
    pid_t pid() const { return server_->pid(); }
    const std::map<std::string, std::string>& env() const { return env_; }

  private:
    void start();
    std::string url(const std::string& path) const;

    std::unique_ptr<testsupport::TestDatabase> db_;
    std::map<std::string, std::string> env_;
    std::string dir_;
    std::string trust_file_;
    std::unique_ptr<testsupport::OstrelProcess> server_;
};

}  // namespace admin_e2e
