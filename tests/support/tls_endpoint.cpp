/*
 * Gives probing tests loopback ports in three states: one with a real TLS server behind it, one
 * that connects but stays silent, and one that is closed. All three get their number from the same
 * helper, which lets the kernel choose.
 */
#include "support/tls_endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/spawn.hpp"

namespace testsupport {

namespace {

// sin_port stays 0 from the zero initialisation, so bind picks a free port and getsockname tells
// which. The caller owns the descriptor.
int bound_socket(std::uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throw std::runtime_error("bind");
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

bool accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// Binding and closing at once yields a number that was free a moment ago; nothing holds it after
// the return.
std::uint16_t closed_port() {
    std::uint16_t port = 0;
    ::close(bound_socket(&port));
    return port;
}

TlsEndpoint::TlsEndpoint(const ScanCert& cert, const std::string& ciphers) {
    port_ = closed_port();
    std::vector<std::string> argv{
        "openssl", "s_server",     "-accept", "127.0.0.1:" + std::to_string(port_),
        "-cert",   cert.cert_file, "-key",    cert.key_file,
        "-www"};
    if (!cert.chain_file.empty()) {
        argv.push_back("-cert_chain");
        argv.push_back(cert.chain_file);
    }
    if (!ciphers.empty()) {
        argv.push_back("-cipher");
        argv.push_back(ciphers);
    }
    log_ = "/tmp/korvane-s_server-" + std::to_string(port_) + ".log";
    pid_ = spawn_logged(argv, log_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The child needs time to start listening, so it is polled every 20 ms for up to 15 seconds.
    // Each successful connect is closed again without a TLS handshake.
    while (!accepts(port_)) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("openssl s_server did not start on " + std::to_string(port_));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Waiting after the signal reaps the child, so no zombie is left and the log is removed only after
// the server has ended.
TlsEndpoint::~TlsEndpoint() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(log_.c_str());
}

SilentEndpoint::SilentEndpoint() {
    fd_ = bound_socket(&port_);
    ::listen(fd_, 128);
}

SilentEndpoint::~SilentEndpoint() {
    ::close(fd_);
}

}  // namespace testsupport
