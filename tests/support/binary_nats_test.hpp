#pragma once
// The real binary on a fresh database beside a private nats-server for the
// Veskos' traffic: the set-up the end-to-end fixtures share.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"
#include "support/spawn.hpp"
#include "support/store_test.hpp"

namespace testsupport {

// The lower-case hex SHA-256 of a PEM certificate, as openssl prints it.
inline std::string cert_fingerprint_hex(const std::filesystem::path& cert) {
    const auto r = run_captured(
        {"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert.string()});
    std::string hex;
    for (char c : r.out.substr(r.out.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

class BinaryWithNatsTest : public StoreTest {
  protected:
    // A scratch folder "<prefix>-<database>", nats-server in it, and env_
    // aimed at the database and that server. Check HasFatalFailure() after.
    void prepare(const std::string& prefix) {
        dir_ = std::filesystem::temp_directory_path() / (prefix + "-" + tdb_->name());
        std::filesystem::create_directories(dir_);
        nats_ = std::make_unique<NatsServer>(dir_ / "nats", free_port());
        ASSERT_TRUE(nats_->ready()) << nats_->log();
        env_ = base_env(tdb_->url());
        env_["KORVANE_VESKO_NATS_URL"] = nats_->url();
    }

    // Starts the binary with env_ and waits for /health, then (when asked)
    // for its Vesko NATS subscription, so a simulator's first message lands.
    void start_binary(bool wait_subscribed = true) {
        using namespace std::chrono_literals;
        ASSERT_TRUE(start_ostrel(ostrel_, env_, [&](OstrelProcess& p) {
            return p.wait_http(ui("/health"), 60s);
        })) << ostrel_->output();
        if (!wait_subscribed) return;
        for (int i = 0; i < 200 && !subscribed(); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(subscribed()) << ostrel_->output();
    }

    // Stops the binary, then nats-server, and removes the scratch folder;
    // fixtures with simulators stop those first.
    void TearDown() override {
        ostrel_.reset();
        nats_.reset();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    std::string ui(const std::string& path) const {
        return "http://127.0.0.1:" + env_.at("KORVANE_UI_PORT") + path;
    }
    std::string rest(const std::string& path) const {
        return "http://127.0.0.1:" + env_.at("KORVANE_VESKO_REST_PORT") + path;
    }

    std::filesystem::path dir_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<NatsServer> nats_;
    std::unique_ptr<OstrelProcess> ostrel_;

  private:
    bool subscribed() const {
        return ostrel_->output().find("vesko_nats: subscribed") != std::string::npos;
    }
};

}  // namespace testsupport
