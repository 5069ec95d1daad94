/*
 * Supplies the CA tests with scratch files, fresh keys and runs of the openssl tool. Failed set-up
 * of a directory or key is thrown as runtime_error, while a failed tool run is returned as a Cmd,
 * so that a test can judge status and output itself.
 */
#include "support.hpp"

#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/process.hpp"
#include "crypto/keys.hpp"

namespace catest {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ca-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
    // tmpl then holds the real path.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing a filesystem error, which would end
    // the program if it left a destructor.
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& text) const {
    // The name may include a subdirectory that already exists, such as ca/ca-manifest.json.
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
    // A run without an exit code becomes -1, so it cannot pass for success. Standard output comes
    // first, then standard error.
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
    // istreambuf_iterator reads raw characters without skipping whitespace, so DER input arrives
    // unchanged.
    return {std::istreambuf_iterator<char>(in), {}};
}

crypto::PKey key_of(const std::string& type, unsigned bits, const std::string& curve) {
    EVP_PKEY* key = nullptr;
    if (type == "RSA") {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits));
    } else if (type == "EC") {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str());
    } else if (type == "ED25519") {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    } else if (type == "DSA") {
        // DSA takes two stages: domain parameters of the wanted size are generated first, then a
        // key from them.
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
        EVP_PKEY* params = nullptr;
        if (pctx && EVP_PKEY_paramgen_init(pctx) == 1 &&
            EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, static_cast<int>(bits)) == 1)
            EVP_PKEY_paramgen(pctx, &params);
        EVP_PKEY_CTX_free(pctx);
        // If parameter generation failed, params is still null and key generation is skipped. The
        // OpenSSL free functions accept null, so the clean-up needs no branches.
        EVP_PKEY_CTX* kctx = params ? EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr) : nullptr;
        if (kctx && EVP_PKEY_keygen_init(kctx) == 1) EVP_PKEY_keygen(kctx, &key);
        EVP_PKEY_CTX_free(kctx);
        EVP_PKEY_free(params);
    }
    // One check covers a failed generation in any branch as well as an unknown type, which leaves
    // key null.
    if (!key) throw std::runtime_error("key generation failed for " + type);
    return crypto::PKey(key);
}

}  // namespace catest
