// The listeners with TLS configured, and client certificates.
#include <gtest/gtest.h>

#include <chrono>

#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/ostrel_process.hpp"
#include "support/pki.hpp"

using namespace std::chrono_literals;
using testsupport::base_env;
using testsupport::http_get;
using testsupport::HttpOptions;
using testsupport::OstrelProcess;

namespace {

std::string https(const std::map<std::string, std::string>& env, const char* port_var,
                  const char* path) {
    // The test PKI's server certificate names localhost.
    return "https://localhost:" + env.at(port_var) + path;
}

}  // namespace

TEST(TlsStartup, AllListenersServeTlsWhenACertificateIsConfigured) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    testsupport::TestPki pki;
    auto env = base_env(db.url());
    env["KORVANE_TLS_CERT"] = pki.server().cert_file;
    env["KORVANE_TLS_KEY"] = pki.server().key_file;
    OstrelProcess p({}, env);
    ASSERT_TRUE(p.wait_http(https(env, "KORVANE_VESKO_REST_PORT", "/health"), 30s, pki.ca_file()))
        << p.output();
    HttpOptions trust;
    trust.ca_file = pki.ca_file();
    auto r = http_get(https(env, "KORVANE_VESKO_REST_PORT", "/health"), trust);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "ok");
    auto ui = http_get(https(env, "KORVANE_UI_PORT", "/api/ui/access"), trust);
    EXPECT_EQ(ui.status, 401) << ui.error;
    // Plain HTTP to a TLS listener gets no answer.
    auto plain = http_get("http://127.0.0.1:" + env.at("KORVANE_UI_PORT") + "/api/ui/access");
    EXPECT_NE(plain.status, 401);
}

TEST(TlsStartup, RequiredClientCertificatesRefuseHandshakesWithoutOne) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    testsupport::TestPki pki;
    auto env = base_env(db.url());
    env["KORVANE_TLS_CERT"] = pki.server().cert_file;
    env["KORVANE_TLS_KEY"] = pki.server().key_file;
    env["KORVANE_TLS_CLIENT_AUTH"] = "required";
    env["KORVANE_TLS_CA_CERT"] = pki.ca_file();
    OstrelProcess p({}, env);
    HttpOptions with_cert;
    with_cert.ca_file = pki.ca_file();
    with_cert.client_cert_file = pki.client().cert_file;
    with_cert.client_key_file = pki.client().key_file;
    auto url = https(env, "KORVANE_VESKO_REST_PORT", "/health");
    for (int i = 0; i < 300 && p.running(); ++i) {
        if (http_get(url, with_cert).status == 200) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(http_get(url, with_cert).status, 200) << p.output();

    HttpOptions without;
    without.ca_file = pki.ca_file();
    EXPECT_EQ(http_get(url, without).status, 0);

    // Enrollment never asks for a client certificate.
    HttpOptions built_in_ca;
    built_in_ca.ca_file = env.at("KORVANE_CA_DIR") + "/root_cert.pem";
    EXPECT_EQ(http_get(https(env, "KORVANE_ENROLL_PORT", "/health"), built_in_ca).status, 200);

    HttpOptions stranger = with_cert;
    stranger.client_cert_file = pki.stranger().cert_file;
    stranger.client_key_file = pki.stranger().key_file;
    EXPECT_EQ(http_get(url, stranger).status, 0);
}
