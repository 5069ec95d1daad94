#include "api/ui/event_stream.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/ui/authorization.hpp"
#include "auth/extract.hpp"
#include "auth/session.hpp"
#include "auth/settings.hpp"
#include "core/error.hpp"
#include "core/json/write.hpp"
#include "core/time.hpp"
#include "db/auth/auth.hpp"
#include "http/envelope.hpp"
#include "http/origin.hpp"

namespace api::ui::events {
namespace {

namespace asio = boost::asio;

// What the halves of one connection share, on its executor only.
struct Connection {
    explicit Connection(const asio::any_io_executor& ex) : wake(ex), check(ex) {}
    asio::steady_timer wake;  // a pending wait is cut short by cancel()
    asio::steady_timer check;  // the next look at the session
    bool reader_done = false;
    bool session_ended = false;
    bool finished = false;  // the loop is over: the watch stops
};

void end_session(Connection& c) {
    c.session_ended = true;
    c.wake.cancel();
}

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

asio::awaitable<bool> still_alive(std::function<bool()> alive) {
    try {
        co_return alive();
    } catch (const std::exception&) {
        co_return true;  // the database could not tell: ask again later
    }
}

// Ends the connection when its session expires or is found gone.
asio::awaitable<void> watch_session(std::shared_ptr<Connection> c, SessionWatch w) {
    for (;;) {
        const auto left = w.expires_at - std::chrono::system_clock::now();
        if (left <= std::chrono::system_clock::duration::zero()) break;
        c->check.expires_after(
            std::min<std::chrono::steady_clock::duration>(w.recheck_every, left));
        boost::system::error_code ec;
        co_await c->check.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (c->finished) co_return;
        if (std::chrono::system_clock::now() >= w.expires_at) break;
        const bool alive =
            co_await asio::co_spawn(w.work, still_alive(w.alive), asio::use_awaitable);
        if (c->finished) co_return;
        if (!alive) break;
    }
    end_session(*c);
}

// The session of the request's cookie, watched for the stream's life.
std::optional<SessionWatch> watch_of(AppState& state, const http::Request& req,
                                     const ::auth::AuthContext& ctx) {
    const auto* user = ctx.as_user();
    const auto token = ::auth::session_token(req);
    if (!user || !token || !state.live_streams) return std::nullopt;
    const auto hash = ::auth::session::hash_token(*token);
    const auto session = db::auth::find_live_session(*state.pool, hash, db::auth::now_iso());
    if (!session) throw http::ApiError(401, "admin authentication required");
    auto place = state.live_streams->open(hash, session->user_id);
    if (!place) throw http::ApiError(429, kTooManyStreams);
    SessionWatch w;
    w.place = std::move(place);
    w.expires_at =
        core::parse_rfc3339(session->expires_at).value_or(std::chrono::system_clock::now());
    w.alive = [pool = state.pool, hash] {
        return db::auth::find_live_session(*pool, hash, db::auth::now_iso()).has_value();
    };
    w.work = state.work->get_executor();
    return w;
}

}  // namespace

http::Response events_stream(AppState& state, http::Request& req) {
    const auto ctx = ::auth::extract_auth_context(state, req);
    if (auto refused = http::websocket_refusal(req)) return std::move(*refused);
    authorization::require_capability(ctx, ::auth::Capability::access_dashboard);
    const bool behind_proxy = state.auth_settings && state.auth_settings->trust_proxy_headers;
    if (http::from_another_origin(req, behind_proxy))
        throw http::ApiError(403, http::kCrossOriginMessage);
    if (!state.dashboard) throw core::Error("dashboard events unavailable");
    auto watch = watch_of(state, req, ctx);
    auto receiver = std::make_shared<::events::DashboardReceiver>(state.dashboard->subscribe());
    auto held = std::make_shared<std::optional<SessionWatch>>(std::move(watch));
    return http::upgrade_response([receiver, held](std::shared_ptr<http::WebSocket> socket) {
        return pump(std::move(socket), std::move(*receiver), std::move(*held));
    });
}

asio::awaitable<void> pump(std::shared_ptr<http::WebSocket> socket,
                           ::events::DashboardReceiver receiver,
                           std::optional<SessionWatch> watch) {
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
    if (watch) {
        watch->place->on_end([weak = std::weak_ptr<Connection>(c), ex] {
            asio::post(ex, [weak] {
                if (auto conn = weak.lock()) end_session(*conn);
            });
        });
        asio::co_spawn(ex, watch_session(c, *watch), asio::detached);
    }

    bool open = true;
    while (open && !c->reader_done && !c->session_ended) {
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
            if (c->session_ended) break;
        }
        if (open && !c->reader_done && !c->session_ended) co_await sleep_until_woken(*c);
    }
    c->finished = true;
    c->check.cancel();
    // Ends the read as well; the socket is not released before it has.
    if (c->session_ended && open && !c->reader_done)
        co_await socket->close_with(kSessionEnded);
    else
        socket->close();
    while (!c->reader_done) co_await sleep_until_woken(*c);
}

}  // namespace api::ui::events
