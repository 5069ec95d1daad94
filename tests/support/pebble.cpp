/*
 * Runs a pebble ACME server as a child process for a test. The constructor calls start(), which
 * picks ports, writes a JSON config into the test PKI's folder, launches the binary and waits
 * until the directory URL answers over TLS. The ports chosen there feed the URL builders, and the
 * PKI supplies both the server certificate and the CA file that clients check it against.
 */
#include "support/pebble.hpp"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"

namespace testsupport {

namespace {
constexpr const char* kPebbleBin = "/usr/bin/pebble";
}

bool pebble_available() {
    return ::access(kPebbleBin, X_OK) == 0;
}

Pebble::Pebble(PebbleOptions options) {
    for (int attempt = 1;; ++attempt) {
        if (start(options)) return;
        // A new attempt only helps when a port was taken. With kPortRaceAttempts at 4, the fourth
        // failure, or a failure of another kind, ends in an exception carrying the child's output.
        if (attempt == kPortRaceAttempts || !lost_port_race(process_->output()))
            throw std::runtime_error("pebble did not start: " + process_->output());
        // Ends the failed child before start() rewrites the same pebble.json with new ports.
        process_.reset();
    }
}

bool Pebble::start(const PebbleOptions& options) {
    port_ = free_port();
    management_port_ = free_port();
    nlohmann::json cfg;
    auto& p = cfg["pebble"];
    p["listenAddress"] = "127.0.0.1:" + std::to_string(port_);
    p["managementListenAddress"] = "127.0.0.1:" + std::to_string(management_port_);
    p["certificate"] = pki_.server().cert_file;
    p["privateKey"] = pki_.server().key_file;
    p["httpPort"] = free_port();
    p["tlsPort"] = free_port();
    p["ocspResponderURL"] = "";
    p["externalAccountBindingRequired"] = options.eab_required;
    if (!options.eab_keys.empty()) p["externalAccountMACKeys"] = options.eab_keys;
    const std::string config_path = pki_.dir() + "/pebble.json";
    std::ofstream(config_path) << cfg.dump(2);

    std::vector<std::string> args{"-config", config_path, "-strict=false"};
    if (!options.dns_server.empty()) {
        args.push_back("-dnsserver");
        args.push_back(options.dns_server);
    }
    process_ = std::make_unique<OstrelProcess>(
        Program{kPebbleBin}, args,
        std::map<std::string, std::string>{{"PEBBLE_VA_NOSLEEP", "1"},
                                           {"PEBBLE_WFE_NONCEREJECT", "0"},
                                           {"PEBBLE_AUTHZREUSE", "100"},
                                           {"PEBBLE_CHAIN_LENGTH", "2"}},
        pki_.dir());
    // False when the child exits or twenty seconds pass without an answer.
    return process_->wait_http(directory_url(), std::chrono::seconds(20), ca_file());
}

// Members are destroyed in reverse order, so process_ kills pebble before pki_ removes the folder
// that holds its config and keys.
Pebble::~Pebble() = default;

std::string Pebble::directory_url() const {
    return "https://localhost:" + std::to_string(port_) + "/dir";
}

std::string Pebble::management_url(const std::string& path) const {
    return "https://localhost:" + std::to_string(management_port_) + path;
}

std::string Pebble::management_get(const std::string& path) const {
    HttpOptions o;
    o.ca_file = ca_file();
    auto r = http_get(management_url(path), o);
    if (r.status != 200)
        throw std::runtime_error("pebble management " + path + ": " + std::to_string(r.status));
    return r.body;
}

}  // namespace testsupport
