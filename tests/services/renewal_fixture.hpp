#pragma once
// A fresh database with an AppState, a nats-server of the test and
// simulated Veskos that answer renewal_preflight with scripted results.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/vesko_nats.hpp"
#include "runtime/app_state.hpp"
#include "fleet/fixture.hpp"
#include "core/encoding.hpp"
#include "core/time.hpp"
#include "db/fleet/commands.hpp"
#include "db/renewals/renewal_profiles.hpp"
#include "support/agent_simulator.hpp"

namespace renewaltest {

// How a simulated Vesko answers renewal_preflight.
enum class Answer { facts, failed, silent };

inline nlohmann::json preflight_facts(bool files = true, bool hook = true) {
    nlohmann::json j{{"type", "preflight"},
                     {"served_reachable", true},
                     {"cert_dirs", {"/etc/tls"}},
                     {"served_cert_files", nlohmann::json::array()},
                     {"deploy_hook_present", hook}};
    if (files) j["served_cert_files"] = {"/etc/tls/site/cert.pem"};
    return j;
}

class RenewalTest : public fleettest::FleetTest {
  protected:
    void SetUp() override {
        FleetTest::SetUp();
        if (IsSkipped()) return;
        state_->find_agent_for_domain = [this](const std::string& host) -> std::optional<std::string> {
            std::lock_guard lk(mu_);
            auto it = domain_agents_.find(host);
            if (it == domain_agents_.end()) return std::nullopt;
            return it->second;
        };
    }
    void TearDown() override {
        veskos_.clear();
        intake_.reset();
        FleetTest::TearDown();
        if (work_) work_->join();
    }

    // nats-server, the Ostrel's client and the real Vesko intake, whose
    // acknowledgement handling completes the command rows.
    void start_nats_and_intake() {
        start_nats();
        work_ = std::make_shared<boost::asio::thread_pool>(4);
        state_->work = work_;
        intake_ = vesko_nats::run(state_);
        ASSERT_TRUE(intake_);
    }

    // An active agent last seen `seen_ago_secs` ago, with a serving of host:port.
    std::string add_live_agent(const std::string& name, long seen_ago_secs = 5) {
        auto id = core::new_uuid_v4();
        auto seen = core::format_iso(std::chrono::system_clock::now() -
                                     std::chrono::seconds(seen_ago_secs));
        exec("INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES "
             "($1::uuid, $2, $3, $3, 'active', $2)",
             id, name, seen);
        return id;
    }
    std::string last_seen(const std::string& agent) {
        return scalar("SELECT last_seen FROM agents WHERE id = '" + agent + "'");
    }
    std::string add_serving(const std::string& agent, const std::string& host, int port = 443,
                            const std::string& seen_at = "2026-12-19T00:00:00+00:00") {
        auto id = core::new_uuid_v4();
        exec("INSERT INTO hostname_records (id, hostname) VALUES (gen_random_uuid()::text, $1) "
             "ON CONFLICT (hostname) DO NOTHING",
             host);
        exec("INSERT INTO servings (id, agent_id, hostname, port, last_vesko_seen_at) VALUES "
             "($1, $2::uuid, $3, $4, $5)",
             id, agent, host, port, seen_at);
        // The first agent of a name no agent holds is granted it, as the
        // upgrade carried over the holders of earlier servings.
        exec(
            "INSERT INTO name_grants (hostname, agent_id, how, granted_by)"
            " SELECT lower(btrim($1)), $2::uuid, 'carried_over', 'test'"
            " WHERE NOT name_has_holder(lower(btrim($1))) ON CONFLICT DO NOTHING",
            host, agent);
        return id;
    }
    // The operator's declaration, through the Ostrel, that the agent serves
    // the name: what makes a second agent a server beside the holder.
    void confirm_serving(const std::string& agent, const std::string& host, int port = 443) {
        exec(
            "INSERT INTO commands (id, agent_id, command, payload, payload_hash, status,"
            " created_at, expires_at) VALUES (gen_random_uuid(), $1::uuid, 'declare_serving',"
            " json_build_object('hostname', $2::text, 'port', $3::int)::text, md5(random()::text),"
            " 'completed', canonical_now(), canonical_now())",
            agent, host, port);
    }
    // A renewal profile bound to the host name's record.
    std::string bind_profile(const std::string& host, const std::string& lane,
                             const std::string& key_type = "ecdsa_p256", bool keep_key = false) {
        db::renewal_profiles::RenewalProfileFields f;
        f.name = "p-" + core::new_uuid_v4().substr(0, 8);
        f.email = "ops@example.test";
        f.issuance_path = lane;
        f.key_type = key_type;
        f.keep_private_key = keep_key;
        auto id = db::renewal_profiles::create(pool(), f);
        exec("INSERT INTO hostname_records (id, hostname, renewal_policy_id) VALUES "
             "(gen_random_uuid()::text, $1, $2::uuid) "
             "ON CONFLICT (hostname) DO UPDATE SET renewal_policy_id = EXCLUDED.renewal_policy_id",
             host, id);
        return id;
    }
    std::string record_id(const std::string& host) {
        return scalar("SELECT id FROM hostname_records WHERE hostname = '" + host + "'");
    }
    void route_domain(const std::string& host, const std::string& agent) {
        std::lock_guard lk(mu_);
        domain_agents_[host] = agent;
    }

    // A simulated Vesko for the agent; its renewal_preflight answers are
    // published as acknowledgements, which the intake records on the command row.
    testsupport::AgentSimulator& vesko(const std::string& agent, Answer answer,
                                       nlohmann::json facts = preflight_facts()) {
        auto sim = std::make_unique<testsupport::AgentSimulator>(
            testsupport::AgentSimulator::Options{nats_->url(), agent});
        sim->on_command([answer, facts](const nlohmann::json& c) -> std::optional<std::string> {
            if (c.value("command", "") != "renewal_preflight" || answer == Answer::silent)
                return std::nullopt;
            const auto id = c["id"].get<std::string>();
            if (answer == Answer::failed)
                return testsupport::AgentSimulator::ack(id, "failed", std::nullopt,
                                                        std::string("unknown command"));
            return testsupport::AgentSimulator::ack(id, "completed", facts);
        });
        veskos_.push_back(std::move(sim));
        return *veskos_.back();
    }

    static std::vector<std::string> verbs(const std::vector<nlohmann::json>& cmds) {
        std::vector<std::string> out;
        for (const auto& c : cmds) out.push_back(c.value("command", ""));
        return out;
    }

    std::shared_ptr<boost::asio::thread_pool> work_;
    std::shared_ptr<vesko_nats::Intake> intake_;
    std::vector<std::unique_ptr<testsupport::AgentSimulator>> veskos_;
    std::mutex mu_;
    std::map<std::string, std::string> domain_agents_;
};

}  // namespace renewaltest
