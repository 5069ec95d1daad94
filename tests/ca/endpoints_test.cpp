#include <gtest/gtest.h>

#include <fstream>

#include "api/bootstrap_ca.hpp"
#include "api/certificates.hpp"
#include "auth/rate_limit.hpp"
#include "auth/settings.hpp"
#include "ca/builtin.hpp"
#include "ca/client.hpp"
#include "ca/keystore.hpp"
#include "ca/ra.hpp"
#include "core/encoding.hpp"
#include "crypto/keys.hpp"
#include "db/ca/issuance.hpp"
#include "support.hpp"
#include "support/database.hpp"
#include "support/test_certs.hpp"

using catest::TempDir;
namespace certs = api::certificates;

namespace {

constexpr const char* kPass = "endpoint test passphrase";

struct Server {
    testsupport::TestDatabase db;
    TempDir dir;
    AppStatePtr state = std::make_shared<AppState>();

    Server() {
        state->pool = db.pool();
        // The handlers resolve their caller, as behind the real listener.
        state->auth_settings = std::make_shared<auth::AuthSettings>();
        open();
    }
    // Start-up as main does it: open the CA, load the stored revocations.
    void open() {
        auto ca = ca::BuiltinCA::init_persistent(dir.path() + "/ca", kPass, *state->pool,
                                                 "https://ostrel.internal:8443");
        ca->load_revocations(ca::keystore::list_revocations(*state->pool));
        ca->load_issued(ca::keystore::list_ca_cert_pems(*state->pool));
        const auto key = ca->order_key();
        state->ca = std::make_shared<ca::CaLock>(std::move(ca));
        state->ca_client =
            std::make_shared<ca::EmbeddedCaClient>(dir.path() + "/ca", kPass, state->ca);
        state->registration_authority =
            std::make_shared<ca::RegistrationAuthority>(state->pool, key);
    }
    std::string chain() { return state->ca_client->chain_pem(); }
};

http::Request json_post(const nlohmann::json& body, const std::string& addr = "10.1.1.1") {
    http::Request r;
    r.method = "POST";
    r.headers.add("content-type", "application/json");
    r.body = body.dump();
    r.remote_addr = addr;
    return r;
}

nlohmann::json issue_body(const std::string& csr, const std::vector<std::string>& domains) {
    return {{"csr_pem", csr}, {"domains", domains}};
}

std::string ocsp_request_der(const TempDir& dir, const std::string& issuer_pem,
                             const std::string& leaf_pem) {
    dir.write("issuer.pem", issuer_pem);
    dir.write("leaf.pem", leaf_pem);
    auto r = catest::openssl({"ocsp", "-issuer", dir.file("issuer.pem"), "-cert",
                              dir.file("leaf.pem"), "-no_nonce", "-reqout", dir.file("req.der")});
    EXPECT_EQ(r.status, 0) << r.out;
    return dir.read("req.der");
}

std::string ocsp_status_text(const TempDir& dir, const std::string& der,
                             const std::string& responder) {
    dir.write("resp.der", der);
    dir.write("responder.pem", responder);
    return catest::openssl({"ocsp", "-respin", dir.file("resp.der"), "-VAfile",
                            dir.file("responder.pem"), "-resp_text", "-no_nonce"})
        .out;
}

}  // namespace

