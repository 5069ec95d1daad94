/*
 * Serves a scripted certificate authority from memory for tests of an ACME client. handle()
 * receives every request: it answers the directory, nonces and renewal-information GETs itself,
 * and sends the other known POSTs through check_jws(), then scripted(), then default_answer().
 * answer() finishes the logged replies by adding a fresh nonce and recording the call. One mutex
 * guards the changing state; handle() takes it for the whole request and the private helpers rely
 * on that. A test queues its scripts before acting and reads calls() and violations() afterwards.
 */
#pragma once
// A fake ACME CA (RFC 8555 with the renewal-information extension) over TLS
// on a loopback port, for what pebble does not do: renewal information, the
// replacement notice, rate limits, badNonce on demand and scripted refusals.
//
// Every POST is checked as a CA would: a flattened JWS whose ES256
// signature verifies under the account key (`jwk` for a new account, `kid`
// naming a registered account otherwise), a nonce this server issued and
// nobody used, and a `url` equal to the URL posted to. A request failing a
// check is answered with the RFC 8555 problem and noted in violations().
//
// By default an order has one pending dns-01 authorization per name; marking
// its challenge ready makes it valid (the TXT record is not looked up), the
// order turns ready, finalize makes it valid and the certificate URL answers
// `Options::chain_pem`. A test changes any answer with script(): queued
// answers are used once each, in order, for the next requests to that kind
// of endpoint (after the JWS checks, which still consume the nonce).
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "acme/client.hpp"
#include "acme/http.hpp"
#include "core/encoding.hpp"
#include "crypto/es256.hpp"
#include "crypto/primitives.hpp"
#include "http/tls.hpp"
#include "support/http_server.hpp"
#include "support/pki.hpp"
#include "support/scoped_env.hpp"

namespace testsupport {

// Keys the script queues and labels recorded calls. Renewal information has two values because its
// GET is unsigned while its POST goes through the JWS checks.
enum class AcmeEndpoint {
    NewAccount,
    NewOrder,
    Order,
    Authorization,
    Challenge,
    Finalize,
    Certificate,
    RenewalInfoGet,
    RenewalInfoPost,
    Revoke,
};

// An answer before it becomes an HTTP response. Left at its defaults it is a 200 with an empty
// body, which default_answer() uses for revocation and the renewal-information POST.
struct AcmeAnswer {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;

    // Builds an RFC 8555 problem document; the name rateLimited, for example, becomes the type
    // urn:ietf:params:acme:error:rateLimited. The status appears both in the HTTP response and in
    // the body.
    static AcmeAnswer problem(unsigned status, const std::string& name, const std::string& detail) {
        AcmeAnswer a;
        a.status = status;
        a.content_type = "application/problem+json";
        a.body = nlohmann::json{{"type", "urn:ietf:params:acme:error:" + name},
                                {"detail", detail},
                                {"status", status}}
                     .dump();
        return a;
    }
    static AcmeAnswer json(unsigned status, const nlohmann::json& body) {
        AcmeAnswer a;
        a.status = status;
        a.body = body.dump();
        return a;
    }
    // Returns the object itself so that calls can be chained on a temporary, which lives until the
    // enclosing answer() call has finished.
    AcmeAnswer& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

// One request as the server saw it.
struct AcmeCall {
    AcmeEndpoint endpoint;
    std::string method;
    std::string url;
    nlohmann::json protected_header;  // null for GET and HEAD
    std::optional<nlohmann::json> payload;  // absent for POST-as-GET
    unsigned status = 0;
    std::string answered_nonce;  // the Replay-Nonce of the answer
};

class FakeAcme {
  public:
    struct Options {
        // This and revoke only decide whether the directory lists the URL; the endpoints answer
        // either way.
        bool renewal_info = true;
        bool revoke = true;
        std::string chain_pem;  // what the certificate URL answers
        // When set, orders echo this as their `replaces` instead of the one asked.
        std::optional<std::string> echo_replaces;
        // Put before the paths of orders, authorizations, challenges and
        // certificates (a CA's URLs can hold any word or number).
        std::string resource_prefix;
        // How long a new-account request takes (concurrent first uses overlap).
        std::chrono::milliseconds new_account_delay{0};
    };

