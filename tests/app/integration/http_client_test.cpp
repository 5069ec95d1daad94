// The server's outgoing HTTP client: where it refuses to connect, however a
// URL names the place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/client.hpp"
#include "support/http_server.hpp"

namespace {

std::string failure_of(const std::string& url) {
    http_client::ClientOptions o;
    o.connect_timeout = std::chrono::seconds(2);
    o.total_timeout = std::chrono::seconds(2);
    try {
        http_client::Client(o).get(url);
        return "(answered)";
    } catch (const core::Error& e) {
        return e.what();
    }
}

TEST(HttpClient, NeverConnectsToLinkLocalUnspecifiedOrMulticastAddresses) {
    struct Case {
        std::string url;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"http://169.254.169.254/latest/meta-data",
         "refused to connect to 169.254.169.254: a link-local address"},
        {"http://0.0.0.0:1/", "refused to connect to 0.0.0.0: the unspecified address"},
        {"http://224.0.0.251:80/", "refused to connect to 224.0.0.251: a multicast address"},
        {"http://[fe80::1]:80/", "refused to connect to fe80::1: a link-local address"},
        {"http://[::]:80/", "refused to connect to ::: the unspecified address"},
        {"http://[ff02::1]:80/", "refused to connect to ff02::1: a multicast address"},
        {"http://[::ffff:169.254.169.254]/",
         "refused to connect to ::ffff:169.254.169.254: a link-local address"},
        {"http://255.255.255.255:80/",
         "refused to connect to 255.255.255.255: the broadcast address"},
        // IPv4-compatible and NAT64 forms reach the IPv4 address they carry.
        {"http://[::169.254.169.254]/",
         "refused to connect to ::169.254.169.254: a link-local address"},
        {"http://[64:ff9b::a9fe:a9fe]/",
         "refused to connect to 64:ff9b::a9fe:a9fe: a link-local address"},
        // An address written as a number is the same address.
        {"http://2852039166/", "refused to connect to 169.254.169.254: a link-local address"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of(c.url), c.error) << c.url;

    // Loopback stays reachable (the local default's monitor and pebble live there).
    http::Router r;
    r.get("/ok", [](http::Request&) { return http::Response::text(200, "ok"); });
    testsupport::TestServer server(std::move(r));
    const auto answer = http_client::Client().get(server.url("/ok"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "ok");
}

TEST(HttpClient, RefusedUrlNamesWhatASavedUrlMayNotReach) {
    EXPECT_EQ(http_client::refused_url("https://169.254.169.254/x"),
              "names a link-local address (169.254.169.254)");
    EXPECT_EQ(http_client::refused_url("http://user:pw@[ff05::2]:9/"),
              "names a multicast address ([ff05::2])");
    EXPECT_EQ(http_client::refused_url("http://[64:ff9b::e000:1]/"),
              "names a multicast address ([64:ff9b::e000:1])");
    for (const char* fine :
         {"https://acme.example/dir", "http://127.0.0.1:8222", "http://[::1]:8222",
          "https://10.0.0.5/dir", "http://[64:ff9b::a00:5]/", "not a url"})
        EXPECT_FALSE(http_client::refused_url(fine)) << fine;
}

}  // namespace
