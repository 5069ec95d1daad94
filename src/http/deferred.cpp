#include "http/deferred.hpp"

#include <boost/asio/post.hpp>

#include "http/envelope.hpp"

namespace http {

void Deferred::resolve(Response r) {
    std::unique_lock lock(mu_);
    if (answer_) return;
    r.deferred.reset();
    answer_ = std::move(r);
    finish(lock);
}

void Deferred::then(Step step) {
    std::lock_guard lock(mu_);
    // Layers attach on the way out of the handler, before the connection
    // takes the answer; a step added later has nothing left to change.
    if (!delivered_) steps_.push_back(std::move(step));
}

void Deferred::on_ready(Ready ready) {
    std::unique_lock lock(mu_);
    ready_ = std::move(ready);
    finish(lock);
}

bool Deferred::resolved() const {
    std::lock_guard lock(mu_);
    return answer_.has_value();
}

void Deferred::finish(std::unique_lock<std::mutex>& lock) {
    if (!answer_ || !ready_ || delivered_) return;
    delivered_ = true;
    auto steps = std::move(steps_);
    Response r = std::move(*answer_);
    auto ready = std::move(ready_);
    lock.unlock();
    for (auto& step : steps) {
        try {
            r = step(std::move(r));
        } catch (...) {
            r = ApiError(500, "internal error").to_response();
        }
    }
    ready(std::move(r));
}

Promise::~Promise() {
    if (d_) d_->resolve(ApiError(500, "internal error").to_response());
}

void Promise::resolve(Response r) {
    if (!d_) return;
    d_->resolve(std::move(r));
    d_.reset();
}

std::pair<Response, Promise> make_deferred() {
    auto d = std::make_shared<Deferred>();
    Response r;
    r.deferred = d;
    return {std::move(r), Promise(d)};
}

Response defer(boost::asio::thread_pool& pool, const Request& req, std::function<Response()> work) {
    auto [answer, promise] = make_deferred();
    // What the failure answer needs of the request; the body stays behind.
    Request who;
    who.listener = req.listener;
    who.method = req.method;
    who.path = req.path;
    auto p = std::make_shared<Promise>(std::move(promise));
    boost::asio::post(pool, [p, who = std::move(who), work = std::move(work)] {
        try {
            p->resolve(work());
        } catch (...) {
            p->resolve(answer_for_exception(std::current_exception(), who));
        }
    });
    return std::move(answer);
}

Response then(Response r, Deferred::Step step) {
    if (r.deferred) {
        r.deferred->then(std::move(step));
        return r;
    }
    return step(std::move(r));
}

}  // namespace http
