#include "nats/client.hpp"

#include <condition_variable>
#include <mutex>

#include <boost/asio/post.hpp>
#include <nats/nats.h>

#include "core/error.hpp"

namespace nats {
namespace {

[[noreturn]] void fail(natsStatus s, const std::string& what) {
    std::string text = natsStatus_GetText(s);
    if (const char* last = nats_GetLastError(nullptr); last && *last) text = last;
    throw core::Error(text).with_context(what);
}

void check(natsStatus s, const std::string& what) {
    if (s != NATS_OK) fail(s, what);
}

}  // namespace

const char* to_string(Event e) {
    switch (e) {
        case Event::disconnected:
            return "disconnected";
        case Event::reconnected:
            return "reconnected";
        case Event::closed:
            return "closed";
        case Event::error:
            return "error";
    }
    return "error";
}

Poster post_to(boost::asio::thread_pool& pool) {
    return [&pool](std::function<void()> task) { boost::asio::post(pool, std::move(task)); };
}

struct Client::Callbacks {
    std::function<void(Event, const std::string&)> on_event;
    // The library calls the closed hook last, from its own thread; the
    // client waits for it before freeing this.
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    void emit(Event e, const std::string& detail) const {
        if (on_event) on_event(e, detail);
    }
    void mark_closed() {
        std::lock_guard lock(mu);
        closed = true;
        cv.notify_all();
    }
};

namespace {
// Owned by the library's subscription; freed once its last message was
// dispatched, so a callback in flight never sees it gone.
struct Handler {
    std::function<void(Message)> handler;
    Poster post;
};
void on_complete(void* closure) {
    delete static_cast<Handler*>(closure);
}
}  // namespace

namespace {

void on_disconnected(natsConnection*, void* closure) {
    static_cast<const Client::Callbacks*>(closure)->emit(Event::disconnected, {});
}
void on_reconnected(natsConnection* nc, void* closure) {
    char url[256] = {0};
    natsConnection_GetConnectedUrl(nc, url, sizeof url);
    static_cast<const Client::Callbacks*>(closure)->emit(Event::reconnected, url);
}
void on_closed(natsConnection*, void* closure) {
    auto* cb = static_cast<Client::Callbacks*>(closure);
    cb->emit(Event::closed, {});
    cb->mark_closed();
}
void on_error(natsConnection*, natsSubscription*, natsStatus err, void* closure) {
    static_cast<const Client::Callbacks*>(closure)->emit(Event::error, natsStatus_GetText(err));
}

void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* h = static_cast<Handler*>(closure);
    Message m;
    m.subject = natsMsg_GetSubject(msg);
    if (const char* r = natsMsg_GetReply(msg); r && *r) m.reply = r;
    m.data.assign(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
    auto handler = h->handler;
    h->post([handler = std::move(handler), m = std::move(m)]() mutable {
        try {
            handler(std::move(m));
        } catch (...) {
        }
    });
}

}  // namespace

std::shared_ptr<Client> Client::connect(const ConnectOptions& o) {
    std::shared_ptr<Client> client(new Client());
    client->callbacks_ = std::make_shared<Callbacks>();
    client->callbacks_->on_event = o.on_event;
    natsOptions* opts = nullptr;
    check(natsOptions_Create(&opts), "NATS options");
    struct Guard {
        natsOptions* o;
        ~Guard() { natsOptions_Destroy(o); }
    } guard{opts};
    check(natsOptions_SetURL(opts, o.url.c_str()), "NATS URL");
    check(natsOptions_SetName(opts, o.name.c_str()), "NATS client name");
    check(natsOptions_SetMaxReconnect(opts, -1), "NATS reconnect limit");
    check(natsOptions_SetReconnectWait(opts, o.reconnect_wait.count()), "NATS reconnect wait");
    if (o.tls) {
        check(natsOptions_SetSecure(opts, true), "NATS TLS");
        check(natsOptions_LoadCATrustedCertificates(opts, o.tls->ca_file.c_str()),
              "load NATS CA " + o.tls->ca_file);
        check(natsOptions_LoadCertificatesChain(opts, o.tls->cert_file.c_str(),
                                                o.tls->key_file.c_str()),
              "load NATS client certificate " + o.tls->cert_file);
    }
    void* cb = client->callbacks_.get();
    check(natsOptions_SetDisconnectedCB(opts, on_disconnected, cb), "NATS callbacks");
    check(natsOptions_SetReconnectedCB(opts, on_reconnected, cb), "NATS callbacks");
    check(natsOptions_SetClosedCB(opts, on_closed, cb), "NATS callbacks");
    check(natsOptions_SetErrorHandler(opts, on_error, cb), "NATS callbacks");
    check(natsConnection_Connect(&client->conn_, opts), "connect to NATS");
    return client;
}

Client::~Client() {
    if (!conn_) return;
    natsConnection_Close(conn_);
    {
        std::unique_lock lock(callbacks_->mu);
        callbacks_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return callbacks_->closed; });
    }
    natsConnection_Destroy(conn_);
}

void Client::publish(const std::string& subject, std::string_view data,
                     const std::optional<std::string>& reply) {
    natsStatus s;
    if (reply)
        s = natsConnection_PublishRequest(conn_, subject.c_str(), reply->c_str(), data.data(),
                                          static_cast<int>(data.size()));
    else
        s = natsConnection_Publish(conn_, subject.c_str(), data.data(),
                                   static_cast<int>(data.size()));
    check(s, "publish on " + subject);
}

Message Client::request(const std::string& subject, std::string_view data,
                        std::chrono::milliseconds timeout) {
    natsMsg* reply = nullptr;
    check(natsConnection_Request(&reply, conn_, subject.c_str(), data.data(),
                                 static_cast<int>(data.size()), timeout.count()),
          "request on " + subject);
    Message m;
    m.subject = natsMsg_GetSubject(reply);
    m.data.assign(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    return m;
}

std::unique_ptr<Subscription> Client::subscribe(const std::string& subject,
                                                std::function<void(Message)> handler, Poster post,
                                                std::optional<PendingLimits> limits) {
    std::unique_ptr<Subscription> sub(new Subscription());
    sub->subject_ = subject;
    auto* h = new Handler{std::move(handler), std::move(post)};
    natsStatus s = natsConnection_Subscribe(&sub->sub_, conn_, subject.c_str(), on_message, h);
    if (s == NATS_OK) s = natsSubscription_SetOnCompleteCB(sub->sub_, on_complete, h);
    if (s != NATS_OK) {
        if (sub->sub_) {
            natsSubscription_Unsubscribe(sub->sub_);
            natsSubscription_Destroy(sub->sub_);
            sub->sub_ = nullptr;
        }
        delete h;  // never reached by a callback: the complete hook was not set
        fail(s, "subscribe to " + subject);
    }
    // The server drops a slow subscriber rather than let the library hold
    // unbounded messages; handing off to the pool keeps ours fast.
    if (limits)
        natsSubscription_SetPendingLimits(sub->sub_, limits->messages, limits->bytes);
    else
        natsSubscription_SetPendingLimits(sub->sub_, -1, -1);
    return sub;
}

void Client::flush(std::chrono::milliseconds timeout) {
    check(natsConnection_FlushTimeout(conn_, timeout.count()), "flush NATS");
}

bool Client::connected() const {
    return natsConnection_Status(conn_) == NATS_CONN_STATUS_CONNECTED;
}

Subscription::~Subscription() {
    if (sub_) {
        natsSubscription_Unsubscribe(sub_);
        natsSubscription_Destroy(sub_);
    }
}

}  // namespace nats
