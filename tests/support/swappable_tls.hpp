#pragma once
// A TLS endpoint on the project's own listener (testsupport::TestServer)
// whose certificate chain can be swapped while it runs: every handshake
// after serve() presents the new chain. For tests of what an endpoint is
// seen serving before and after a deployment.
#include <cstdint>
#include <memory>
#include <mutex>

#include "crypto/openssl.hpp"
#include "support/http_server.hpp"
#include "support/scan_pki.hpp"

namespace testsupport {

class SwappableTlsEndpoint {
  public:
    explicit SwappableTlsEndpoint(const ScanCert& cert);
    ~SwappableTlsEndpoint();
    SwappableTlsEndpoint(const SwappableTlsEndpoint&) = delete;
    SwappableTlsEndpoint& operator=(const SwappableTlsEndpoint&) = delete;

    // The next handshakes present this certificate, key and chain.
    void serve(const ScanCert& cert);
    std::uint16_t port() const { return server_->port(); }

    struct Chain {
        crypto::PKey key;
        crypto::X509Ptr leaf;
        std::vector<crypto::X509Ptr> intermediates;
    };
    struct Current {
        std::mutex mu;
        std::shared_ptr<const Chain> chain;
    };

  private:
    std::shared_ptr<Current> current_;
    std::unique_ptr<TestServer> server_;
};

}  // namespace testsupport
