#pragma once
// The binary on a PostgreSQL cluster and a nats-server of the test's own,
// under a folder named for the test, so the test can take the database away
// from the binary (stop, start, kill it) without touching the shared ones.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "own_cluster.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"

namespace outage_e2e {

// Until `done` holds, or false once `within` has passed.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds within = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class OwnServices : public ::testing::Test {
  protected:
    // The cluster (started) and nats-server under a folder `prefix`-pid-test,
    // and the binary's environment for them; skipped where no cluster of
    // the test's own can run.
    void start_services(const std::string& prefix) {
        if (::geteuid() != 0 || !fs::exists(std::string(kPgBin) + "initdb"))
            GTEST_SKIP() << "needs root and PostgreSQL 15 to run a cluster of its own";
        dir_ = fs::temp_directory_path() /
               (prefix + "-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        pg_ = std::make_unique<OwnCluster>(dir_ / "pg", testsupport::free_port());
        ASSERT_TRUE(pg_->initialised()) << pg_->init_output();
        ASSERT_TRUE(pg_->start());
        nats_ = std::make_unique<testsupport::NatsServer>(dir_ / "nats", testsupport::free_port());
        ASSERT_TRUE(nats_->ready()) << nats_->log();
        env_ = testsupport::base_env(pg_->url());
        env_["KORVANE_VESKO_NATS_URL"] = nats_->url();
    }
    // The binary, once it answers and has subscribed to the Veskos' subjects.
    void start_ostrel() {
        using namespace std::chrono_literals;
        ASSERT_TRUE(testsupport::start_ostrel(ostrel_, env_, [&](testsupport::OstrelProcess& p) {
            return p.wait_http(ui("/health"), 60s);
        })) << ostrel_->output();
        ASSERT_TRUE(eventually([&] { return logged("vesko_nats: subscribed"); }, 60s))
            << ostrel_->output();
    }
    // The binary first, then the services; a subclass ends what talks to
    // them before it calls this.
    void TearDown() override {
        ostrel_.reset();
        nats_.reset();
        if (pg_) pg_->stop();
        pg_.reset();
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    std::string ui(const std::string& path) const {
        return "http://127.0.0.1:" + env_.at("KORVANE_UI_PORT") + path;
    }
    bool logged(const std::string& text) const {
        return ostrel_->output().find(text) != std::string::npos;
    }
    std::string q(const std::string& sql) const { return scalar(pg_->url(), sql); }

    fs::path dir_;
    std::unique_ptr<OwnCluster> pg_;
    std::unique_ptr<testsupport::NatsServer> nats_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<testsupport::OstrelProcess> ostrel_;
};

}  // namespace outage_e2e
