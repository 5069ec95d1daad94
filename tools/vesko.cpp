// A stand-in for the Vesko program's scanner, for tests and benchmarks:
//
//     vesko scan HOST -p PORT -f json
//
// connects to the endpoint with OpenSSL (SNI = HOST, security level 0 so
// weak endpoints still answer), prints one scan result and exits 0. When
// nothing answers it prints one line naming why ("connection refused",
// "no tls service observed", "no such host", "timed out") and exits 2.
// "localhost" and every "*.localhost" name go to 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "acme/cert_facts.hpp"
#include "core/encoding.hpp"
#include "crypto/openssl.hpp"
#include "crypto/primitives.hpp"
#include "crypto/x509_name.hpp"
#include "scan/v1.hpp"

namespace {

namespace v1 = wire::scan::v1;
using Clock = std::chrono::system_clock;

constexpr int kIoTimeoutMs = 5000;
constexpr const char* kAnyCipher = "ALL:COMPLEMENTOFALL:@SECLEVEL=0";

// Not derived from std::exception, so main needs a handler of its own for it, which prints the
// text bare, without the "scan failed" prefix.
struct Failure {
    std::string why;
};

// Nothing after a call runs, and the socket descriptors here are plain ints, so a caller that
// holds one closes it first.
[[noreturn]] void fail(const std::string& why) {
    throw Failure{why};
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string resolve(const std::string& host) {
    std::string lower;
    for (char c : host) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "localhost" || ends_with(lower, ".localhost")) return "127.0.0.1";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) fail("no such host");
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
    ::freeaddrinfo(res);
    return buf;
}

// A connected socket with read and write time-outs.
int connect_to(const std::string& ip, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // On a non-blocking socket connect returns at once with EINPROGRESS, and the wait moves to
    // poll, which bounds it; a blocking connect would wait for the system's own limit instead.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // Saved first, because close may overwrite errno.
        const int e = errno;
        if (e != EINPROGRESS) {
            ::close(fd);
            fail(e == ECONNREFUSED ? "connection refused" : std::string(std::strerror(e)));
        }
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, kIoTimeoutMs) <= 0) {
            ::close(fd);
            fail("timed out");
        }
        // A writable socket only says that the attempt has ended; SO_ERROR tells whether it
        // succeeded (0) or why it did not.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            ::close(fd);
            fail(err == ECONNREFUSED ? "connection refused" : std::string(std::strerror(err)));
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The socket is blocking again, so OpenSSL can wait inside its calls; these limits make a
    // silent read or write fail with EAGAIN after 5000 / 1000 = 5 seconds.
    timeval tv{kIoTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

const char* version_name(int v) {
    switch (v) {
        case TLS1_VERSION:
            return "TLS 1.0";
        case TLS1_1_VERSION:
            return "TLS 1.1";
        case TLS1_2_VERSION:
            return "TLS 1.2";
        case TLS1_3_VERSION:
            return "TLS 1.3";
        default:
            return "unknown";
    }
}

struct Handshake {
    int version = 0;
    std::string cipher;  // IANA name
    int bits = 0;
    bool forward_secrecy = false;
    std::vector<crypto::X509Ptr> chain;  // leaf first, as presented
};

// One handshake within [min_version, max_version] (0: no bound) offering
// `ciphers` below TLS 1.3; none when the endpoint refused it. A silent
// endpoint ends the scan with "timed out".
std::optional<Handshake> handshake(const std::string& ip, int port, const std::string& sni,
                                   int min_version, int max_version, const char* ciphers) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_min_proto_version(ctx.get(), min_version);
    SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    SSL_CTX_set_options(ctx.get(), SSL_OP_LEGACY_SERVER_CONNECT);
    // A list that selects no cipher of the linked OpenSSL fails here, so the probe counts as
    // refused before a connection is opened. The list does not govern the TLS 1.3 suites.
    if (ciphers && SSL_CTX_set_cipher_list(ctx.get(), ciphers) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    const int fd = connect_to(ip, port);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    // SSL_set_fd does not pass on ownership: SSL_free leaves the descriptor open, so both ways out
    // below close it.
    SSL_set_fd(ssl.get(), fd);
    SSL_set_tlsext_host_name(ssl.get(), sni.c_str());
    // Cleared so that a leftover EAGAIN cannot pass for a time-out; the new value is read before
    // close, which may change it. No verify mode is set, so an untrusted chain does not stop the
    // handshake; trust_error judges it later.
    errno = 0;
    if (SSL_connect(ssl.get()) != 1) {
        const bool silent = errno == EAGAIN || errno == EWOULDBLOCK;
        ::close(fd);
        ERR_clear_error();
        if (silent) fail("timed out");
        return std::nullopt;
    }
    Handshake h;
    h.version = SSL_version(ssl.get());
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl.get());
    const char* standard = SSL_CIPHER_standard_name(c);
    h.cipher = standard ? standard : SSL_CIPHER_get_name(c);
    h.bits = SSL_CIPHER_get_bits(c, nullptr);
    // TLS 1.3 suites do not name a key exchange, so there the version decides. Below it an
    // ephemeral Diffie-Hellman exchange counts, and a plain RSA exchange gives false.
    const int kx = SSL_CIPHER_get_kx_nid(c);
    h.forward_secrecy = h.version == TLS1_3_VERSION || kx == NID_kx_ecdhe || kx == NID_kx_dhe ||
                        kx == NID_kx_ecdhe_psk || kx == NID_kx_dhe_psk;
    // On the client side this list includes the leaf. It is null when the endpoint sent no
    // certificate, as with anonymous ciphers, and the chain then stays empty.
    if (STACK_OF(X509)* peer = SSL_get_peer_cert_chain(ssl.get())) {
        for (int i = 0; i < sk_X509_num(peer); ++i) {
            X509* x = sk_X509_value(peer, i);
            // The SSL object keeps its own references; without this extra one, both it and the
            // X509Ptr would release the same reference.
            X509_up_ref(x);
            h.chain.emplace_back(x);
        }
    }
    SSL_shutdown(ssl.get());
    ::close(fd);
    return h;
}

