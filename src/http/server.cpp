#include <utility>
// Included before awaitable.hpp, which uses std::exchange without it under g++ 12.
#include "http/server.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/error.hpp"
#include "core/request_path.hpp"
#include "http/body.hpp"
#include "http/client_key.hpp"
#include "http/deferred.hpp"
#include "http/envelope.hpp"
#include "http/log.hpp"
#include "http/read_readiness.hpp"
#include "http/request_log.hpp"
#include "http/request_parse.hpp"
#include "http/websocket.hpp"

namespace http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

struct ListenerHandle::State {
    std::string name;
    std::optional<tcp::acceptor> acceptor;
    asio::strand<asio::io_context::executor_type> strand;
    std::atomic<bool> abort_requested{false};
    std::mutex mu;
    std::condition_variable cv;
    std::optional<ListenerExit> exit;

    explicit State(asio::io_context& io) : strand(asio::make_strand(io)) {}
};

void ListenerHandle::abort() {
    auto s = state_;
    s->abort_requested = true;
    asio::post(s->strand, [s] {
        if (s->acceptor && s->acceptor->is_open()) {
            boost::system::error_code ec;
            s->acceptor->close(ec);
        }
    });
}

ListenerExit ListenerHandle::wait() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->exit.has_value(); });
    return *state_->exit;
}

bool ListenerHandle::finished() const {
    std::lock_guard lock(state_->mu);
    return state_->exit.has_value();
}

const std::string& ListenerHandle::name() const {
    return state_->name;
}

Response body_too_large_response() {
    return ApiError(413, kBodyTooLargeMessage).to_response();
}

Response busy_response() {
    auto r = ApiError(503, kBodyBudgetMessage).to_response();
    r.headers.set("Retry-After", "1");
    return r;
}

namespace {

// The connections a listener holds, in all and by client, and the request
// bodies they hold before a handler has seen them.
class Census : public std::enable_shared_from_this<Census> {
  public:
    using clock = std::chrono::steady_clock;
    // In `waiting_since` while the connection's request is being answered.
    static constexpr std::int64_t kAnswering = std::numeric_limits<std::int64_t>::max();

    struct Client {
        std::size_t connections = 0;  // held and not closed for room
        std::size_t refs = 0;         // entries naming it
        std::size_t body = 0;         // bytes of bodies held
    };

    // One connection. `socket` is set and cleared on the connection's own
    // executor, where a close to make room runs too.
    struct Entry {
        std::string key;
        asio::any_io_executor executor;
        tcp::socket* socket = nullptr;
        // When it began to wait for its next request (clock ticks), or kAnswering.
        std::atomic<std::int64_t> waiting_since{0};
        std::atomic<bool> closed_for_room{false};
        // Under the census's lock:
        Client* client = nullptr;
        std::size_t index = 0;  // in entries_
        bool counted = true;    // in total_; not once closed for room
        std::size_t body = 0;   // bytes of bodies held
    };

    // A place for one connection, given back when it ends. It keeps the
    // census alive: a connection's frame may drop its listener's state
    // before its slot.
    class Slot {
      public:
        Slot() = default;
        Slot(std::shared_ptr<Census> c, std::shared_ptr<Entry> e)
            : census_(std::move(c)), entry_(std::move(e)) {}
        Slot(Slot&& o) noexcept
            : census_(std::exchange(o.census_, nullptr)), entry_(std::move(o.entry_)) {}
        Slot& operator=(Slot&& o) noexcept {
            if (this != &o) {
                if (census_) census_->release(*entry_);
                census_ = std::exchange(o.census_, nullptr);
                entry_ = std::move(o.entry_);
            }
            return *this;
        }
        ~Slot() {
            if (census_) census_->release(*entry_);
        }
        Census* census() const { return census_.get(); }
        Entry* entry() const { return entry_.get(); }

      private:
        std::shared_ptr<Census> census_;
        std::shared_ptr<Entry> entry_;
    };

    enum class Refusal { none, client, listener };
    struct Admission {
        Refusal refusal = Refusal::none;
        bool made_room = false;  // a waiting connection was closed for this one
    };

    Census(std::size_t max_total, std::size_t max_per_client, std::size_t body_budget,
           std::size_t body_budget_per_client)
        : max_total_(max_total),
          max_per_client_(max_per_client),
          body_budget_(body_budget),
          body_budget_per_client_(body_budget_per_client) {}

    static std::int64_t now_ticks() { return clock::now().time_since_epoch().count(); }

    Admission admit(std::string key, asio::any_io_executor executor, Slot& out) {
        Admission a;
        std::lock_guard lock(mu_);
        auto& client = per_client_[key];
        const auto forget = [&] {
            if (client.refs == 0 && client.body == 0) per_client_.erase(key);
        };
        if (max_per_client_ != 0 && client.connections >= max_per_client_) {
            a.refusal = Refusal::client;
            forget();
            return a;
        }
        if (max_total_ != 0 && total_ >= max_total_) {
            if (!make_room(client.connections)) {
                a.refusal = Refusal::listener;
                forget();
                return a;
            }
            a.made_room = true;
        }
        ++client.connections;
        ++client.refs;
        ++total_;
        auto e = std::make_shared<Entry>();
        e->key = std::move(key);
        e->executor = std::move(executor);
        e->client = &client;
        e->waiting_since.store(now_ticks(), std::memory_order_relaxed);
        e->index = entries_.size();
        entries_.push_back(e);
        out = Slot(shared_from_this(), std::move(e));
        return a;
    }

    // Takes `n` bytes of the body budget for the connection: false, and
    // nothing taken, when it would pass the listener's or its client's.
    bool take_body(Entry& e, std::size_t n) {
        std::lock_guard lock(mu_);
        if ((body_budget_ != 0 && body_ + n > body_budget_) ||
            (body_budget_per_client_ != 0 && e.client->body + n > body_budget_per_client_))
            return false;
        body_ += n;
        e.client->body += n;
        e.body += n;
        return true;
    }
    void give_body(Entry& e, std::size_t n) {
        std::lock_guard lock(mu_);
        give_body_locked(e, n);
    }

  private:
    void give_body_locked(Entry& e, std::size_t n) {
        n = std::min(n, e.body);
        e.body -= n;
        body_ -= n;
        e.client->body -= n;
    }

