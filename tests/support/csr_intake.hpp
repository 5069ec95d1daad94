#pragma once
// The CSR road over a real nats-server: the Ostrel's connection (set on the
// state) with its CSR subscription on a work pool of its own, and one
// simulated Vesko that sends CSRs as NATS requests. Header-only: the
// handler lives in the application layer, which the support library does
// not link.
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api/vesko_csr.hpp"
#include "runtime/app_state.hpp"
#include "nats/client.hpp"
#include "support/agent_simulator.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"

namespace testsupport {

class CsrIntake {
  public:
    // `ready()` tells whether the server came up; `work_threads` serve the
    // subscription.
    CsrIntake(const AppStatePtr& state, const std::filesystem::path& dir,
              const std::string& agent_id, std::size_t work_threads = 4)
        : state_(state), server(dir, free_port()) {
        if (!server.ready()) return;
        nats::ConnectOptions o;
        o.url = server.url();
        state->nats = nats::Client::connect(o);
        work = std::make_unique<boost::asio::thread_pool>(work_threads);
        sub_ = state->nats->subscribe(
            "korvane.vesko.*.csr",
            [s = state](nats::Message m) { vesko_nats::handle_csr_request(*s, m); },
            nats::post_to(*work));
        state->nats->flush(std::chrono::seconds(5));
        vesko = std::make_unique<AgentSimulator>(
            AgentSimulator::Options{server.url(), agent_id, std::nullopt});
    }
    ~CsrIntake() {
        sub_.reset();
        if (work) work->join();
        vesko.reset();
        state_->nats.reset();
    }
    CsrIntake(const CsrIntake&) = delete;
    CsrIntake& operator=(const CsrIntake&) = delete;

    bool ready() const { return server.ready(); }

    // The reply to one CSR request, or {"error":"<no reply>"}.
    nlohmann::json send(const std::string& command_id, const std::string& der_b64,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto reply = vesko->request(
            "csr", nlohmann::json{{"command_id", command_id}, {"csr_der_base64", der_b64}}.dump(),
            timeout);
        if (!reply) return nlohmann::json{{"error", "<no reply>"}};
        return nlohmann::json::parse(*reply);
    }

  private:
    AppStatePtr state_;

  public:
    NatsServer server;
    std::unique_ptr<boost::asio::thread_pool> work;
    std::unique_ptr<AgentSimulator> vesko;

  private:
    std::unique_ptr<nats::Subscription> sub_;
};

}  // namespace testsupport
