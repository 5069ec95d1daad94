#include <gtest/gtest.h>

#include "ca/e2e/harness.hpp"
#include "support/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace ca_e2e {
Shell openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testsupport::run_captured(argv);
    return Shell{r.code, r.out};
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

CaServer::CaServer() {
    db_ = std::make_unique<testsupport::TestDatabase>();
    env = testsupport::base_env(db_->url());
    env["KORVANE_INTERNAL_DOMAINS"] = "corp.internal";
    work = fs::temp_directory_path() / ("ca-e2e-" + std::to_string(::getpid()) + "-" + db_->name());
    fs::create_directories(work);
}

CaServer::~CaServer() {
    server_.reset();
    // The CA directory lives in a folder of its own made by fresh_ca_dir.
    std::error_code ec;
    fs::remove_all(ca_dir().parent_path(), ec);
    fs::remove_all(work, ec);
}

testsupport::OstrelProcess& CaServer::spawn() {
    server_.reset();
    server_ = std::make_unique<testsupport::OstrelProcess>(std::vector<std::string>{}, env);
    return *server_;
}

::testing::AssertionResult CaServer::start(std::chrono::milliseconds timeout) {
    if (testsupport::start_ostrel(server_, env, [&](testsupport::OstrelProcess& p) {
            return p.wait_http(ui("/health"), timeout);
        }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "server did not come up:\n" << server_->output();
}

void CaServer::stop() {
    server_.reset();
}

std::string CaServer::ui(const std::string& path) const {
    return "http://127.0.0.1:" + env.at("KORVANE_UI_PORT") + path;
}

std::string CaServer::vesko(const std::string& path) const {
    return "http://127.0.0.1:" + env.at("KORVANE_VESKO_REST_PORT") + path;
}

testsupport::HttpResult CaServer::post_json(const std::string& path, const std::string& body,
                                            const std::string& cookie) const {
    testsupport::HttpOptions o;
    o.headers.push_back("Content-Type: application/json");
    if (!cookie.empty()) o.headers.push_back("Cookie: " + cookie);
    return testsupport::http_request("POST", ui(path), body, o);
}

std::string CaServer::admin_cookie() {
    if (!cookie_.empty()) return cookie_;
    const auto pw = work / "admin-password";
    write_file(pw, "ca admin password\n");
    const auto made = testsupport::run_ostrel(
        {"create-admin", "--username", "caadmin", "--password-file", pw.string()}, env, 60s);
    EXPECT_EQ(made.exit_code, 0) << made.out;
    const auto r = post_json(
        "/api/auth/login",
        nlohmann::json{{"username", "caadmin"}, {"password", "ca admin password"}}.dump(), {});
    EXPECT_EQ(r.status, 200) << r.body << r.error;
    const auto set = r.header("set-cookie");
    cookie_ = set.substr(0, set.find(';'));
    return cookie_;
}

Csr CaServer::make_csr(const std::string& stem, const std::vector<std::string>& names,
                       const std::vector<std::string>& newkey) const {
    Csr c;
    c.key_file = work / (stem + ".key");
    const auto csr_file = work / (stem + ".csr");
    std::string san = "subjectAltName=";
    for (std::size_t i = 0; i < names.size(); ++i) san += (i ? ",DNS:" : "DNS:") + names[i];
    std::vector<std::string> args{"req", "-new", "-newkey"};
    if (newkey.empty())
        args.insert(args.end(), {"ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
    else
        args.insert(args.end(), newkey.begin(), newkey.end());
    args.insert(args.end(), {"-nodes", "-keyout", c.key_file.string(), "-out", csr_file.string(),
                             "-subj", "/CN=" + (names.empty() ? std::string("x") : names.front())});
    if (!names.empty()) {
        args.push_back("-addext");
        args.push_back(san);
    }
    const auto r = openssl(args);
    EXPECT_EQ(r.code, 0) << r.out;
    c.pem = read_file(csr_file);
    return c;
}

CaServer::Issued CaServer::issue(const std::string& cookie, const std::string& stem,
                                 const std::vector<std::string>& names) {
    const auto csr = make_csr(stem, names);
    const auto r = post_json(
        "/api/ca/issue", nlohmann::json{{"csr_pem", csr.pem}, {"domains", names}}.dump(), cookie);
    Issued out;
    out.status = r.status;
    out.body = r.body;
    if (r.status == 200) {
        const auto j = nlohmann::json::parse(r.body);
        out.cert_pem = j.at("cert_pem").get<std::string>();
        out.ca_pem = j.at("ca_pem").get<std::string>();
        out.serial = j.at("serial").get<std::string>();
        out.cert_file = work / (stem + ".pem");
        write_file(out.cert_file, out.cert_pem);
    }
    return out;
}

std::string CaServer::ocsp_status(const fs::path& cert_file, const fs::path& issuer) const {
    const auto r =
        openssl({"ocsp", "-issuer", (issuer.empty() ? intermediate_file() : issuer).string(),
                 "-cert", cert_file.string(), "-url", vesko("/api/ca/ocsp"), "-CAfile",
                 root_file().string(), "-no_nonce"});
    // "<file>: good" / "<file>: revoked" on success.
    const std::string key = cert_file.string() + ": ";
    const auto at = r.out.find(key);
    if (r.code != 0 || at == std::string::npos) return "openssl failed: " + r.out;
    const auto start = at + key.size();
    return r.out.substr(start, r.out.find('\n', start) - start);
}

std::string CaServer::scalar(const std::string& sql, const std::string& param) {
    return db_->pool()->autocommit([&](pqxx::nontransaction& tx) {
        auto res = param.empty() ? tx.exec(sql) : tx.exec_params(sql, param);
        if (res.empty() || res[0][0].is_null()) return std::string("<none>");
        return res[0][0].as<std::string>();
    });
}

}  // namespace ca_e2e
