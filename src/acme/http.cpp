#include "acme/http.hpp"

#include "core/error.hpp"

namespace acme {

OpenSslHttpClient::OpenSslHttpClient(http_client::ClientOptions options)
    : client_(std::move(options)) {}

http_client::HttpResponse OpenSslHttpClient::request(const std::string& method,
                                                     const std::string& url,
                                                     const http_client::HeaderList& headers,
                                                     const std::string& body) const {
    return client_.request(method, url, headers, body);
}

TransportPtr account_builder() {
    return core::with_context("building the ACME HTTP client", [] {
        http_client::ClientOptions options;
        options.require_tls12 = true;
        // A certificate chain is the largest answer; leave room for long ones,
        // and fail rather than hand the library a document cut short.
        options.body_limit = 4 * 1024 * 1024;
        options.refuse_oversize = true;
        // One account speaks to one CA host again and again: keep the
        // connection instead of a TLS handshake per request.
        options.keep_connections = true;
        return std::make_shared<const OpenSslHttpClient>(std::move(options));
    });
}

const std::string* header_value(const http_client::HttpResponse& response, std::string_view name) {
    for (const auto& [n, v] : response.headers)
        if (n == name) return &v;
    return nullptr;
}

}  // namespace acme
