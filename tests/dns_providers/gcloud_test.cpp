// Google Cloud DNS: the RS256 assertion, the token exchange and record sets,
// against a fake token endpoint (which verifies the assertion) and a fake
// Cloud DNS.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "crypto/keys.hpp"
#include "dns_providers/gcloud.hpp"
#include "http/message.hpp"
#include "support/errors.hpp"
#include "support/http_server.hpp"

namespace {

using testsupport::error_of;

// Checks the client's signed assertion on its own first, then the whole exchange against a fake
// that plays both token endpoint and DNS API. The fake verifies each assertion with the account's
// public half before it hands out the bearer token that the zone lookup and the record-set
// creation ask for. Requests that matter are appended to `log`, and the second test reads them
// back by position. Input that does not decode becomes an empty string here, so a malformed part
// shows up as a failed comparison.
std::string unb64(const std::string& s) {
    auto b = core::base64_decode(s, core::kBase64UrlNoPad);
    return b ? std::string(b->begin(), b->end()) : std::string();
}

// A JWT is `header.claims.signature`, and the signature covers the text before the last dot, still
// encoded. Hence the split with `rfind` and no decoding of `input`.
bool verify_rs256(const EVP_PKEY* key, const std::string& jwt) {
    const auto dot = jwt.rfind('.');
    const auto input = jwt.substr(0, dot);
    auto sig = core::base64_decode(jwt.substr(dot + 1), core::kBase64UrlNoPad);
    if (!sig) return false;
    crypto::MdCtx ctx(EVP_MD_CTX_new());
    // The cast is needed because OpenSSL takes a non-const key here, though verifying does not
    // change it.
    EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, const_cast<EVP_PKEY*>(key));
    // Only 1 means a match. OpenSSL returns 0 for a wrong signature and may return a negative
    // value for an error, which a plain truth test would accept.
    return EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                            reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

struct FakeGoogle {
    // Borrowed, not owned: the test's key must outlive the fake. It has to stay the first member,
    // since `FakeGoogle fake{key.get()}` fills members in order.
    const EVP_PKEY* key;
    std::mutex mu;
    std::vector<std::string> log;
    std::vector<nlohmann::json> rrsets;
    bool answer_token = true;
    // Last for the same reason as in any fake whose handlers capture `this`: the members they use
    // must be ready before the server starts and still there while it stops.
    testsupport::TestServer server{router()};

    std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }

    http::Router router() {
        http::Router r;
        r.post("/token", [this](http::Request& req) {
            // The 10 skipped characters are `assertion=`. What follows, up to the end of the body,
            // is taken as the JWT, so the assertion must be the last form field.
            const auto pos = req.body.find("assertion=");
            const auto jwt = *http::percent_decode(req.body.substr(pos + 10), true);
            std::lock_guard lock(mu);
            // Logs only the text before the first `&`, which keeps the long, changing assertion
            // out of the log.
            log.push_back("token " + req.body.substr(0, req.body.find('&')));
            if (!verify_rs256(key, jwt)) return http::Response::json(400, nlohmann::json{{"error", "invalid_grant"}});
            // Comes after the signature check, so the test that switches `answer_token` off sees a
            // successful answer that lacks its token, not a refused assertion.
            if (!answer_token) return http::Response::json(200, nlohmann::json{{"token_type", "Bearer"}});
            return http::Response::json(200, nlohmann::json{{"access_token", "tok-1"}});
        });
        auto authed = [this](http::Request& req) {
            return req.headers.get("authorization").value_or("") == "Bearer tok-1";
        };
        r.get("/dns/v1/projects/:p/managedZones/:z", [authed](http::Request& req) {
            return http::Response::json(authed(req) ? 200 : 401, nlohmann::json::object());
        });
        r.post("/dns/v1/projects/:p/managedZones/:z/rrsets", [this, authed](http::Request& req) {
            if (!authed(req)) return http::Response::json(401, nlohmann::json::object());
            std::lock_guard lock(mu);
            log.push_back("rrsets " + req.body);
            auto rs = nlohmann::json::parse(req.body);
            // A set is identified by its name alone. The 409 is what sends the client on to
            // `/changes` for a name that already exists.
            for (const auto& existing : rrsets)
                if (existing["name"] == rs["name"]) return http::Response::json(409, nlohmann::json::object());
            rrsets.push_back(rs);
            return http::Response::json(200, rs);
        });
        r.get("/dns/v1/projects/:p/managedZones/:z/rrsets", [this](http::Request&) {
            std::lock_guard lock(mu);
            return http::Response::json(200, nlohmann::json{{"rrsets", rrsets}});
        });
        // Records the change but does not apply it to `rrsets`. A test that needs another state
        // has to edit `rrsets` itself.
        r.post("/dns/v1/projects/:p/managedZones/:z/changes", [this](http::Request& req) {
            std::lock_guard lock(mu);
            log.push_back("changes " + req.body);
            return http::Response::json(200, nlohmann::json::object());
        });
        return r;
    }
};

