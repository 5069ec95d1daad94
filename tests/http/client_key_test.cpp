#include "http/client_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every address of one IPv6 /64 is one client; IPv4 clients are their
// address, written alike whether they come as IPv4 or IPv4-mapped IPv6.
TEST(ClientKey, IPv6ClientsCountBy64AndIPv4ByAddress) {
    struct Case {
        std::string address;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.2", "127.0.0.2"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"fe80::1", "fe80::/64"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http::client_key(boost::asio::ip::make_address(c.address)), c.key) << c.address;
    EXPECT_NE(http::client_key(boost::asio::ip::make_address("2001:db8:1:2::1")),
              http::client_key(boost::asio::ip::make_address("2001:db8:1:3::1")));
}

}  // namespace
