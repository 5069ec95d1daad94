#pragma once
// TLS for the listeners: the client-certificate mode and the server context.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

namespace http {

// Whether listeners ask for a client certificate.
//  None: never asked. Optional: asked, a connection without one is served.
//  Required: the handshake fails without a certificate that chains to the client CA.
enum class TlsClientAuthMode { None, Optional, Required };

// KORVANE_TLS_CLIENT_AUTH: "none", "optional" or "required" in any letter case;
// anything else (empty text included) gives no mode.
std::optional<TlsClientAuthMode> from_env_str(std::string_view text);
// The variant name: "None", "Optional", "Required".
std::string_view to_string(TlsClientAuthMode mode);

struct TlsFiles {
    std::string cert_pem;  // server certificate, optionally followed by its chain
    std::string key_pem;   // its private key (PEM, unencrypted)
    // Client CA bundle (KORVANE_TLS_CA_CERT); needed for Optional and Required.
    std::optional<std::string> client_ca_pem;
};

// A server context (TLS 1.2 and later) from PEM files, with the peer
// verification that `mode` asks for. Fails with a core::Error naming the file.
std::shared_ptr<boost::asio::ssl::context> make_server_tls_context(const TlsFiles& files,
                                                                   TlsClientAuthMode mode);

// A server context without client certificates from PEM text in memory
// (certificate followed by its chain, and the unencrypted key).
std::shared_ptr<boost::asio::ssl::context> make_server_tls_context_from_memory(
    const std::string& cert_chain_pem, const std::string& key_pem);

}  // namespace http
