/*
 * Sends HTTP requests through libcurl and keeps them away from addresses that no connection may
 * reach. Client::request takes an easy handle, either new or from the Share pool, sets its
 * options, and lets on_body and on_header fill the response during the transfer. The address rules
 * in refused_v4 and refused_v6 serve two stages: refused_url judges a literal address in a URL
 * beforehand, and open_checked_socket judges the actual address when a socket is opened. An HTTP
 * error status is an ordinary response; only a request that could not be completed throws, with
 * the URL's password and query masked in libcurl's text.
 */
#include "http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/text.hpp"

namespace http_client {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the two callbacks write to during one transfer. The pointers lead into the caller's
// response, which must outlive the transfer.
struct Capture {
    std::string* body;
    std::size_t limit;
    std::vector<std::pair<std::string, std::string>>* headers;
    bool refuse_oversize = false;
    bool oversize = false;
};

// Past the limit the body is either cut or refused. With a limit of 10, 8 bytes stored and 5
// arriving, room is 2: normally 2 bytes are kept and 5 reported as consumed, so the transfer runs
// on; with refuse_oversize nothing is added and the transfer ends.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* c = static_cast<Capture*>(user);
    const std::size_t len = size * n;
    // Taking the minimum keeps the unsigned subtraction from wrapping below zero.
    const std::size_t room = c->limit - std::min(c->limit, c->body->size());
    if (len > room && c->refuse_oversize) {
        c->oversize = true;
        return 0;  // ends the transfer
    }
    c->body->append(data, std::min(room, len));
    return len;
}

// libcurl calls this once per header line. Names are lowercased so that lookups need not care
// about case, repeated headers stay separate entries in order of arrival, and lines without a
// colon are dropped.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* c = static_cast<Capture*>(user);
    const std::size_t len = size * n;
    std::string line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        c->headers->clear();  // a new answer head (after 100 Continue)
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string name = core::ascii_lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        const auto first = value.find_first_not_of(" \t");
        value = first == std::string::npos ? std::string() : value.substr(first);
        c->headers->emplace_back(std::move(name), std::move(value));
    }
    return len;
}

// Takes the four address bytes in network order and returns the reason for a refusal. Loopback and
// private ranges are not among the refused ones.
std::optional<std::string> refused_v4(const unsigned char* a) {
    if (a[0] == 169 && a[1] == 254) return "a link-local address";
    if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return "the unspecified address";
    if (a[0] >= 224 && a[0] <= 239) return "a multicast address";
    if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return "the broadcast address";
    return std::nullopt;
}

// The IPv6 forms that carry an IPv4 address in their last four bytes:
// IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible (::a.b.c.d) and the NAT64
// well-known prefix (64:ff9b::a.b.c.d), which a NAT64 gateway forwards.
bool embeds_v4(const in6_addr& a) {
    // V4COMPAT does not match :: or ::1, so these two go on to the plain IPv6 tests.
    if (IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_V4COMPAT(&a)) return true;
    // The eight bytes not listed are zero, so the whole 96-bit prefix has to match.
    static constexpr unsigned char kNat64[12] = {0x00, 0x64, 0xff, 0x9b};
    return std::equal(a.s6_addr, a.s6_addr + 12, kNat64);
}

std::optional<std::string> refused_v6(const in6_addr& a) {
    // An embedded IPv4 address is judged by the IPv4 rules alone, since the IPv6 tests would not
    // recognise it: 64:ff9b::a9fe:1 ends in the bytes 169, 254, 0, 1 and is refused as link-local.
    if (embeds_v4(a)) return refused_v4(a.s6_addr + 12);
    if (IN6_IS_ADDR_LINKLOCAL(&a)) return "a link-local address";
    if (IN6_IS_ADDR_UNSPECIFIED(&a)) return "the unspecified address";
    if (IN6_IS_ADDR_MULTICAST(&a)) return "a multicast address";
    return std::nullopt;
}

std::string address_text(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (sa->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf,
                    sizeof buf);
    return buf;
}

}  // namespace