    // Closes, for a newcomer whose client holds `newcomer_holds`
    // connections, one waiting for a request from the client that holds
    // the most (of those, the one that has waited longest), when that
    // client holds more than the newcomer's: a client with few connections
    // gets in, one of the heaviest does not push out its equals. True when
    // one was closed.
    bool make_room(std::size_t newcomer_holds) {
        std::shared_ptr<Entry>* best = nullptr;
        std::size_t best_holds = 0;
        std::int64_t best_since = kAnswering;
        for (auto& e : entries_) {
            if (!e->counted) continue;
            const auto since = e->waiting_since.load(std::memory_order_relaxed);
            if (since == kAnswering) continue;
            const auto holds = e->client->connections;
            if (holds > best_holds || (holds == best_holds && since < best_since)) {
                best = &e;
                best_holds = holds;
                best_since = since;
            }
        }
        if (!best || best_holds <= newcomer_holds) return false;
        auto victim = *best;
        victim->counted = false;
        victim->closed_for_room.store(true, std::memory_order_relaxed);
        --victim->client->connections;
        --total_;
        asio::post(victim->executor, [victim] {
            // Its request may have come in meanwhile: that one is answered.
            if (!victim->socket ||
                victim->waiting_since.load(std::memory_order_relaxed) == kAnswering)
                return;
            boost::system::error_code ignored;
            victim->socket->close(ignored);
        });
        return true;
    }

    void release(Entry& e) {
        std::lock_guard lock(mu_);
        give_body_locked(e, e.body);
        if (e.counted) {
            --total_;
            --e.client->connections;
        }
        if (--e.client->refs == 0 && e.client->body == 0) per_client_.erase(e.key);
        auto& last = entries_.back();
        last->index = e.index;
        std::swap(entries_[e.index], last);
        entries_.pop_back();
    }

    std::mutex mu_;
    std::size_t max_total_, max_per_client_, total_ = 0;
    std::size_t body_budget_, body_budget_per_client_, body_ = 0;
    // Node-based: entries keep pointers to their client's counts.
    std::unordered_map<std::string, Client> per_client_;
    std::vector<std::shared_ptr<Entry>> entries_;
};

// A connection's socket as the census sees it, for the connection's life.
class Registered {
  public:
    Registered(Census::Entry* e, tcp::socket& s) : e_(e) {
        if (e_) e_->socket = &s;
    }
    ~Registered() {
        if (e_) e_->socket = nullptr;
    }
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;

  private:
    Census::Entry* e_;
};

// Bytes of the body budget held for one request until its handler starts.
class BodyHold {
  public:
    BodyHold() = default;
    BodyHold(const BodyHold&) = delete;
    BodyHold& operator=(const BodyHold&) = delete;
    ~BodyHold() { give_back(); }
    bool take(Census* c, Census::Entry* e, std::size_t n) {
        if (!c || !e || n == 0) return true;
        if (!c->take_body(*e, n)) return false;
        census_ = c;
        entry_ = e;
        bytes_ = n;
        return true;
    }
    void give_back() {
        if (census_) census_->give_body(*entry_, bytes_);
        census_ = nullptr;
    }

  private:
    Census* census_ = nullptr;
    Census::Entry* entry_ = nullptr;
    std::size_t bytes_ = 0;
};

struct Shared {
    std::shared_ptr<const Router> router;
    std::shared_ptr<asio::ssl::context> tls;
    asio::thread_pool* pool;
    ListenerOptions opts;
    std::shared_ptr<Census> census;
};

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string_view sv(beast::string_view s) {
    return {s.data(), s.size()};
}

// A connection's socket with one deadline for whatever it waits on, watched
// by one timer per connection: setting the deadline (before every read and
// write) only stores a time, and the timer is armed again only when it
// fires early or must fire sooner. Past the deadline the socket is closed,
// which ends the pending operation with operation_aborted.
class WatchedSocket {
  public:
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = tcp::socket::lowest_layer_type;
    using clock = asio::steady_timer::clock_type;

    explicit WatchedSocket(tcp::socket socket)
        : socket_(std::move(socket)), watch_(std::make_shared<Watch>(socket_)) {}
    ~WatchedSocket() {
        watch_->socket = nullptr;
        watch_->timer.cancel();
    }
    WatchedSocket(const WatchedSocket&) = delete;
    WatchedSocket& operator=(const WatchedSocket&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
    tcp::socket& socket() { return socket_; }

    // The socket's context is run by one thread alone (http/io_threads): no
    // epoll pass can come between the reactor's recv and that read's
    // completion, on another thread.
    void set_own_thread(bool own) { own_thread_ = own; }

    // A read that waited in the reactor's queue and came back short emptied
    // the socket: the next read waits for the next event instead of trying
    // a recv first (http/read_readiness). Only when the completion ran right
    // after the reactor's recv, on the one thread that runs the reactor: a
    // read that finished at once, or one behind a write completed in the
    // same pass, completes later, after epoll passes that may have taken a
    // newer event.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& b, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                const std::size_t asked = asio::buffer_size(b);
                const std::uint64_t writes = writes_done_;
                start_wrapped(
                    std::move(handler),
                    [&](auto wrapped) { socket_.async_read_some(b, std::move(wrapped)); },
                    [this, asked, writes](boost::system::error_code ec, std::size_t n) {
                        if (!ec && n < asked && read_waited_ && writes == writes_done_)
                            note_read_emptied(socket_);
                    });
                read_waited_ = own_thread_ && read_waits_alone(socket_);
            },
            token, b);
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& b, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                start_wrapped(
                    std::move(handler),
                    [&](auto wrapped) { socket_.async_write_some(b, std::move(wrapped)); },
                    [this](boost::system::error_code, std::size_t) { ++writes_done_; });
            },
            token, b);
    }

    void expires_after(std::chrono::steady_clock::duration d) {
        watch_->deadline = clock::now() + d;
        if (!watch_->waiting || watch_->deadline < watch_->armed) arm(watch_);
    }
    // An armed timer that fires finds no deadline and stops.
    void expires_never() { watch_->deadline = clock::time_point::max(); }

  private:
    // Calls `start` with a handler that runs `then` and then `handler`. A
    // handler that runs on the socket's own executor (every connection's
    // coroutine does) is wrapped in one that names no executor: Asio 1.74
    // calls such a completion at once, where one that names an executor goes
    // through a tracked polymorphic dispatch (a work count, an executor copy
    // and an allocation an operation). Any other handler keeps its executor.
    template <class Handler, class Start, class Then>
    void start_wrapped(Handler handler, Start&& start, Then then) {
        auto ex = asio::get_associated_executor(handler, socket_.get_executor());
        const bool own = ex == socket_.get_executor();
        auto wrapped = [then, h = std::move(handler)](boost::system::error_code ec,
                                                      std::size_t n) mutable {
            then(ec, n);
            std::move(h)(ec, n);
        };
        if (own)
            start(std::move(wrapped));
        else
            start(asio::bind_executor(std::move(ex), std::move(wrapped)));
    }

    struct Watch {
        explicit Watch(tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
        tcp::socket* socket;  // none once the connection ended
        asio::steady_timer timer;
        clock::time_point deadline = clock::time_point::max();
        clock::time_point armed = clock::time_point::max();
        std::uint64_t generation = 0;  // of the wait in force
        bool waiting = false;
    };

    static void arm(const std::shared_ptr<Watch>& w) {
        w->armed = w->deadline;
        w->waiting = true;
        const auto generation = ++w->generation;
        w->timer.expires_at(w->armed);
        w->timer.async_wait([w, generation](const boost::system::error_code&) {
            // A wait armed again since, or the end of the connection.
            if (generation != w->generation || !w->socket) return;
            w->waiting = false;
            if (w->deadline == clock::time_point::max()) return;
            if (clock::now() < w->deadline) {
                arm(w);
                return;
            }
            boost::system::error_code ignored;
            w->socket->close(ignored);
        });
    }

    tcp::socket socket_;
    std::shared_ptr<Watch> watch_;
    bool own_thread_ = false;
    // Of the read in progress: it waited in the reactor's queue, alone, on
    // a socket of its own thread.
    bool read_waited_ = false;
    std::uint64_t writes_done_ = 0;
};

