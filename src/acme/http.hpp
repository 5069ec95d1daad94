#pragma once
// The transport every ACME account speaks through: one complete request in,
// one complete response out. TLS 1.2 at least, redirects handed back as they
// came, no retry and no reading of the status here.
//
// Thread safety: request() may be called from several threads at once; each
// call is its own libcurl transfer, over the account's kept connections.
// An answer larger than the body limit fails the request.
#include <memory>
#include <string>

#include "http/client.hpp"

namespace acme {

class OpenSslHttpClient {
  public:
    explicit OpenSslHttpClient(http_client::ClientOptions options);

    // A transport failure throws core::Error with the HTTP client's text; any
    // status, 3xx included, is an answer.
    http_client::HttpResponse request(const std::string& method, const std::string& url,
                                      const http_client::HeaderList& headers = {},
                                      const std::string& body = {}) const;

  private:
    http_client::Client client_;
};

using TransportPtr = std::shared_ptr<const OpenSslHttpClient>;

// A fresh transport for one account. Fails with "building the ACME HTTP
// client: " and the cause.
TransportPtr account_builder();

// The first value of a response header (names are lower-case), or nothing.
const std::string* header_value(const http_client::HttpResponse& response, std::string_view name);

}  // namespace acme
