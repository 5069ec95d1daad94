/*
 * Runs a mock DNS server as a child process and turns each setter call into one JSON POST to its
 * management port. The constructor returns only once start() has succeeded, so the setters can
 * assume a server that came up. Host names pass through fqdn() on the way, and post() turns a
 * refusal into an exception.
 */
#include "support/challtestsrv.hpp"

#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"

namespace testsupport {

namespace {
constexpr const char* kBin = "/usr/bin/pebble-challtestsrv";

// Adds the trailing dot of a fully qualified name unless it is there: a.test and a.test. both give
// a.test., so callers may write either form.
std::string fqdn(const std::string& host) {
    return !host.empty() && host.back() == '.' ? host : host + ".";
}
}  // namespace

bool challtestsrv_available() {
    return ::access(kBin, X_OK) == 0;
}

ChallTestSrv::ChallTestSrv() {
    // free_port() only finds a port; another process can take it before the server binds it. Such
    // a loss is read from the child's output and retried with new ports, while any other failure
    // throws at once.
    for (int attempt = 1;; ++attempt) {
        if (start()) return;
        if (attempt == kPortRaceAttempts || !lost_port_race(process_->output()))
            throw std::runtime_error("pebble-challtestsrv did not start: " + process_->output());
        process_.reset();
    }
}

bool ChallTestSrv::start() {
    dns_port_ = free_port();
    management_port_ = free_port();
    process_ = std::make_unique<OstrelProcess>(
        Program{kBin},
        std::vector<std::string>{"-dns01", "127.0.0.1:" + std::to_string(dns_port_), "-management",
                                 "127.0.0.1:" + std::to_string(management_port_), "-http01", "",
                                 "-https01", "", "-tlsalpn01", ""},
        std::map<std::string, std::string>{});
    const std::string url = "http://127.0.0.1:" + std::to_string(management_port_) + "/";
    return process_->wait_http(url, std::chrono::seconds(10));
}

ChallTestSrv::~ChallTestSrv() = default;

void ChallTestSrv::post(const std::string& path, const std::string& body) {
    auto r = http_request("POST", "http://127.0.0.1:" + std::to_string(management_port_) + path,
                          body);
    if (r.status != 200)
        throw std::runtime_error("challtestsrv " + path + " answered " + std::to_string(r.status));
}

void ChallTestSrv::set_txt(const std::string& host, const std::string& value) {
    post("/set-txt", nlohmann::json{{"host", fqdn(host)}, {"value", value}}.dump());
}

void ChallTestSrv::clear_txt(const std::string& host) {
    post("/clear-txt", nlohmann::json{{"host", fqdn(host)}}.dump());
}

void ChallTestSrv::add_caa(const std::string& host,
                           const std::vector<std::pair<std::string, std::string>>& policies) {
    // Starting from array() sends an empty policy list as [] rather than null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [tag, value] : policies) list.push_back({{"tag", tag}, {"value", value}});
    post("/add-caa", nlohmann::json{{"host", fqdn(host)}, {"policies", list}}.dump());
}

void ChallTestSrv::set_servfail(const std::string& host) {
    post("/set-servfail", nlohmann::json{{"host", fqdn(host)}}.dump());
}

}  // namespace testsupport
