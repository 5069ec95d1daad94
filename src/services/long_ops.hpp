#pragma once
// A small pool of its own for operations that wait on a peer for seconds
// (the pre-flight round trip holds its caller up to about 10.5 s, an ACME
// order its account for up to a minute), so that such waits never occupy
// the HTTP work pool or the intake. ACME orders queue per account.
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace services::long_ops {

// The process-wide pool, created on first use.
boost::asio::thread_pool& pool();
// How many operations it runs at once.
std::size_t size();

// Runs fn on the pool; its result or exception arrives through the future.
template <class F>
auto submit(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto result = task->get_future();
    boost::asio::post(pool(), [task] { (*task)(); });
    return result;
}

// Runs fn on the pool after every fn posted earlier with the same `queue`
// has finished (one at a time per queue, queues side by side). A fn waiting
// for its turn holds no thread, so a busy queue never stalls the others.
void post_in_turn(const std::string& queue, std::function<void()> fn);

}  // namespace services::long_ops
