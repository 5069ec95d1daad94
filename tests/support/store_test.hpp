#pragma once
// A fresh database per test with small estate builders: a few SQL inserts
// each, for the store tests of the inventory and the renewals.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <optional>
#include <string>

#include <pqxx/pqxx>

#include "db/base/pool.hpp"
#include "db/base/store_support.hpp"
#include "support/database.hpp"
#include "support/typed_ids.hpp"

namespace testsupport {

class StoreTest : public ::testing::Test {
  public:
    using Opt = std::optional<std::string>;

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
    // The one value of a query, as text ("" for NULL).
    template <class... Args>
    std::string value(const std::string& sql, Args&&... args) {
        auto r = exec(sql, std::forward<Args>(args)...);
        if (r.empty() || r[0][0].is_null()) return "";
        return r[0][0].c_str();
    }

    std::string add_agent(const std::string& name, const std::string& status = "active") {
        auto id = db::store_support::new_uuid();
        exec(
            "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn)"
            " VALUES ($1::uuid, $2, canonical_now(), canonical_now(), $3, $2)",
            id, name, status);
        return id;
    }

    // Returns the scan id.
    std::string add_scan(const std::string& hostname, int port, const Opt& fp_hex,
                         const std::string& scanned_at, const Opt& agent = {},
                         const std::string& vantage = "external", std::optional<int> score = {},
                         const Opt& target = {}) {
        Opt cert_info;
        if (fp_hex) cert_info = "{\"fingerprint_sha256\":\"" + *fp_hex + "\"}";
        auto id = db::store_support::new_uuid();
        exec(
            "INSERT INTO scans (id, target_id, agent_id, scan_type, score, cert_info, scanned_at,"
            " hostname, port, vantage) VALUES ($1, $2, $3::uuid, $4, $5, $6, $7, $8, $9, $10)",
            id, target.value_or("t-" + hostname), agent,
            vantage == "external" ? "network_probe" : "agent_report", score, cert_info, scanned_at,
            hostname, port, vantage);
        return id;
    }

    std::string add_hostname_record(const std::string& hostname,
                                    const std::string& fleet_state = "fleet_managed") {
        auto id = db::store_support::new_uuid();
        exec(
            "INSERT INTO hostname_records (id, hostname, fleet_state) VALUES ($1, $2, $3)"
            " ON CONFLICT (hostname) DO NOTHING",
            id, hostname, fleet_state);
        return value("SELECT id FROM hostname_records WHERE hostname = $1", hostname);
    }

    // The Ostrel's grant of the name to the agent (an operator's choice).
    void grant_name(const std::string& hostname, const std::string& agent,
                    const std::string& how = "adopted") {
        exec(
            "INSERT INTO name_grants (hostname, agent_id, how, granted_by)"
            " VALUES (lower(btrim($1)), $2::uuid, $3, 'test') ON CONFLICT DO NOTHING",
            hostname, agent, how);
    }

    // Creates the host name's record when missing; returns the serving id.
    // The first agent given a serving of a name no agent holds is granted
    // it, as the upgrade carried over the holders of servings made before
    // grants; `claim` leaves the serving a claim only.
    std::string add_serving(const std::string& hostname, int port, const std::string& agent,
                            const std::string& agent_status = "healthy", bool claim = false) {
        add_hostname_record(hostname);
        auto id = db::store_support::new_uuid();
        exec(
            "INSERT INTO servings (id, hostname, port, agent_id, agent_status)"
            " VALUES ($1, $2, $3, $4::uuid, $5)",
            id, hostname, port, agent, agent_status);
        if (!claim)
            exec(
                "INSERT INTO name_grants (hostname, agent_id, how, granted_by)"
                " SELECT lower(btrim($1)), $2::uuid, 'carried_over', 'test'"
                " WHERE NOT name_has_holder(lower(btrim($1))) ON CONFLICT DO NOTHING",
                hostname, agent);
        return id;
    }

