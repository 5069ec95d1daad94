#pragma once
// A nats-server started by a test on a loopback port; stopped by its pid.
//
// With a configuration file the server reads it (`-c`); with an /etc
// overlay it runs inside its own mount namespace (`unshare --mount`, needs
// root) where `etc_overlay` is laid over /etc, so a configuration naming
// fixed paths such as /etc/nats/tls/server.crt finds the test's files.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace testsupport {

class NatsServer {
  public:
    struct Options {
        std::uint16_t port = 0;
        std::optional<std::filesystem::path> conf;         // nats-server -c
        std::optional<std::filesystem::path> etc_overlay;  // laid over /etc
        bool wait_ready = true;  // wait until the port accepts connections
    };
    // Plain server without a configuration file.
    NatsServer(const std::filesystem::path& dir, std::uint16_t port);
    NatsServer(const std::filesystem::path& dir, const Options& options);
    ~NatsServer();
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    bool ready() const { return ready_; }
    bool running();
    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& scheme = "nats") const;
    // Everything the server logged so far.
    std::string log() const;
    // `nats-server --signal reload=PID`; true when the signal was sent.
    bool reload();
    // Waits for the log to contain `text`.
    bool wait_log(const std::string& text, int timeout_ms = 10000) const;

  private:
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// True when `unshare --mount` and overlay mounts are available (root).
bool can_overlay_etc();

}  // namespace testsupport