TEST(CaEndpoints, IssueRevokeAndStatusSurviveARestart) {
    KORVANE_REQUIRE_DB();
    Server s;
    auto key_a = catest::p256();
    auto key_b = catest::p256();
    const std::vector<std::string> names = {"web.internal", "api.internal"};
    auto ra = certs::issue(*s.state,
                           json_post(issue_body(catest::make_csr(key_a.get(), "x", names), names)));
    ASSERT_EQ(ra.status, 200u) << ra.body;
    auto rb = certs::issue(
        *s.state,
        json_post(issue_body(catest::make_csr(key_b.get(), "y", {"b.internal"}), {"b.internal"})));
    ASSERT_EQ(rb.status, 200u) << rb.body;
    const auto a = nlohmann::json::parse(ra.body);
    const auto b = nlohmann::json::parse(rb.body);
    EXPECT_EQ(a["ca_pem"], s.chain());

    TempDir work;
    work.write("root.pem", s.state->ca_client->root_cert_pem());
    work.write("chain.pem", a["ca_pem"].get<std::string>());
    work.write("a.pem", a["cert_pem"].get<std::string>());
    auto v = catest::openssl({"verify", "-CAfile", work.file("root.pem"), "-untrusted",
                              work.file("chain.pem"), "-purpose", "sslserver", work.file("a.pem")});
    EXPECT_EQ(v.status, 0) << v.out;
    auto text = catest::openssl({"x509", "-noout", "-text", "-in", work.file("a.pem")});
    EXPECT_NE(text.out.find("DNS:web.internal, DNS:api.internal"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("URI:https://ostrel.internal:8443/api/ca/crl.pem"), std::string::npos);
    EXPECT_NE(text.out.find("OCSP - URI:https://ostrel.internal:8443/api/ca/ocsp"),
              std::string::npos);
    EXPECT_NE(text.out.find("Subject: CN = service:web.internal, O = Korvane Ostrel"),
              std::string::npos);

    // The order is fulfilled and the certificate has its row.
    const std::string serial_a = a["serial"];
    auto stored = s.state->pool->transaction(
        [&](pqxx::work& tx) { return ca::keystore::get_ca_cert_by_serial(tx, serial_a); });
    ASSERT_TRUE(stored.has_value());
    auto orders = s.state->pool->autocommit([&](pqxx::nontransaction& tx) {
        return tx.exec_params("SELECT status FROM issuance_orders WHERE cert_serial = $1",
                              serial_a);
    });
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0][0].as<std::string>(), "fulfilled");

    // The holder is looked up by the certificate's DNS names, then by its
    // common name without "service:" (which is no host name).
    EXPECT_EQ(certs::holder_names(stored->subject, stored->cert_pem),
              (std::vector<std::string>{"web.internal", "api.internal"}));
    EXPECT_EQ(certs::holder_names("CN=service:solo.internal, O=Korvane Ostrel", "not a pem"),
              (std::vector<std::string>{"solo.internal"}));
    std::vector<std::string> asked;
    s.state->find_agent_for_domain = [&](const std::string& name) -> std::optional<std::string> {
        asked.push_back(name);
        if (name == "api.internal") return std::string("agent-7");
        return std::nullopt;
    };
    std::vector<std::string> queued;
    const std::string cmd_id = "6f1c2d3e-4a5b-4c6d-8e7f-901234567890";
    s.state->dispatch_revoke_cert = [&](const std::string& agent, const std::string& serial,
                                        const std::string& key_path) {
        queued.push_back(agent + " " + serial + " key=" + key_path);
        return cmd_id;
    };

    // Revoke with the serial in lower case: accepted, answered as sent.
    std::string lower;
    for (char c : serial_a) lower += static_cast<char>(std::tolower(c));
    http::Request rev;
    rev.params["id"] = lower;
    auto rr = certs::revoke(*s.state, rev);
    ASSERT_EQ(rr.status, 200u) << rr.body;
    EXPECT_EQ(rr.body, "{\"status\":\"revoked\",\"serial\":\"" + lower + "\"}");
    EXPECT_EQ(asked, (std::vector<std::string>{"web.internal", "api.internal"}));
    // No key file is recorded for it on that Vesko: told, but no key named
    // or marked for destruction.
    EXPECT_EQ(queued, std::vector<std::string>{"agent-7 " + lower + " key="});
    EXPECT_TRUE(s.state->pool->autocommit([&](pqxx::nontransaction& tx) {
        return tx
            .exec_params("SELECT key_destruction_status FROM ca_certs WHERE serial = $1",
                         serial_a)[0][0]
            .is_null();
    }));
    s.state->find_agent_for_domain = nullptr;
    s.state->dispatch_revoke_cert = nullptr;

    auto check = [&](const std::string& leaf_pem) {
        http::Request q;
        q.method = "POST";
        q.headers.add("content-type", "Application/OCSP-Request; charset=x");
        q.body = ocsp_request_der(
            work,
            s.state->ca_client->chain_pem().substr(
                0, s.state->ca_client->chain_pem().find("-----END CERTIFICATE-----") + 26),
            leaf_pem);
        auto resp = certs::ocsp_post(*s.state, q);
        EXPECT_EQ(resp.status, 200u);
        EXPECT_EQ(resp.headers.get("cache-control"),
                  std::optional<std::string>("public, max-age=300"));
        return ocsp_status_text(work, resp.body, s.state->ca->read([](const ca::BuiltinCA& c) {
            return c.intermediate_cert_pem();
        }));
    };
    EXPECT_NE(check(a["cert_pem"]).find("Cert Status: revoked"), std::string::npos);
    EXPECT_NE(check(b["cert_pem"]).find("Cert Status: good"), std::string::npos);
    auto crl = certs::crl(*s.state, {});
    EXPECT_EQ(crl.headers.get("content-type"),
              std::optional<std::string>("application/x-pem-file"));
    work.write("crl.pem", crl.body);
    auto crl_text = catest::openssl({"crl", "-in", work.file("crl.pem"), "-noout", "-text"});
    EXPECT_NE(crl_text.out.find("Serial Number: " + serial_a), std::string::npos) << crl_text.out;

    // A restart reloads the revocation from the database.
    s.open();
    EXPECT_NE(check(a["cert_pem"]).find("Cert Status: revoked"), std::string::npos);
    EXPECT_NE(check(b["cert_pem"]).find("Cert Status: good"), std::string::npos);
}