// struct tm counts years from 1900 and months from 0, so tm_year 131 and tm_mon 2 become March
// 2031. A null time is caught first because ASN1_TIME_to_tm would read it as the current time.
std::optional<wire::DateTime> asn1_time(const ASN1_TIME* t) {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    return wire::DateTime::from_civil(
        tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
        static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
        static_cast<unsigned>(tm.tm_sec));
}

std::string sha256_hex(crypto::ByteView der) {
    auto d = crypto::sha256(der);
    return core::hex_encode(std::span<const std::uint8_t>(d.data(), d.size()));
}

std::string sig_alg(const X509* x) {
    const char* ln = OBJ_nid2ln(X509_get_signature_nid(x));
    return ln ? ln : "unknown";
}

std::string common_name_or_empty(const X509_NAME* name) {
    try {
        return crypto::x509_name::common_name(name).value_or("");
    } catch (const std::exception&) {
        return "";
    }
}

v1::ChainCert chain_cert(X509* x) {
    v1::ChainCert c;
    c.subject_dn = crypto::x509_name::rfc2253(X509_get_subject_name(x));
    c.issuer_dn = crypto::x509_name::rfc2253(X509_get_issuer_name(x));
    c.not_after = asn1_time(X509_get0_notAfter(x));
    c.sig_alg = sig_alg(x);
    // X509_check_ca gives 0 for a non-CA and different positive values for the ground it found,
    // such as 1 for basic constraints and 3 for a self-signed version 1 certificate; all of them
    // count.
    c.is_ca = X509_check_ca(x) > 0;
    c.fingerprint_sha256 = sha256_hex(crypto::x509_to_der(x));
    return c;
}

// Keeps the DNS entries in the certificate's order and skips other kinds, such as IP addresses; a
// leaf without the extension gives an empty list.
std::vector<std::string> dns_names(X509* leaf) {
    std::vector<std::string> out;
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        if (n->type != GEN_DNS) continue;
        const ASN1_STRING* s = n->d.dNSName;
        out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<std::size_t>(ASN1_STRING_length(s)));
    }
    GENERAL_NAMES_free(names);
    return out;
}

