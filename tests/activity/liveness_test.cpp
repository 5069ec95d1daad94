/*
 * Probes a port with a live listener, a port whose listener is gone and a name that cannot
 * resolve, and expects a different status for each.
 */
#include "health/liveness.hpp"

#include <gtest/gtest.h>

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
        // Leaving the block destroys the receiver, which leaves a port number with no listener
        // behind it.
        testsupport::Receiver gone;
        closed = gone.port();
    }
    EXPECT_EQ(liveness::probe_host("127.0.0.1", closed, 5).status, LivenessStatus::Offline);
    EXPECT_EQ(liveness::probe_host("name-that-does-not-exist.invalid", 443, 5).status,
              LivenessStatus::DnsNotFound);
}

}  // namespace
