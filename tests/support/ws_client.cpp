/*
 * Wraps a Beast WebSocket, plain or over TLS, in a blocking interface. Connecting, writing and
 * closing are synchronous; reading alone is asynchronous, because it needs a time limit, and runs
 * the private io_context on the caller's thread. Once a read fails or times out, later reads
 * return nothing at once.
 */
#include "support/ws_client.hpp"

#include <optional>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Exactly one of plain and secure is filled by the constructor, depending on whether a CA file was
// given; the helpers pick whichever is there.
struct WsClient::Impl {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    std::optional<beast::websocket::stream<tcp::socket>> plain;
    std::optional<beast::websocket::stream<asio::ssl::stream<tcp::socket>>> secure;
    beast::flat_buffer buf;

    tcp::socket& socket() {
        return plain ? plain->next_layer() : secure->next_layer().next_layer();
    }
    // Both branches are compiled, so the callable must accept either stream type and return the
    // same type for both.
    template <class F>
    auto with(F f) {
        return plain ? f(*plain) : f(*secure);
    }
};

WsClient::WsClient(unsigned short port, const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::string& tls_ca_file)
    : impl_(std::make_unique<Impl>()) {
    auto& im = *impl_;
    if (tls_ca_file.empty()) {
        im.plain.emplace(im.io);
    } else {
        im.tls.load_verify_file(tls_ca_file);
        im.tls.set_verify_mode(asio::ssl::verify_peer);
        im.secure.emplace(im.io, im.tls);
    }
    im.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // The layers come up in order: TCP, then TLS, then the HTTP upgrade.
    if (im.secure) im.secure->next_layer().handshake(asio::ssl::stream_base::client);
    beast::websocket::response_type res;
    boost::system::error_code ec;
    im.with([&](auto& ws) {
        // The decorator edits the upgrade request before it is sent, so it must be set before the
        // handshake. set() replaces a header of the same name, so a repeated name keeps its last
        // value.
        ws.set_option(beast::websocket::stream_base::decorator(
            [headers](beast::websocket::request_type& req) {
                for (const auto& [k, v] : headers) req.set(k, v);
            }));
        ws.handshake(res, "127.0.0.1:" + std::to_string(port), path, ec);
    });
    if (ec)
        throw std::runtime_error("websocket handshake failed: status " +
                                 std::to_string(res.result_int()) + " " + ec.message());
}

WsClient::~WsClient() {
    boost::system::error_code ec;
    impl_->socket().close(ec);
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
    if (!open_) return std::nullopt;
    auto& im = *impl_;
    // Drops the previous message; async_read appends to the buffer, so the texts would otherwise
    // run together.
    im.buf.consume(im.buf.size());
    bool done = false;
    boost::system::error_code ec;
    im.with([&](auto& ws) {
        ws.async_read(im.buf, [&](boost::system::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
    });
    // An io_context that ran out of work stays stopped, and without a restart the second read
    // would run no handler.
    im.io.restart();
    im.io.run_for(timeout);
    if (!done) {
        // Cut short; a WebSocket whose read was cancelled is not used again.
        boost::system::error_code ignored;
        im.socket().cancel(ignored);
        // The handler refers to the local variables done and ec, so the cancelled read must
        // complete before this function returns.
        im.io.restart();
        im.io.run();
        open_ = false;
        return std::nullopt;
    }
    if (ec) {
        // Only a close message from the server carries a code; other errors leave close_code_ as
        // it was.
        if (ec == beast::websocket::error::closed)
            im.with([&](auto& ws) { close_code_ = static_cast<unsigned>(ws.reason().code); });
        open_ = false;
        return std::nullopt;
    }
    return beast::buffers_to_string(im.buf.data());
}

void WsClient::send_text(const std::string& text) {
    impl_->with([&](auto& ws) {
        ws.text(true);
        ws.write(asio::buffer(text));
    });
}

void WsClient::close() {
    boost::system::error_code ec;
    impl_->with([&](auto& ws) { ws.close(beast::websocket::close_code::normal, ec); });
    open_ = false;
}

}  // namespace testsupport
