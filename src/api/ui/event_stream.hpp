#pragma once
// GET /events: the live dashboard events over a WebSocket, one compact JSON
// text message per event, {"type":"Resync"} after the connection lagged
// behind the channel (events were lost). Browser messages are read and
// dropped; a close, a failed read or send ends only that connection. The
// server sends no pings and keeps no idle time-out.
#include <memory>
#include <utility>  // before asio's awaitable.hpp, which needs std::exchange

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "events.hpp"
#include "http/message.hpp"
#include "http/websocket.hpp"

namespace api::ui::events {

inline constexpr const char* kResync = R"({"type":"Resync"})";

// Handshake refusals first, then access_dashboard; subscribes before the
// 101 so that nothing sent in between is missed.
http::Response events_stream(AppState& state, http::Request& req);

// Serves one connection until it ends, on the socket's executor. Never
// blocks the thread: the receiver wakes it through a posted notification.
boost::asio::awaitable<void> pump(std::shared_ptr<http::WebSocket> socket,
                                  ::events::DashboardReceiver receiver);

}  // namespace api::ui::events