    struct CertSpec {
        std::string target_id;
        std::string serial;
        Opt fingerprint_sha256;
        std::string source = "renewal_ack";
        std::string discovered_at = "2026-01-01T00:00:00+00:00";
        std::string not_after = "2099-01-01T00:00:00+00:00";
        Opt serial_der_hex;
        std::string subject = "svc.internal";
        Opt sans;  // JSON array text
        // Last, so the tests that list the members in order need not name it.
        std::string not_before = "2020-01-01T00:00:00+00:00";
    };
    // One identity and one observation; returns the observation id.
    std::string add_cert(const CertSpec& c) {
        auto key = db::store_support::new_uuid();
        auto id = db::store_support::new_uuid();
        exec(
            "INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256, serial,"
            " subject, issuer, not_before, not_after, sans) VALUES ($1, $2, $3, $4, $5,"
            " 'CN=Test CA', $8, $6, $7)",
            key, c.fingerprint_sha256.value_or(key), c.fingerprint_sha256, c.serial, c.subject,
            c.not_after, c.sans, c.not_before);
        exec(
            "INSERT INTO certificate_observations (id, target_id, source, discovered_at,"
            " serial_der_hex, identity_key) VALUES ($1, $2, $3, $4, $5, $6)",
            id, c.target_id, c.source, c.discovered_at, c.serial_der_hex, key);
        return id;
    }

    struct RenewalSpec {
        std::string target_id = "t-svc";
        std::string status = "pending";
        Opt hostname = std::string("svc.internal");
        std::optional<int> port = 443;
        std::string started_at = "2026-01-01T00:00:00+00:00";
        Opt completed_at, installed_at, issued_at;
        Opt issued_serial;
        Opt command_id;
        Opt metadata;
        Opt serving_id;
        Opt cohort_id;
        Opt certificate_id;
        std::string method = "acme";
    };
    core::RenewalId add_renewal(const RenewalSpec& r) {
        auto id = core::RenewalId::stored(db::store_support::new_uuid());
        exec(
            "INSERT INTO renewals (id, target_id, method, status, started_at, completed_at,"
            " installed_at, issued_at, issued_serial, command_id, metadata, hostname, port,"
            " serving_id, renewal_cohort_id, certificate_id) VALUES ($1::uuid, $2, $3, $4, $5, $6,"
            " $7, $8, $9, $10::uuid, $11::jsonb, $12, $13, $14, $15::uuid, $16)",
            id.str(), r.target_id, r.method, r.status, r.started_at, r.completed_at, r.installed_at,
            r.issued_at, r.issued_serial, r.command_id, r.metadata, r.hostname, r.port,
            r.serving_id, r.cohort_id, r.certificate_id);
        return id;
    }

    // A command of the agent; `expires_at` now unless a later one is given.
    std::string add_command(const std::string& agent, const std::string& verb = "scan_now",
                            const std::string& payload = "{}",
                            const std::string& status = "pending") {
        auto id = db::store_support::new_uuid();
        exec(
            "INSERT INTO commands (id, agent_id, command, payload, payload_hash, status,"
            " created_at, expires_at) VALUES ($1::uuid, $2::uuid, $3, $4, $1, $5, canonical_now(),"
            " canonical_now())",
            id, agent, verb, payload, status);
        return id;
    }

    const std::string& url() const { return tdb_->url(); }

    // A connection of its own, for a transaction that holds row locks.
    std::unique_ptr<pqxx::connection> side_connection() {
        return std::make_unique<pqxx::connection>(tdb_->url());
    }
    // Blocks until another session of this database waits for a lock (a
    // statement parked behind a side transaction's row lock).
    void wait_for_lock_waiter() {
        for (int i = 0; i < 3000; ++i) {
            if (value("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                      " AND wait_event_type = 'Lock'") != "0")
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "no session ever waited for the lock";
    }

    std::unique_ptr<testsupport::TestDatabase> tdb_;
    db::PoolPtr pool_;
};

}  // namespace testsupport