TEST(CaEndpoints, IssueRefusalsAndBodyErrors) {
    KORVANE_REQUIRE_DB();
    Server s;
    auto key = catest::p256();
    const auto csr = catest::make_csr(key.get(), "x", {"a.internal", "b.internal"});
    struct Case {
        std::string name;
        http::Request req;
        unsigned status;
        std::string starts;
    };
    auto wrong_type =
        json_post({{"csr_pem", csr}, {"domains", {"a.internal"}}, {"validity_days", "30"}});
    auto not_json = json_post(nullptr);
    not_json.body = "{";
    auto plain = json_post(issue_body(csr, {"a.internal", "b.internal"}));
    plain.headers.set("content-type", "text/plain");
    const std::string long_name = std::string(60, 'x') + ".internal";
    auto long_key = catest::p256();
    const std::vector<Case> cases = {
        {"names differ", json_post(issue_body(csr, {"a.internal"})), 400,
         "{\"error\":\"CSR SANs do not match command payload domains: expected "
         "[\\\"a.internal\\\"], "
         "got [\\\"a.internal\\\", \\\"b.internal\\\"]\"}"},
        {"public name",
         json_post(issue_body(catest::make_csr(key.get(), "x", {"example.com"}), {"example.com"})),
         400,
         "{\"error\":\"policy resolution failed: Ostrel CA declined to issue for 'example.com'"},
        {"name too long for the subject",
         json_post(issue_body(catest::make_csr(long_key.get(), "x", {long_name}), {long_name})),
         400, "{\"error\":\"invalid certificate profile: subject_cn length 77 exceeds maximum 64"},
        {"validity as text", wrong_type, 422, "Failed to deserialize"},
        {"validity beyond 32 bits",
         json_post({{"csr_pem", csr},
                    {"domains", {"a.internal", "b.internal"}},
                    {"validity_days", 18446744073709551615ull}}),
         422, "Failed to deserialize"},
        {"validity as a fraction",
         json_post(
             {{"csr_pem", csr}, {"domains", {"a.internal", "b.internal"}}, {"validity_days", 1.5}}),
         422, "Failed to deserialize"},
        {"missing domains", json_post({{"csr_pem", csr}}), 422, "Failed to deserialize"},
        {"not json", not_json, 400, "Failed to parse"},
        {"not json content type", plain, 415, "Expected request"},
    };
    for (const auto& c : cases) {
        auto r = certs::issue(*s.state, c.req);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_EQ(r.body.rfind(c.starts, 0), 0u) << c.name << ": " << r.body;
    }
    // Nothing was stored for the refused long name.
    auto n = s.state->pool->autocommit([](pqxx::nontransaction& tx) {
        return tx.exec("SELECT count(*) FROM issuance_orders")[0][0].as<int>();
    });
    EXPECT_EQ(n, 0);
    // key_type and validity_days are accepted and have no effect.
    auto ok = certs::issue(*s.state, json_post({{"csr_pem", csr},
                                                {"domains", {"b.internal", "a.internal"}},
                                                {"key_type", "rsa-4096"},
                                                {"validity_days", 30}}));
    ASSERT_EQ(ok.status, 200u) << ok.body;
    auto cert =
        crypto::x509_from_pem(nlohmann::json::parse(ok.body)["cert_pem"].get<std::string>());
    EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(cert.get())), EVP_PKEY_EC);
}

