#pragma once
// A nats-server that requires client certificates (tls { verify: true })
// from a TestPki and serves its HTTP monitoring endpoint, for tests of the
// connection monitor; and a client connected with the PKI's client
// certificate, as a Vesko connects.
#include <cstdint>
#include <memory>
#include <string>

#include "nats/client.hpp"
#include "support/nats_server.hpp"
#include "support/pki.hpp"

namespace testsupport {

class MonitoredNats {
  public:
    explicit MonitoredNats(const TestPki& pki);
    bool ready() const { return server_->ready(); }
    std::string log() const { return server_->log(); }
    // "http://127.0.0.1:PORT", the monitoring endpoint's base URL.
    std::string monitor_url() const;
    // Connected with the PKI's client certificate. Inline: the NATS client
    // lives in the application layer, which this library does not link.
    std::shared_ptr<nats::Client> connect_client() const {
        nats::ConnectOptions c;
        c.url = "tls://127.0.0.1:" + std::to_string(port_);
        c.tls = nats::TlsFiles{pki_.ca_file(), pki_.client().cert_file, pki_.client().key_file};
        c.name = "vesko";
        return nats::Client::connect(c);
    }
    // The client certificate's SHA-256, 64 lower-case hex digits.
    std::string client_fingerprint() const;

  private:
    const TestPki& pki_;
    std::uint16_t port_, http_port_;
    std::unique_ptr<NatsServer> server_;
};

}  // namespace testsupport
