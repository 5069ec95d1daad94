#include "api/ui/event_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/ui/authorization.hpp"
#include "auth/extract.hpp"
#include "core/error.hpp"
#include "core/json/write.hpp"

namespace api::ui::events {
namespace {

namespace asio = boost::asio;

// What the two halves of one connection share, on its executor only.
struct Connection {
    explicit Connection(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;  // a pending wait is cut short by cancel()
    bool reader_done = false;
};

asio::awaitable<void> sleep_until_woken(Connection& c) {
    boost::system::error_code ec;
    c.wake.expires_at(asio::steady_timer::time_point::max());
    co_await c.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The browser's half: everything it sends is dropped until it closes.
asio::awaitable<void> read_until_closed(std::shared_ptr<http::WebSocket> socket,
                                        std::shared_ptr<Connection> c) {
    // (co_await kept out of loop conditions: g++ 12 miscompiles it there.)
    for (;;) {
        const bool more = co_await socket->discard_next();
        if (!more) break;
    }
    c->reader_done = true;
    c->wake.cancel();
}

}  // namespace

http::Response events_stream(AppState& state, http::Request& req) {
    const auto ctx = ::auth::extract_auth_context(state, req);
    if (auto refused = http::websocket_refusal(req)) return std::move(*refused);
    authorization::require_capability(ctx, ::auth::Capability::access_dashboard);
    if (!state.dashboard) throw core::Error("dashboard events unavailable");
    auto receiver = std::make_shared<::events::DashboardReceiver>(state.dashboard->subscribe());
    return http::upgrade_response([receiver](std::shared_ptr<http::WebSocket> socket) {
        return pump(std::move(socket), std::move(*receiver));
    });
}

asio::awaitable<void> pump(std::shared_ptr<http::WebSocket> socket,
                           ::events::DashboardReceiver receiver) {
    const auto ex = socket->executor();
    auto c = std::make_shared<Connection>(ex);
    // A send wakes the loop on its own thread. A wake-up that finds no wait
    // pending is harmless: the loop reads everything before it waits again.
    receiver.on_send([weak = std::weak_ptr<Connection>(c), ex] {
        asio::post(ex, [weak] {
            if (auto conn = weak.lock()) conn->wake.cancel();
        });
    });
    asio::co_spawn(ex, read_until_closed(socket, c), asio::detached);

    bool open = true;
    while (open && !c->reader_done) {
        for (;;) {
            auto r = receiver.try_recv();
            if (r.status == core::RecvStatus::empty) break;
            if (r.status == core::RecvStatus::closed) {
                open = false;
                break;
            }
            std::string text;
            if (r.status == core::RecvStatus::lagged) {
                text = kResync;
            } else {
                try {
                    text = json::dump(::events::to_json(*r.value));
                } catch (const std::exception&) {
                    continue;  // an event that cannot be written is dropped
                }
            }
            const bool sent = co_await socket->send_text(std::move(text));
            if (!sent) {
                open = false;
                break;
            }
        }
        if (open && !c->reader_done) co_await sleep_until_woken(*c);
    }
    // Ends the read as well; the socket is not released before it has.
    socket->close();
    while (!c->reader_done) co_await sleep_until_woken(*c);
}

}  // namespace api::ui::events
