#include "core/bounded_executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

// A full queue holds the submitter back and says so once per burst; once
// the queue has stayed empty a while the drained hook runs, once; nothing
// is lost.
TEST(BoundedExecutor, HoldsBackTellsOncePerBurstAndLosesNothing) {
    std::atomic<int> full{0}, drained{0}, ran{0};
    core::BoundedExecutor ex(1, 2, [&](std::size_t limit) {
        EXPECT_EQ(limit, 2u);
        ++full;
    }, [&] { ++drained; }, 100ms);
    for (int burst = 1; burst <= 2; ++burst) {
        std::promise<void> gate;
        auto opened = gate.get_future().share();
        ex.submit([opened, &ran] {
            opened.wait();
            ++ran;
        });
        // The worker holds the first task; two fit in the queue; the next
        // submits wait until there is room.
        auto submitter = std::async(std::launch::async, [&] {
            for (int i = 0; i < 5; ++i) ex.submit([&ran] { ++ran; });
        });
        EXPECT_EQ(submitter.wait_for(300ms), std::future_status::timeout);
        EXPECT_EQ(full.load(), burst);
        EXPECT_LE(ex.queued(), 2u);
        gate.set_value();
        submitter.get();
        for (int i = 0; i < 200 && ran.load() < 6 * burst; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(ran.load(), 6 * burst);
        for (int i = 0; i < 200 && drained.load() < burst; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(drained.load(), burst);
        std::this_thread::sleep_for(150ms);  // quiet: the next burst is told anew
        EXPECT_EQ(drained.load(), burst);
    }
    // A task that throws costs only itself.
    ex.submit([] { throw std::runtime_error("x"); });
    ex.submit([&ran] { ++ran; });
    for (int i = 0; i < 200 && ran.load() < 13; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ran.load(), 13);
    EXPECT_EQ(full.load(), 2);
}

// Keyed tasks are taken key by key in turn: one key's backlog does not
// stand before a task of another key queued after it, and each key's tasks
// keep their order.
TEST(BoundedExecutor, KeysTakeTurns) {
    core::BoundedExecutor ex(1, 32);
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    std::mutex mu;
    std::vector<std::string> order;
    ex.submit("busy", [opened] { opened.wait(); });
    for (int i = 0; i < 200 && ex.queued() > 0; ++i) std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 10; ++i)
        ex.submit("busy", [&, i] {
            std::lock_guard lock(mu);
            order.push_back("busy" + std::to_string(i));
        });
    ex.submit("quiet", [&] {
        std::lock_guard lock(mu);
        order.push_back("quiet");
    });
    ex.submit("other", [&] {
        std::lock_guard lock(mu);
        order.push_back("other");
    });
    gate.set_value();
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(mu);
            if (order.size() == 12) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mu);
    // The busy key's running task holds its turn: the others go first.
    const std::vector<std::string> want = {"quiet", "other", "busy0", "busy1", "busy2", "busy3",
                                           "busy4", "busy5", "busy6", "busy7", "busy8", "busy9"};
    EXPECT_EQ(order, want);
}

// With threads to spare, one key's tasks still run one at a time and in
// their order, while other keys' run beside them.
TEST(BoundedExecutor, OneKeysTasksRunOneAtATimeInOrder) {
    core::BoundedExecutor ex(4, 64);
    std::mutex mu;
    std::vector<int> order;
    std::atomic<int> inside{0}, most{0}, others{0};
    for (int i = 0; i < 40; ++i) {
        ex.submit("one", [&, i] {
            const int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(1ms);
            {
                std::lock_guard lock(mu);
                order.push_back(i);
            }
            --inside;
        });
        ex.submit("k" + std::to_string(i % 3), [&] { ++others; });
    }
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(mu);
            if (order.size() == 40 && others.load() == 40) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(order.size(), 40u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(others.load(), 40);
}