// Closing a WebSocket over a plain connection ends its TCP stream.
[[maybe_unused]] void teardown(beast::role_type role, WatchedSocket& s,
                               boost::system::error_code& ec) {
    beast::websocket::teardown(role, s.socket(), ec);
}
template <class Handler>
void async_teardown(beast::role_type role, WatchedSocket& s, Handler&& handler) {
    beast::websocket::async_teardown(role, s.socket(), std::forward<Handler>(handler));
}

// What Beast closes when a WebSocket gives up on its peer.
void beast_close_socket(WatchedSocket& s) {
    boost::system::error_code ignored;
    s.socket().close(ignored);
}

WatchedSocket& lowest(WatchedSocket& s) {
    return s;
}
WatchedSocket& lowest(beast::ssl_stream<WatchedSocket>& s) {
    return s.next_layer();
}

// What the handler sees, out of Beast's message (the body is moved, not copied).
// Trailer fields (after the first `head_fields`) are left out: a handler
// reads headers, and a trailer must not pass for one.
std::optional<Request> to_request(bhttp::request<bhttp::string_body>& in, std::size_t head_fields,
                                  const Shared& sh, const tcp::endpoint& peer,
                                  const std::string& peer_addr, bool tls,
                                  const std::optional<std::string>& peer_cert) {
    // Built in place: a Request is large, and moving it costs each member.
    std::optional<Request> out(std::in_place);
    Request& r = *out;
    r.method = std::string(sv(in.method_string()));
    r.target = std::string(sv(in.target()));
    if (r.target.empty() || r.target.front() != '/') {
        out.reset();
        return out;
    }
    auto q = r.target.find('?');
    auto decoded = percent_decode(std::string_view(r.target).substr(0, q), false);
    if (!decoded) {
        out.reset();
        return out;
    }
    r.path = std::move(*decoded);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    std::size_t i = 0;
    for (const auto& f : in) {
        if (i++ >= head_fields) break;
        r.headers.add(std::string(sv(f.name_string())), std::string(sv(f.value())));
    }
    r.body = std::move(in.body());
    r.remote_addr = peer_addr;
    r.remote_port = peer.port();
    r.tls = tls;
    r.listener = sh.opts.name;
    r.peer_cert_der = peer_cert;
    return out;
}

// An answer's body as Beast writes it: one text, or parts someone else
// keeps, handed to the socket a batch of buffers at a time.
struct AnswerBody {
    struct value_type {
        std::string text;
        std::shared_ptr<const BodyParts> parts;
    };
    static std::uint64_t size(const value_type& v) {
        return v.parts ? v.parts->size() : v.text.size();
    }
    class writer {
      public:
        using const_buffers_type = std::vector<asio::const_buffer>;
        template <bool isRequest, class Fields>
        writer(const bhttp::header<isRequest, Fields>&, const value_type& v) : v_(v) {}
        void init(boost::system::error_code& ec) { ec = {}; }
        boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
            ec = {};
            const_buffers_type out;
            if (!v_.parts) {
                if (done_ || v_.text.empty()) return boost::none;
                done_ = true;
                out.emplace_back(v_.text.data(), v_.text.size());
                return std::make_pair(std::move(out), false);
            }
            const auto& parts = v_.parts->parts;
            constexpr std::size_t kBatch = 256;
            for (; next_ < parts.size() && out.size() < kBatch; ++next_)
                if (!parts[next_].empty())
                    out.emplace_back(parts[next_].data(), parts[next_].size());
            if (out.empty()) return boost::none;
            return std::make_pair(std::move(out), next_ < parts.size());
        }

      private:
        const value_type& v_;
        bool done_ = false;
        std::size_t next_ = 0;
    };
};

// CR, LF or NUL (or a colon, in a name); one pass with a lookup a byte and
// no branch, where find_first_of would search its set once per character.
bool breaks_line(std::string_view s, bool name) {
    static constexpr auto kClass = [] {
        std::array<std::uint8_t, 256> t{};
        t['\r'] = t['\n'] = t['\0'] = 1;
        t[':'] = 2;
        return t;
    }();
    std::uint8_t seen = 0;
    for (const char c : s) seen |= kClass[static_cast<unsigned char>(c)];
    return (seen & (name ? 3 : 1)) != 0;
}