// Expects a socket address whose family matches its real type, because the casts rely on it.
// Families other than IPv4 and IPv6 are not refused.
std::optional<std::string> refused_connect(const sockaddr* address) {
    std::optional<std::string> why;
    if (address->sa_family == AF_INET)
        why = refused_v4(reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in*>(address)->sin_addr));
    else if (address->sa_family == AF_INET6)
        why = refused_v6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    if (!why) return std::nullopt;
    return "refused to connect to " + address_text(address) + ": " + *why;
}

namespace {

// Every address libcurl is about to connect to, whether the URL named it or
// a name resolved to it: a refused one fails the connection attempt.
curl_socket_t open_checked_socket(void* user, curlsocktype, curl_sockaddr* address) {
    if (auto why = refused_connect(&address->addr)) {
        *static_cast<std::string*>(user) = std::move(*why);
        // This fails only the current address; libcurl may go on to the next one the name resolved
        // to. The stored reason is that of the last refusal.
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype, address->protocol);
}

void replace_all(std::string& text, const std::string& what, const std::string& with) {
    // An empty pattern matches at every position, so the loop would never end.
    if (what.empty()) return;
    // The search resumes behind the inserted text, so a replacement that contains the pattern is
    // not replaced again.
    for (std::size_t pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + with.size()))
        text.replace(pos, what.size(), with);
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Easy handles kept between requests: a handle keeps its live connections
// and TLS session across curl_easy_reset, so the next request on it reuses
// them. A handle serves one request at a time; concurrent requests take
// separate handles.
struct Client::Share {
    // Guards idle. A handle that has been taken belongs to its request alone and is used without
    // the lock.
    std::mutex mutex;
    std::vector<CURL*> idle;
    static constexpr std::size_t kMaxIdle = 4;

    ~Share() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }
    // Hands out the handle returned last. The result is null when the pool is empty and libcurl
    // cannot create a handle.
    CURL* take() {
        std::lock_guard lock(mutex);
        if (idle.empty()) return curl_easy_init();
        CURL* h = idle.back();
        idle.pop_back();
        return h;
    }
    void give(CURL* h) {
        // The reset drops the options that point into the finished request's local variables
        // before another request can take the handle.
        curl_easy_reset(h);
        std::lock_guard lock(mutex);
        // With four handles already idle, a fifth is destroyed along with its connections, so a
        // burst of requests does not leave a large pool behind.
        if (idle.size() < kMaxIdle) {
            idle.push_back(h);
            return;
        }
        curl_easy_cleanup(h);
    }
};

std::string redact_url(std::string text, const std::string& url) {
    const auto scheme = url.find("://");
    const auto authority_start = scheme == std::string::npos ? 0 : scheme + 3;
    // Stopping at the first of these characters keeps an "@" in the path or query from being taken
    // for the end of the user information.
    const auto authority_end = url.find_first_of("/?#", authority_start);
    const auto authority = url.substr(authority_start, authority_end == std::string::npos
                                                           ? std::string::npos
                                                           : authority_end - authority_start);
    // The last "@" ends the user information and the first ":" within it starts the password, so a
    // password may itself contain either character.
    if (auto at = authority.rfind('@'); at != std::string::npos) {
        const auto userinfo = authority.substr(0, at);
        if (auto colon = userinfo.find(':'); colon != std::string::npos)
            replace_all(text, userinfo.substr(colon + 1), "***");
    }
    if (auto q = url.find('?'); q != std::string::npos) {
        auto query = url.substr(q + 1);
        query = query.substr(0, query.find('#'));
        replace_all(text, query, "***");
    }
    return text;
}

