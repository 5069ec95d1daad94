/*
 * Builds the server-side TLS contexts and converts the client-certificate mode to and from text.
 * The file-based builder loads the certificate, then the key, checks that they match, and only
 * then sets up client verification if the mode asks for it. The in-memory builder stops after the
 * key. Failures are thrown as core::Error, so a caller gets either a configured context or an
 * exception.
 */
#include "http/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>

#include "core/error.hpp"
#include "core/text.hpp"
#include "crypto/openssl.hpp"

namespace http {
namespace ssl = boost::asio::ssl;

// Surrounding spaces are not trimmed, so "optional " gives no mode.
std::optional<TlsClientAuthMode> from_env_str(std::string_view text) {
    const std::string lower = core::ascii_lower(text);
    if (lower == "none") return TlsClientAuthMode::None;
    if (lower == "optional") return TlsClientAuthMode::Optional;
    if (lower == "required") return TlsClientAuthMode::Required;
    return std::nullopt;
}

std::string_view to_string(TlsClientAuthMode mode) {
    switch (mode) {
        case TlsClientAuthMode::None:
            return "None";
        case TlsClientAuthMode::Optional:
            return "Optional";
        case TlsClientAuthMode::Required:
            return "Required";
    }
    // Reached only for a value outside the enumerators; each named mode returns inside the switch.
    return "None";
}

namespace {

// Runs one loading step through its error_code overload and turns a failure into an exception
// reading "step path: reason", so each call site needs only its label and path.
void load(const char* step, const std::string& path, const auto& fn) {
    boost::system::error_code ec;
    fn(ec);
    if (ec) throw core::Error(std::string(step) + " " + path + ": " + ec.message());
}

}  // namespace

std::shared_ptr<ssl::context> make_server_tls_context(const TlsFiles& files,
                                                      TlsClientAuthMode mode) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                     ssl::context::single_dh_use);
    load("load TLS certificate", files.cert_pem,
         [&](auto& ec) { ctx->use_certificate_chain_file(files.cert_pem, ec); });
    load("load TLS private key", files.key_pem,
         [&](auto& ec) { ctx->use_private_key_file(files.key_pem, ssl::context::pem, ec); });
    // Compares the key with the certificate held by the context, so both must be loaded before
    // this call.
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
        throw core::Error("TLS private key " + files.key_pem + " does not match the certificate: " +
                          crypto::openssl_error_text("unknown TLS error"));

    // Returns before the CA settings are looked at, so a client CA path is ignored in this mode.
    if (mode == TlsClientAuthMode::None) {
        ctx->set_verify_mode(ssl::verify_none);
        return ctx;
    }
    if (!files.client_ca_pem || files.client_ca_pem->empty())
        throw core::Error(
            "KORVANE_TLS_CA_CERT is required when KORVANE_TLS_CLIENT_AUTH is 'optional' or "
            "'required'");
    const std::string& ca = *files.client_ca_pem;
    // The bundle is read twice for two purposes: this call fills the store that client chains are
    // verified against, while the list below only supplies the names sent to clients.
    load("load client CA bundle", ca, [&](auto& ec) { ctx->load_verify_file(ca, ec); });
    // Tell clients which CAs we accept, so they pick the right certificate.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca.c_str());
    if (!names)
        throw core::Error("load client CA bundle " + ca + ": " +
                          crypto::openssl_error_text("unknown TLS error"));
    // The context takes ownership of names, so it must not be freed here.
    SSL_CTX_set_client_CA_list(ctx->native_handle(), names);
    // Needed once peers are verified, or session resumption fails the handshake.
    static const unsigned char sid[] = "korvane-ostrel";
    // The size leaves out the terminating NUL: the array has 15 bytes and 14 are passed, within
    // OpenSSL's limit of 32. OpenSSL copies them.
    SSL_CTX_set_session_id_context(ctx->native_handle(), sid, sizeof sid - 1);

    // verify_peer alone asks for a certificate and lets a client without one continue, but one
    // that is sent and fails verification still ends the handshake. The extra flag for Required
    // also refuses clients that send none.
    auto verify = ssl::verify_peer;
    if (mode == TlsClientAuthMode::Required) verify |= ssl::verify_fail_if_no_peer_cert;
    ctx->set_verify_mode(verify);
    return ctx;
}

// OpenSSL parses both texts during the calls, so the strings need not outlive this function.
// Errors carry no path because there is no file to name.
std::shared_ptr<ssl::context> make_server_tls_context_from_memory(const std::string& cert_chain_pem,
                                                                  const std::string& key_pem) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                     ssl::context::single_dh_use);
    boost::system::error_code ec;
    ctx->use_certificate_chain(boost::asio::buffer(cert_chain_pem), ec);
    if (ec) throw core::Error("load TLS certificate: " + ec.message());
    ctx->use_private_key(boost::asio::buffer(key_pem), ssl::context::pem, ec);
    if (ec) throw core::Error("load TLS private key: " + ec.message());
    return ctx;
}

}  // namespace http
