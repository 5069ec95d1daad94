#pragma once
// The one outgoing HTTP client of the server (libcurl with OpenSSL).
//
// Every request has a connect time-out and a total time-out; only http and
// https are spoken and redirects are not followed. No connection is made to
// a link-local, unspecified, multicast or broadcast address, however the URL
// names it, an IPv6 form that embeds such an IPv4 address included (cloud
// metadata services live at 169.254.169.254). Error texts never carry
// the password or the query string of the URL.
//
// Thread safety: a Client may be used from several threads at once; each
// request is its own transfer. Unless asked to keep connections it holds
// none between requests; when it keeps them, copies of it share one pool.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

struct sockaddr;

namespace http_client {

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds{10}};
    std::chrono::milliseconds total_timeout{std::chrono::seconds{30}};
    // PEM bundle of the CAs to trust in place of the system store. Unset,
    // SSL_CERT_FILE names the bundle when it is set (libcurl itself ignores
    // it); tests trust their own CA either way.
    std::optional<std::string> ca_bundle;
    // Refuse TLS below 1.2 (the ACME transport asks for it).
    bool require_tls12 = false;
    std::string user_agent = "korvane-ostrel";
    // Bytes of an answer's body kept; the rest is read and dropped.
    std::size_t body_limit = 1024 * 1024;
    // Fail the request when the body is longer than body_limit instead of
    // cutting it off (a cut JSON or PEM document must not pass for whole).
    bool refuse_oversize = false;
    // Keep connections (and TLS sessions) open between requests, so a peer
    // spoken to again and again pays one handshake, not one per request.
    bool keep_connections = false;
};

struct HttpResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class Client {
  public:
    explicit Client(ClientOptions options = {});

    // One request. A transport failure (name resolution, connection, TLS,
    // time-out, an unusable URL) throws core::Error with the client's text;
    // any HTTP status is an answer.
    HttpResponse request(const std::string& method, const std::string& url,
                         const HeaderList& headers = {}, const std::string& body = {}) const;
    HttpResponse post(const std::string& url, const HeaderList& headers,
                      const std::string& body) const {
        return request("POST", url, headers, body);
    }
    HttpResponse get(const std::string& url, const HeaderList& headers = {}) const {
        return request("GET", url, headers);
    }

    const ClientOptions& options() const { return options_; }

  private:
    struct Share;
    ClientOptions options_;
    std::shared_ptr<Share> share_;  // set when keep_connections
};

// Why no request may go to this address ("a link-local address", ...); none
// when it may. Takes an IPv4 or IPv6 literal, brackets allowed; a name is
// none (its addresses are checked when it is connected to).
std::optional<std::string> refused_address(std::string_view host);

// Why no connection may go to this socket address ("refused to connect to
// 169.254.169.254: a link-local address"); none when it may. Every outgoing
// connection to a place named from outside checks the address it dials.
std::optional<std::string> refused_connect(const sockaddr* address);

// Why no request may go to the host this URL names ("names a link-local
// address (169.254.169.254)"); none when it may, or when the host is a name.
std::optional<std::string> refused_url(const std::string& url);

// `text` with the URL's password and query values replaced by "***".
std::string redact_url(std::string text, const std::string& url);

}  // namespace http_client
