/*
 * Runs each inventory test against a database of its own and fills it with agents and scans
 * through plain SQL. SetUp creates the database and opens the pool, or skips the test when no
 * server is configured, so a derived SetUp must check IsSkipped() before it touches the pool. The
 * builders and the code under test share that pool.
 */
#pragma once
// Small estate builders shared by the inventory tests.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <pqxx/pqxx>

#include "db/pool.hpp"
#include "db/store_support.hpp"
#include "support/database.hpp"

namespace invtest {

class StoreTest : public ::testing::Test {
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
        // Autocommit makes a row visible to other connections as soon as the call returns.
        return pool_->autocommit([&](pqxx::nontransaction& tx) {
            return tx.exec_params(sql, std::forward<Args>(args)...);
        });
    }

    std::string add_agent(const std::string& name, const std::string& status = "active") {
        auto id = db::store_support::new_uuid();
        exec(
            "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn)"
            " VALUES ($1::uuid, $2, canonical_now(), canonical_now(), $3, $2)",
            id, name, status);
        return id;
    }

    void add_scan(const std::string& hostname, int port, const std::optional<std::string>& fp_hex,
                  const std::string& scanned_at, const std::optional<std::string>& agent = {},
                  const std::string& vantage = "external", std::optional<int> score = {},
                  const std::optional<std::string>& target = {}) {
        std::optional<std::string> cert_info;
        // Without a fingerprint cert_info stays NULL.
        if (fp_hex) cert_info = "{\"fingerprint_sha256\":\"" + *fp_hex + "\"}";
        // The scan type follows the vantage: "external" gives network_probe, anything else
        // agent_report. Without a target, host "a" gets the target id "t-a".
        exec(
            "INSERT INTO scans (id, target_id, agent_id, scan_type, score, cert_info, scanned_at,"
            " hostname, port, vantage) VALUES ($1, $2, $3::uuid, $4, $5, $6, $7, $8, $9, $10)",
            db::store_support::new_uuid(), target.value_or("t-" + hostname), agent,
            vantage == "external" ? "network_probe" : "agent_report", score, cert_info, scanned_at,
            hostname, port, vantage);
    }

    // Declared before pool_, so the fixture lets go of its pool before the database is dropped.
    std::unique_ptr<testsupport::TestDatabase> tdb_;
    db::PoolPtr pool_;
};

}  // namespace invtest
