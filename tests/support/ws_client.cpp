#include "support/ws_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
    asio::io_context io;
    beast::websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buf;
};

WsClient::WsClient(unsigned short port, const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& headers)
    : impl_(std::make_unique<Impl>()) {
    auto& ws = impl_->ws;
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.set_option(
        beast::websocket::stream_base::decorator([headers](beast::websocket::request_type& req) {
            for (const auto& [k, v] : headers) req.set(k, v);
        }));
    beast::websocket::response_type res;
    boost::system::error_code ec;
    ws.handshake(res, "127.0.0.1:" + std::to_string(port), path, ec);
    if (ec)
        throw std::runtime_error("websocket handshake failed: status " +
                                 std::to_string(res.result_int()) + " " + ec.message());
}

WsClient::~WsClient() {
    boost::system::error_code ec;
    impl_->ws.next_layer().close(ec);
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
    if (!open_) return std::nullopt;
    // A blocking read bounded by the socket's receive time-out.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(impl_->ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    impl_->buf.consume(impl_->buf.size());
    boost::system::error_code ec;
    impl_->ws.read(impl_->buf, ec);
    if (ec) {
        // A time-out leaves the stream unusable too; either way it is done.
        open_ = false;
        return std::nullopt;
    }
    return beast::buffers_to_string(impl_->buf.data());
}

void WsClient::send_text(const std::string& text) {
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text));
}

void WsClient::close() {
    boost::system::error_code ec;
    impl_->ws.close(beast::websocket::close_code::normal, ec);
    open_ = false;
}

}  // namespace testsupport
