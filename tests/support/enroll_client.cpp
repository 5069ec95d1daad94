/*
 * Plays an enrolling agent: make_agent_csr() has the openssl tool write a key and a CSR to disk,
 * and enroll() posts such a CSR with a token and returns the raw answer next to its parsed body.
 * An HTTP error status is not turned into an exception here, so the caller checks it in the
 * result.
 */
#include "support/enroll_client.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/spawn.hpp"

namespace testsupport {

AgentKey make_agent_csr(const std::filesystem::path& dir, const std::string& stem,
                        const std::string& cn) {
    std::filesystem::create_directories(dir);
    AgentKey k;
    k.key_file = dir / (stem + ".key");
    const auto csr_file = dir / (stem + ".csr");
    // -nodes stores the key without a passphrase, so openssl has none to ask for.
    auto r = run_captured({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:P-256", "-nodes", "-keyout", k.key_file.string(),
                           "-out", csr_file.string(), "-subj", cn.empty() ? "/" : "/CN=" + cn});
    if (r.code != 0) throw std::runtime_error("openssl req failed: " + r.out);
    std::ifstream in(csr_file);
    std::stringstream ss;
    ss << in.rdbuf();
    k.csr_pem = ss.str();
    return k;
}

EnrollResult enroll(const std::string& base_url, const std::string& ca_file,
                    const std::string& token, const std::string& hostname,
                    const std::string& csr_pem, const nlohmann::json& extra,
                    const std::vector<std::string>& headers) {
    nlohmann::json body{{"enrollment_token", token}, {"hostname", hostname}, {"csr_pem", csr_pem}};
    // An extra member replaces a standard one of the same name, so a test can send, say, a
    // different hostname.
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    HttpOptions o;
    o.ca_file = ca_file;
    o.headers = headers;
    o.headers.push_back("Content-Type: application/json");
    o.timeout_ms = 30000;
    EnrollResult out;
    out.http = http_request("POST", base_url + "/enroll", body.dump(), o);
    try {
        // A body that is not JSON leaves out.body empty; status and text stay in out.http.
        out.body = nlohmann::ordered_json::parse(out.http.body);
    } catch (const std::exception&) {
    }
    return out;
}

}  // namespace testsupport
