/*
 * Checks how a request is turned into a caller (agent, user or anonymous) and which guards that
 * caller then passes. OpenSSL helpers build throwaway certificates, and the fixture signs an agent
 * certificate with a test CA and registers its fingerprint in the agents table. The first tests
 * put a certificate or cookie on a hand-built request and read the extracted context. The later
 * ones send requests through a router and compare status codes and bodies. Settings, pool and
 * router come from the shared fixture, so a changed setting stays in force for the rest of that
 * test.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>

#include "auth/extract.hpp"
#include "core/encoding.hpp"
#include "crypto/primitives.hpp"
#include "fixture.hpp"

using authtest::AuthFixture;

namespace {

// A key and certificate made here; `issuer` absent means self-signed CA.
struct Cert {
    EVP_PKEY* key = nullptr;
    X509* x509 = nullptr;
    // Both free functions accept null, so an object destroyed before its fields are filled is
    // fine. Instances are held through unique_ptr here, so the two pointers have one owner.
    ~Cert() {
        X509_free(x509);
        EVP_PKEY_free(key);
    }
    std::string der() const {
        unsigned char* buf = nullptr;
        // With a null buffer pointer, i2d_X509 allocates the output itself and returns its length.
        // The bytes are copied into the string before OPENSSL_free releases that allocation.
        const int n = i2d_X509(x509, &buf);
        std::string out(reinterpret_cast<char*>(buf), n);
        OPENSSL_free(buf);
        return out;
    }
    std::string pem() const {
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(b, x509);
        char* data = nullptr;
        // The data pointer refers to memory owned by the BIO, so the text has to be copied out
        // before BIO_free. The buffer is not null-terminated, which is why the length is passed
        // along.
        const long n = BIO_get_mem_data(b, &data);
        std::string out(data, n);
        BIO_free(b);
        return out;
    }
    // Lower-level identity of the certificate: the hex SHA-256 of its DER bytes. The tests store
    // this same value in agents.cert_fingerprint, so a registered certificate can be matched to
    // its row.
    std::string fingerprint() const {
        return core::hex_encode(crypto::sha256(crypto::view(der())));
    }
};

// Parses value as OpenSSL's textual extension syntax and appends the result to cert. X509_add_ext
// stores a copy, so the extension made here still has to be freed. The context names issuer and
// subject for extensions that refer to them, and no configuration database is attached.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Builds a P-256 certificate whose validity is given in seconds relative to now: -60 and 86400
// mean valid since a minute ago and for one more day, while -7200 and -3600 mean it ran out an
// hour ago. A null issuer makes the certificate sign itself. The result owns its key, so it can
// serve as issuer for a later call.
std::unique_ptr<Cert> make_cert(const char* cn, const Cert* issuer, long not_before_secs,
                                long not_after_secs, long serial = 0x0102) {
    auto c = std::make_unique<Cert>();
    c->key = EVP_EC_gen("P-256");
    c->x509 = X509_new();
    // The encoded version counts from zero, so 2 means X.509 v3, the version that allows the
    // extensions added below.
    X509_set_version(c->x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c->x509), serial);
    X509_gmtime_adj(X509_getm_notBefore(c->x509), not_before_secs);
    X509_gmtime_adj(X509_getm_notAfter(c->x509), not_after_secs);
    X509_NAME* name = X509_get_subject_name(c->x509);
    // A null cn leaves the common name out; the subject then holds just the organization entry.
    if (cn)
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Korvane test"), -1, -1, 0);
    X509_set_pubkey(c->x509, c->key);
    X509* signer = issuer ? issuer->x509 : c->x509;
    // The issuer name is copied at this point, so for a self-signed certificate the subject must
    // already be complete, or issuer and subject would differ.
    X509_set_issuer_name(c->x509, X509_get_subject_name(signer));
    // A self-signed certificate gets the CA flag and the right to sign certificates, which chain
    // checking needs in an issuer. An issued one is marked for client authentication instead.
    if (!issuer) {
        add_ext(c->x509, c->x509, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(c->x509, c->x509, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(c->x509, signer, NID_ext_key_usage, "clientAuth");
    }
    // Signing comes last because the signature covers the names, dates, key and extensions;
    // changing one of them afterwards would invalidate it.
    X509_sign(c->x509, issuer ? issuer->key : c->key, EVP_sha256());
    return c;
}

// Makes PEM text fit in one header value: its line breaks and spaces are escaped, while the base64
// characters and the dashes pass through unchanged.
std::string percent_encode(const std::string& s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Reading bytes as unsigned keeps the isalnum argument in its permitted range and the table
    // index below within 0 to 15.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '+' || c == '/' || c == '=') {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            // The high half of the byte comes first: a newline is 0x0A, giving digits 0 and 10, so
            // it is written as %0A.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

class Caller : public AuthFixture {
  protected:
    void SetUp() override {
        AuthFixture::SetUp();
        // A skip raised in the base SetUp ends just that function, so it has to be checked here
        // before state_ and its pool are used.
        if (IsSkipped()) return;
        // The CA must exist before the agent certificate, which takes its issuer name and
        // signature from it.
        ca_ = make_cert("Test client CA", nullptr, -60, 86400);
        agent_ = make_cert("vesko-01", ca_.get(), -60, 86400);
        add_agent(agent_->fingerprint(), "active");
    }
    // Inserts an agent row under a fresh id, which also makes its name distinct. cert_cn is fixed
    // at vesko-01, even for certificates made with another common name, so rows added here differ
    // in fingerprint and status.
    void add_agent(const std::string& fingerprint, const char* status) {
        state_->pool->autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO agents (id, name, cert_cn, cert_fingerprint, status, enrolled_at, "
                "last_seen) VALUES ($1::uuid, 'agent-' || $1::text, 'vesko-01', $2, $3, "
                "canonical_now(), "
                "canonical_now())",
                core::new_uuid_v4(), fingerprint, std::string(status));
        });
    }
    http::Request request(const std::string& path) {
        http::Request req;
        req.method = "GET";
        // The path is used undecoded for both fields, so this helper suits paths without percent
        // escapes.
        req.path = req.target = path;
        req.remote_addr = "198.51.100.7";
        return req;
    }
    std::unique_ptr<Cert> ca_, agent_;
};

TEST_F(Caller, DirectCertificateOnlyWhenTheModeAsksForIt) {
    auto req = request("/x");
    // The DER bytes are set directly on the request, so no TLS handshake takes part; what is
    // tested is how extraction treats a certificate already received.
    req.peer_cert_der = agent_->der();
    EXPECT_TRUE(auth::extract_auth_context(*state_, req).is_anonymous());  // mode None

    settings_->tls_client_auth = http::TlsClientAuthMode::Optional;
    const auto ctx = auth::extract_auth_context(*state_, req);
    ASSERT_TRUE(ctx.as_agent());
    EXPECT_EQ(ctx.as_agent()->cert_cn, "vesko-01");
    // make_cert's default serial 0x0102 is the two bytes 01 and 02, and the leading zero is kept
    // in the text.
    EXPECT_EQ(ctx.as_agent()->cert_serial, "0102");
    EXPECT_EQ(ctx.actor().value_or(""), "agent:vesko-01");

    // The certificate wins over a live session cookie on the same request.
    create_user("alice", "correct horse", "super_admin");
    const auto cookie = login_cookie("alice", "correct horse");
    // The cookie stays on req for the loop below, where it is the fallback identity.
    req.headers.add("cookie", cookie);
    EXPECT_TRUE(auth::extract_auth_context(*state_, req).as_agent());

    // Unusable certificates fall through to the cookie.
    const auto expired = make_cert("vesko-01", ca_.get(), -7200, -3600);
    add_agent(expired->fingerprint(), "active");
    const auto inactive = make_cert("vesko-02", ca_.get(), -60, 86400);
    add_agent(inactive->fingerprint(), "suspended");
    const auto unknown = make_cert("vesko-03", ca_.get(), -60, 86400);
    // The four inputs fail for different reasons: an active row but past dates, valid dates but a
    // suspended row, no row at all, and bytes that are not a certificate. A role of super_admin in
    // the result shows that alice's cookie was used.
    for (const std::string& der :
         {expired->der(), inactive->der(), unknown->der(), std::string("junk")}) {
        req.peer_cert_der = der;
        const auto c = auth::extract_auth_context(*state_, req);
        ASSERT_TRUE(c.as_user());
        EXPECT_EQ(c.as_user()->role, "super_admin");
    }
    // An agent is not an operator: every admin guard turns it away.
    http::Request api = request("/api/ca/issue");
    api.method = "POST";
    api.peer_cert_der = agent_->der();
    // Plain API routes answer a refusal with bare text, whereas paths under /api/ui answer with a
    // JSON object, so both forms are checked.
    EXPECT_EQ(router_.handle(api).body, "admin authentication required");
    http::Request ui = request("/api/ui/access");
    ui.peer_cert_der = agent_->der();
    const auto r = router_.handle(ui);
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body, R"({"error":"admin authentication required","state":null})");
}

TEST_F(Caller, ForwardedCertificateMustChainToTheClientCa) {
    const std::string dir = ::testing::TempDir();
    const std::string ca_file = dir + "/auth-client-ca.pem";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the bundle is loaded from it.
    std::ofstream(ca_file) << ca_->pem();
    // This local copy still holds the CA bundle after settings_->client_ca is reset, so the bundle
    // can be put back further down.
    auth::AuthSettings trusted = *settings_;
    trusted.trust_proxy_cert_header = true;
    trusted.client_ca = auth::ClientCaBundle::load(ca_file);
    *settings_ = trusted;

    auto req = request("/x");
    req.headers.add("X-Client-Cert", percent_encode(agent_->pem()));
    ASSERT_TRUE(auth::extract_auth_context(*state_, req).as_agent());

    // A self-made certificate whose fingerprint is registered is still refused:
    // the header is only text the client wrote.
    const auto forged = make_cert("vesko-01", nullptr, -60, 86400);
    // Registering the fingerprint matters: without an active row the certificate would be refused
    // as unknown, and the test would say nothing about the chain. Name and dates are also valid,
    // leaving the missing CA signature as the difference.
    add_agent(forged->fingerprint(), "active");
    auto f = request("/x");
    f.headers.add("x-client-cert", percent_encode(forged->pem()));
    EXPECT_TRUE(auth::extract_auth_context(*state_, f).is_anonymous());

    // Without a bundle nothing forwarded is accepted; without the flag the header is ignored.
    settings_->client_ca.reset();
    // This request was accepted above and has not changed, so the result here and the one below
    // each follow from a single setting.
    EXPECT_TRUE(auth::extract_auth_context(*state_, req).is_anonymous());
    settings_->client_ca = trusted.client_ca;
    settings_->trust_proxy_cert_header = false;
    EXPECT_TRUE(auth::extract_auth_context(*state_, req).is_anonymous());
}

TEST_F(Caller, CookiePiecesExpiredSessionsAndGuards) {
    create_user("alice", "correct horse", "auditor");
    const auto live = login_cookie("alice", "correct horse");
    const auto stale = login_cookie("alice", "correct horse");
    // Expires the second session by moving its end to the present moment. The table holds the hex
    // SHA-256 of the token rather than the token, so the hash is recomputed: substr(8) drops the
    // eight characters of "session=" from the cookie.
    state_->pool->autocommit([&](pqxx::nontransaction& tx) {
        tx.exec_params("UPDATE sessions SET expires_at = $1 WHERE token_hash = $2",
                       db::auth::now_iso(),
                       core::hex_encode(crypto::sha256(crypto::view(stale.substr(8)))));
    });
    auto req = request("/x");
    // The unrelated theme piece is passed over, and the expired session does no harm because the
    // live one stands before it.
    req.headers.add("cookie", "theme=dark; " + live + "; " + stale);
    const auto ctx = auth::extract_auth_context(*state_, req);
    ASSERT_TRUE(ctx.as_user());
    EXPECT_EQ(ctx.as_user()->username, "alice");
    EXPECT_EQ(ctx.as_user()->role, "auditor");

    // Only the first session piece counts, even when a later one is live.
    for (const std::string& cookie : {stale + "; " + live, "session=   ; " + live}) {
        auto first_only = request("/x");
        first_only.headers.add("cookie", cookie);
        EXPECT_TRUE(auth::extract_auth_context(*state_, first_only).is_anonymous()) << cookie;
    }

    auto only_stale = request("/x");
    only_stale.headers.add("cookie", stale);
    EXPECT_TRUE(auth::extract_auth_context(*state_, only_stale).is_anonymous());
    // The next sign-in deletes the expired session.
    login_cookie("alice", "correct horse");
    EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE expires_at <= '" + db::auth::now_iso() +
                    "'"),
              0);
    // Three sign-ins created three rows and one was deleted, which leaves the live session and the
    // newest one.
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), 2);

    // Outer guards for anonymous callers, in each form.
    const auto api = call("POST", "/api/ca/issue");
    EXPECT_EQ(api.status, 401u);
    EXPECT_EQ(api.body, "admin authentication required");
    const auto page = call("GET", "/manage/abc");
    EXPECT_EQ(page.status, 303u);
    // The wanted path travels in next with its slashes escaped, %2F for each. For the root path
    // the redirect carries no next at all.
    EXPECT_EQ(page.headers.get("Location").value_or(""), "/login?next=%2Fmanage%2Fabc");
    EXPECT_EQ(call("GET", "/").headers.get("Location").value_or(""), "/login");
    // A user of any role passes the outer guards; the capability gate decides next.
    EXPECT_EQ(call("POST", "/api/ca/issue", "{}", live).status, 403u);  // not issue_certificates
    EXPECT_EQ(call("GET", "/manage/abc", {}, live).status, 200u);
    EXPECT_EQ(call("GET", "/api/ui/access", {}, live).status, 200u);  // access_dashboard
    // The auditor has access_dashboard and so can read this area, but the action is refused by its
    // own check, with a body that differs from the outer guard's.
    const auto denied =
        post_json("/api/ui/access/action", {{"action", "delete_user"}, {"user_id", "x"}}, live);
    EXPECT_EQ(denied.status, 403u);
    EXPECT_EQ(
        denied.body,
        R"({"error":"You are not authorized to perform this action","state":null,"refused":false})");
}

TEST_F(Caller, RouteTableGatesAndAnyOfGuards) {
    namespace az = api::ui::authorization;
    create_user("aud", "auditor pass", "auditor");
    create_user("pki", "pki pass 123", "pki_operator");
    const auto aud = login_cookie("aud", "auditor pass");
    const auto pki = login_cookie("pki", "pki pass 123");

    // Rebuilds the UI routes from the rule table with stub handlers that return 200, so a 403 can
    // be put down to the rule's layer. Each rule gets its own small router, which keeps its layer
    // on that one pattern when it is merged.
    http::Router r;
    for (const auto& rule : az::ui_route_rules()) {
        http::Router one;
        one.route("GET", rule.pattern,
                  [](http::Request&) { return http::Response::text(200, "in"); });
        one.layer(az::layer_for(state_, rule));
        r.merge(one);
    }
    const auto status = [&](const std::string& path, const std::string& cookie) {
        http::Request req = request(path);
        req.headers.add("cookie", cookie);
        return r.handle(req).status;
    };
    EXPECT_EQ(status("/manage", aud), 200u);
    EXPECT_EQ(status("/manage/f1/action", aud), 403u);  // none of the three
    // One matching capability out of the listed ones is enough to pass.
    EXPECT_EQ(status("/manage/f1/action", pki), 200u);
    EXPECT_EQ(status("/settings/action", pki), 403u);
    EXPECT_EQ(status("/internal-ca/action", pki), 200u);
    EXPECT_EQ(status("/policy", aud), 200u);
    EXPECT_EQ(status("/policy/action", aud), 403u);
    EXPECT_EQ(status("/access/action", pki), 403u);

    // Stops the test before the pointer-like result is dereferenced if no rule is found.
    ASSERT_TRUE(az::api_rule_for("GET", "/admin/profiles/:id"));
    // The same pattern has separate rules by method: reading needs access_dashboard, writing needs
    // manage_settings. An empty list, as for login below, marks a route without a capability gate.
    EXPECT_EQ(az::api_rule_for("GET", "/admin/profiles/:id")->any_of,
              std::vector<auth::Capability>{auth::Capability::access_dashboard});
    EXPECT_EQ(az::api_rule_for("PUT", "/admin/profiles/:id")->any_of,
              std::vector<auth::Capability>{auth::Capability::manage_settings});
    EXPECT_TRUE(az::api_rule_for("POST", "/auth/login")->any_of.empty());
}

// Every /api route of the UI listener takes its guards from the rule table:
// anonymous callers meet the outer guard, a user whose role grants nothing
// meets the capability gate, and only login and logout are public.
TEST_F(Caller, EveryMountedRouteIsGuardedByItsRule) {
    namespace az = api::ui::authorization;
    create_user("op", "operator pass", "operator");
    const auto op = login_cookie("op", "operator pass");
    const auto concrete = [](std::string pattern) {
        // Replaces each placeholder segment until none is left. In "/manage/:id/action" the match
        // is at 7 and the next slash at 11, so three characters are replaced, giving
        // "/manage/x1/action". For a placeholder at the end, find returns npos and replace stops
        // at the end of the string.
        for (std::size_t at; (at = pattern.find("/:")) != std::string::npos;)
            pattern.replace(at + 1, pattern.find('/', at + 1) - at - 1, "x1");
        return pattern;
    };
    const std::string json_401 = R"({"error":"admin authentication required","state":null})";
    std::size_t mounted = 0;
    for (const auto& [method, pattern] : build_ui_router(state_).route_list()) {
        if (!pattern.starts_with("/api/")) continue;
        ++mounted;
        const bool ui = pattern.starts_with("/api/ui/");
        // The tables hold patterns without their mount prefix: 7 is the length of "/api/ui" and 4
        // that of "/api", so "/api/ca/issue" is looked up as "/ca/issue".
        const auto rule = ui ? az::ui_rule_for(method, pattern.substr(7))
                             : az::api_rule_for(method, pattern.substr(4));
        ASSERT_TRUE(rule) << method << " " << pattern << " has no rule";
        if (rule->any_of.empty()) continue;  // login, logout
        const auto path = concrete(pattern);
        const auto anon = call(method, path, "{}");
        EXPECT_EQ(anon.status, 401u) << method << " " << path;
        EXPECT_EQ(anon.body, ui ? json_401 : "admin authentication required") << path;
        EXPECT_EQ(call(method, path, "{}", op).status, 403u) << method << " " << path;
    }
    // Keeps the loop from passing unnoticed when few or no routes were listed.
    EXPECT_GE(mounted, 6u);

    // Under /api/ui the outer guard answers before routing does: unknown
    // paths, the bare prefix, a wrong method and an encoded spelling alike.
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/api/ui/no-such-page"},
                                                          {"GET", "/api/ui"},
                                                          {"GET", "/api/ui/"},
                                                          {"DELETE", "/api/ui/access"},
                                                          {"GET", "/api/%75i/nothing"}}) {
        http::Request req;
        req.method = method;
        // target keeps the spelling as sent while path holds the decoded form. %75 is the letter
        // u, so the last case becomes /api/ui/nothing and must meet the same guard.
        req.target = path;
        req.path = *http::percent_decode(path, false);
        req.remote_addr = "198.51.100.7";
        const auto r = router_.handle(req);
        EXPECT_EQ(r.status, 401u) << method << " " << path;
        EXPECT_EQ(r.body, json_401) << path;
    }
    // With a session the outer guard lets the request through, so the missing page now shows as
    // 404, even for a role that grants nothing.
    EXPECT_EQ(call("GET", "/api/ui/no-such-page", {}, op).status, 404u);
    // The path's capability layer stands before its 405: a signed-in user
    // without access_dashboard is refused before the method is looked at.
    EXPECT_EQ(call("DELETE", "/api/ui/access", {}, op).status, 403u);
    // A mistyped /api path is not answered with the web application.
    EXPECT_EQ(call("GET", "/api/no-such-route", {}, op).status, 404u);

    // A route the table does not hold never makes it into a router.
    az::GuardedRoutes ui(state_, az::GuardedRoutes::Table::ui);
    const auto h = [](http::Request&) { return http::Response::text(200, "in"); };
    EXPECT_THROW(ui.get("/not-in-the-table", h), std::logic_error);
    az::GuardedRoutes api(state_, az::GuardedRoutes::Table::api);
    // The lookup goes by method as well as path, so a known path under the wrong method throws
    // while the route is being registered.
    EXPECT_THROW(api.get("/ca/issue", h), std::logic_error);  // POST only
    EXPECT_NO_THROW(api.post("/ca/issue", h));
}