bhttp::response<AnswerBody> to_beast(Response res, unsigned version, bool keep_alive, bool head) {
    bhttp::response<AnswerBody> out;
    out.version(version);
    // A status outside 100..599 is a handler bug; answer it as a failure.
    if (res.status < 100 || res.status > 599) res = ApiError(500, "internal error").to_response();
    out.result(res.status);
    for (auto& [k, v] : res.headers.items()) {
        // A line break in a header would let outside text forge headers of its own.
        if (k.empty() || breaks_line(k, true) || breaks_line(v, false)) {
            logging::warn(kLogTarget, "response header dropped",
                          {{"header", k}, {"reason", "line break or NUL"}});
            continue;
        }
        out.insert(k, v);
    }
    const std::size_t length = res.parts ? res.parts->size() : res.body.size();
    out.body().text = std::move(res.body);
    out.body().parts = std::move(res.parts);
    out.keep_alive(keep_alive);
    // 1xx, 204 and 304 carry no body and no length.
    bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
    if (bodiless || head) out.body() = {};
    if (bodiless)
        out.erase(bhttp::field::content_length);
    else
        out.content_length(length);
    return out;
}

// Waits for a deferred answer without holding any thread: the resolving
// thread stores the answer and cancels a timer on the connection's own
// executor, which wakes the coroutine.
awaitable<Response> await_deferred(std::shared_ptr<Deferred> d) {
    auto ex = co_await asio::this_coro::executor;
    struct Slot {
        explicit Slot(const asio::any_io_executor& e)
            : wake(e, asio::steady_timer::time_point::max()) {}
        asio::steady_timer wake;
        std::optional<Response> answer;
    };
    auto slot = std::make_shared<Slot>(ex);
    d->on_ready([slot, ex](Response r) {
        asio::post(ex, [slot, r = std::move(r)]() mutable {
            slot->answer = std::move(r);
            slot->wake.cancel();
        });
    });
    while (!slot->answer) {
        boost::system::error_code ec;
        co_await slot->wake.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    co_return std::move(*slot->answer);
}

Response run_handler(const Router::Dispatch& route, Request& req) {
    try {
        return route(req);
    } catch (...) {
        return answer_for_exception(std::current_exception(), req);
    }
}

// Reads and throws away what the client still sends, so that it sees our
// answer instead of a reset; bounded in bytes and time.
template <class Stream>
awaitable<void> drain(Stream& stream, beast::flat_buffer& buf) {
    boost::system::error_code ec;
    // Plain connections say they are done at once; a TLS one keeps its
    // stream intact for the close_notify that follows.
    if constexpr (std::is_same_v<Stream, WatchedSocket>)
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest(stream).expires_after(std::chrono::seconds(2));
    std::size_t total = 0;
    // Small reads: many refused at once (a flood past the body budget) each
    // drain into a buffer of their own.
    while (total < 8 * 1024 * 1024) {
        buf.consume(buf.size());
        std::size_t n = co_await stream.async_read_some(
            buf.prepare(std::min<std::size_t>(16 * 1024, buf.max_size())),
            asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        total += n;
    }
}

// Answers up to this size leave as one buffer laid out here; larger ones,
// chunked ones and bodies of parts go through Beast's serializer.
constexpr std::size_t kLaidOutAnswer = 64 * 1024;

// "HTTP/x.y ### " of a status line, replacing what `out` held.
void start_status_line(unsigned version, unsigned code, std::string& out) {
    const char start[] = {'H',
                          'T',
                          'T',
                          'P',
                          '/',
                          static_cast<char>('0' + version / 10),
                          '.',
                          static_cast<char>('0' + version % 10),
                          ' ',
                          static_cast<char>('0' + code / 100),
                          static_cast<char>('0' + (code / 10) % 10),
                          static_cast<char>('0' + code % 10),
                          ' '};
    out.assign(start, sizeof start);
}

// The bytes Beast's serializer writes for the head: "HTTP/x.y ### reason",
// then each field as "name: value", each line ended by CRLF, then CRLF.
void lay_out_head(const bhttp::response<AnswerBody>& res, std::string& out) {
    const unsigned version = res.version();
    const unsigned code = res.result_int();
    start_status_line(version, code, out);
    out += sv(res.reason());
    out += "\r\n";
    for (const auto& f : res.base()) {
        out += sv(f.name_string());
        out += ": ";
        out += sv(f.value());
        out += "\r\n";
    }
    out += "\r\n";
}

bool framing_field(std::string_view name) {
    return iequals(name, "Connection") || iequals(name, "Content-Length") ||
           iequals(name, "Transfer-Encoding");
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The bytes to_beast() and Beast's serializer make of a small text answer,
// laid out in `out` straight from the handler's headers, without building
// Beast's fields: false for any answer this does not cover, which goes
// through them instead. Covered: HTTP/1.0 and 1.1, a
// status of 100..599, no header the framing owns (Connection,
// Content-Length, Transfer-Encoding), no header twice (Beast moves a repeat
// next to the first), values with no blank at either end (Beast trims
// them), and no header it would drop. `out` is left as it was on false.
bool lay_out_plain(const Response& res, unsigned version, bool keep_alive, bool head,
                   std::string& out) {
    if ((version != 10 && version != 11) || res.status < 100 || res.status > 599 || res.parts ||
        res.body.size() > kLaidOutAnswer)
        return false;
    const auto& items = res.headers.items();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& [k, v] = items[i];
        if (k.empty() || breaks_line(k, true) || breaks_line(v, false) || framing_field(k) ||
            v.size() > 4096 || (!v.empty() && (is_blank(v.front()) || is_blank(v.back()))))
            return false;
        for (std::size_t j = 0; j < i; ++j)
            if (iequals(items[j].first, k)) return false;
    }
    const unsigned code = res.status;
    start_status_line(version, code, out);
    out += sv(bhttp::obsolete_reason(bhttp::int_to_status(code)));
    out += "\r\n";
    for (const auto& [k, v] : items) {
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    // What keep_alive() and content_length() add, in that order, at the end.
    if (version == 11 && !keep_alive) out += "Connection: close\r\n";
    if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
    // 1xx, 204 and 304 carry no body and no length.
    const bool bodiless = code < 200 || code == 204 || code == 304;
    if (!bodiless) {
        char digits[24];
        const auto printed = std::to_chars(digits, digits + sizeof digits, res.body.size());
        out += "Content-Length: ";
        out.append(digits, printed.ptr);
        out += "\r\n";
    }
    out += "\r\n";
    if (!bodiless && !head) out += res.body;
    return true;
}

// A rare large head is not kept for the connection's life.
void release_large(std::string& out) {
    if (out.capacity() > 2 * kLaidOutAnswer) std::string().swap(out);
}

// Writes what `out` holds (an answer laid out whole) with one call, most of
// the time: the same bytes as Beast's serializer without its buffer
// sequences and composed operations. A plain socket (non-blocking) takes a
// small answer at once, nearly always: then the connection goes on without
// a round through the scheduler, a deadline or a coroutine of its own (the
// caller awaits write_rest only when this returns true). True when bytes
// from `sent` on are still to be written; false when all went or the write
// failed (`ec`).
template <class Stream>
bool write_at_once(Stream& stream, std::string& out, std::size_t& sent,
                   boost::system::error_code& ec) {
    sent = 0;
    if constexpr (std::is_same_v<Stream, WatchedSocket>) {
        sent = stream.socket().write_some(asio::buffer(out), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            ec = {};
        else if (ec)
            return false;
    }
    if (sent < out.size()) return true;
    release_large(out);
    return false;
}

template <class Stream>
awaitable<void> write_rest(Stream& stream, const Shared& sh, std::string& out, std::size_t sent,
                           boost::system::error_code& ec) {
    lowest(stream).expires_after(sh.opts.write_timeout);
    co_await asio::async_write(stream, asio::buffer(out) + sent,
                               asio::redirect_error(use_awaitable, ec));
    release_large(out);
}

template <class Stream>
awaitable<void> write_laid_out(Stream& stream, const Shared& sh, std::string& out,
                               boost::system::error_code& ec) {
    std::size_t sent = 0;
    if (write_at_once(stream, out, sent, ec)) co_await write_rest(stream, sh, out, sent, ec);
}

// A small answer with a text body (nearly every one) is laid out in `out`,
// which the connection reuses, and written by write_laid_out; larger ones,
// chunked ones and bodies of parts go through Beast's serializer.
template <class Stream>
awaitable<void> write_answer(Stream& stream, const Shared& sh, bhttp::response<AnswerBody>& res,
                             std::string& out, boost::system::error_code& ec) {
    const auto& body = res.body();
    if (body.parts || body.text.size() > kLaidOutAnswer || res.chunked()) {
        lowest(stream).expires_after(sh.opts.write_timeout);
        co_await bhttp::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
        co_return;
    }
    lay_out_head(res, out);
    out += body.text;
    co_await write_laid_out(stream, sh, out, ec);
}

// The connection after a 101: Beast's WebSocket over the connection's own
// stream, which outlives it (the connection coroutine awaits the run).
template <class Stream>
class BeastWebSocket final : public WebSocket {
  public:
    explicit BeastWebSocket(Stream& stream) : ex_(stream.get_executor()), ws_(stream) {}

    asio::any_io_executor executor() const override { return ex_; }
    awaitable<bool> send_text(std::string text) override {
        boost::system::error_code ec;
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
        co_return !ec;
    }
    awaitable<bool> discard_next() override {
        boost::system::error_code ec;
        buf_.consume(buf_.size());
        co_await ws_.async_read(buf_, asio::redirect_error(use_awaitable, ec));
        co_return !ec;
    }
    void close() override {
        boost::system::error_code ec;
        lowest(ws_.next_layer()).socket().close(ec);
    }
    awaitable<void> close_with(unsigned short code) override {
        boost::system::error_code ec;
        co_await ws_.async_close(beast::websocket::close_reason(code),
                                 asio::redirect_error(use_awaitable, ec));
        close();
    }

    beast::websocket::stream<Stream&>& stream() { return ws_; }

  private:
    asio::any_io_executor ex_;
    beast::websocket::stream<Stream&> ws_;
    beast::flat_buffer buf_;
};

// Completes the handshake the handler answered with and runs the upgrade.
template <class Stream>
awaitable<void> run_websocket(Stream& stream, bhttp::request<bhttp::string_body>& head,
                              std::shared_ptr<WebSocketUpgrade> upgrade, const Shared& sh) {
    lowest(stream).expires_never();  // the WebSocket's own timeouts apply from here
    auto ws = std::make_shared<BeastWebSocket<Stream>>(stream);
    // Pings at half the idle time-out keep a quiet but live browser connected;
    // one that answers nothing is cut off. Its messages are held only up to
    // the limit (a longer one ends the connection with 1009).
    ws->stream().set_option(beast::websocket::stream_base::timeout{
        sh.opts.handshake_timeout, sh.opts.websocket_idle_timeout, true});
    ws->stream().read_message_max(sh.opts.websocket_message_limit);
    boost::system::error_code ec;
    co_await ws->stream().async_accept(head, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;  // the browser went away: the upgrade is dropped unrun
    WebSocketRun run = std::move(upgrade->run);
    upgrade.reset();
    co_await run(ws);
}

using Parser = RequestParser;

// Feeding the parser from the stream until `done()` holds, in two steps
// the connection's coroutine takes in turn:
//   std::size_t room;
//   while (needs_read(buf, parser, done, room, ec)) {
//       const std::size_t n = co_await stream.async_read_some(buf.prepare(room), ...ec);
//       if (!took_read(buf, parser, n, ec)) break;
//   }
// The parsing runs there, inside the connection's coroutine, and not in a
// Beast read operation: what the parser throws (an oversized field is a
// std::length_error) would escape such an operation straight out of
// io_context::run. Not a coroutine of its own: that would cost a frame a
// request.
//
// Parses what the buffer holds: true when a read of up to `room` bytes must
// follow; false when `done()` holds or the parse failed (`ec`).
// A head's reads are small: a connection waiting for one (a flood of idle
// ones too) holds a buffer of a few KiB, not of a body's reads.
constexpr std::size_t kHeadRead = 4 * 1024;
constexpr std::size_t kBodyRead = 64 * 1024;

template <class Done>
bool needs_read(beast::flat_buffer& buf, Parser& parser, Done&& done, std::size_t& room,
                boost::system::error_code& ec, std::size_t most = kBodyRead) {
    ec = {};
    for (;;) {
        if (buf.size() > 0) {
            const std::size_t used = put_guarded(parser, buf.data(), ec);
            buf.consume(used);
            if (ec == bhttp::error::need_more)
                ec = {};
            else if (ec)
                return false;
            if (done()) return false;
            if (used > 0) continue;
        } else if (done()) {
            return false;
        }
        // The buffer holds what the parser could not take yet: the head, a
        // chunk line or the trailers; never the body.
        if (buf.size() >= buf.max_size()) {
            ec = bhttp::error::buffer_overflow;
            return false;
        }
        room = std::min<std::size_t>(most, buf.max_size() - buf.size());
        return true;
    }
}

// Takes a read of `n` bytes that ended with `ec`: false when the stream
// ended (the parser told, `ec` its verdict) or failed.
bool took_read(beast::flat_buffer& buf, Parser& parser, std::size_t n,
               boost::system::error_code& ec) {
    buf.commit(n);
    if (ec == asio::error::eof) {
        if (!parser.got_some()) {
            ec = bhttp::error::end_of_stream;
            return false;
        }
        ec = {};
        parser.put_eof(ec);
        return false;
    }
    return !ec;
}

// The end of a connection or a stalled client, as opposed to a malformed request.
bool is_transport_end(const boost::system::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
           ec == beast::error::timeout || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == asio::error::broken_pipe || ec.category() == asio::error::get_ssl_category() ||
           ec == asio::ssl::error::stream_truncated;
}

Response header_too_large_response() {
    return Response::text(431, "Request Header Fields Too Large");
}

// One connection: read a request, run its handler on the pool, write the
// answer, and go on while the client keeps the connection alive.
template <class Stream>
awaitable<void> serve(Stream& stream, std::shared_ptr<Shared> sh, tcp::endpoint peer, bool tls,
                      std::optional<std::string> peer_cert, const Census::Slot& slot) {
    Census::Entry* const note = slot.entry();
    // Bounded: what it holds beyond the head limit is one read's worth at most.
    beast::flat_buffer buf(read_buffer_limit(sh->opts.header_limit));
    boost::system::error_code ec;
    // Reused by every answer of the connection.
    std::string out_head;
    // The peer's text, made once for all the connection's requests.
    const std::string peer_addr = peer.address().to_string();
    for (bool first = true;; first = false) {
        Parser parser;
        configure_parser(parser, sh->opts.body_limit, sh->opts.header_limit);
        // Waiting for a request from here: the first to be closed when the
        // listener needs room is the one that has waited longest.
        if (note && !first)
            note->waiting_since.store(Census::now_ticks(), std::memory_order_relaxed);

        // A new connection gets a few seconds for its first byte; one that
        // stays silent only holds a descriptor, and is closed. Then its
        // whole head must follow within the head time, however it trickles.
        if (first && buf.size() == 0) {
            lowest(stream).expires_after(sh->opts.first_byte_timeout);
            const std::size_t n = co_await stream.async_read_some(
                buf.prepare(std::min<std::size_t>(kHeadRead, buf.max_size())),
                asio::redirect_error(use_awaitable, ec));
            buf.commit(n);
            if (ec) co_return;
        }
        lowest(stream).expires_after(first ? std::min(sh->opts.head_timeout, sh->opts.read_timeout)
                                           : sh->opts.read_timeout);
        for (std::size_t room = 0; needs_read(
                 buf, parser, [&] { return parser.is_header_done(); }, room, ec, kHeadRead);) {
            const std::size_t n = co_await stream.async_read_some(
                buf.prepare(room), asio::redirect_error(use_awaitable, ec));
            if (!took_read(buf, parser, n, ec)) break;
        }
        // A Content-Length over the limit already fails the head.
        const bool too_large = ec == bhttp::error::body_limit;
        if (ec && !too_large) {
            if (!is_transport_end(ec)) {
                const auto refused_at = std::chrono::steady_clock::now();
                Response r = is_size_refusal(ec) ? header_too_large_response()
                                                 : Response::text(400, "Bad Request");
                const unsigned status = r.status;
                auto res = to_beast(std::move(r), 11, false, false);
                co_await write_answer(stream, *sh, res, out_head, ec);
                // What the head gave before it failed (nothing when its
                // first line did not parse).
                const auto& partial = parser.get();
                const std::string target(sv(partial.target()));
                const std::string raw_path = target.substr(0, target.find('?'));
                const std::chrono::duration<double, std::milli> took =
                    std::chrono::steady_clock::now() - refused_at;
                log_request(sv(partial.method_string()),
                            percent_decode(raw_path, false).value_or(raw_path), status,
                            took.count());
                if (!ec) co_await drain(stream, buf);
            }
            co_return;
        }
        auto started = std::chrono::steady_clock::now();
        auto& head = parser.get();
        const unsigned version = head.version();
        const auto head_fields = static_cast<std::size_t>(std::distance(head.begin(), head.end()));
        const std::size_t head_size = head_bytes(head);

        // Answered before any handler runs; the rest of the request is read
        // and dropped, and the connection ends. Only here is the head copied
        // out for the request line of the log.
        auto refuse = [&](Response r) -> awaitable<void> {
            const std::string method(sv(head.method_string()));
            const std::string target(sv(head.target()));
            const std::string raw_path = target.substr(0, target.find('?'));
            const std::string log_path = percent_decode(raw_path, false).value_or(raw_path);
            const unsigned status = r.status;
            auto res = to_beast(std::move(r), version, false, false);
            co_await write_answer(stream, *sh, res, out_head, ec);
            std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - started;
            log_request(method, log_path, status, took.count());
            if (!ec) co_await drain(stream, buf);
        };
        if (too_large) {
            co_await refuse(body_too_large_response());
            co_return;
        }
        if (!framing_is_unambiguous(head)) {
            co_await refuse(Response::text(400, "Bad Request"));
            co_return;
        }
        // A body to come is held against the budget until its handler starts.
        BodyHold body_hold;
        if (!parser.is_done()) {
            std::size_t limit = sh->opts.body_limit;
            if (!sh->opts.route_body_limits.empty()) {
                const std::string_view target = sv(head.target());
                const auto path = percent_decode(target.substr(0, target.find('?')), false);
                for (const auto& [route, small] : sh->opts.route_body_limits)
                    if (path && *path == route) limit = std::min(limit, small);
            }
            const auto length = parser.content_length();
            if (length && *length > limit) {
                co_await refuse(body_too_large_response());
                co_return;
            }
            parser.body_limit(limit);
            if (!body_hold.take(slot.census(), note,
                                length ? static_cast<std::size_t>(*length) : limit)) {
                co_await refuse(busy_response());
                co_return;
            }
        }
        if (auto expect = head[bhttp::field::expect]; iequals(sv(expect), "100-continue")) {
            bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
            lowest(stream).expires_after(sh->opts.write_timeout);
            co_await bhttp::async_write(stream, cont, asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
        }
        if (!parser.is_done()) {
            lowest(stream).expires_after(sh->opts.read_timeout);
            parser.eager(true);
            for (std::size_t room = 0; needs_read(
                     buf, parser, [&] { return parser.is_done(); }, room, ec);) {
                const std::size_t n = co_await stream.async_read_some(
                    buf.prepare(room), asio::redirect_error(use_awaitable, ec));
                if (!took_read(buf, parser, n, ec)) break;
            }
            if (ec == bhttp::error::body_limit) {
                co_await refuse(body_too_large_response());
                co_return;
            }
            if (ec && is_size_refusal(ec)) {
                co_await refuse(header_too_large_response());
                co_return;
            }
            if (ec && !is_transport_end(ec)) {
                co_await refuse(Response::text(400, "Bad Request"));
                co_return;
            }
            if (ec) co_return;
            // Trailers count toward the head's limit.
            if (head_size + field_bytes(parser.get(), head_fields) > sh->opts.header_limit) {
                co_await refuse(header_too_large_response());
                co_return;
            }
        }

        if (note) note->waiting_since.store(Census::kAnswering, std::memory_order_relaxed);
        auto in = parser.release();
        const bool keep_alive = in.keep_alive();
        const bool is_head = in.method() == bhttp::verb::head;
        auto req = to_request(in, head_fields, *sh, peer, peer_addr, tls, peer_cert);
        Response answer;
        if (!req) {
            // No handler sees it, so no request line would say it came.
            const std::string target(sv(in.target()));
            log_request(sv(in.method_string()), target.substr(0, target.find('?')), 400, 0.0);
            body_hold.give_back();
            answer = Response::text(400, "Bad Request");
        } else if (const auto route = sh->router->dispatch(*req); route.never_blocks()) {
            // Answers from memory: here, without waking a pool thread and back.
            body_hold.give_back();
            answer = run_handler(route, *req);
        } else {
            // The handler is plain blocking code: run it on the work pool.
            // Its body leaves the budget once the handler has it, not while
            // it waits for a thread.
            lowest(stream).expires_never();
            answer = co_await asio::co_spawn(
                sh->pool->get_executor(),
                [&]() -> awaitable<Response> {
                    body_hold.give_back();
                    // Someone waits for this answer: a hung database must fail it in seconds.
                    const core::RequestPathScope waited_on;
                    co_return run_handler(route, *req);
                },
                use_awaitable);
        }
        if (answer.deferred) {
            lowest(stream).expires_never();
            answer = co_await await_deferred(std::move(answer.deferred));
        }
        if (answer.upgrade) {
            if (version == 11) {
                co_await run_websocket(stream, in, std::move(answer.upgrade), *sh);
                co_return;  // the connection ends with its WebSocket
            }
            answer = upgrade_unavailable_response();
        }
        bool close = !keep_alive || !req;
        if (lay_out_plain(answer, version, !close, is_head, out_head)) {
            // write_laid_out, without a coroutine frame when the socket takes it all.
            std::size_t sent = 0;
            if (write_at_once(stream, out_head, sent, ec))
                co_await write_rest(stream, *sh, out_head, sent, ec);
        } else {
            auto res = to_beast(std::move(answer), version, !close, is_head);
            co_await write_answer(stream, *sh, res, out_head, ec);
        }
        if (ec || close) break;
    }
}

// Nothing may escape a connection's coroutine: with `detached` it would be
// rethrown out of io_context::run and take an I/O thread down.
// The text of the exception being handled.
std::string current_exception_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown exception";
}

void log_connection_failure(const Shared& sh, const tcp::endpoint& peer) {
    const std::string what = current_exception_text();
    logging::warn(
        kLogTarget, "connection ended by an error",
        {{"listener", sh.opts.name}, {"peer", peer.address().to_string()}, {"error", what}});
}

// The slot is the connection's place under the caps, held until it ends.
awaitable<void> plain_connection(tcp::socket socket, std::shared_ptr<Shared> sh,
                                 Census::Slot slot) {
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    WatchedSocket stream(std::move(socket));
    const Registered registered(slot.entry(), stream.socket());
    if (slot.entry() && slot.entry()->closed_for_room.load(std::memory_order_relaxed)) co_return;
    stream.set_own_thread(sh->opts.connections != nullptr);
    // Writes tried at once must not wait for room (see write_answer).
    stream.socket().non_blocking(true, ec);
    try {
        co_await serve(stream, sh, peer, false, std::nullopt, slot);
    } catch (...) {
        log_connection_failure(*sh, peer);
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

std::optional<std::string> peer_certificate_der(SSL* ssl) {
    X509* cert = SSL_get0_peer_certificate(ssl);
    if (!cert) return std::nullopt;
    int len = i2d_X509(cert, nullptr);
    if (len <= 0) return std::nullopt;
    std::string der(static_cast<std::size_t>(len), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &p);
    return der;
}

awaitable<void> tls_connection(tcp::socket socket, std::shared_ptr<Shared> sh, Census::Slot slot) {
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    beast::ssl_stream<WatchedSocket> stream(std::move(socket), *sh->tls);
    const Registered registered(slot.entry(), stream.next_layer().socket());
    if (slot.entry() && slot.entry()->closed_for_room.load(std::memory_order_relaxed)) co_return;
    stream.next_layer().set_own_thread(sh->opts.connections != nullptr);
    stream.next_layer().expires_after(sh->opts.handshake_timeout);
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(use_awaitable, ec));
    if (ec) {
        logging::debug(kLogTarget, "TLS handshake failed",
                       {{"listener", sh->opts.name},
                        {"peer", peer.address().to_string()},
                        {"error", ec.message()}});
        co_return;
    }
    auto cert = peer_certificate_der(stream.native_handle());
    try {
        co_await serve(stream, sh, peer, true, std::move(cert), slot);
    } catch (...) {
        log_connection_failure(*sh, peer);
        co_return;
    }
    stream.next_layer().expires_after(std::chrono::seconds(5));
    co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ec));
}

awaitable<void> accept_loop(std::shared_ptr<ListenerHandle::State> st, std::shared_ptr<Shared> sh,
                            asio::io_context& io) {
    ListenerExit exit{sh->opts.name, false, {}};
    // Accept failures (out of descriptors) and refusals over the caps are
    // logged once per episode, not once per attempt.
    std::uint64_t failed_accepts = 0;
    bool failure_logged = false;
    // One line about a flood a minute at most: an episode ends after a
    // minute with nothing to tell.
    std::optional<std::chrono::steady_clock::time_point> last_event;
    const auto quiet_for_a_minute = [&] {
        const auto now = std::chrono::steady_clock::now();
        const bool quiet = !last_event || now - *last_event > std::chrono::minutes(1);
        last_event = now;
        return quiet;
    };
    try {
        for (;;) {
            boost::system::error_code ec;
            asio::any_io_executor home =
                sh->opts.connections
                    ? asio::any_io_executor(sh->opts.connections->next().get_executor())
                    : asio::any_io_executor(asio::make_strand(io));
            tcp::socket socket =
                co_await st->acceptor->async_accept(home, asio::redirect_error(use_awaitable, ec));
            if (ec) {
                if (st->abort_requested || ec == asio::error::operation_aborted ||
                    !st->acceptor->is_open()) {
                    exit.aborted = st->abort_requested.load();
                    if (!exit.aborted) exit.error = ec.message();
                    break;
                }
                // Out of descriptors and the like: keep serving once they free up.
                if (failed_accepts++ == 0 && quiet_for_a_minute()) {
                    failure_logged = true;
                    logging::warn(kLogTarget, "accept failed",
                                  {{"listener", sh->opts.name}, {"error", ec.message()}});
                }
                asio::steady_timer pause(st->strand, std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
                continue;
            }
            if (failed_accepts > 0) {
                if (failure_logged)
                    logging::info(
                        kLogTarget, "accepting again",
                        {{"listener", sh->opts.name}, {"failed_accepts", failed_accepts}});
                failed_accepts = 0;
                failure_logged = false;
            }
            const auto peer = socket.remote_endpoint(ec);
            Census::Slot slot;
            Census::Admission admission;
            if (!ec) admission = sh->census->admit(client_key(peer.address()), home, slot);
            if (!ec && (admission.refusal != Census::Refusal::none || admission.made_room) &&
                quiet_for_a_minute()) {
                const char* cap =
                    admission.refusal == Census::Refusal::client ? "client" : "listener";
                logging::warn(
                    kLogTarget,
                    admission.refusal == Census::Refusal::none
                        ? "listener full: closing the connections waiting longest"
                        : "connections refused over the cap",
                    {{"listener", sh->opts.name},
                     {"peer", peer.address().to_string()},
                     {"cap", cap},
                     {"max_connections", sh->opts.max_connections},
                     {"max_connections_per_client", sh->opts.max_connections_per_client}});
            }
            if (ec || admission.refusal != Census::Refusal::none) {
                // Over a cap (or gone already): closed at once, before it costs more.
                socket.close(ec);
                continue;
            }
            socket.set_option(tcp::no_delay(true), ec);
            auto ex = socket.get_executor();
            if (sh->tls)
                asio::co_spawn(ex, tls_connection(std::move(socket), sh, std::move(slot)),
                               asio::detached);
            else
                asio::co_spawn(ex, plain_connection(std::move(socket), sh, std::move(slot)),
                               asio::detached);
        }
    } catch (const std::exception& e) {
        exit.error = e.what();
    }
    boost::system::error_code ignored;
    if (st->acceptor->is_open()) st->acceptor->close(ignored);
    {
        std::lock_guard lock(st->mu);
        st->exit = exit;
    }
    st->cv.notify_all();
    if (sh->opts.on_exit) {
        try {
            sh->opts.on_exit(exit);
        } catch (...) {
            // The exit is already recorded for wait(); a failing callback must
            // not take an I/O thread down with it.
        }
    }
}

}  // namespace

ListenerHandle spawn_listener(asio::io_context& io, tcp::acceptor acceptor,
                              std::shared_ptr<const Router> router,
                              std::shared_ptr<asio::ssl::context> tls, asio::thread_pool& pool,
                              ListenerOptions options) {
    auto st = std::make_shared<ListenerHandle::State>(io);
    st->name = options.name;
    st->acceptor.emplace(std::move(acceptor));
    auto census =
        std::make_shared<Census>(options.max_connections, options.max_connections_per_client,
                                 options.body_budget, options.body_budget_per_client);
    auto sh = std::make_shared<Shared>(
        Shared{std::move(router), std::move(tls), &pool, std::move(options), std::move(census)});
    asio::co_spawn(st->strand, accept_loop(st, sh, io), asio::detached);
    return ListenerHandle(st);
}

void run_io(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) {
            logging::error(kLogTarget, "I/O thread caught an exception and goes on",
                           {{"error", current_exception_text()}});
        }
    }
}

tcp::acceptor bind_listener(asio::io_context& io, const std::string& host, unsigned short port) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) throw core::Error("invalid listen address " + host + ": " + ec.message());
    tcp::endpoint ep(address, port);
    tcp::acceptor acc(io);
    auto step = [&](const char* what) {
        if (ec)
            throw core::Error(std::string(what) + " " + host + ":" + std::to_string(port) + ": " +
                              ec.message());
    };
    acc.open(ep.protocol(), ec);
    step("open listener");
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    step("set SO_REUSEADDR on");
    acc.bind(ep, ec);
    step("bind");
    acc.listen(asio::socket_base::max_listen_connections, ec);
    step("listen on");
    return acc;
}

}  // namespace http