    explicit FakeAcme(Options options)
        : options_(std::move(options)),
          server_(router(), http::make_server_tls_context(
                                {pki_.server().cert_file, pki_.server().key_file, std::nullopt},
                                http::TlsClientAuthMode::None)) {}

    // The trust anchor of the server's certificate (tests set SSL_CERT_FILE).
    const std::string& ca_file() const { return pki_.ca_file(); }
    // The full URL of a path. check_jws() compares the signed url header with this same form, so
    // the directory and resource URLs must all be built here.
    std::string url(const std::string& path) const { return server_.url(path, true); }
    std::string directory_url() const { return url("/dir"); }
    std::string renewal_info_url() const { return url("/renewal-info"); }

    // The queues belong to endpoints, not orders: two answers queued for Order serve the next two
    // order requests, whichever order they name, and the third gets the default again.
    void script(AcmeEndpoint endpoint, AcmeAnswer answer) {
        std::lock_guard lock(mu_);
        scripts_[endpoint].push_back(std::move(answer));
    }
    // The next `n` signed requests that pass every check get badNonce.
    void reject_nonces(int n) {
        std::lock_guard lock(mu_);
        // Sets the count rather than adding to it, so 0 cancels what is left.
        reject_nonces_ = n;
    }
    std::vector<AcmeCall> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    std::vector<AcmeCall> calls(AcmeEndpoint endpoint) {
        std::lock_guard lock(mu_);
        std::vector<AcmeCall> out;
        for (const auto& c : calls_)
            if (c.endpoint == endpoint) out.push_back(c);
        return out;
    }
    std::vector<std::string> violations() {
        std::lock_guard lock(mu_);
        return violations_;
    }
    int nonce_requests() {
        std::lock_guard lock(mu_);
        return nonce_requests_;
    }

  private:
    // One order and its authorizations. authz_status runs parallel to names: authorization i
    // covers names[i]. The order goes from pending to ready to valid, and default_answer() never
    // takes it back.
    struct OrderState {
        std::string id;
        std::vector<std::string> names;
        std::optional<std::string> replaces;
        std::string status = "pending";
        std::vector<std::string> authz_status;
    };
    using PKeyPtr = crypto::PKey;

    // A non-string or undecodable value gives nullopt, which lets check_jws() tell a broken part
    // from an empty one.
    static std::optional<std::string> unb64(const nlohmann::json& v) {
        if (!v.is_string()) return std::nullopt;
        auto bytes = core::base64_decode(v.get<std::string>(), core::kBase64UrlNoPad);
        if (!bytes) return std::nullopt;
        return std::string(bytes->begin(), bytes->end());
    }

    // A P-256 public key from its JWK (RFC 7518 section 6.2.1).
    static PKeyPtr key_from_jwk(const nlohmann::json& jwk) {
        PKeyPtr none;
        if (!jwk.is_object() || jwk.value("kty", "") != "EC" || jwk.value("crv", "") != "P-256")
            return none;
        auto x = unb64(jwk.value("x", nlohmann::json())), y = unb64(jwk.value("y", nlohmann::json()));
        // P-256 coordinates are 32 bytes each with leading zeros kept, so a shorter value is
        // refused rather than padded.
        if (!x || !y || x->size() != 32 || y->size() != 32) return none;
        // An uncompressed point is the byte 4, then x, then y: 1 + 32 + 32 = 65 bytes.
        std::string point = "\x04" + *x + *y;
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        // Stays null when OpenSSL refuses the values, such as a point off the curve; check_jws()
        // reports a null key as a signature that does not verify.
        EVP_PKEY* key = nullptr;
        if (ctx && EVP_PKEY_fromdata_init(ctx) == 1)
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        return PKeyPtr(key);
    }

    // A nonce handed out is remembered in nonces_ until a request spends it; one that is never
    // used stays there.
    std::string fresh_nonce() {
        const auto bytes = crypto::random_bytes(16);
        auto n = core::base64_encode(std::span<const std::uint8_t>(bytes.data(), bytes.size()), core::kBase64UrlNoPad);
        nonces_.insert(n);
        return n;
    }

