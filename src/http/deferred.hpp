#pragma once
// Deferred answers: a handler whose work waits on a peer for seconds hands
// that work to a pool of its own and returns at once; the connection
// coroutine awaits the answer, so no work-pool thread is held meanwhile.
//
// Threading: resolve() and then() may be called from any thread; the
// connection's callback runs on the resolving thread (it only posts back to
// the connection's own executor). Layers that look at the answer (the
// request log) attach to it with http::then, which works on plain and
// deferred answers alike.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "http/message.hpp"

namespace http {

class Deferred {
  public:
    using Step = std::function<Response(Response)>;
    using Ready = std::function<void(Response)>;

    // The answer; the first call wins, later ones are ignored.
    void resolve(Response r);
    // `step` rewrites the answer once it is there; steps run in the order added.
    void then(Step step);
    // For the connection: `ready` gets the final answer once (at once when it
    // is already there).
    void on_ready(Ready ready);
    bool resolved() const;

  private:
    void finish(std::unique_lock<std::mutex>& lock);
    mutable std::mutex mu_;
    std::optional<Response> answer_;
    std::vector<Step> steps_;
    Ready ready_;
    bool delivered_ = false;
};

// The one who owes a deferred answer. Dropped without resolve() (the work
// was lost, a pool stopped), it answers 500 so the connection never hangs.
class Promise {
  public:
    explicit Promise(std::shared_ptr<Deferred> d) : d_(std::move(d)) {}
    Promise(Promise&&) = default;
    Promise& operator=(Promise&&) = delete;
    Promise(const Promise&) = delete;
    ~Promise();
    void resolve(Response r);

  private:
    std::shared_ptr<Deferred> d_;
};

// A deferred Response and the promise that resolves it.
std::pair<Response, Promise> make_deferred();

// Runs `work` on `pool` and answers with its result; an exception it throws
// answers as a handler's would (the operator error envelope).
Response defer(boost::asio::thread_pool& pool, const Request& req, std::function<Response()> work);

// Applies `step` to the answer now, or when a deferred one arrives.
Response then(Response r, Deferred::Step step);

}  // namespace http
