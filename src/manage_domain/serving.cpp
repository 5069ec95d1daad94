/*
 * Probes which certificate an endpoint serves and answers two inventory questions for the same
 * feature. The probe runs in a fixed order: resolve and connect, set socket limits, handshake,
 * then judge the leaf's names, DNS SANs first and common name last. Its result is a failure
 * reason, so nullopt there means a match, while in the two lookups nullopt means nothing found.
 * Sockets and OpenSSL handles sit in scoped owners, which lets the probe return early at any step.
 */
#include "manage_domain/serving.hpp"

#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/text.hpp"
#include "crypto/openssl.hpp"
#include "crypto/x509_name.hpp"
#include "db/inventory/servings.hpp"
#include "db/base/store_support.hpp"
#include "http/client.hpp"

namespace manage_domain::serving {

namespace {

using db::store_support::ascii_iequals;

struct AddrInfoFree {
    void operator()(addrinfo* p) const noexcept { ::freeaddrinfo(p); }
};

// Closes the descriptor on every path out of the probe.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// The first address of the host that accepts a connection, tried in the
// resolver's order; the connect has no limit of its own beyond the kernel's.
int connect_tcp(const std::string& host, std::uint16_t port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    const auto service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &raw); rc != 0) {
        error = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        return -1;
    }
    std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
    // Remains the reason only when the list is empty. Each address that fails overwrites it, so
    // the caller sees the reason of the last one tried.
    error = "no address";
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        // Tests the resolved address, the very one given to connect below, so the decision cannot
        // concern a different address from the one dialled.
        if (auto why = http_client::refused_connect(ai->ai_addr)) {
            error = std::move(*why);
            continue;
        }
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        int rc;
        do {
            rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) return fd;
        // errno is read before close, which may overwrite it.
        error = std::strerror(errno);
        ::close(fd);
    }
    return -1;
}

// Called after the connect, so it does not bound that step. The limit applies to a single read or
// write, so a handshake made of several can take longer than five seconds in total.
void set_timeouts(int fd) {
    timeval tv{};
    tv.tv_sec = 5;
    // Failures leave the socket without limits; the probe goes on.
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Must run straight after the failed call, while errno and the thread's OpenSSL error queue still
// describe it. With a syscall failure and an empty queue errno gives the reason, and errno 0 is
// taken as the stream having ended.
std::string handshake_error(SSL* ssl, int rc) {
    const int kind = SSL_get_error(ssl, rc);
    if (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        if (errno != 0) return std::strerror(errno);
        return "unexpected end of stream";
    }
    return crypto::openssl_error_text("handshake error " + std::to_string(kind));
}

using SslCtx = std::unique_ptr<SSL_CTX, crypto::FreeWith<SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, crypto::FreeWith<SSL_free>>;
using GeneralNames = std::unique_ptr<GENERAL_NAMES, crypto::FreeWith<GENERAL_NAMES_free>>;

// A SAN of "*.example.com" matches an expected "*.example.com" and also a bare "example.com",
// since both give the suffix "example.com". It does not match an expected "web.example.com", whose
// suffix is the whole name.
bool san_matches(X509* leaf, const std::string& expected, std::string_view suffix) {
    GeneralNames sans(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr)));
    if (!sans) return false;
    for (int i = 0; i < sk_GENERAL_NAME_num(sans.get()); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans.get(), i);
        if (gn->type != GEN_DNS) continue;
        const ASN1_IA5STRING* ia5 = gn->d.dNSName;
        const std::string_view name(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ia5)),
                                    static_cast<std::size_t>(ASN1_STRING_length(ia5)));
        if (ascii_iequals(name, expected)) return true;
        if (name.starts_with("*.") && ascii_iequals(name.substr(2), suffix)) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> tls_probe_wildcard_match(const std::string& host, std::uint16_t port,
                                                    const std::string& expected) {
    std::string error;
    // Declared before ctx and ssl, so it is destroyed after them. SSL_set_fd does not take over
    // the descriptor; closing it stays with this object.
    Socket sock(connect_tcp(host, port, error));
    if (sock.get() < 0) return "TCP connect failed: " + error;
    set_timeouts(sock.get());

    // Errors left on this thread's queue by earlier work would otherwise be reported as this
    // handshake's.
    ERR_clear_error();
    SslCtx ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return "TLS init failed: " + crypto::openssl_error_text();
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    Ssl ssl(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), sock.get()) != 1)
        return "TLS init failed: " + crypto::openssl_error_text();
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    // Lets handshake_error tell a stream that simply ended (still 0) from a system error.
    errno = 0;
    if (const int rc = SSL_connect(ssl.get()); rc != 1)
        return "TLS handshake failed: " + handshake_error(ssl.get(), rc);

    crypto::X509Ptr leaf(SSL_get1_peer_certificate(ssl.get()));
    if (!leaf) return "no certificate presented";

    const std::string_view suffix = std::string_view(expected).starts_with("*.")
                                        ? std::string_view(expected).substr(2)
                                        : std::string_view(expected);
    if (san_matches(leaf.get(), expected, suffix)) return std::nullopt;

    // Reached also when SANs exist but none match. The common name is compared whole, without the
    // suffix rule used for SANs.
    std::optional<std::string> cn;
    try {
        cn = crypto::x509_name::common_name(X509_get_subject_name(leaf.get()));
    } catch (const crypto::x509_name::NameError& e) {
        return std::string("served certificate subject rejected: ") + e.what();
    }
    if (cn && ascii_iequals(*cn, expected)) return std::nullopt;
    return "cert mismatch - endpoint serves \"" + cn.value_or("") + "\", expected " + expected;
}

// Takes the list by value so that the chosen row can be moved out. The caller's order decides
// ties: for A without a path, then B and C with one, the result is B.
std::optional<db::certificates::CertificateRow> pick_predecessor(
    std::vector<db::certificates::CertificateRow> records) {
    if (records.empty()) return std::nullopt;
    for (auto& r : records)
        if (r.cert_file_path) return std::move(r);
    return std::move(records.front());
}

std::optional<std::string> fleet_asset_agent_id(db::Pool& pool, const std::string& hostname) {
    try {
        const auto serving = db::servings::freshest_live_for_hostname(pool, hostname);
        if (!serving) return std::nullopt;
        return core::ascii_lower(serving->agent_id);
    } catch (const std::exception&) {
        return std::nullopt;  // a failed read means no Vesko to address
    }
}

}  // namespace manage_domain::serving