    // The single exit for logged requests, refusals and scripted answers included. Each reply
    // carries a new nonce, so a client told badNonce can retry without asking for one. The
    // directory, new-nonce, 404 and 405 replies bypass this and do not appear in calls().
    http::Response answer(const AcmeAnswer& a, AcmeCall& call) {
        http::Response r;
        r.status = a.status;
        r.body = a.body;
        r.headers.set("Content-Type", a.content_type);
        for (const auto& [n, v] : a.headers) r.headers.add(n, v);
        call.answered_nonce = fresh_nonce();
        r.headers.set("Replay-Nonce", call.answered_nonce);
        r.headers.set("Cache-Control", "no-store");
        call.status = a.status;
        calls_.push_back(call);
        return r;
    }

    std::optional<AcmeAnswer> scripted(AcmeEndpoint endpoint) {
        auto it = scripts_.find(endpoint);
        if (it == scripts_.end() || it->second.empty()) return std::nullopt;
        auto a = std::move(it->second.front());
        it->second.pop_front();
        return a;
    }

    // The RFC 8555 section 6.2 checks; a problem answer when one fails.
    std::optional<AcmeAnswer> check_jws(const http::Request& req, AcmeCall& call,
                                        bool new_account) {
        // Notes the violation and builds the problem in one step. The order of the checks decides
        // which error a request with several defects gets.
        auto refuse = [&](unsigned status, const std::string& name, const std::string& why) {
            violations_.push_back(req.path + ": " + why);
            return AcmeAnswer::problem(status, name, why);
        };
        if (req.headers.get("content-type").value_or("") != "application/jose+json")
            return refuse(415, "malformed", "content type is not application/jose+json");
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        // Exactly three members: the count also refuses an unprotected header or any other fourth
        // member.
        if (!body.is_object() || body.size() != 3 || !body.contains("protected") ||
            !body.contains("payload") || !body.contains("signature"))
            return refuse(400, "malformed", "not a flattened JWS");
        auto header_text = unb64(body["protected"]);
        auto payload_text = unb64(body["payload"]);
        auto signature = unb64(body["signature"]);
        if (!header_text || !payload_text || !signature)
            return refuse(400, "malformed", "a JWS part is not base64url");
        auto header = nlohmann::json::parse(*header_text, nullptr, false);
        if (!header.is_object()) return refuse(400, "malformed", "protected header is not JSON");
        call.protected_header = header;
        // An empty payload marks POST-as-GET and leaves call.payload absent, whereas {} is a
        // payload that is an empty object.
        if (!payload_text->empty()) {
            auto payload = nlohmann::json::parse(*payload_text, nullptr, false);
            if (payload.is_discarded()) return refuse(400, "malformed", "payload is not JSON");
            call.payload = payload;
        }
        if (header.value("alg", "") != "ES256") return refuse(400, "badSignatureAlgorithm", "alg");
        // Signing the URL ties a request to one endpoint; req.target is expanded to the full URL
        // because that is what the header holds.
        if (header.value("url", "") != url(req.target))
            return refuse(401, "unauthorized", "url header " + header.value("url", "") +
                                                   " is not " + url(req.target));
        const bool has_jwk = header.contains("jwk"), has_kid = header.contains("kid");
        // Equal flags mean both or neither. The next check then allows jwk for new accounts only;
        // every other request must name its account.
        if (has_jwk == has_kid) return refuse(400, "malformed", "exactly one of jwk and kid");
        if (new_account != has_jwk)
            return refuse(400, "malformed", new_account ? "new account needs jwk" : "kid expected");
        const EVP_PKEY* key = nullptr;
        PKeyPtr jwk_key;
        if (has_jwk) {
            jwk_key = key_from_jwk(header["jwk"]);
            key = jwk_key.get();
        } else if (auto it = accounts_.find(header.value("kid", "")); it != accounts_.end()) {
            key = it->second.get();
        } else {
            return refuse(400, "accountDoesNotExist", "unknown kid");
        }
        // The signature covers the encoded text as received, joined by a dot, so the decoded parts
        // must not be re-encoded for this.
        const std::string input =
            body["protected"].get<std::string>() + "." + body["payload"].get<std::string>();
        if (!key || !crypto::verify_es256(key, crypto::view(input), crypto::view(*signature)))
            return refuse(403, "unauthorized", "signature does not verify");
        const std::string nonce = header.value("nonce", "");
        // Erasing tests and spends the nonce in one step, so a second use finds nothing. It comes
        // after the signature check: a request refused earlier leaves its nonce usable.
        if (nonces_.erase(nonce) == 0) return refuse(400, "badNonce", "nonce not issued or reused");
        // The nonce is already spent here and no violation is noted, because the request itself
        // passed. After reject_nonces(2) two good requests fail and the third goes through.
        if (reject_nonces_ > 0) {
            --reject_nonces_;
            return AcmeAnswer::problem(400, "badNonce", "JWS has an invalid anti-replay nonce");
        }
        // Hands the verified key to default_answer(), which registers it with the account. The
        // nonce is a unique key for this, as it has just been spent.
        if (has_jwk) jwk_keys_[nonce] = std::move(jwk_key);
        return std::nullopt;
    }

