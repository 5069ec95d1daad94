// ZeroSSL EAB credentials: the answer's readings and a fake API.
#include <gtest/gtest.h>

#include "acme/eab_fetch.hpp"
#include "support/errors.hpp"
#include "support/http_server.hpp"

namespace {

using acme::eab_fetch::parse_zerossl;
using testsupport::error_of;

// Reads ZeroSSL's answer in two steps: parse_zerossl alone on fixed JSON, then fetch against a
// local server that records the request and can change its status. Both refuse by throwing, and
// the tests compare the message.
TEST(EabFetch, ParsesZeroSslAnswers) {
    const auto ok = parse_zerossl(nlohmann::json::parse(
        R"({"success":true,"eab_kid":" kid-9\n","eab_hmac_key":"  c2VjcmV0 "})"));
    EXPECT_EQ(ok.eab_kid, "kid-9");
    EXPECT_EQ(ok.eab_hmac_key, "c2VjcmV0");
    // Success must be the boolean true; the string "true" counts as declined. A reason is quoted
    // only if its type is a string, so 7 becomes "no reason given". A key id of blanks is treated
    // as missing, because values are trimmed first.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"success":false,"error":{"type":"invalid_email"}})",
         "ZeroSSL declined to issue EAB credentials: invalid_email"},
        {R"({"success":false,"error":{"type":7}})",
         "ZeroSSL declined to issue EAB credentials: no reason given"},
        {R"({})", "ZeroSSL declined to issue EAB credentials: no reason given"},
        {R"({"success":"true","eab_kid":"k","eab_hmac_key":"h"})",
         "ZeroSSL declined to issue EAB credentials: no reason given"},
        {R"({"success":true,"eab_kid":"   ","eab_hmac_key":"h"})",
         "ZeroSSL response carried no eab_kid"},
        {R"({"success":true,"eab_kid":"k"})", "ZeroSSL response carried no eab_hmac_key"},
    };
    for (const auto& [body, want] : cases)
        EXPECT_EQ(error_of([&] { parse_zerossl(nlohmann::json::parse(body)); }), want) << body;
}

TEST(EabFetch, AsksTheApiWithTheAddress) {
    // The handler holds both variables by reference, so the test can read the body and change the
    // status while the server runs.
    std::string seen;
    unsigned status = 200;
    http::Router r;
    r.post("/acme/eab-credentials-email", [&](http::Request& req) {
        seen = req.body;
        return http::Response::json(status, nlohmann::json{{"success", true},
                                                           {"eab_kid", "k1"},
                                                           {"eab_hmac_key", "h1"}});
    });
    testsupport::TestServer server(std::move(r));
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    const auto got = acme::eab_fetch::fetch("zerossl", "ops+a@example.test", base);
    EXPECT_EQ(got.eab_kid, "k1");
    // The plus sign must be escaped as %2B, since a bare one means a space in a form body.
    EXPECT_EQ(seen, "email=ops%2Ba%40example.test");
    // The body still says success, so the refusal below comes from the HTTP status alone.
    status = 500;
    EXPECT_EQ(error_of([&] { acme::eab_fetch::fetch("zerossl", "a@b", base); })
                  .rfind("ZeroSSL refused the EAB credential request: ", 0),
              0u);
    // Provider names are matched by exact case, and an unknown one is refused before any request
    // is of use.
    EXPECT_EQ(error_of([&] { acme::eab_fetch::fetch("ZeroSSL", "a@b", base); }),
              "no automatic EAB credential fetch is implemented for 'ZeroSSL'");
    EXPECT_EQ(error_of([&] { acme::eab_fetch::fetch("", "a@b", base); }),
              "no automatic EAB credential fetch is implemented for ''");
}

}  // namespace
