#pragma once
// GET /events: the live dashboard events over a WebSocket, one compact JSON
// text message per event, {"type":"Resync"} after the connection lagged
// behind the channel (events were lost). Browser messages are read and
// dropped; a close, a failed read or send ends only that connection.
//
// A stream lives no longer than the session that opened it: it is checked
// again every minute and at its expiry, and logout, a password reset or the
// user's deletion end it at once, each with the close code 1008. Pings and
// the idle time-out are the listener's.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>  // before asio's awaitable.hpp, which needs std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/app_state.hpp"
#include "auth/live_streams.hpp"
#include "activity/events.hpp"
#include "http/message.hpp"
#include "http/websocket.hpp"

namespace api::ui::events {

inline constexpr const char* kResync = R"({"type":"Resync"})";
inline constexpr unsigned short kSessionEnded = 1008;  // policy violation
inline constexpr const char* kTooManyStreams = "Too many live event streams for this session";

// The session a stream lives by.
struct SessionWatch {
    std::shared_ptr<::auth::LiveStream> place;  // ended by logout and the like
    std::chrono::system_clock::time_point expires_at;
    std::chrono::milliseconds recheck_every{std::chrono::minutes(1)};
    // Whether the session still lives; may block, so it runs on `work`. A
    // failure to tell keeps the stream until the next check.
    std::function<bool()> alive;
    boost::asio::any_io_executor work;
};

// Handshake refusals first, then access_dashboard, then the Origin (403 when
// it names another origin) and the session's stream count (429 past
// auth::LiveStreams::kPerSession); subscribes before the 101 so that nothing
// sent in between is missed.
http::Response events_stream(AppState& state, http::Request& req);

// Serves one connection until it ends, on the socket's executor. Never
// blocks the thread: the receiver wakes it through a posted notification.
boost::asio::awaitable<void> pump(std::shared_ptr<http::WebSocket> socket,
                                  ::events::DashboardReceiver receiver,
                                  std::optional<SessionWatch> watch = std::nullopt);

}  // namespace api::ui::events
