/*
 * Accepts loopback connections on a background thread, parses one request from each, stores it and
 * sends back an empty response. The constructor binds and starts the thread, serve() loops until
 * the destructor raises stop_, and tests read the stored requests through a locked copy.
 * Connections are handled one after another, so a slow client delays those behind it.
 */
#include "support/http_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace testsupport {

Receiver::Receiver(int status) : status_(status) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed sin_port asks the kernel for a free port, which getsockname reads back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("bind/listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses the listening socket at once.
    thread_ = std::thread([this] { serve(); });
}

Receiver::~Receiver() {
    // The flag must be set before the join, and the descriptor closed after it, so that serve()
    // never polls a closed socket.
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
}

std::string Receiver::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<ReceivedRequest> Receiver::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void Receiver::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms timeout makes an idle loop look at stop_ again regularly.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string data;
        char buf[8192];
        std::size_t header_end = std::string::npos;
        std::size_t content_length = 0;
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
            if (header_end == std::string::npos) {
                header_end = data.find("\r\n\r\n");
                if (header_end != std::string::npos) {
                    std::string lower = data.substr(0, header_end);
                    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
                        return static_cast<char>(std::tolower(c));
                    });
                    auto pos = lower.find("content-length:");
                    if (pos != std::string::npos)
                        content_length = std::stoul(lower.substr(pos + 15));
                }
            }
            // The 4 covers the blank-line marker. With "POST /hook HTTP/1.1" and "Content-Length:
            // 5" as the only header, header_end is 38 and reading stops at 47 bytes.
            if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length)
                break;
        }
        ReceivedRequest req;
        // If the peer closed before the headers were complete, an empty request is recorded and
        // still answered.
        if (header_end != std::string::npos) {
            std::string head = data.substr(0, header_end);
            std::size_t line_end = head.find("\r\n");
            std::string first = head.substr(0, line_end);
            auto sp1 = first.find(' ');
            auto sp2 = first.find(' ', sp1 + 1);
            req.method = first.substr(0, sp1);
            // For "POST /hook HTTP/1.1", sp1 is 4 and sp2 is 10, giving the five characters
            // "/hook".
            req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
            std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
            while (pos < head.size()) {
                auto end = head.find("\r\n", pos);
                // The last header line has no line break, since head was cut just before it.
                if (end == std::string::npos) end = head.size();
                auto line = head.substr(pos, end - pos);
                auto colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string name = line.substr(0, colon);
                    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
                        return static_cast<char>(std::tolower(c));
                    });
                    auto value = line.substr(colon + 1);
                    value.erase(0, value.find_first_not_of(' '));
                    // A repeated header name keeps only its last value.
                    req.headers[name] = value;
                }
                pos = end + 2;
            }
            req.body = data.substr(header_end + 4, content_length);
        }
        {
            // Recorded before the answer goes out, so a client that has its response can rely on
            // requests() containing the call.
            std::lock_guard lock(mu_);
            requests_.push_back(std::move(req));
        }
        const int status = status_;
        std::string answer = "HTTP/1.1 " + std::to_string(status) +
                             " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
}

}  // namespace testsupport
