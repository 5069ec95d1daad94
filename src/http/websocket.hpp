#pragma once
// WebSocket upgrades for handlers.
//
// A handler checks the handshake (websocket_refusal), does what must
// happen before the switch (the event stream subscribes), and answers
// upgrade_response(run). The connection coroutine then writes the 101 with
// Beast's websocket accept on the same plain or TLS stream and co_awaits
// run on the connection's own thread; the connection ends when run does.
// If the switch never completes, run is dropped without being called.
//
// Threading: every WebSocket call is made on executor(), which is single
// threaded; one send and one read may be outstanding at a time.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>  // before asio's awaitable.hpp, which needs std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace http {

class WebSocket {
  public:
    virtual ~WebSocket() = default;
    virtual boost::asio::any_io_executor executor() const = 0;
    // One text message; false when the connection failed.
    virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;
    // Waits for the peer's next message and drops it (pings are answered
    // by the protocol layer); false on a close message, an error or the end
    // of the stream.
    virtual boost::asio::awaitable<bool> discard_next() = 0;
    // Ends the connection at once, without a close message; an outstanding
    // read or send then fails.
    virtual void close() = 0;
    // Sends a close message with `code` (1008: policy violation) and waits,
    // within the handshake time-out, for the peer's; then ends as close() does.
    virtual boost::asio::awaitable<void> close_with(unsigned short code) {
        (void)code;
        close();
        co_return;
    }
};

using WebSocketRun = std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocket>)>;

struct WebSocketUpgrade {
    WebSocketRun run;
};

// The handshake checks, in order, with the answers a refused one gets (plain
// text): a method other than GET 405 "Request method must be `GET`";
// "Connection header did not include 'upgrade'",
// "`Upgrade` header did not include 'websocket'",
// "`Sec-WebSocket-Version` header did not include '13'",
// "`Sec-WebSocket-Key` header missing" (400 each). None when it may upgrade.
std::optional<Response> websocket_refusal(const Request& req);

// The 101 answer; the server completes the handshake and then runs `run`.
Response upgrade_response(WebSocketRun run);

// The answer when the connection cannot be taken over (not HTTP/1.1).
Response upgrade_unavailable_response();

}  // namespace http
