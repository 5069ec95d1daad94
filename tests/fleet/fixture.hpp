#pragma once
// A fresh database, agents made by SQL, and (when asked) a nats-server with
// an AppState whose NATS client dials it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <pqxx/pqxx>

#include "app_state.hpp"
#include "core/encoding.hpp"
#include "nats/client.hpp"
#include "support/database.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"

namespace fleettest {

// The error text `f` throws, or "(no error)".
inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

class FleetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::database_available())
            GTEST_SKIP() << "KORVANE_TEST_PG_ADMIN_URL is not set";
        tdb_ = std::make_unique<testsupport::TestDatabase>();
        state_ = std::make_shared<AppState>();
        state_->pool = tdb_->pool();
    }
    void TearDown() override {
        if (state_) state_->nats.reset();
        nats_.reset();
    }

    db::Pool& pool() { return *state_->pool; }
    AppState& state() { return *state_; }

    // A nats-server of this test and the state's client connected to it.
    void start_nats() {
        dir_ = std::filesystem::temp_directory_path() /
               ("fleet-nats-" + std::to_string(::getpid()) + "-" + tdb_->name());
        nats_ = std::make_unique<testsupport::NatsServer>(dir_, testsupport::free_port());
        ASSERT_TRUE(nats_->ready()) << nats_->log();
        nats::ConnectOptions o;
        o.url = nats_->url();
        state_->nats = nats::Client::connect(o);
    }

    template <class... Args>
    pqxx::result exec(const std::string& sql, Args&&... args) {
        return pool().autocommit([&](pqxx::nontransaction& tx) {
            return tx.exec_params(sql, std::forward<Args>(args)...);
        });
    }
    std::string scalar(const std::string& sql) {
        auto r = exec(sql);
        return r[0][0].is_null() ? std::string("<null>") : r[0][0].as<std::string>();
    }

    std::string add_agent(const std::string& cn, const std::string& status = "active",
                          const std::string& enrolled_at = "2026-01-01T00:00:00+00:00") {
        auto id = core::new_uuid_v4();
        exec("INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES "
             "($1::uuid, $2, $3, $3, $4, $2)",
             id, cn, enrolled_at, status);
        return id;
    }

    std::unique_ptr<testsupport::TestDatabase> tdb_;
    AppStatePtr state_;
    std::filesystem::path dir_;
    std::unique_ptr<testsupport::NatsServer> nats_;
};

}  // namespace fleettest
