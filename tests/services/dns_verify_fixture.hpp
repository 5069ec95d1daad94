#pragma once
// Manual DNS-01 renewals in process: a real AppState on a fresh database,
// pebble validating through its own challenge DNS server, the Ostrel's
// lookups aimed at a second one, a nats-server and one simulated Vesko that
// sends the CSR of the manual lane and receives the commands that follow.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "core/encoding.hpp"
#include "crypto/keys.hpp"
#include "db/base/store_support.hpp"
#include "support/csr.hpp"
#include "support/csr_intake.hpp"
#include "support/pebble_orders.hpp"
#include "support/store_test.hpp"

namespace dns_verify_test {

class ManualOrders : public testsupport::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped()) return;
        if (!testsupport::pebble_orders_available()) GTEST_SKIP() << "pebble is not installed";
        testsupport::start_pebble_orders(pool(), dns_, pebble_, trust_);
        state_ = std::make_shared<AppState>();
        testsupport::equip_for_orders(*state_, pool_, "dns verify test passphrase", *dns_);

        profile_ = db::store_support::new_uuid();
        exec(
            "INSERT INTO renewal_profiles (id, name, email, provider_id, staging)"
            " VALUES ($1::uuid, 'pebble profile', 'ops@example.test', 'pebble', false)",
            profile_);
        dir_ = std::filesystem::temp_directory_path() /
               ("korvane-dns-verify-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        agent_ = add_agent("edge");
        intake_ = std::make_unique<testsupport::CsrIntake>(state_, dir_ / "nats", agent_);
        ASSERT_TRUE(intake_->ready()) << intake_->server.log();
        key_ = crypto::generate_ec_key(crypto::EcCurve::P256);
    }
    void TearDown() override {
        intake_.reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // A managed host bound to the pebble profile, served by the Vesko.
    void managed_host(const std::string& host) {
        add_serving(host, 443, agent_);
        exec("UPDATE hostname_records SET renewal_policy_id = $2::uuid WHERE hostname = $1", host,
             profile_);
    }

    struct Manual {
        std::string command, renewal, record, txt;
    };
    // A manual DNS-01 renewal opened through the CSR lane: the order is at
    // pebble and the record to publish is known.
    Manual open_manual(const std::string& host, RenewalSpec spec = {}) {
        Manual m;
        m.command = add_command(agent_, "acme_dns01_manual", "{}", "delivered");
        spec.status = "queued";
        spec.method = "dns01";
        spec.command_id = m.command;
        spec.hostname = host;
        spec.target_id = "t-" + host;
        m.renewal = add_renewal(spec);
        exec("UPDATE commands SET payload = $2 WHERE id = $1::uuid", m.command,
             nlohmann::json{{"domains", {host}}, {"renewal_id", m.renewal}}.dump());
        const auto reply = intake_->send(
            m.command, core::base64_encode(testsupport::make_csr_der(key_.get(), {host})),
            std::chrono::seconds(60));
        EXPECT_EQ(reply.value("status", ""), "dns_challenge_pending") << reply.dump();
        if (reply.contains("dns_challenges") && !reply["dns_challenges"].empty()) {
            m.record = reply["dns_challenges"][0]["txt_record"];
            m.txt = reply["dns_challenges"][0]["txt_value"];
        }
        return m;
    }

    std::string renewal_value(const std::string& column, const std::string& renewal) {
        return value("SELECT " + column + "::text FROM renewals WHERE id = $1::uuid", renewal);
    }
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        for (const auto& row : exec(sql)) out.push_back(row[0].is_null() ? "" : row[0].c_str());
        return out;
    }

    const ::auth::AuthContext operator_ = ::auth::AuthContext::user("1", "op", "super_admin");
    std::unique_ptr<testsupport::DnsFixture> dns_;
    std::unique_ptr<testsupport::Pebble> pebble_;
    std::unique_ptr<testsupport::ScopedEnv> trust_;
    AppStatePtr state_;
    std::string profile_;
    std::filesystem::path dir_;
    std::string agent_;
    std::unique_ptr<testsupport::CsrIntake> intake_;
    crypto::PKey key_;
};

}  // namespace dns_verify_test
