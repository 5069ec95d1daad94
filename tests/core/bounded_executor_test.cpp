#include "core/bounded_executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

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
