/*
 * Pairs a server fixture with a blocking client that works at the level of raw bytes. TestServer
 * binds, spawns the listener and then starts the threads that run its io_context; its destructor
 * takes these down in a fixed order. RawConnection connects to a port and exchanges bytes with it,
 * keeping its read buffer between responses.
 */
#pragma once
// A real listener on 127.0.0.1 with its own io_context threads and work pool,
// for tests and benchmarks of anything served over HTTP.
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"

namespace testsupport {

namespace asio = boost::asio;

class TestServer {
  public:
    explicit TestServer(http::Router router, std::shared_ptr<asio::ssl::context> tls = nullptr,
                        http::ListenerOptions opts = {}, unsigned io_threads = 2,
                        unsigned short port = 0)
        : guard_(asio::make_work_guard(io_)) {
        if (opts.name.empty()) opts.name = "test";
        auto acceptor = http::bind_listener(io_, "127.0.0.1", port);
        // Read back from the socket before the acceptor is moved away, so port 0 yields the number
        // really assigned.
        port_ = acceptor.local_endpoint().port();
        handle_.emplace(http::spawn_listener(
            io_, std::move(acceptor), std::make_shared<const http::Router>(std::move(router)),
            std::move(tls), pool_, std::move(opts)));
        for (unsigned i = 0; i < io_threads; ++i)
            threads_.emplace_back([this] {
                {
                    // Each thread registers itself before running the context, so a handler on it
                    // already finds its own id in is_io_thread().
                    std::lock_guard lock(mu_);
                    io_threads_.insert(std::this_thread::get_id());
                }
                http::run_io(io_);
            });
    }
    ~TestServer() {
        // The listener is aborted and awaited while the io threads still run. Only then is the
        // context stopped and its threads joined, and the pool is joined last, when those threads
        // can no longer post work to it.
        handle_->abort();
        handle_->wait();
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        pool_.join();
    }

    unsigned short port() const { return port_; }
    // The tls flag only picks the scheme and host name; it must match how the server was
    // constructed.
    std::string url(const std::string& path, bool tls = false) const {
        return std::string(tls ? "https://localhost:" : "http://127.0.0.1:") +
               std::to_string(port_) + path;
    }
    http::ListenerHandle& handle() { return *handle_; }
    bool is_io_thread(std::thread::id id) {
        std::lock_guard lock(mu_);
        return io_threads_.count(id) > 0;
    }

  private:
    asio::io_context io_;
    // Built from io_, so it must stay declared after it; it keeps the context from running out of
    // work.
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    asio::thread_pool pool_{4};
    std::optional<http::ListenerHandle> handle_;
    std::vector<std::thread> threads_;
    unsigned short port_ = 0;
    std::mutex mu_;
    std::set<std::thread::id> io_threads_;
};

// A blocking HTTP/1.1 connection for keep-alive and raw-body tests.
class RawConnection {
  public:
    // `from`: the loopback address to connect from, so that one test can be
    // several clients.
    explicit RawConnection(unsigned short port, const std::string& from = {}) : socket_(io_) {
        if (!from.empty()) {
            // Binding needs an open socket, whereas connect would open one itself; port 0 leaves
            // the source port to the system.
            socket_.open(asio::ip::tcp::v4());
            socket_.bind({asio::ip::make_address(from), 0});
        }
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    }
    void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // Reads one response; status 0 when the connection ended instead.
    boost::beast::http::response<boost::beast::http::string_body> read() {
        boost::beast::http::response<boost::beast::http::string_body> res;
        boost::system::error_code ec;
        // Bytes read past this response stay in buf_ for the next call.
        boost::beast::http::read(socket_, buf_, res, ec);
        if (ec) res.result(0);
        return res;
    }
    // True when the server has closed the connection.
    bool closed_by_server() {
        boost::system::error_code ec;
        char c;
        // Blocks until a byte or the end arrives. It bypasses buf_ and consumes any byte it gets,
        // so read expected responses first.
        socket_.read_some(asio::buffer(&c, 1), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }

  private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buf_;
};

}  // namespace testsupport