// Whether the presented chain leads to a root of the system's store.
std::optional<std::string> trust_error(const std::vector<crypto::X509Ptr>& chain,
                                       const std::string& host) {
    // `chain` must not be empty. The result is empty when verification succeeds, else it is
    // OpenSSL's reason.
    crypto::X509Store store(X509_STORE_new());
    X509_STORE_set_default_paths(store.get());
    crypto::X509Stack rest(sk_X509_new_null());
    for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(rest.get(), chain[i].get());
    crypto::X509StoreCtx ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store.get(), chain.front().get(), rest.get());
    // Makes a name mismatch an error too: a chain that leads to a known root still fails when its
    // leaf is for another host.
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), host.c_str(), 0);
    std::optional<std::string> error;
    if (X509_verify_cert(ctx.get()) != 1)
        error = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    // The stack does not own its certificates.
    while (sk_X509_num(rest.get()) > 0) sk_X509_pop(rest.get());
    ERR_clear_error();
    return error;
}

v1::CertInfo cert_info(const std::vector<crypto::X509Ptr>& chain, const std::string& host) {
    X509* leaf = chain.front().get();
    v1::CertInfo c;
    c.subject = common_name_or_empty(X509_get_subject_name(leaf));
    c.issuer = common_name_or_empty(X509_get_issuer_name(leaf));
    c.subject_dn = crypto::x509_name::rfc2253(X509_get_subject_name(leaf));
    c.issuer_dn = crypto::x509_name::rfc2253(X509_get_issuer_name(leaf));
    c.serial = acme::serial_der_hex_of(leaf);
    if (auto ari = acme::ari_identity_from_cert(leaf)) {
        c.authority_key_identifier_hex = ari->authority_key_identifier_hex;
        c.ari_cert_id = ari->ari_cert_id;
    }
    {
        // With a null pointer i2d allocates the buffer, hence the OPENSSL_free below. Serial 128
        // is encoded as 02 02 00 80, so len is 4 and the bytes kept are 00 80, with the leading
        // zero that marks it positive.
        unsigned char* der = nullptr;
        const int len = i2d_ASN1_INTEGER(X509_get0_serialNumber(leaf), &der);
        // Tag and short length first; serials never need the long form.
        if (len > 2)
            c.serial_der_hex = core::hex_encode(
                std::span<const std::uint8_t>(der + 2, static_cast<std::size_t>(len - 2)));
        OPENSSL_free(der);
    }
    c.not_before = asn1_time(X509_get0_notBefore(leaf));
    c.not_after = asn1_time(X509_get0_notAfter(leaf));
    c.sans = dns_names(leaf);
    // Borrowed from the certificate, so not freed here; null when the key cannot be decoded, and
    // the key fields then keep their defaults.
    if (EVP_PKEY* key = X509_get0_pubkey(leaf)) {
        switch (EVP_PKEY_get_base_id(key)) {
            case EVP_PKEY_RSA:
                c.key_type = "RSA";
                break;
            case EVP_PKEY_EC:
                c.key_type = "ECDSA";
                break;
            case EVP_PKEY_ED25519:
                c.key_type = "Ed25519";
                break;
            default:
                c.key_type = "unknown";
        }
        c.key_size = EVP_PKEY_get_bits(key);
        // The hash covers the algorithm along with the key, so a renewed certificate with the same
        // key keeps this value while its fingerprint changes.
        unsigned char* spki = nullptr;
        const int len = i2d_PUBKEY(key, &spki);
        if (len > 0)
            c.pubkey_sha256 = sha256_hex(crypto::ByteView(spki, static_cast<std::size_t>(len)));
        OPENSSL_free(spki);
    }
    c.sig_alg = sig_alg(leaf);
    if (STACK_OF(OPENSSL_STRING)* ocsp = X509_get1_ocsp(leaf)) {
        for (int i = 0; i < sk_OPENSSL_STRING_num(ocsp); ++i)
            c.ocsp_urls.emplace_back(sk_OPENSSL_STRING_value(ocsp, i));
        X509_email_free(ocsp);
    }
    c.chain_trust_error = trust_error(chain, host);
    c.chain_trusted = !c.chain_trust_error;
    // Days are rounded down, not toward zero: 36 hours left gives 1, and an expiry one hour ago
    // gives -1, so a negative count and is_expired go together. Without a readable end date both
    // fields keep their defaults.
    if (c.not_after) {
        const auto left = c.not_after->to_sys() -
                          std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now());
        c.is_expired = left.count() < 0;
        c.days_to_expiry = std::chrono::floor<std::chrono::days>(left).count();
    }
    c.fingerprint_sha256 = sha256_hex(crypto::x509_to_der(leaf));
    for (std::size_t i = 1; i < chain.size(); ++i) c.chain.push_back(chain_cert(chain[i].get()));
    return c;
}

