#pragma once
// The real binary's first lifecycle sweep over an estate laid in its
// database before it starts, beside its own nats-server and simulated
// Veskos that answer the renewal pre-flight.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/time.hpp"
#include "db/renewals/renewal_profiles.hpp"
#include "support/agent_simulator.hpp"
#include "support/binary_nats_test.hpp"

namespace lifecycle_e2e {

using namespace std::chrono_literals;

// Now plus `d`, as the store writes times.
inline std::string from_now(std::chrono::seconds d) {
    return core::format_canonical(std::chrono::system_clock::now() + d);
}

class FirstSweep : public testsupport::BinaryWithNatsTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped()) return;
        prepare("lifecycle-e2e");
    }
    void TearDown() override {
        veskos_.clear();
        BinaryWithNatsTest::TearDown();
    }

    // An armed endpoint host:443 served by `agent`, its certificate read
    // from /etc/ssl/web/cert.pem and 20 days from expiry, past half its
    // lifetime. Returns the observation id.
    std::string armed(const std::string& host, const std::string& agent, const Opt& sans = {}) {
        add_serving(host, 443, agent);
        exec(
            "UPDATE hostname_records SET fleet_state = 'fleet_autopilot', autopilot_enabled = 1"
            " WHERE hostname = $1",
            host);
        CertSpec c;
        c.subject = host;
        c.serial = "0a" + std::to_string(++serials_);
        c.target_id = "t-" + host;
        c.not_after = from_now(std::chrono::hours(24 * 20));
        c.sans = sans;
        const auto id = add_cert(c);
        exec(
            "UPDATE certificate_observations SET cert_file_path = '/etc/ssl/web/cert.pem'"
            " WHERE id = $1",
            id);
        return id;
    }

    // A renewal profile on the lane, bound to the host name's record.
    void bind_profile(const std::string& host, const std::string& lane) {
        db::renewal_profiles::RenewalProfileFields f;
        f.name = "p-" + host;
        f.email = "ops@example.test";
        f.issuance_path = lane;
        const auto id = db::renewal_profiles::create(pool(), f);
        exec(
            "INSERT INTO hostname_records (id, hostname, renewal_policy_id) VALUES"
            " (gen_random_uuid()::text, $1, $2::uuid) ON CONFLICT (hostname) DO UPDATE"
            " SET renewal_policy_id = EXCLUDED.renewal_policy_id",
            host, id);
    }

    // ACME_EMAIL set, with the default provider aimed at a test CA the
    // binary trusts: the binary registers its default account there.
    void default_account_at(const std::string& directory_url, const std::string& ca_file) {
        exec(
            "UPDATE acme_providers SET directory_url = $1, staging_directory_url = $1"
            " WHERE id = 'letsencrypt'",
            directory_url);
        env_["ACME_EMAIL"] = "ops@example.test";
        env_["SSL_CERT_FILE"] = ca_file;
    }

    // A simulated Vesko of the agent that passes every pre-flight.
    testsupport::AgentSimulator& vesko(const std::string& agent) {
        auto sim = std::make_unique<testsupport::AgentSimulator>(
            testsupport::AgentSimulator::Options{nats_->url(), agent, std::nullopt});
        sim->on_command([](const nlohmann::json& c) -> std::optional<std::string> {
            if (c.value("command", "") != "renewal_preflight") return std::nullopt;
            return testsupport::AgentSimulator::ack(
                c["id"].get<std::string>(), "completed",
                nlohmann::json{{"type", "preflight"},
                               {"served_reachable", true},
                               {"cert_dirs", {"/etc/ssl/web"}},
                               {"served_cert_files", {"/etc/ssl/web/cert.pem"}},
                               {"deploy_hook_present", true}});
        });
        veskos_.push_back(std::move(sim));
        return *veskos_.back();
    }

    // Whether the binary wrote `text` within `timeout`.
    bool wait_output(const std::string& text, std::chrono::milliseconds timeout = 90s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (ostrel_->output().find(text) != std::string::npos) return true;
            if (!ostrel_->running()) break;
            std::this_thread::sleep_for(100ms);
        }
        return ostrel_->output().find(text) != std::string::npos;
    }

    // Starts the binary on env_ and waits for its first sweep to close;
    // the closing line.
    std::string first_sweep() {
        start_binary();
        if (HasFatalFailure()) return "";
        EXPECT_TRUE(wait_output("lifecycle sweep complete")) << ostrel_->output();
        const auto out = ostrel_->output();
        const auto at = out.find("lifecycle sweep complete");
        if (at == std::string::npos) return "";
        return out.substr(at, out.find('\n', at) - at);
    }

    // Polls `sql` until it yields `want` or `timeout` passes; the last value.
    template <class... Args>
    std::string wait_value(const std::string& want, std::chrono::milliseconds timeout,
                           const std::string& sql, Args&&... args) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        std::string got = value(sql, args...);
        while (got != want && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(100ms);
            got = value(sql, args...);
        }
        return got;
    }

    // The activity feed's messages, oldest first.
    std::vector<std::string> feed() {
        std::vector<std::string> out;
        for (const auto& row : exec("SELECT message FROM activity_events ORDER BY timestamp"))
            out.push_back(row[0].c_str());
        return out;
    }
    // The feed's messages that name `host` between backquotes.
    std::vector<std::string> feed_about(const std::string& host) {
        std::vector<std::string> out;
        for (auto& m : feed())
            if (m.find("`" + host + "`") != std::string::npos) out.push_back(std::move(m));
        return out;
    }

    static std::vector<std::string> verbs(const std::vector<nlohmann::json>& cmds) {
        std::vector<std::string> out;
        for (const auto& c : cmds) out.push_back(c.value("command", ""));
        return out;
    }

    std::vector<std::unique_ptr<testsupport::AgentSimulator>> veskos_;

  private:
    int serials_ = 0;
};

}  // namespace lifecycle_e2e
