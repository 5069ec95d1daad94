/*
 * Gives a test a database-backed AppState: SetUp places the store fixture's pool in a fresh state,
 * and a test that needs messaging calls start_nats to launch a server and connect the state's
 * client to it. The SQL helpers insert agent rows and read back single values through the same
 * database. Teardown drops the client before the server it is connected to.
 */
#pragma once
// The store fixture, agents made by SQL, and (when asked) a nats-server
// with an AppState whose NATS client dials it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "runtime/app_state.hpp"
#include "core/encoding.hpp"
#include "nats/client.hpp"
#include "support/errors.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"
#include "support/store_test.hpp"

namespace fleettest {

using testsupport::error_of;

class FleetTest : public testsupport::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be checked here;
        // state_ then stays null, which TearDown allows for.
        if (IsSkipped()) return;
        state_ = std::make_shared<AppState>();
        state_->pool = pool_;
    }
    void TearDown() override {
        if (state_) state_->nats.reset();
        nats_.reset();
    }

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

    // Reads the first column of the first row, so the query must return at least one row.
    std::string scalar(const std::string& sql) {
        auto r = exec(sql);
        return r[0][0].is_null() ? std::string("<null>") : r[0][0].as<std::string>();
    }

    // The common name fills both name and cert_cn, and enrolled_at doubles as last_seen.
    std::string add_agent(const std::string& cn, const std::string& status = "active",
                          const std::string& enrolled_at = "2026-01-01T00:00:00+00:00") {
        auto id = core::new_uuid_v4();
        exec("INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES "
             "($1::uuid, $2, $3, $3, $4, $2)",
             id, cn, enrolled_at, status);
        return id;
    }

    AppStatePtr state_;
    std::filesystem::path dir_;
    std::unique_ptr<testsupport::NatsServer> nats_;
};

}  // namespace fleettest
