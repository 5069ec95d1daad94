#include "http/io_threads.hpp"

#include <algorithm>

#include "core/held_lines.hpp"

namespace http {

IoThreads::IoThreads(std::size_t count) {
    count = std::max<std::size_t>(1, count);
    for (std::size_t i = 0; i < count; ++i) {
        // Run by one thread: Asio need not hand work to other threads.
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        guards_.emplace_back(contexts_.back()->get_executor());
    }
    for (auto& c : contexts_)
        threads_.emplace_back([io = c.get()] {
            // A request line each: written together, off this thread.
            logging::HeldLines hold;
            io->run();
        });
}

IoThreads::~IoThreads() {
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads_) t.join();
}

boost::asio::io_context& IoThreads::next() {
    return *contexts_[turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

}  // namespace http