TEST(CaEndpoints, RateLimitCountsTheAddressTheTrustedProxySaw) {
    KORVANE_REQUIRE_DB();
    Server s;
    s.state->issuance_limiter = std::make_shared<auth::RateLimiter>(1, 3600);
    auto key = catest::p256();
    auto body = issue_body(catest::make_csr(key.get(), "x", {"a.internal"}), {"a.internal"});
    EXPECT_EQ(certs::issue(*s.state, json_post(body, "10.0.0.1")).status, 200u);
    auto limited = certs::issue(*s.state, json_post(body, "10.0.0.1"));
    EXPECT_EQ(limited.status, 429u);
    EXPECT_EQ(limited.headers.get("Retry-After"), std::optional<std::string>("3599"));
    EXPECT_EQ(limited.body, "{\"error\":\"too many issuance requests, try again later\"}");
    EXPECT_EQ(certs::issue(*s.state, json_post(body, "10.0.0.2")).status, 200u);

    // Behind a trusted proxy the key is the address the proxy appended, not
    // what the client wrote in front of it.
    auto settings = std::make_shared<auth::AuthSettings>();
    settings->trust_proxy_headers = true;
    s.state->auth_settings = settings;
    auto spoofed = json_post(body, "10.0.0.3");
    spoofed.headers.add("x-forwarded-for", "6.6.6.6, 10.0.0.1");
    EXPECT_EQ(certs::issue(*s.state, spoofed).status, 429u);
    auto fresh = json_post(body, "10.0.0.3");
    fresh.headers.add("x-forwarded-for", "10.0.0.1, 10.0.0.9");
    EXPECT_EQ(certs::issue(*s.state, fresh).status, 200u);
}

TEST(CaEndpoints, RevokeWithoutARecordChangesNothing) {
    KORVANE_REQUIRE_DB();
    Server s;
    // An ACME leaf the success step recorded in ca_certs is not the CA's own.
    auto public_ca = testsupport::make_cert(3, "Public CA R1");
    auto acme_leaf = testsupport::make_cert(0xAC0E, "acme.example.test", &public_ca);
    s.state->pool->transaction([&](pqxx::work& tx) {
        ca::keystore::insert_ca_cert_with_command(tx, acme_leaf.serial_hex, "acme.example.test",
                                                  acme_leaf.pem, "2026-01-01T00:00:00+00:00",
                                                  "2026-04-01T00:00:00+00:00", std::nullopt);
    });
    for (const std::string serial : {"ABCDEF", "not-hex", "00ac0e"}) {
        http::Request rev;
        rev.params["id"] = serial;
        auto r = certs::revoke(*s.state, rev);
        EXPECT_EQ(r.status, 409u) << r.body;
        EXPECT_EQ(
            r.body.rfind("{\"error\":\"the internal CA did not revoke certificate " + serial, 0),
            0u);
    }
    EXPECT_EQ(s.state->ca_client->info().revocation_count, 0u);
    EXPECT_TRUE(ca::keystore::list_revocations(*s.state->pool).empty());
}

// The key of a revoked certificate is destroyed by the agent the certificate
// went to, not by whoever serves its names.
TEST(CaEndpoints, RevokeSendsKeyDestructionToTheAgentTheCertificateWentTo) {
    KORVANE_REQUIRE_DB();
    Server s;
    auto key = catest::p256();
    const std::vector<std::string> names = {"solo.internal"};
    auto issued = certs::issue(
        *s.state, json_post(issue_body(catest::make_csr(key.get(), "x", names), names)));
    ASSERT_EQ(issued.status, 200u) << issued.body;
    const std::string serial = nlohmann::json::parse(issued.body)["serial"];
    const auto owner = core::new_uuid_v4();
    const auto command = core::new_uuid_v4();
    s.state->pool->autocommit([&](pqxx::nontransaction& tx) {
        tx.exec_params(
            "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn)"
            " VALUES ($1::uuid, 'owner', canonical_now(), canonical_now(), 'active',"
            " 'owner')",
            owner);
        tx.exec_params(
            "INSERT INTO commands (id, agent_id, command, payload, payload_hash, status,"
            " created_at, expires_at) VALUES ($1::uuid, $2::uuid, 'internal_ca', '{}',"
            " 'h', 'completed', canonical_now(), canonical_now())",
            command, owner);
        tx.exec_params("UPDATE ca_certs SET command_id = $1::uuid WHERE serial = $2", command,
                       serial);
    });
    s.state->find_agent_for_domain = [](const std::string&) -> std::optional<std::string> {
        return std::string("squatter");
    };
    std::vector<std::string> queued;
    s.state->dispatch_revoke_cert = [&](const std::string& agent, const std::string&,
                                        const std::string&) {
        queued.push_back(agent);
        return std::string("6f1c2d3e-4a5b-4c6d-8e7f-901234567891");
    };
    http::Request rev;
    rev.params["id"] = serial;
    auto r = certs::revoke(*s.state, rev);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(queued, std::vector<std::string>{owner});
    s.state->find_agent_for_domain = nullptr;
    s.state->dispatch_revoke_cert = nullptr;
}

