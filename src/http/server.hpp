#pragma once
// The HTTP/1.1 listeners.
//
// Threading: the accept loop and every connection are coroutines on the
// io_context (one strand each), or, with ListenerOptions::connections, each
// connection on one of those single-threaded contexts. Each request's
// handler is one synchronous call on the work pool, so a slow handler never
// blocks I/O, except for routes the router marks Blocking::never, which
// answer on the connection's own thread. The router must outlive nothing:
// it is shared. The work pool and the connection threads must outlive the
// listener.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/io_threads.hpp"
#include "http/router.hpp"

namespace http {

// How a listener's task ended.
struct ListenerExit {
    std::string name;
    bool aborted = false;  // abort() was called
    std::string error;     // why it stopped otherwise
};

struct ListenerOptions {
    std::string name;                      // "ui", "vesko_rest", "enroll", ...
    std::size_t body_limit = 1024 * 1024;  // larger bodies answer 413
    std::size_t header_limit = 64 * 1024;
    std::chrono::seconds read_timeout{30};  // per request head, body, and idle keep-alive
    std::chrono::seconds write_timeout{30};
    std::chrono::seconds handshake_timeout{10};
    // WebSockets: a peer's message may be this long (the browser sends
    // nothing the server needs); a peer silent this long, pings unanswered,
    // is cut off.
    std::size_t websocket_message_limit = 4 * 1024;
    std::chrono::seconds websocket_idle_timeout{60};
    // Connections held at once, in all and from one client (http/client_key)
    // (0: no cap). One over its client's cap is closed as soon as it is
    // accepted; when the listener is full, the connection that has waited
    // longest for its next request is closed to make room, so a flood of
    // idle or slow connections cannot keep a new client out. Connections
    // whose request is being answered are never closed for room.
    std::size_t max_connections = 0;
    std::size_t max_connections_per_client = 0;
    // A new connection that has sent no byte of its first request by then is
    // closed: idle sockets must not hold the process's descriptors.
    std::chrono::seconds first_byte_timeout{5};
    // From a request's first byte, its whole head must arrive within this,
    // however slowly it trickles in.
    std::chrono::seconds head_timeout{10};
    // Request bodies held before their handler runs (no handler has checked
    // who sent them yet), in all and from one client (0: no budget). A body
    // that would pass either is answered 503 before it is read.
    std::size_t body_budget = 0;
    std::size_t body_budget_per_client = 0;
    // Smaller body limits for the routes that need no more (exact paths).
    std::vector<std::pair<std::string, std::size_t>> route_body_limits;
    // Called once, on the io_context, when the accept loop ends.
    std::function<void(const ListenerExit&)> on_exit;
    // Where accepted connections run, in turn; none: a strand of the io_context.
    IoThreads* connections = nullptr;
};

class ListenerHandle {
  public:
    struct State;
    explicit ListenerHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

    // Stops accepting and closes the listening socket; accepted connections
    // finish on their own. Safe from any thread.
    void abort();
    // Blocks until the accept loop has ended and the socket is closed.
    // Never call it from an io_context thread.
    ListenerExit wait();
    bool finished() const;
    const std::string& name() const;

  private:
    std::shared_ptr<State> state_;
};

// Runs the listener on `io`: TLS on every connection when `tls` is given,
// plain HTTP otherwise. `acceptor` must already be bound and listening.
ListenerHandle spawn_listener(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor,
                              std::shared_ptr<const Router> router,
                              std::shared_ptr<boost::asio::ssl::context> tls,
                              boost::asio::thread_pool& pool, ListenerOptions options);

// A bound, listening acceptor for "host" and port (0 picks a free port).
boost::asio::ip::tcp::acceptor bind_listener(boost::asio::io_context& io, const std::string& host,
                                             unsigned short port);

// io.run() on the calling thread until the context stops. An exception that
// escapes a handler is logged at ERROR and the thread goes on serving.
void run_io(boost::asio::io_context& io);

// The 413 answer given before any handler runs.
Response body_too_large_response();
// The 503 for a body over the listener's or the client's body budget.
Response busy_response();

}  // namespace http
