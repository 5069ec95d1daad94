// Whether a request names another origin than the server's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/origin.hpp"

namespace {

// Host and port decide, the scheme does not: an https Origin matches a request whose Host has the
// same name and port, in any letter case. Without an Origin the Referer is used, and only its host
// part counts, so the server's name inside a path does not help. A request with neither header is
// not from another origin.
TEST(Origin, AnotherOriginIsAnotherHostOrPortThanTheRequestWasSentTo) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        bool trust_proxy;
        bool another;
    };
    const std::string host = "ostrel.corp.test:8080";
    // An Origin of "null" counts as another origin. X-Forwarded-Host replaces Host only when
    // trust_proxy is true, and then its first entry is used: "ostrel.corp.test, inner" gives
    // ostrel.corp.test. The last two cases differ in that flag and so in their result.
    const std::vector<Case> cases = {
        {{{"Host", host}}, false, false},  // no browser page named
        {{{"Host", host}, {"Origin", "http://ostrel.corp.test:8080"}}, false, false},
        {{{"Host", host}, {"Origin", "https://OSTREL.corp.test:8080"}}, false, false},
        {{{"Host", host}, {"Origin", "http://ostrel.corp.test:8081"}}, false, true},
        {{{"Host", host}, {"Origin", "http://shop.corp.test:8080"}}, false, true},
        {{{"Host", host}, {"Origin", "null"}}, false, true},
        {{{"Host", host}, {"Referer", "http://ostrel.corp.test:8080/settings?x=1"}}, false, false},
        {{{"Host", host}, {"Referer", "http://evil.test/ostrel.corp.test:8080"}}, false, true},
        // The Origin decides when both are sent.
        {{{"Host", host}, {"Origin", "http://evil.test"}, {"Referer", "http://" + host + "/"}},
         false,
         true},
        {{{"Origin", "http://ostrel.corp.test:8080"}}, false, true},  // no Host to be
        // Behind a proxy that names the browser's host in X-Forwarded-Host.
        {{{"Host", "127.0.0.1:8080"},
          {"X-Forwarded-Host", "ostrel.corp.test, inner"},
          {"Origin", "https://ostrel.corp.test"}},
         true,
         false},
        {{{"Host", "127.0.0.1:8080"},
          {"X-Forwarded-Host", "ostrel.corp.test"},
          {"Origin", "https://ostrel.corp.test"}},
         false,
         true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        http::Request req;
        req.method = "POST";
        for (const auto& [k, v] : cases[i].headers) req.headers.add(k, v);
        EXPECT_EQ(http::from_another_origin(req, cases[i].trust_proxy), cases[i].another)
            << "case " << i;
    }
}

}  // namespace