    nlohmann::json order_json(const OrderState& o) const {
        nlohmann::json j{{"status", o.status},
                         {"identifiers", nlohmann::json::array()},
                         {"authorizations", nlohmann::json::array()},
                         {"finalize", url(options_.resource_prefix + "/finalize/" + o.id)}};
        // Both arrays follow the order of names, so the i-th authorization URL ends in /i and
        // order_of() can lead back to names[i].
        for (std::size_t i = 0; i < o.names.size(); ++i) {
            j["identifiers"].push_back({{"type", "dns"}, {"value", o.names[i]}});
            j["authorizations"].push_back(url(options_.resource_prefix + "/authz/" + o.id + "/" + std::to_string(i)));
        }
        if (o.replaces) j["replaces"] = options_.echo_replaces.value_or(*o.replaces);
        if (o.status == "valid") j["certificate"] = url(options_.resource_prefix + "/cert/" + o.id);
        return j;
    }

    // Expects the path without resource_prefix. Whatever matches nothing falls to the last line,
    // and handle() then separates real renewal-information paths from unknown ones.
    static AcmeEndpoint endpoint_of(const std::string& p, const std::string& method) {
        if (p == "/new-account") return AcmeEndpoint::NewAccount;
        if (p == "/new-order") return AcmeEndpoint::NewOrder;
        if (p.rfind("/order/", 0) == 0) return AcmeEndpoint::Order;
        if (p.rfind("/authz/", 0) == 0) return AcmeEndpoint::Authorization;
        if (p.rfind("/chall/", 0) == 0) return AcmeEndpoint::Challenge;
        if (p.rfind("/finalize/", 0) == 0) return AcmeEndpoint::Finalize;
        if (p.rfind("/cert/", 0) == 0) return AcmeEndpoint::Certificate;
        if (p == "/revoke") return AcmeEndpoint::Revoke;
        return method == "GET" ? AcmeEndpoint::RenewalInfoGet : AcmeEndpoint::RenewalInfoPost;
    }

    // "/authz/<order>/<index>" and the like: the order and the index.
    std::pair<OrderState*, std::size_t> order_of(const std::string& path) {
        // For /authz/3/1 rest is 3/1, giving order 3 and index 1; for /finalize/3 there is no
        // second slash, so the index is 0.
        const auto rest = path.substr(path.find('/', 1) + 1);
        const auto slash = rest.find('/');
        auto it = orders_.find(rest.substr(0, slash));
        if (it == orders_.end()) return {nullptr, 0};
        std::size_t index = slash == std::string::npos ? 0 : std::stoul(rest.substr(slash + 1));
        // This also refuses index 0 of an order without names, so after the null check callers can
        // use names[i] and authz_status[i] directly.
        if (index >= it->second.names.size()) return {nullptr, 0};
        // The pointer stays good because orders_ is a map from which nothing is erased.
        return {&it->second, index};
    }

