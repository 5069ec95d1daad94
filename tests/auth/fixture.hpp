/*
 * Runs the login and access routes inside the test process, without a socket. SetUp fills one
 * shared AppState and builds the router on it; call() then turns its arguments into a request and
 * returns what the router answers. Because router and test share state_, a test may swap the
 * hasher or the limiter, or change settings_, after SetUp and see the effect on its next request.
 * Accounts are written straight to the database, while sessions come from real logins.
 */
#pragma once
// A real database, the real auth routes on a real http::Router, and requests
// built the way the listener hands them to the router.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/auth.hpp"
#include "api/ui/authorization.hpp"
#include "runtime/app_state.hpp"
#include "auth/middleware.hpp"
#include "auth/password.hpp"
#include "auth/rate_limit.hpp"
#include "auth/settings.hpp"
#include "db/auth/auth.hpp"
#include "db/auth/mcp_tokens.hpp"
#include "http/router.hpp"
#include "app/routers.hpp"
#include "support/database.hpp"

namespace authtest {

class AuthFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body is not run, so the null members below
        // are not touched.
        if (!testsupport::database_available()) GTEST_SKIP() << "no test PostgreSQL";
        db_ = std::make_unique<testsupport::TestDatabase>();
        state_ = std::make_shared<AppState>();
        state_->pool = db_->pool();
        state_->password_hasher = std::make_shared<auth::Argon2Hasher>();
        auto settings = std::make_shared<auth::AuthSettings>();
        // A second, writable way to the settings that state_ owns. It is valid only while
        // state_->auth_settings holds this same object.
        settings_ = settings.get();
        state_->auth_settings = settings;
        // 1000 attempts per 60 seconds keeps the limiter out of the way; tests about limiting put
        // in a smaller one.
        state_->login_limiter = std::make_shared<auth::LoginRateLimiter>(1000, 60);
        build_router();
    }

    // The UI listener's real router, plus two test pages behind
    // require_admin_html ("/manage/:id" and "/") that answer without the
    // web application on disk.
    void build_router() {
        http::Router pages;
        pages.get("/manage/:id", [](http::Request&) { return http::Response::text(200, "page"); });
        pages.get("/", [](http::Request&) { return http::Response::text(200, "index"); });
        // Laid on `pages` before the merge, so the redirecting guard belongs to these two routes
        // and not to the API routes.
        pages.layer(auth::middleware::require_admin_html(state_));
        router_ = build_ui_router(state_);
        router_.merge(pages);
    }

    // `path` is used as both target and path, so a query string would not be split off. Calls
    // without `peer` share one client address and therefore one limiter count; a test passes
    // another address to be counted apart.
    http::Response call(const std::string& method, const std::string& path,
                        const std::string& body = {}, const std::string& cookie = {},
                        const std::string& peer = "198.51.100.7") {
        http::Request req;
        req.method = method;
        req.target = path;
        req.path = path;
        req.body = body;
        req.remote_addr = peer;
        req.listener = "ui";
        if (!body.empty()) req.headers.add("content-type", "application/json");
        if (!cookie.empty()) req.headers.add("cookie", cookie);
        return router_.handle(req);
    }
    http::Response post_json(const std::string& path, const nlohmann::json& body,
                             const std::string& cookie = {}) {
        return call("POST", path, body.dump(), cookie);
    }

    // Returns the new user's id. An empty password stores the no-login marker instead of a hash.
    // Otherwise the hasher now in state_ is used, so a test that swaps it decides the kind of hash
    // by the order of its calls.
    std::string create_user(const std::string& name, const std::string& password,
                            const std::string& role) {
        return db::auth::create_user_with_role(
            *state_->pool, name,
            password.empty() ? std::string(auth::password::kNoLogin)
                             : state_->password_hasher->hash_password(password),
            role, std::nullopt);
    }

    // Logs in and returns the "session=<token>" cookie text.
    std::string login_cookie(const std::string& name, const std::string& password) {
        const auto r = post_json("/api/auth/login", {{"username", name}, {"password", password}});
        EXPECT_EQ(r.status, 200u) << r.body;
        const auto set = r.headers.get("Set-Cookie").value_or("");
        return set.substr(0, set.find(';'));
    }

    std::int64_t count(const std::string& sql) {
        return state_->pool->autocommit(
            [&](pqxx::nontransaction& tx) { return tx.exec(sql)[0][0].as<std::int64_t>(); });
    }
    static nlohmann::json json_of(const http::Response& r) { return nlohmann::json::parse(r.body); }

    std::unique_ptr<testsupport::TestDatabase> db_;
    AppStatePtr state_;
    auth::AuthSettings* settings_ = nullptr;
    http::Router router_;
};

}  // namespace authtest
