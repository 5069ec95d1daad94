/*
 * Writes a nats-server configuration from the PKI's file paths and starts a NatsServer with it.
 * Clients connect over TLS on one loopback port and must present a certificate, while monitoring
 * answers plain HTTP on a second port.
 */
#include "support/monitored_nats.hpp"

#include <filesystem>
#include <fstream>

#include "core/encoding.hpp"
#include "crypto/primitives.hpp"
#include "support/ostrel_process.hpp"

namespace testsupport {

// Keeps a reference to pki, which must therefore outlive this object.
MonitoredNats::MonitoredNats(const TestPki& pki)
    : pki_(pki), port_(free_port()), http_port_(free_port()) {
    const std::filesystem::path dir = pki.dir() + "/nats";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "nats.conf")
        << "listen: 127.0.0.1:" << port_ << "\n"
        << "http: 127.0.0.1:" << http_port_ << "\n"
        << "tls {\n  cert_file: \"" << pki.server().cert_file << "\"\n  key_file: \""
        << pki.server().key_file << "\"\n  ca_file: \"" << pki.ca_file()
        << "\"\n  verify: true\n}\n";
    NatsServer::Options o;
    // NatsServer also passes the port on the command line and probes it for readiness, so it has
    // to match the listen line above.
    o.port = port_;
    o.conf = dir / "nats.conf";
    server_ = std::make_unique<NatsServer>(dir, o);
}

std::string MonitoredNats::monitor_url() const {
    return "http://127.0.0.1:" + std::to_string(http_port_);
}

std::string MonitoredNats::client_fingerprint() const {
    const auto& der = pki_.client().der;
    // The hash covers the DER bytes, not the PEM text. Its 32 bytes become 64 hex digits.
    const auto d = crypto::sha256(
        crypto::ByteView(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
    return core::hex_encode(std::span<const std::uint8_t>(d.data(), d.size()));
}

}  // namespace testsupport