    http::Response handle(http::Request& req) {
        // Held until the response is built, which makes the nonce, order and account steps of one
        // request atomic. The mutex is not recursive, so nothing called from here may use the
        // public methods that lock it.
        std::lock_guard lock(mu_);
        AcmeCall call{AcmeEndpoint::NewAccount, req.method, url(req.target), nullptr, std::nullopt};
        if (req.path == "/dir" && req.method == "GET") {
            nlohmann::json dir{{"newNonce", url("/new-nonce")},
                               {"newAccount", url("/new-account")},
                               {"newOrder", url("/new-order")},
                               {"meta", {{"termsOfService", url("/terms")}}}};
            if (options_.revoke) dir["revokeCert"] = url("/revoke");
            if (options_.renewal_info) dir["renewalInfo"] = renewal_info_url();
            return http::Response::json(200, dir);
        }
        if (req.path == "/new-nonce") {
            ++nonce_requests_;
            auto r = http::Response::empty(req.method == "HEAD" ? 200 : 204);
            r.headers.set("Replay-Nonce", fresh_nonce());
            r.headers.set("Cache-Control", "no-store");
            return r;
        }
        const bool ari_path = req.path == "/renewal-info" || req.path.rfind("/renewal-info/", 0) == 0;
        // Unsigned, so it skips check_jws() but can still be scripted. The default suggests a
        // fixed two-day window and a retry after 21600 seconds, six hours.
        if (ari_path && req.method == "GET") {
            call.endpoint = AcmeEndpoint::RenewalInfoGet;
            if (auto s = scripted(call.endpoint)) return answer(*s, call);
            return answer(AcmeAnswer::json(200, {{"suggestedWindow",
                                                  {{"start", "2027-01-10T00:00:00Z"},
                                                   {"end", "2027-01-12T00:00:00Z"}}}})
                              .header("Retry-After", "21600"),
                          call);
        }
        if (req.method != "POST") return http::Response::empty(405);
        std::string path = req.path;
        const auto& prefix = options_.resource_prefix;
        // With prefix /x, /x/order/1 becomes /order/1. The prefix is optional here: a path without
        // it is routed as it stands.
        if (!prefix.empty() && path.rfind(prefix, 0) == 0) path = path.substr(prefix.size());
        call.endpoint = endpoint_of(path, req.method);
        // endpoint_of() gives RenewalInfoPost for unknown paths as well, so these get a 404 before
        // any JWS check.
        if (!ari_path && call.endpoint == AcmeEndpoint::RenewalInfoPost)
            return http::Response::empty(404);
        if (auto refused = check_jws(req, call, call.endpoint == AcmeEndpoint::NewAccount))
            return answer(*refused, call);
        // Scripts come after the checks and replace default_answer(), so a scripted reply creates
        // no account or order and moves no status.
        if (auto s = scripted(call.endpoint)) return answer(*s, call);
        return default_answer(path, call);
    }

