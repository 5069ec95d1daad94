#pragma once
// The Ostrel's NATS connection (nats.c underneath).
//
// One Client per process, shared by every task. Publishing is buffered by
// the library and never waits on the network. Subscription callbacks run on
// the executor the subscriber names (the work pool), one task per message,
// never on the library's own thread. After the first connection the client
// reconnects without a limit on attempts; the library's default of 60 would
// leave a long outage unrecovered.
//
// Threading: every member may be called from any thread.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

struct __natsConnection;
struct __natsSubscription;

namespace nats {

struct Message {
    std::string subject;
    std::optional<std::string> reply;  // set on requests
    std::string data;
};

// Client identity and trust for mutual TLS.
struct TlsFiles {
    std::string ca_file;    // roots that sign the server's certificate
    std::string cert_file;  // our certificate (chain)
    std::string key_file;
};

enum class Event { disconnected, reconnected, closed, error };
const char* to_string(Event e);

struct ConnectOptions {
    std::string url;
    std::optional<TlsFiles> tls;  // TLS required when set
    std::string name = "korvane-ostrel";
    std::chrono::milliseconds reconnect_wait{2000};
    // Connection events; runs on the library's thread, keep it short.
    std::function<void(Event, const std::string& detail)> on_event;
};

// Hands a task to an executor; posting onto the work pool is the usual one.
using Poster = std::function<void(std::function<void()>)>;
Poster post_to(boost::asio::thread_pool& pool);

class Subscription;

// Undelivered messages a subscription's library buffer may hold.
struct PendingLimits {
    int messages;
    int bytes;
};

class Client : public std::enable_shared_from_this<Client> {
  public:
    // One connection attempt; throws core::Error with the library's text.
    static std::shared_ptr<Client> connect(const ConnectOptions& options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Queues one message; throws core::Error when the client refuses it
    // (closed connection, payload over the server's maximum).
    void publish(const std::string& subject, std::string_view data,
                 const std::optional<std::string>& reply = std::nullopt);
    // Sends a request and waits for the first reply; throws core::Error on a
    // timeout ("timeout") or a refused request.
    Message request(const std::string& subject, std::string_view data,
                    std::chrono::milliseconds timeout);
    // Subject wildcards allowed, no queue group. The handler runs once per
    // message through `post`; it must not throw (what escapes is dropped).
    // Without limits the library holds any number of undelivered messages
    // (post must then be quick); with them it holds that many at most and
    // drops the rest as a slow consumer (an error event), so a `post` that
    // blocks holds messages back without growing the process.
    std::unique_ptr<Subscription> subscribe(const std::string& subject,
                                            std::function<void(Message)> handler, Poster post,
                                            std::optional<PendingLimits> limits = std::nullopt);
    // Waits until the server has seen everything queued so far.
    void flush(std::chrono::milliseconds timeout);
    bool connected() const;

    __natsConnection* raw() const { return conn_; }

    struct Callbacks;  // internal

  private:
    Client() = default;
    __natsConnection* conn_ = nullptr;
    std::shared_ptr<Callbacks> callbacks_;
};

// Ends the subscription when destroyed. Messages already posted still run.
class Subscription {
  public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    const std::string& subject() const { return subject_; }

  private:
    friend class Client;
    Subscription() = default;
    std::string subject_;
    __natsSubscription* sub_ = nullptr;
};

}  // namespace nats
