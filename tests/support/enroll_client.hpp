#pragma once
// The Vesko's side of enrollment for tests: a P-256 key and CSR made by the
// openssl tool, and POST /enroll over TLS with the answer parsed.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"

namespace testsupport {

struct AgentKey {
    std::filesystem::path key_file;
    std::string csr_pem;
};

// A new key under `dir` and a CSR whose subject is "/CN={cn}" (no CN when
// `cn` is empty). Throws std::runtime_error with openssl's output.
AgentKey make_agent_csr(const std::filesystem::path& dir, const std::string& stem,
                        const std::string& cn);

struct EnrollResult {
    HttpResult http;
    std::optional<nlohmann::ordered_json> body;  // when the answer is JSON
};

// POST {base_url}/enroll with the request members; `ca_file` trusts the
// enrollment listener's certificate. Extra members (usage, labels) merge in.
EnrollResult enroll(const std::string& base_url, const std::string& ca_file,
                    const std::string& token, const std::string& hostname,
                    const std::string& csr_pem,
                    const nlohmann::json& extra = nlohmann::json::object(),
                    const std::vector<std::string>& headers = {});

}  // namespace testsupport
