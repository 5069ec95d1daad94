/*
 * Serves TLS from an in-process server whose certificate is chosen per handshake, not fixed in the
 * context. The callback reads a shared, mutex-guarded pointer to an immutable chain, and serve()
 * replaces that pointer, so a swap needs no restart or new port.
 */
#include "support/swappable_tls.hpp"

#include <openssl/ssl.h>

#include <fstream>
#include <sstream>

#include <boost/asio/ssl/context.hpp>

#include "crypto/keys.hpp"

namespace testsupport {

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::shared_ptr<const SwappableTlsEndpoint::Chain> load(const ScanCert& cert) {
    auto c = std::make_shared<SwappableTlsEndpoint::Chain>();
    c->key = crypto::private_key_from_pem(slurp(cert.key_file));
    c->leaf = crypto::x509_from_pem(cert.pem);
    if (!cert.chain_file.empty())
        c->intermediates = crypto::x509_chain_from_pem(slurp(cert.chain_file));
    return c;
}

// Sets the current chain on each handshake.
int use_current(SSL* ssl, void* arg) {
    auto* current = static_cast<SwappableTlsEndpoint::Current*>(arg);
    std::shared_ptr<const SwappableTlsEndpoint::Chain> chain;
    {
        // The lock covers only the pointer copy. The copy keeps this chain alive through the
        // handshake even if serve() swaps in another meanwhile.
        std::lock_guard lock(current->mu);
        chain = current->chain;
    }
    STACK_OF(X509)* extra = sk_X509_new_null();
    for (const auto& x : chain->intermediates) sk_X509_push(extra, x.get());
    // The last argument, 1, lets the call replace a certificate already set. OpenSSL takes its own
    // references, so only the stack itself is freed below.
    const int ok = SSL_use_cert_and_key(ssl, chain->leaf.get(), chain->key.get(), extra, 1);
    sk_X509_free(extra);
    return ok == 1 ? 1 : 0;
}

}  // namespace

SwappableTlsEndpoint::SwappableTlsEndpoint(const ScanCert& cert)
    : current_(std::make_shared<Current>()) {
    current_->chain = load(cert);
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    SSL_CTX_set_cert_cb(ctx->native_handle(), use_current, current_.get());
    http::Router router;
    router.get("/", [](http::Request&) { return http::Response::text(200, "ok"); });
    server_ = std::make_unique<TestServer>(std::move(router), ctx);
}

SwappableTlsEndpoint::~SwappableTlsEndpoint() {
    // The callback holds a raw pointer into current_, so the server goes first.
    server_.reset();
}

void SwappableTlsEndpoint::serve(const ScanCert& cert) {
    // Loaded before locking: if this throws, the old chain stays.
    auto next = load(cert);
    std::lock_guard lock(current_->mu);
    current_->chain = std::move(next);
}

}  // namespace testsupport
