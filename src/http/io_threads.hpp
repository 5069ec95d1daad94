#pragma once
// I/O threads for connections: one io_context per thread, so a socket's
// readiness and its handler run on the same thread, with no lock shared by
// all threads and no wake-up of another thread per request. Listeners hand
// each accepted connection to the next context in turn.
//
// Threading: next() may be called from any thread. The destructor stops the
// contexts and joins their threads; connections still open are dropped.
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace http {

class IoThreads {
  public:
    explicit IoThreads(std::size_t count);
    ~IoThreads();
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    boost::asio::io_context& next();
    std::size_t size() const { return contexts_.size(); }

  private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> turn_{0};
};

}  // namespace http
