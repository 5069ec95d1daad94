/*
 * Exercises a channel in which one send reaches the receivers subscribed at that moment, and each
 * receiver reads on from its own place. The channel keeps recent messages up to its capacity; a
 * receiver that falls further behind is first told how many it missed, then continues from the
 * oldest one kept. Senders are copies of one handle, and the channel closes when the last is gone,
 * though what was queued can still be read. Outside the blocking test everything runs on one
 * thread, so counts and wake-ups are checked right after the call that causes them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/broadcast.hpp"

using core::Broadcast;
using core::RecvStatus;
using namespace std::chrono_literals;

namespace {

// Reads everything now available: values as numbers, a lag as -missed.
std::vector<long long> drain(core::Receiver<int>& rx) {
    std::vector<long long> got;
    for (;;) {
        auto r = rx.try_recv();
        if (r.status == RecvStatus::value) {
            got.push_back(*r.value);
        } else if (r.status == RecvStatus::lagged) {
            // A lag does not end the reading: the kept messages follow it, so the loop goes on.
            // The values sent in these tests are never negative, so a minus sign marks a lag
            // beyond doubt.
            got.push_back(-static_cast<long long>(r.missed));
        } else {
            return got;
        }
    }
}

}  // namespace

TEST(Broadcast, EveryReceiverSeesWhatWasSentAfterItSubscribed) {
    Broadcast<int> tx(8);
    auto early = tx.subscribe();
    EXPECT_EQ(tx.send(1), 1u);
    // The place is taken at the moment of subscribing: 1 is already sent, so late begins with 2,
    // and send then reports two receivers instead of one.
    auto late = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_EQ(tx.send(2), 2u);
    EXPECT_EQ(tx.send(3), 2u);
    EXPECT_EQ(drain(early), (std::vector<long long>{1, 2, 3}));
    EXPECT_EQ(drain(late), (std::vector<long long>{2, 3}));
    EXPECT_EQ(early.try_recv().status, RecvStatus::empty);
}

TEST(Broadcast, SlowReceiverLearnsHowManyItMissedThenContinuesFromTheOldestKept) {
    struct Case {
        int sent;
        std::vector<long long> want;
    } cases[] = {
        {3, {0, 1, 2}},          // under capacity: nothing lost
        {4, {0, 1, 2, 3}},       // exactly full
        {5, {-1, 1, 2, 3, 4}},   // one overwritten
        {10, {-6, 6, 7, 8, 9}},  // far behind
    };
    for (const auto& c : cases) {
        Broadcast<int> tx(4);
        auto slow = tx.subscribe();
        auto fast = tx.subscribe();
        std::vector<long long> fast_got;
        for (int i = 0; i < c.sent; ++i) {
            tx.send(i);
            // A lag belongs to one receiver, not to the channel: reading after each send keeps
            // this one level while the other falls up to six behind.
            auto r = fast.try_recv();  // keeps up with every message
            ASSERT_EQ(r.status, RecvStatus::value);
            fast_got.push_back(*r.value);
        }
        EXPECT_EQ(drain(slow), c.want) << c.sent;
        EXPECT_EQ(fast_got.size(), static_cast<std::size_t>(c.sent));
    }
}

TEST(Broadcast, ReceiverThatLaggedTwiceIsToldEachTime) {
    Broadcast<int> tx(2);
    auto rx = tx.subscribe();
    // Room for two: of 0 to 4 only 3 and 4 remain, so three were missed. The place then stands
    // before 5; after 5 to 8 only 7 and 8 remain, and the new lag counts two, not five.
    for (int i = 0; i < 5; ++i) tx.send(i);
    EXPECT_EQ(drain(rx), (std::vector<long long>{-3, 3, 4}));
    for (int i = 5; i < 9; ++i) tx.send(i);
    EXPECT_EQ(drain(rx), (std::vector<long long>{-2, 7, 8}));
}

TEST(Broadcast, SendWithoutReceiversDropsTheMessage) {
    Broadcast<std::string> tx(4);
    {
        // The block ends this receiver's life, which must lower the count without any explicit
        // unsubscribe.
        auto initial = tx.subscribe();
        EXPECT_EQ(tx.receiver_count(), 1u);
    }
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_EQ(tx.send("nobody"), 0u);
    auto rx = tx.subscribe();
    EXPECT_EQ(rx.try_recv().status, RecvStatus::empty);
    tx.send("hello");
    EXPECT_EQ(rx.try_recv().value.value_or(""), "hello");
}

TEST(Broadcast, ClosesForReceiversWhenTheLastSenderGoesAfterTheyDrain) {
    std::optional<Broadcast<int>> tx(std::in_place, 4);
    auto rx = tx->subscribe();
    auto copy = std::make_optional(*tx);
    tx->send(7);
    tx.reset();
    EXPECT_EQ(rx.try_recv().value, 7);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::empty);  // a copy still sends
    copy.reset();
    EXPECT_EQ(rx.try_recv().status, RecvStatus::closed);
    EXPECT_EQ(rx.recv().status, RecvStatus::closed);
}

TEST(Broadcast, BlockingReceiveWakesOnSendAndOnClose) {
    auto tx = std::make_unique<Broadcast<int>>(16);
    auto a = tx->subscribe();
    auto b = tx->subscribe();
    std::vector<int> got_a, got_b;
    auto reader = [](core::Receiver<int>& rx, std::vector<int>& out) {
        for (;;) {
            auto r = rx.recv();
            if (r.status == RecvStatus::closed) return;
            ASSERT_EQ(r.status, RecvStatus::value);
            out.push_back(*r.value);
        }
    };
    std::thread ta(reader, std::ref(a), std::ref(got_a));
    std::thread tb(reader, std::ref(b), std::ref(got_b));
    // The capacity exceeds what is sent, so no reader can lag here.
    for (int i = 0; i < 10; ++i) tx->send(i);
    // Closing while the readers may still be behind is part of the test: they must get all ten
    // values before they see closed.
    tx.reset();
    ta.join();
    tb.join();
    const std::vector<int> want = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(got_a, want);
    EXPECT_EQ(got_b, want);
}

TEST(Broadcast, ReceiveWithTimeoutGivesEmptyWhenNothingCame) {
    Broadcast<int> tx(1);
    auto rx = tx.subscribe();
    EXPECT_EQ(rx.recv(1ms).status, RecvStatus::empty);
    tx.send(5);
    // The message is already queued, so the long limit is only an upper bound and costs no time.
    auto r = rx.recv(10s);
    EXPECT_EQ(r.status, RecvStatus::value);
    EXPECT_EQ(r.value, 5);
}

TEST(Broadcast, MovedReceiverKeepsItsPlaceAndCountsOnce) {
    Broadcast<int> tx(4);
    auto rx = tx.subscribe();
    tx.send(1);
    auto moved = std::move(rx);
    EXPECT_EQ(tx.receiver_count(), 1u);
    EXPECT_EQ(moved.try_recv().value, 1);
    auto other = tx.subscribe();
    // Assigning over a live receiver ends its own subscription, so the count goes from two back to
    // one.
    other = std::move(moved);
    EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Broadcast, AWakeUpFollowsEverySendAndTheCloseUntilTheReceiverGoes) {
    std::optional<core::Broadcast<int>> tx(4);
    int wakes = 0;
    {
        auto rx = tx->subscribe();
        rx.on_send([&wakes] { ++wakes; });
        tx->send(1);
        tx->send(2);
        EXPECT_EQ(wakes, 2);
        auto moved = std::move(rx);  // the wake-up goes with the receiver
        tx->send(3);
        EXPECT_EQ(wakes, 3);
        EXPECT_EQ(moved.try_recv().value, 1);
    }
    auto later = tx->subscribe();
    tx->send(4);
    EXPECT_EQ(wakes, 3);  // a dropped receiver is never woken again
    // The hook is set after 4 was sent and is not run for it; the one further wake-up comes from
    // the close.
    later.on_send([&wakes] { ++wakes; });
    tx.reset();  // the last sender: the channel closes
    EXPECT_EQ(wakes, 4);
    EXPECT_EQ(later.try_recv().status, core::RecvStatus::value);
    EXPECT_EQ(later.try_recv().status, core::RecvStatus::closed);
}
