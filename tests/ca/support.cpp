#include "support.hpp"

#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/process.hpp"
#include "crypto/keys.hpp"

namespace catest {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ca-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name), std::ios::binary) << text;
}

std::string TempDir::read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

crypto::PKey p256() {
    return crypto::generate_ec_key(crypto::EcCurve::P256);
}

Cmd openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    core::ProcessOptions opts;
    auto r = core::run_process(argv, opts);
    return {r.exit_code.value_or(-1), r.out + r.err};
}

policy::CertProfile service_profile(const std::string& name, std::uint32_t validity_days,
                                    const std::string& key_usage) {
    policy::CertProfile p;
    p.validity_days = validity_days;
    p.key_usage = key_usage;
    p.eku = {"serverAuth"};
    p.subject_cn = "service:" + name;
    p.san_dns = {name};
    p.policy_version = "v2";
    p.profile_version = "builtin-v2";
    return p;
}

std::vector<std::uint8_t> bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace catest