v1::ServedConfiguration served(const std::string& profile, const Handshake& h,
                               const std::string& ip, const std::string& host) {
    v1::ServedConfiguration s;
    s.profile = profile;
    s.address = ip;
    s.negotiated_version = version_name(h.version);
    s.cipher = h.cipher;
    s.forward_secrecy = h.forward_secrecy;
    s.sni_name = host;
    if (!h.chain.empty()) {
        s.certificate = cert_info(h.chain, host);
        // cert_info sets the fingerprint on every return, so this dereference has a value.
        s.leaf_fingerprint_sha256 = *s.certificate->fingerprint_sha256;
    }
    return s;
}

// Opens at most 21 connections, one after another: legacy, modern, four single-version probes, and
// five weak classes for each of the three versions below TLS 1.3 (2 + 4 + 15). A failed connection
// or a time-out in any of them throws and ends the scan without a result.
v1::ScanResult scan(const std::string& host, int port) {
    const auto started = std::chrono::steady_clock::now();
    const std::string ip = resolve(host);
    v1::ScanResult r;
    r.target = host;
    r.port = port;
    r.timestamp = wire::DateTime::from_sys(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()));
    r.resolved_address = ip;

    // The legacy profile first: it answers whenever anything does.
    auto legacy = handshake(ip, port, host, TLS1_VERSION, 0, kAnyCipher);
    if (!legacy) fail("no tls service observed");
    auto modern = handshake(ip, port, host, TLS1_2_VERSION, 0, nullptr);

    // Each version with the cipher it negotiates, plus the weak classes an
    // endpoint may still accept below TLS 1.3.
    std::set<std::pair<std::string, std::string>> seen;
    for (int v : {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION}) {
        auto h = handshake(ip, port, host, v, v, kAnyCipher);
        r.protocols.push_back({version_name(v), h.has_value()});
        if (!h) continue;
        const auto add = [&](const Handshake& x) {
            // A weak probe may get the cipher already listed for this version; the set keeps it
            // from appearing twice, while the same cipher under another version gets an entry of
            // its own.
            if (seen.insert({x.cipher, version_name(v)}).second)
                r.ciphers.push_back({x.cipher, x.bits, version_name(v)});
        };
        add(*h);
        // Cipher lists have no effect on TLS 1.3, so the weak probes would only repeat its result.
        if (v == TLS1_3_VERSION) continue;
        // Each probe shows the one cipher the endpoint picks from a class, not all that it would
        // accept.
        for (const char* weak : {"kRSA:@SECLEVEL=0", "3DES:@SECLEVEL=0", "RC4:@SECLEVEL=0",
                                 "aNULL:@SECLEVEL=0", "eNULL:@SECLEVEL=0"})
            if (auto w = handshake(ip, port, host, v, v, weak)) add(*w);
    }

    if (modern) r.served_configurations.push_back(served("modern", *modern, ip, host));
    r.served_configurations.push_back(served("legacy", *legacy, ip, host));
    // An endpoint may present different certificates to the two profiles; the top-level one is
    // taken from the modern profile when that was answered.
    const Handshake& main = modern ? *modern : *legacy;
    if (!main.chain.empty()) r.certificate = cert_info(main.chain, host);
    r.scan_time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count();
    return r;
}

int usage() {
    std::cerr << "usage: vesko scan HOST -p PORT -f json\n";
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 6 || args[0] != "scan" || args[2] != "-p" || args[4] != "-f" ||
        args[5] != "json")
        return usage();
    int port = 0;
    try {
        port = std::stoi(args[3]);
    } catch (const std::exception&) {
        return usage();
    }
    // Answered without touching the network, with the same text and exit code as a closed port.
    if (port <= 0 || port > 65535) {
        std::cerr << "connection refused\n";
        return 2;
    }
    try {
        // scan finishes before anything is printed, so a failed scan leaves standard output empty.
        std::cout << wire::scan::v1::to_ordered_json(scan(args[1], port)).dump() << "\n";
        return 0;
    } catch (const Failure& f) {
        std::cerr << f.why << "\n";
    } catch (const std::exception& e) {
        std::cerr << "scan failed: " << e.what() << "\n";
    }
    return 2;
}