// Judges literal addresses only, with or without brackets. A host name gives nullopt here and is
// judged once it has been resolved, in open_checked_socket.
std::optional<std::string> refused_address(std::string_view host) {
    std::string h(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    unsigned char v4[4];
    if (::inet_pton(AF_INET, h.c_str(), v4) == 1) return refused_v4(v4);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return refused_v6(v6);
    return std::nullopt;
}

std::optional<std::string> refused_url(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* host = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return std::nullopt;
    // Copied because the string belongs to libcurl and is freed on the next line.
    const std::string h = host;
    curl_free(host);
    if (auto why = refused_address(h)) return "names " + *why + " (" + h + ")";
    return std::nullopt;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
    global_init();
    // Without keep_connections share_ stays null, and each request creates and destroys its own
    // handle.
    if (options_.keep_connections) share_ = std::make_shared<Share>();
}

HttpResponse Client::request(const std::string& method, const std::string& url,
                             const HeaderList& headers, const std::string& body) const {
    // A kept handle goes back to the pool whatever the outcome; libcurl drops
    // a connection that broke.
    const auto release = [share = share_](CURL* c) {
        if (share)
            share->give(c);
        else
            curl_easy_cleanup(c);
    };
    // The deleter holds its own reference to the pool, so the pool lives until the handle is back,
    // and the handle is also returned when an exception leaves this function.
    std::unique_ptr<CURL, decltype(release)> curl(share_ ? share_->take() : curl_easy_init(),
                                                  release);
    if (!curl) throw core::Error("HTTP client could not be created");
    CURL* h = curl.get();
    HttpResponse response;
    Capture capture{&response.body, options_.body_limit, &response.headers,
                    options_.refuse_oversize};
    // Starts empty so that the error path can tell whether libcurl wrote any detail.
    char errbuf[CURL_ERROR_SIZE] = {0};

    std::unique_ptr<curl_slist, SlistDeleter> list;
    for (const auto& [name, value] : headers) {
        const std::string line = name + ": " + value;
        // The append returns the head of the list, so ownership is released first and taken back
        // with the result. libcurl copies the line, which may therefore be a temporary.
        list.reset(curl_slist_append(list.release(), line.c_str()));
        if (!list) throw core::Error("HTTP client could not build the request headers");
    }
    // No "Expect: 100-continue" round trip before the body.
    list.reset(curl_slist_append(list.release(), "Expect:"));

    // Every option is set anew for each request, since give() has reset a pooled handle.
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would disturb other threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back to the caller as a 3xx response instead of leading to a URL the caller
    // has not seen.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &capture);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &capture);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    std::string refused;
    // A reused connection opens no socket and skips this callback; its address was judged when it
    // was first opened.
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &refused);
    // The configured bundle wins over SSL_CERT_FILE; if neither is given, or the variable is
    // empty, libcurl's default applies.
    if (options_.ca_bundle) {
        curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_bundle->c_str());
    } else if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) {
        curl_easy_setopt(h, CURLOPT_CAINFO, env);
    }
    // This sets the lowest version accepted; TLS 1.3 can still be negotiated.
    if (options_.require_tls12) curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (method != "HEAD") {
            // libcurl does not copy this data, so body must stay alive until the transfer ends.
            // The explicit size lets it contain zero bytes.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        } else {
            // Without this libcurl would wait for a body that the answer to a HEAD request never
            // carries.
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        }
    }

    const CURLcode rc = curl_easy_perform(h);
    // Tested before rc, because the stop in on_body would otherwise surface only as a general
    // write error.
    if (capture.oversize)
        throw core::Error("the answer's body is larger than the limit of " +
                          std::to_string(options_.body_limit) + " bytes");
    // A refusal counts only if the request failed: after one refused address, another may have
    // been reached.
    if (rc != CURLE_OK && !refused.empty()) throw core::Error(refused);
    if (rc != CURLE_OK) {
        std::string text = curl_easy_strerror(rc);
        if (errbuf[0] != '\0') text += std::string(": ") + errbuf;
        // Timeouts are marked unavailable and other failures internal, so callers can tell them
        // apart by kind.
        throw core::Error(redact_url(std::move(text), url), rc == CURLE_OPERATION_TIMEDOUT
                                                                ? core::ErrorKind::unavailable
                                                                : core::ErrorKind::internal);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

}  // namespace http_client