TEST(Gcloud, AssertionClaimsInOrderAndSignedWithTheAccountKey) {
    auto key = crypto::generate_rsa_key(2048);
    const nlohmann::json account{{"private_key", crypto::private_key_to_pem(key.get())},
                                 {"client_email", "dns@proj.iam.example"}};
    const dns_providers::GcloudDns client("proj", "zone", account.dump());
    const auto jwt = client.assertion(1797681600);
    const auto first = jwt.find('.');
    EXPECT_EQ(unb64(jwt.substr(0, first)), R"({"alg":"RS256","typ":"JWT"})");
    // The claims lie between the first and the last dot: they start at `first + 1`, and the length
    // leaves out both dots.
    const auto claims = unb64(jwt.substr(first + 1, jwt.rfind('.') - first - 1));
    // The expiry is one hour after the given instant: 1797681600 + 3600 = 1797685200. The members
    // stand in alphabetical order, and the comparison is on exact text.
    EXPECT_EQ(claims,
              R"({"aud":"https://oauth2.googleapis.com/token","exp":1797685200,"iat":1797681600,)"
              R"("iss":"dns@proj.iam.example","scope":"https://www.googleapis.com/auth/ndev.clouddns.readwrite"})");
    EXPECT_TRUE(verify_rs256(key.get(), jwt));

    // `rfind(prefix, 0)` can match only at position 0, so this is a starts-with test. The parser's
    // byte offset after it is left open.
    EXPECT_EQ(error_of([] { dns_providers::GcloudDns("p", "z", R"({"private_key": "SECRET)"); })
                  .rfind("invalid service account JSON: syntax error at byte ", 0),
              0u);
    // The parse error must not quote its input, because the input is a private key file.
    EXPECT_EQ(error_of([] { dns_providers::GcloudDns("p", "z", R"({"private_key": "SECRET)"); })
                  .find("SECRET"),
              std::string::npos);
    // The constructor needs only well-formed JSON. Missing members come to light when an assertion
    // is made, in this order: `private_key`, then `client_email`, then whether the key can be
    // parsed.
    EXPECT_EQ(error_of([] { dns_providers::GcloudDns("p", "z", "{}").assertion(1); }),
              "service account JSON missing 'private_key'");
    EXPECT_EQ(error_of([] {
                  dns_providers::GcloudDns("p", "z", R"({"private_key":"x"})").assertion(1);
              }),
              "service account JSON missing 'client_email'");
    EXPECT_EQ(error_of([] {
                  dns_providers::GcloudDns("p", "z", R"({"private_key":"x","client_email":"e"})")
                      .assertion(1);
              }),
              "failed to parse service account private key");
}

TEST(Gcloud, RecordSetsThroughTheApi) {
    auto key = crypto::generate_rsa_key(2048);
    FakeGoogle fake{key.get()};
    const nlohmann::json account{{"private_key", crypto::private_key_to_pem(key.get())},
                                 {"client_email", "dns@proj.iam.example"}};
    const dns_providers::GcloudDns client("proj", "zone", account.dump(), fake.base(),
                                          fake.base() + "/token");
    EXPECT_FALSE(client.can_hold_multiple_txt_values());
    client.health_check();
    client.set_txt_records("_acme-challenge.a.test", {"v1", "v2"});
    {
        std::lock_guard lock(fake.mu);
        ASSERT_EQ(fake.rrsets.size(), 1u);
        // Index 2 because two token requests come first: `health_check` and `set_txt_records` each
        // fetch their own. The zone lookup is not logged.
        EXPECT_EQ(fake.log[2], R"(rrsets {"name":"_acme-challenge.a.test.","rrdatas":["\"v1\""],"ttl":120,"type":"TXT"})");
        // The second value meets the existing set (409) and goes through /changes.
        EXPECT_EQ(fake.log.back(),
                  R"(changes {"additions":[{"name":"_acme-challenge.a.test.","rrdatas":["\"v2\""],"ttl":120,"type":"TXT"}]})");
        // Sets up a listing that `/changes` never produced: one value wrapped in doubled quotes
        // and no `ttl`. The clear below must still recognise `v1` and fall back to a TTL of 120.
        fake.rrsets[0]["rrdatas"] = {"\"\"v1\"\"", "\"v2\""};
        fake.rrsets[0].erase("ttl");
    }
    // Two trailing dots on purpose: the name must still lead to the set stored with one.
    client.clear_txt_record("_acme-challenge.a.test..", "v1");
    {
        std::lock_guard lock(fake.mu);
        // Skips the 8 characters of `changes ` to get at the JSON.
        const auto change = nlohmann::json::parse(fake.log.back().substr(8));
        // Clearing one value replaces the set: the deletion names both values as they were listed,
        // and the addition carries only `v2`.
        EXPECT_EQ(change["additions"][0]["rrdatas"], nlohmann::json::array({"\"v2\""}));
        EXPECT_EQ(change["additions"][0]["ttl"], 120);
        EXPECT_EQ(change["deletions"][0]["rrdatas"].size(), 2u);
        fake.answer_token = false;
    }
    // Works only because the token is fetched again for this call. A token kept from the earlier
    // calls would let the check pass.
    EXPECT_EQ(error_of([&] { client.health_check(); }), "token response missing 'access_token'");
}

}  // namespace
