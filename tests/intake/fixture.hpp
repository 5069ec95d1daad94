#pragma once
// A fresh database per test with small row builders for the intake tests.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <pqxx/pqxx>

#include "core/encoding.hpp"
#include "db/pool.hpp"
#include "support/database.hpp"

namespace intaketest {

class DbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::database_available())
            GTEST_SKIP() << "KORVANE_TEST_PG_ADMIN_URL is not set";
        tdb_ = std::make_unique<testsupport::TestDatabase>();
        pool_ = tdb_->pool();
    }
    db::Pool& pool() { return *pool_; }

    template <class... Args>
    pqxx::result exec(const std::string& sql, Args&&... args) {
        return pool_->autocommit([&](pqxx::nontransaction& tx) {
            return tx.exec_params(sql, std::forward<Args>(args)...);
        });
    }
    template <class... Args>
    std::string one(const std::string& sql, Args&&... args) {
        auto r = exec(sql, std::forward<Args>(args)...);
        return r.empty() || r[0][0].is_null() ? std::string("<none>") : r[0][0].c_str();
    }

    std::string add_agent(const std::string& name, const std::string& status = "active") {
        auto id = core::new_uuid_v4();
        exec("INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn)"
             " VALUES ($1::uuid, $2, canonical_now(), canonical_now(), $3, $2)",
             id, name, status);
        return id;
    }
    std::string add_serving(const std::string& agent, const std::string& host, int port) {
        auto id = core::new_uuid_v4();
        exec("INSERT INTO servings (id, agent_id, hostname, port, created_at, updated_at)"
             " VALUES ($1, $2::uuid, $3, $4, canonical_now(), canonical_now())",
             id, agent, host, port);
        return id;
    }

    std::unique_ptr<testsupport::TestDatabase> tdb_;
    db::PoolPtr pool_;
};

}  // namespace intaketest