TEST(CaEndpoints, OcspTransportsAndTheColdBootRouter) {
    KORVANE_REQUIRE_DB();
    Server s;
    auto leaf = s.state->ca->read([](const ca::BuiltinCA& c) {
        policy::CertProfile p;
        p.validity_days = 5;
        p.key_usage = "digitalSignature";
        p.eku = {"serverAuth"};
        p.subject_cn = "service:x.internal";
        p.san_dns = {"x.internal"};
        return c.issue_from_profile(p);
    });
    TempDir work;
    const auto int_pem =
        s.state->ca->read([](const ca::BuiltinCA& c) { return c.intermediate_cert_pem(); });
    const auto der = ocsp_request_der(work, int_pem, leaf.cert_pem);
    const auto url_safe = core::base64_encode(der, core::kBase64UrlNoPad);
    const auto padded_url = core::base64_encode(der, core::kBase64Url);

    auto state = std::make_shared<const bootstrap_ca::BootstrapCaState>(
        bootstrap_ca::BootstrapCaState{s.state->ca, s.state->ca_client});
    const auto cold = bootstrap_ca::router(state);
    auto get = [&](const std::string& path) {
        http::Request r;
        r.method = "GET";
        r.target = r.path = path;
        return cold.handle(r);
    };
    auto ok = get("/api/ca/ocsp/" + url_safe);
    EXPECT_EQ(ok.status, 200u);
    EXPECT_NE(ocsp_status_text(work, ok.body, int_pem).find("Cert Status: good"),
              std::string::npos);
    const auto direct = certs::ocsp_get_answer(*s.state->ca, url_safe);
    EXPECT_NE(ocsp_status_text(work, direct.body, int_pem).find("Cert Status: good"),
              std::string::npos);
    if (padded_url.find_first_of("-_") != std::string::npos && padded_url.back() == '=') {
        auto bad = certs::ocsp_get_answer(*s.state->ca, padded_url);
        EXPECT_EQ(bad.headers.get("cache-control"), std::optional<std::string>("no-cache"));
    }
    auto garbage = certs::ocsp_get_answer(*s.state->ca, "!!!");
    EXPECT_EQ(garbage.status, 200u);
    EXPECT_EQ(garbage.headers.get("cache-control"), std::optional<std::string>("no-cache"));
    auto not_ocsp = certs::ocsp_get_answer(*s.state->ca, core::base64_encode(std::string("hello")));
    EXPECT_EQ(not_ocsp.headers.get("cache-control"),
              std::optional<std::string>("public, max-age=300"));

    http::Request post;
    post.method = "POST";
    post.target = post.path = "/api/ca/ocsp";
    post.body = der;
    auto no_type = cold.handle(post);
    EXPECT_EQ(no_type.status, 415u);
    EXPECT_EQ(no_type.body, "{\"error\":\"Content-Type must be application/ocsp-request\"}");

    EXPECT_EQ(get("/health").body, "ok");
    EXPECT_EQ(get("/readyz").status, 404u);
    auto crl = get("/api/ca/crl.pem");
    EXPECT_EQ(crl.status, 200u);
    EXPECT_EQ(crl.body.rfind("-----BEGIN X509 CRL-----", 0), 0u);
}

TEST(ColdBoot, BackoffDoublesUpToFifteenSeconds) {
    using namespace std::chrono;
    nanoseconds d = seconds(1);
    std::vector<long long> seen;
    for (int i = 0; i < 6; ++i) {
        seen.push_back(duration_cast<seconds>(d).count());
        d = bootstrap_ca::next_vesko_nats_backoff(d);
    }
    EXPECT_EQ(seen, (std::vector<long long>{1, 2, 4, 8, 15, 15}));
    EXPECT_EQ(bootstrap_ca::next_vesko_nats_backoff(milliseconds(7600)), seconds(15));
    EXPECT_EQ(bootstrap_ca::next_vesko_nats_backoff(milliseconds(7400)), milliseconds(14800));
    EXPECT_EQ(bootstrap_ca::next_vesko_nats_backoff(nanoseconds::max()), seconds(15));
}
