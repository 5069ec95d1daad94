/*
 * Keeps two PEM files in step with the CA's intermediates: the bundle nats-server trusts and the
 * server's own certificate chain. follow_ca() runs refresh() and then complete_server_chain(), and
 * rewrites the authorization file if either changed something. Both read their file, work out the
 * wanted content under the CA's read access and replace the file only when it has to change. Order
 * inside the bundle carries meaning: the root comes first and the chosen intermediate last.
 */
#include "fleet/nats_ca_bundle.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "runtime/app_state.hpp"
#include "ca/persistence.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "crypto/openssl.hpp"
#include "fleet/nats_acl.hpp"

namespace nats_ca_bundle {
namespace {

constexpr std::string_view kLog = "korvane_ostrel::nats_ca_bundle";

// X509_cmp_current_time returns 0 for a time it cannot read, so a certificate with a broken end
// date counts as expired too.
bool expired(X509* cert) {
    return X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0;
}

// Root first, then `middle` in order, then `last`, each once.
std::string join(const std::string& root, const std::vector<std::string>& middle,
                 const std::string& last) {
    std::string out = root;
    // Skipping `last` here is what moves it to the end: root R, middle A, B, C and last B give R,
    // A, C, B. Repeats are found by comparing PEM text.
    for (const auto& pem : middle)
        if (pem != last && out.find(pem) == std::string::npos) out += pem;
    return out + last;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw core::Error("read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return std::move(ss).str();
}

}  // namespace

std::string compose(const ca::BuiltinCA& ca, const std::optional<std::string>& last) {
    auto live = ca.retired_intermediate_pems();
    const auto current = ca.intermediate_cert_pem();
    live.push_back(current);
    // A `last` the CA no longer lists, or one of another CA, gives way to the current
    // intermediate. The match is on exact PEM text, so callers pass a re-encoded certificate.
    const bool known = last && std::find(live.begin(), live.end(), *last) != live.end();
    return join(ca.root_cert_pem(), live, known ? *last : current);
}

bool refresh(const std::string& path, const ca::CaLock& lock) {
    const std::string text = read_text(path);
    auto certs = core::with_context("read the certificates of " + path,
                                    [&] { return crypto::x509_chain_from_pem(text); });
    const auto wanted = lock.read([&](const ca::BuiltinCA& ca) -> std::optional<std::string> {
        X509* root = ca.root_cert();
        const auto root_der = crypto::x509_to_der(root);
        // The root is compared as DER, so the PEM layout in the file plays no part. Without a
        // match the result is none and the file stays untouched.
        bool ours = false;
        for (const auto& c : certs) ours = ours || crypto::x509_to_der(c.get()) == root_der;
        if (!ours) return std::nullopt;
        // Certificates of other CAs stay; the root's own are the CA's to say.
        std::vector<std::string> foreign;
        for (const auto& c : certs) {
            if (crypto::x509_to_der(c.get()) == root_der || expired(c.get())) continue;
            // X509_check_issued compares names and key identifiers, not signatures. A certificate
            // skipped here returns through compose() if the CA still lists it, and otherwise drops
            // out.
            if (X509_check_issued(root, c.get()) == X509_V_OK) continue;
            foreign.push_back(crypto::x509_to_pem(c.get()));
        }
        // The file's last certificate is offered as `last`, so the issuer used for OCSP stapling
        // keeps its place. back() is valid because finding the root proved the list is not empty.
        std::string bundle = compose(ca, crypto::x509_to_pem(certs.back().get()));
        const auto root_pem = ca.root_cert_pem();
        // Foreign certificates go in right after the root, never at the end: root R, foreign F and
        // intermediates A, B give R, F, A, B.
        std::string rest = bundle.substr(root_pem.size());
        bundle = root_pem;
        for (const auto& pem : foreign) bundle += pem;
        return bundle + rest;
    });
    if (!wanted || *wanted == text) return false;
    ca::persistence::replace_file(path, *wanted, 0644);
    return true;
}

bool complete_server_chain(const std::string& bundle_path, const ca::CaLock& lock) {
    const auto path = (std::filesystem::path(bundle_path).parent_path() / "server.crt").string();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    const std::string text = read_text(path);
    auto certs = core::with_context("read the certificates of " + path,
                                    [&] { return crypto::x509_chain_from_pem(text); });
    // A file that already holds leaf and issuer stops here, so the intermediate is not appended
    // twice.
    if (certs.size() != 1) return false;
    X509* leaf = certs.front().get();
    const auto issuer = lock.read([&](const ca::BuiltinCA& ca) -> std::optional<std::string> {
        auto pems = ca.retired_intermediate_pems();
        pems.push_back(ca.intermediate_cert_pem());
        for (const auto& pem : pems) {
            auto cert = crypto::x509_from_pem(pem);
            if (X509_check_issued(cert.get(), leaf) != X509_V_OK) continue;
            EVP_PKEY* key = X509_get0_pubkey(cert.get());
            // The name match above is not proof, since two intermediates may share a name; only
            // the one whose key verifies the leaf's signature is taken.
            if (key && X509_verify(leaf, key) == 1) return pem;
        }
        return std::nullopt;
    });
    // Candidates that failed may leave entries in OpenSSL's per-thread error queue, where a later
    // call could mistake them for its own.
    ERR_clear_error();
    if (!issuer) return false;
    ca::persistence::replace_file(path, crypto::x509_to_pem(leaf) + *issuer, 0644);
    return true;
}

void follow_ca(const AppState& state) {
    if (!state.nats_ca_path || !state.ca) return;
    try {
        // Both results are stored before either is tested, so a changed bundle does not keep the
        // chain from being completed.
        const bool bundle = refresh(*state.nats_ca_path, *state.ca);
        const bool chain = complete_server_chain(*state.nats_ca_path, *state.ca);
        if (!bundle && !chain) return;
        logging::info(kLog, "NATS CA bundle follows the built-in CA's intermediates",
                      {{"path", *state.nats_ca_path}});
        // Takes the regeneration lock, so follow_ca() must not be called by a thread that already
        // holds it.
        if (state.nats_server_conf_path)
            nats_acl::regenerate(*state.pool, *state.nats_server_conf_path);
    } catch (const std::exception& e) {
        logging::warn(kLog, "Failed to update the NATS CA bundle (non-fatal)",
                      {{"path", *state.nats_ca_path}, {"error", core::outermost_message(e)}});
    }
}

}  // namespace nats_ca_bundle
