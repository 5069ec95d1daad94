// The ACME transport's own rules against a local TLS server: redirects
// come back as they are, TLS below 1.2 is refused, an answer beyond the
// body limit fails, and one account's requests share one connection.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <mutex>
#include <set>

#include "acme/http.hpp"
#include "http/tls.hpp"
#include "support/errors.hpp"
#include "support/http_server.hpp"
#include "support/pki.hpp"
#include "support/scoped_env.hpp"

namespace {

using testsupport::error_of;

struct TlsSite {
    testsupport::TestPki pki;
    testsupport::ScopedEnv trust{"SSL_CERT_FILE", pki.ca_file().c_str()};
    std::mutex mu;
    std::vector<std::string> seen;         // method and target of each request
    std::set<std::uint16_t> client_ports;  // one per connection
    testsupport::TestServer server;

    explicit TlsSite(bool old_tls_only = false) : server(router(), context(pki, old_tls_only)) {}
    std::string url(const std::string& path) const { return server.url(path, true); }

    static std::shared_ptr<boost::asio::ssl::context> context(const testsupport::TestPki& pki,
                                                              bool old_tls_only) {
        auto ctx = http::make_server_tls_context(
            {pki.server().cert_file, pki.server().key_file, std::nullopt},
            http::TlsClientAuthMode::None);
        if (old_tls_only) {
            SSL_CTX* native = ctx->native_handle();
            SSL_CTX_set_security_level(native, 0);
            SSL_CTX_set_min_proto_version(native, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(native, TLS1_1_VERSION);
            SSL_CTX_set_cipher_list(native, "DEFAULT@SECLEVEL=0");
        }
        return ctx;
    }
    http::Router router() {
        http::Router r;
        r.fallback([this](http::Request& req) {
            {
                std::lock_guard lock(mu);
                seen.push_back(req.method + " " + req.target);
                client_ports.insert(req.remote_port);
            }
            if (req.path == "/moved") {
                auto res = http::Response::empty(302);
                res.headers.set("Location", url("/elsewhere"));
                return res;
            }
            if (req.path == "/huge") return http::Response::text(200, std::string(5 << 20, 'x'));
            return http::Response::text(200, "ok");
        });
        return r;
    }
};

TEST(AcmeTransport, RedirectsComeBackAsTheyAre) {
    TlsSite site;
    const auto transport = acme::account_builder();
    const auto r = transport->request("GET", site.url("/moved"));
    EXPECT_EQ(r.status, 302);
    ASSERT_NE(acme::header_value(r, "location"), nullptr);
    EXPECT_EQ(*acme::header_value(r, "location"), site.url("/elsewhere"));
    EXPECT_EQ(site.seen, (std::vector<std::string>{"GET /moved"})) << "no second request";
}

TEST(AcmeTransport, ServerWithoutTls12IsRefused) {
    TlsSite site(/*old_tls_only=*/true);
    const auto error = error_of([&] { acme::account_builder()->request("GET", site.url("/dir")); });
    EXPECT_NE(error, "(no error)");
    EXPECT_TRUE(site.seen.empty());
}

TEST(AcmeTransport, AnAnswerBeyondTheLimitFails) {
    TlsSite site;
    const auto transport = acme::account_builder();
    EXPECT_EQ(error_of([&] { transport->request("GET", site.url("/huge")); }),
              "the answer's body is larger than the limit of 4194304 bytes");
    // The transport is still usable afterwards.
    EXPECT_EQ(transport->request("GET", site.url("/dir")).body, "ok");
}

TEST(AcmeTransport, OneAccountKeepsItsConnection) {
    TlsSite site;
    const auto transport = acme::account_builder();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(transport->request(i % 2 ? "HEAD" : "POST", site.url("/r"), {}, "{}").status,
                  200);
    EXPECT_EQ(site.seen.size(), 5u);
    EXPECT_EQ(site.client_ports.size(), 1u) << "one TLS connection for every request";
    // Another account has connections of its own.
    acme::account_builder()->request("GET", site.url("/r"));
    EXPECT_EQ(site.client_ports.size(), 2u);
}

}  // namespace
