#pragma once
// Requests and responses as handlers see them.
//
// Handlers are synchronous and run on the work pool; the server coroutine
// has already read the whole body (bounded by the listener's body limit).
// A handler whose work waits on a peer for seconds answers with a deferred
// Response (http/deferred.hpp) instead of waiting itself.
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>
#include <nlohmann/json.hpp>

namespace http {

struct WebSocketUpgrade;  // http/websocket.hpp
class Deferred;           // http/deferred.hpp

// Header list with case-insensitive lookup; order is kept.
class Headers {
  public:
    void add(std::string name, std::string value);
    void set(std::string name, std::string value);  // replaces every value of that name
    std::optional<std::string> get(std::string_view name) const;  // first value
    std::vector<std::string> get_all(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    // A request or an answer has a few headers: held inline, no allocation.
    using Items = boost::container::small_vector<std::pair<std::string, std::string>, 4>;
    const Items& items() const { return items_; }

  private:
    Items items_;
};

// A path segment that is no text: answered 400 with the text as a plain body.
class PathRejection : public std::exception {
  public:
    explicit PathRejection(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;
};

// Why a decoded path segment or query value is no text; none when it is.
std::optional<std::string> not_text(std::string_view decoded);

struct Request {
    std::string method;  // upper case, as sent
    std::string target;  // as sent: path and query
    std::string path;    // percent-decoded path, no query
    std::string query;   // raw query text after '?', empty when none
    Headers headers;
    std::string body;
    std::string remote_addr;  // TCP peer address text
    std::uint16_t remote_port = 0;
    bool tls = false;
    std::string listener;  // "ui", "vesko_rest", "enroll", ...
    // PeerCert: DER of the client certificate presented on this TLS connection.
    std::optional<std::string> peer_cert_der;
    // Path parameters of the matched route (":fleet_id" -> value); a route
    // has one or two: held inline, in name order.
    boost::container::small_flat_map<std::string, std::string, 2> params;

    std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
    std::optional<std::string> query_param(std::string_view name) const;  // decoded
    std::optional<std::string> cookie(std::string_view name) const;
    // Empty when absent. Throws PathRejection when the decoded segment is
    // no text: invalid UTF-8, or a NUL that would cut it short downstream.
    // The text lives as long as the request.
    const std::string& param(const std::string& name) const;
    // True the first time `what` is noted on this request: for things said
    // once per request although several layers look at the same input.
    bool first_note(std::string_view what) const;

  private:
    mutable std::vector<std::string> notes_;
};

// A body written from texts another owner keeps, without joining them
// into one: a large answer made of kept parts costs no second copy.
struct BodyParts {
    std::vector<std::string_view> parts;
    std::shared_ptr<const void> owner;  // keeps the parts alive
    std::size_t size() const;
    std::string joined() const;
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // When set, the body is these parts instead (`body` stays empty).
    std::shared_ptr<const BodyParts> parts;
    // Set by websocket::accept_upgrade: the connection switches protocols
    // after this answer (101) instead of reading another request.
    std::shared_ptr<WebSocketUpgrade> upgrade;
    // Set by http::defer: the real answer comes later, from another thread;
    // the connection awaits it without holding a work-pool thread.
    std::shared_ptr<Deferred> deferred;

    static Response json(unsigned status, const nlohmann::json& body);
    static Response json(unsigned status, const nlohmann::ordered_json& body);
    static Response text(unsigned status, std::string body,
                         std::string content_type = "text/plain; charset=utf-8");
    static Response empty(unsigned status);
    static Response of_parts(unsigned status, BodyParts body, std::string content_type);
};

// Percent-decoding of a path or query component ('+' is a space only in queries).
std::optional<std::string> percent_decode(std::string_view in, bool plus_is_space);

}  // namespace http
