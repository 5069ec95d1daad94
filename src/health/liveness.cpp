/*
 * Resolves a host name and dials the resulting addresses one after another until a TCP connect
 * succeeds. probe_host drives this: it asks http_client::refused_connect about an address before
 * dialling it and hands the permitted ones to connect_within, whose yes or no decides the status.
 * The socket is closed straight after the attempt, and no state is kept between calls.
 */
#include "health/liveness.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>

#include "http/client.hpp"

namespace liveness {

namespace {

struct AddrInfoDeleter {
    void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

bool connect_within(const addrinfo& ai, std::uint64_t timeout_secs) {
    const int fd =
        ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
    if (fd < 0) return false;
    bool ok = false;
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        // The cap of one year keeps the deadline arithmetic from overflowing when timeout_secs is
        // huge. With a timeout of 0 there is no time to wait, so only a connect that completes at
        // once succeeds.
        const auto deadline =
            std::chrono::steady_clock::now() +
            std::chrono::seconds(std::min<std::uint64_t>(timeout_secs, 86400u * 365u));
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) break;
            pollfd p{fd, POLLOUT, 0};
            const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
            // A signal resumes the wait with the time left until the same deadline, not with a
            // fresh timeout.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // Writable only means that the connect has finished; SO_ERROR tells success from
            // failure.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            ok = err == 0;
            break;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

LivenessResult probe_host(const std::string& host, std::uint16_t port, std::uint64_t timeout_secs) {
    LivenessResult result{host, port, LivenessStatus::DnsNotFound};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // A bracketed IPv6 literal is looked up without its brackets.
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    addrinfo* raw = nullptr;
    const auto service = std::to_string(port);
    if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &raw) != 0 || !raw) return result;
    std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
    bool dialled = false;
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        if (auto why = http_client::refused_connect(ai->ai_addr)) {
            // The first reason is kept and stays set even when a later address answers, so callers
            // must go by status.
            if (result.refused.empty()) result.refused = std::move(*why);
            continue;
        }
        dialled = true;
        result.status = LivenessStatus::Offline;
        if (connect_within(*ai, timeout_secs)) {
            result.status = LivenessStatus::Online;
            break;
        }
    }
    if (!dialled)
        result.status = result.refused.empty() ? LivenessStatus::Offline : LivenessStatus::Refused;
    return result;
}

}  // namespace liveness
