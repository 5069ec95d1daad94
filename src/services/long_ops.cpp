#include "services/long_ops.hpp"

#include <boost/asio/strand.hpp>

#include <mutex>
#include <optional>
#include <unordered_map>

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

void post_in_turn(const std::string& queue, std::function<void()> fn) {
    using Strand = boost::asio::strand<boost::asio::thread_pool::executor_type>;
    // One strand per queue name, kept for the life of the process (a queue is
    // an ACME account: few of them).
    static std::mutex mutex;
    static std::unordered_map<std::string, Strand> strands;
    std::optional<Strand> strand;  // a handle; copies are the same strand
    {
        std::lock_guard lock(mutex);
        auto it = strands.find(queue);
        if (it == strands.end())
            it = strands.emplace(queue, boost::asio::make_strand(pool().get_executor())).first;
        strand = it->second;
    }
    boost::asio::post(*strand, std::move(fn));
}

}  // namespace services::long_ops
