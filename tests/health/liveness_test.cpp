/*
 * Probes real sockets on the loopback address, a name that cannot resolve and a set of refused
 * addresses, and compares the status that probe_host reports for each.
 */
#include "health/liveness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/http_receiver.hpp"

namespace {

using liveness::LivenessStatus;

TEST(Liveness, OnlineOfflineAndUnresolvable) {
    testsupport::Receiver listening;
    auto up = liveness::probe_host("127.0.0.1", listening.port(), 5);
    EXPECT_EQ(up.status, LivenessStatus::Online);
    EXPECT_EQ(up.host, "127.0.0.1");
    EXPECT_EQ(up.port, listening.port());

    std::uint16_t closed;
    {
        // Opening a receiver and letting it go yields a port that was free a moment ago and now
        // has no listener.
        testsupport::Receiver gone;
        closed = gone.port();
    }
    EXPECT_EQ(liveness::probe_host("127.0.0.1", closed, 5).status, LivenessStatus::Offline);
    // The .invalid domain is reserved and never resolves in public DNS.
    EXPECT_EQ(liveness::probe_host("name-that-does-not-exist.invalid", 443, 5).status,
              LivenessStatus::DnsNotFound);
}

// An address no outgoing connection may reach is never dialled, in any form.
TEST(Liveness, RefusedAddressesAreNeverDialled) {
    for (const auto& [host, why] : std::vector<std::pair<std::string, std::string>>{
             {"169.254.169.254", "refused to connect to 169.254.169.254: a link-local address"},
             {"[::169.254.169.254]",
              "refused to connect to ::169.254.169.254: a link-local address"},
             {"[64:ff9b::a9fe:a9fe]",
              "refused to connect to 64:ff9b::a9fe:a9fe: a link-local address"},
             {"255.255.255.255", "refused to connect to 255.255.255.255: the broadcast address"}}) {
        const auto r = liveness::probe_host(host, 443, 5);
        EXPECT_EQ(r.status, LivenessStatus::Refused) << host;
        EXPECT_EQ(r.refused, why) << host;
    }
}

}  // namespace
