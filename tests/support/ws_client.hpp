#pragma once
// A small WebSocket client for tests (ws:// or, with a CA file, wss:// on
// loopback): the handshake with extra headers, then text frames with a
// time limit.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class WsClient {
  public:
    // Connects to 127.0.0.1:port and upgrades `path`; throws
    // std::runtime_error (with the HTTP status when the server refused).
    WsClient(unsigned short port, const std::string& path,
             const std::vector<std::pair<std::string, std::string>>& headers = {},
             const std::string& tls_ca_file = {});
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // The next message's text; none when nothing came in time or the
    // connection ended (then open() is false).
    std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void send_text(const std::string& text);
    void close();
    bool open() const { return open_; }
    // The code of the server's close message, once a read ended with one.
    std::optional<unsigned> close_code() const { return close_code_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool open_ = true;
    std::optional<unsigned> close_code_;
};

}  // namespace testsupport
