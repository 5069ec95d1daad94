#pragma once
// Independent estate-wide reads run side by side, each on a connection of
// its own: a sweep's reads then cost the slowest of them, not their sum.
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace db {

// Runs every step, the first on the calling thread and each other on a
// thread of its own, and returns once all have ended; then rethrows the
// failure of the earliest step that failed. A step takes its own lease
// (the caller holds none meanwhile, or a small pool could starve it), and
// steps must not share unguarded state.
inline void side_by_side(const std::vector<std::function<void()>>& steps) {
    std::vector<std::exception_ptr> failures(steps.size());
    auto run = [&](std::size_t i) {
        try {
            steps[i]();
        } catch (...) {
            failures[i] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(steps.size());
    for (std::size_t i = 1; i < steps.size(); ++i) {
        try {
            threads.emplace_back(run, i);
        } catch (const std::system_error&) {
            run(i);  // no thread to be had: this one runs it in turn
        }
    }
    if (!steps.empty()) run(0);
    for (auto& t : threads) t.join();
    for (const auto& f : failures)
        if (f) std::rethrow_exception(f);
}

}  // namespace db
