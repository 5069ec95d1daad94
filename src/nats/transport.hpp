#pragma once
// How the Ostrel's NATS connection is secured, settled once at start-up:
// not at all, plaintext, or mutual TLS from three files. A partial set of
// credentials, TLS without credentials, or strict crypto without mutual TLS
// is refused, so a mistyped setting never falls back to plaintext.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nats/client.hpp"

namespace nats_transport {

struct NotConfigured {};
struct Plaintext {};
struct MutualTls {
    std::string ca, cert, key;  // as given, untrimmed
};
using NatsSecurity = std::variant<NotConfigured, Plaintext, MutualTls>;

// The refusal; what() is its display text.
class NatsTransportError : public std::exception {
  public:
    enum class Kind { Incomplete, TlsWithoutCredentials, StrictRequiresMtls };
    static NatsTransportError incomplete(std::vector<std::string> set,
                                         std::vector<std::string> missing);
    static NatsTransportError tls_without_credentials(const std::string& url);
    static NatsTransportError strict_requires_mtls();
    Kind kind() const { return kind_; }
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    NatsTransportError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// Reads no files. Throws NatsTransportError.
NatsSecurity resolve_security(const std::optional<std::string>& url,
                              const std::optional<std::string>& ca,
                              const std::optional<std::string>& cert,
                              const std::optional<std::string>& key, bool strict);

// Mutual TLS adds the trust roots and the client identity; otherwise the
// options come back unchanged.
nats::ConnectOptions apply_security(nats::ConnectOptions options, const NatsSecurity& security);

}  // namespace nats_transport
