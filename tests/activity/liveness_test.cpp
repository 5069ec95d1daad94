#include "liveness.hpp"

#include <gtest/gtest.h>

#include "receiver.hpp"

namespace {

using liveness::LivenessStatus;

TEST(Liveness, OnlineOfflineAndUnresolvable) {
    testactivity::Receiver listening;
    auto up = liveness::probe_host("127.0.0.1", listening.port(), 5);
    EXPECT_EQ(up.status, LivenessStatus::Online);
    EXPECT_EQ(up.host, "127.0.0.1");
    EXPECT_EQ(up.port, listening.port());

    std::uint16_t closed;
    {
        testactivity::Receiver gone;
        closed = gone.port();
    }
    EXPECT_EQ(liveness::probe_host("127.0.0.1", closed, 5).status, LivenessStatus::Offline);
    EXPECT_EQ(liveness::probe_host("name-that-does-not-exist.invalid", 443, 5).status,
              LivenessStatus::DnsNotFound);
}

}  // namespace
