#include "services/long_ops.hpp"

namespace services::long_ops {

namespace {
// Waiting threads cost little: the pre-flight holds no database connection
// between its polls.
constexpr std::size_t kThreads = 32;
}  // namespace

boost::asio::thread_pool& pool() {
    static boost::asio::thread_pool p(kThreads);
    return p;
}

std::size_t size() { return kThreads; }

}  // namespace services::long_ops