    http::Response default_answer(const std::string& path, AcmeCall& call) {
        const auto& payload = call.payload;
        switch (call.endpoint) {
            case AcmeEndpoint::NewAccount: {
                std::this_thread::sleep_for(options_.new_account_delay);
                // The account's URL is also its kid. Nothing leaves accounts_, so size plus one is
                // a new number each time: the first is /acct/1.
                const std::string id = url("/acct/" + std::to_string(accounts_.size() + 1));
                // check_jws() stored the key under this nonce during the same locked request, so
                // the lookup succeeds.
                auto it = jwk_keys_.find(call.protected_header.value("nonce", ""));
                accounts_.emplace(id, std::move(it->second));
                jwk_keys_.erase(it);
                return answer(AcmeAnswer::json(201, {{"status", "valid"}}).header("Location", id),
                              call);
            }
            case AcmeEndpoint::NewOrder: {
                OrderState o;
                o.id = std::to_string(orders_.size() + 1);
                if (payload && payload->contains("identifiers"))
                    for (const auto& i : (*payload)["identifiers"]) o.names.push_back(i.value("value", ""));
                if (payload && payload->contains("replaces"))
                    o.replaces = (*payload)["replaces"].get<std::string>();
                o.authz_status.assign(o.names.size(), "pending");
                auto body = order_json(o);
                const auto location = url(options_.resource_prefix + "/order/" + o.id);
                orders_.emplace(o.id, std::move(o));
                return answer(AcmeAnswer::json(201, body).header("Location", location), call);
            }
            case AcmeEndpoint::Order: {
                auto [o, i] = order_of(path);
                if (!o) return answer(AcmeAnswer::problem(404, "malformed", "no such order"), call);
                return answer(AcmeAnswer::json(200, order_json(*o)), call);
            }
            case AcmeEndpoint::Authorization: {
                auto [o, i] = order_of(path);
                if (!o) return answer(AcmeAnswer::problem(404, "malformed", "no such authz"), call);
                const std::string suffix = o->id + "/" + std::to_string(i);
                nlohmann::json ch{{"type", "dns-01"},
                                  {"url", url(options_.resource_prefix + "/chall/" + suffix)},
                                  {"token", "token-" + o->id + "-" + std::to_string(i)},
                                  {"status", o->authz_status[i] == "valid" ? "valid" : "pending"}};
                return answer(AcmeAnswer::json(200, {{"status", o->authz_status[i]},
                                                     {"identifier",
                                                      {{"type", "dns"}, {"value", o->names[i]}}},
                                                     {"challenges", nlohmann::json::array({ch})}}),
                              call);
            }
            case AcmeEndpoint::Challenge: {
                auto [o, i] = order_of(path);
                if (!o) return answer(AcmeAnswer::problem(404, "malformed", "no such challenge"), call);
                o->authz_status[i] = "valid";
                bool all = true;
                for (const auto& s : o->authz_status) all = all && s == "valid";
                // With two names the first challenge leaves the order pending and the second makes
                // it ready. The status test keeps a repeated post from moving a valid order back.
                if (all && o->status == "pending") o->status = "ready";
                return answer(AcmeAnswer::json(200, {{"type", "dns-01"}, {"status", "valid"}}), call);
            }
            case AcmeEndpoint::Finalize: {
                auto [o, i] = order_of(path);
                // Refuses a second finalize too, since the order is valid by then.
                if (!o || o->status != "ready")
                    return answer(AcmeAnswer::problem(403, "orderNotReady", "order is not ready"),
                                  call);
                if (!payload || !payload->contains("csr"))
                    return answer(AcmeAnswer::problem(400, "badCSR", "no csr"), call);
                // The CSR only has to be present; its content is not read, and the order becomes
                // valid without a processing state.
                o->status = "valid";
                return answer(AcmeAnswer::json(200, order_json(*o)), call);
            }
            case AcmeEndpoint::Certificate: {
                // The order in the path is not looked up, so any certificate URL yields the same
                // chain.
                AcmeAnswer a;
                a.content_type = "application/pem-certificate-chain";
                a.body = options_.chain_pem;
                return answer(a, call);
            }
            case AcmeEndpoint::RenewalInfoPost:
            case AcmeEndpoint::Revoke:
            case AcmeEndpoint::RenewalInfoGet:
                break;
        }
        return answer(AcmeAnswer{}, call);
    }

    http::Router router() {
        http::Router r;
        r.fallback([this](http::Request& req) { return handle(req); });
        return r;
    }

    Options options_;
    TestPki pki_;
    std::mutex mu_;
    std::map<AcmeEndpoint, std::deque<AcmeAnswer>> scripts_;
    std::set<std::string> nonces_;
    std::map<std::string, PKeyPtr> accounts_;  // kid -> key
    std::map<std::string, PKeyPtr> jwk_keys_;  // nonce of a new-account request -> its key
    std::map<std::string, OrderState> orders_;
    std::vector<AcmeCall> calls_;
    std::vector<std::string> violations_;
    int reject_nonces_ = 0;
    int nonce_requests_ = 0;
    // Declared last so that it is built after the state its handler uses and destroyed before it.
    // The members above must stay above.
    TestServer server_;
};

// A fake CA that this process's HTTPS clients trust (SSL_CERT_FILE) for as
// long as it lives.
class TrustedFakeAcme : public FakeAcme {
  public:
    // The base is built first, so ca_file() is there for trust_ to use, and trust_ is destroyed
    // before the base.
    explicit TrustedFakeAcme(Options options = {})
        : FakeAcme(std::move(options)), trust_("SSL_CERT_FILE", ca_file().c_str()) {}

    // A client with an account registered here for ops@example.test, as the
    // default account is: provider "fake", CAA issuer "fake-ca.test",
    // renewal information on.
    acme::AcmeClient registered_client() const {
        acme::NewAccountRequest request;
        request.contact = {"mailto:ops@example.test"};
        acme::AcmeClient client;
        client.account = acme::Account::create(acme::account_builder(), directory_url(), request);
        client.creds_json = client.account->credentials().to_json();
        client.directory_url = directory_url();
        client.caa_issuer_domain = "fake-ca.test";
        client.email = "ops@example.test";
        client.provider_id = "fake";
        client.supports_ari = true;
        return client;
    }

  private:
    ScopedEnv trust_;
};

}  // namespace testsupport
