/*
 * Runs the real server as a child process against a fresh database and talks to it over HTTP or
 * HTTPS. The environment map built in the constructor drives everything: the process starts from
 * it, restart() reuses it, and url() reads scheme and port from it. user_cookie() creates an
 * account and logs in, and its result is the cookie that get() and send() take.
 */
#include "api/admin/e2e/harness.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

namespace admin_e2e {

AdminServer::AdminServer(std::map<std::string, std::string> extra, std::string trust_file)
    : trust_file_(std::move(trust_file)) {
    db_ = std::make_unique<testsupport::TestDatabase>();
    env_ = testsupport::base_env(db_->url());
    // Applied after the defaults, so a test's own value wins.
    for (auto& [k, v] : extra) env_[k] = v;
    dir_ = (std::filesystem::temp_directory_path() /
            ("admin-e2e-" + std::to_string(::getpid()) + "-" + db_->name()))
               .string();
    std::filesystem::create_directories(dir_);
    start();
}

void AdminServer::start() {
    if (!testsupport::start_ostrel(server_, env_, [&](testsupport::OstrelProcess& p) {
            return p.wait_http(url("/api/ui/access"), 30s, trust_file_);
        }))
        throw std::runtime_error("server: " + server_->output());
}

// The old process goes first because the new one gets the same port; database and accounts are
// kept.
void AdminServer::restart() {
    server_.reset();
    start();
}

AdminServer::~AdminServer() {
    // Stop the server before deleting its directory; the database member is destroyed after this
    // body.
    server_.reset();
    std::filesystem::remove_all(dir_);
}

std::string AdminServer::url(const std::string& path) const {
    // The test PKI's server certificate names localhost.
    const bool tls = env_.contains("KORVANE_TLS_CERT");
    return (tls ? "https://localhost:" : "http://127.0.0.1:") + env_.at("KORVANE_UI_PORT") + path;
}

std::string AdminServer::user_cookie(const std::string& username, const std::string& role) {
    const auto password_file = dir_ + "/" + username;
    // The temporary stream closes at the end of this statement, so the file is complete before
    // create-admin reads it.
    std::ofstream(password_file) << username << " password\n";
    const auto made = testsupport::run_ostrel(
        {"create-admin", "--username", username, "--password-file", password_file}, env_, 60s);
    EXPECT_EQ(made.exit_code, 0) << made.out;
    // Set before the login, and directly in SQL, so a test may use a role the server does not
    // know.
    db_->pool()->autocommit([&](pqxx::nontransaction& tx) {
        tx.exec_params("UPDATE users SET role = $1 WHERE username = $2", role, username);
    });
    const auto r =
        send("POST", "/api/auth/login",
             nlohmann::json{{"username", username}, {"password", username + " password"}}.dump());
    EXPECT_EQ(r.status, 200) << r.body << r.error;
    const auto set = r.header("set-cookie");
    // Keeps only name=value; attributes after the first semicolon do not belong in a Cookie
    // header.
    return set.substr(0, set.find(';'));
}

testsupport::HttpResult AdminServer::get(const std::string& path, const std::string& cookie,
                                         testsupport::HttpOptions o) const {
    o.ca_file = trust_file_;
    if (!cookie.empty()) o.headers.push_back("Cookie: " + cookie);
    return testsupport::http_get(url(path), o);
}

testsupport::HttpResult AdminServer::send(const std::string& method, const std::string& path,
                                          const std::string& body,
                                          const std::string& cookie) const {
    testsupport::HttpOptions o;
    o.ca_file = trust_file_;
    o.headers.push_back("Content-Type: application/json");
    if (!cookie.empty()) o.headers.push_back("Cookie: " + cookie);
    return testsupport::http_request(method, url(path), body, o);
}

std::int64_t AdminServer::count(const std::string& sql, const std::string& param) {
    return db_->pool()->autocommit([&](pqxx::nontransaction& tx) {
        // An empty param means that nothing is bound, so an empty string cannot be passed as a
        // value.
        return (param.empty() ? tx.exec(sql) : tx.exec_params(sql, param))[0][0].as<std::int64_t>();
    });
}

}  // namespace admin_e2e
